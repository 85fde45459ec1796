/*
 * Reads and writes port lists as text, one port a line with tabs between the fields. Reading loads
 * the whole file before parsing it, and gives all entries or, at the first bad line, none. Writing
 * checks each entry and builds the whole text before replace_file is called, so a refused entry
 * leaves the old file as it was. Both directions use the same check for control characters, so the
 * writer refuses what the reader would.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string_view>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "serial_link/port_list.h"

namespace fwu {
namespace {

Error read_error(const std::string& file, int err) {
  return Error("cannot read port list " + file + ": " + errno_text(err));
}

Error write_error(const std::string& file, const std::string& why) {
  return Error("cannot write port list " + file + ": " + why);
}

Error read_whole(const std::string& file, std::string& text) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return read_error(file, errno);
  char buf[4096];
  for (;;) {
    // A read interrupted by a signal has moved no bytes and is simply tried again.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return Error();
    } else if (errno != EINTR) {
      return read_error(file, errno);
    }
  }
}

// The fields are views into `line` and last only as long as its text. N tabs give N + 1 fields,
// empty ones included: "a\tb\t" gives "a", "b" and "".
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// PATH, VID, PID and LOCATION are names the system gives; a control character there (a CR
// left by an editor, say) would end up in an identifier compared or opened as it stands.
bool plain(std::string_view field) {
  return std::none_of(field.begin(), field.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
    // below 0x20, and UTF-8 text would be refused.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

// The optional columns are written only as far as they are known, so that a list of plain USB
// ports reads as it always did.
std::string port_line(const PortInfo& p) {
  if (!p.usb) return p.path;
  std::string line = p.path + '\t' + p.vid + '\t' + p.pid;
  // A serial without a location still gets an empty fourth column, which keeps it in the fifth:
  // PATH, VID, PID, nothing, SERIAL.
  if (!p.location.empty() || !p.serial.empty()) line += '\t' + p.location;
  if (!p.serial.empty()) line += '\t' + p.serial;
  return line;
}

}  // namespace

Error parse_port_list(std::string_view text, const std::string& origin,
                      std::vector<PortInfo>& ports) {
  ports.clear();
  int line_number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Empty lines are counted before they are skipped, so the number in an error is the line's
    // place in the text.
    ++line_number;
    if (line.empty()) continue;
    std::vector<std::string_view> fields = split_tabs(line);
    const bool usb = fields.size() > 1;
    // One field is a port that is not USB, three to five are a USB port; two or more than five are
    // refused. Only the first four are checked for control characters, as the fifth is the serial.
    if ((usb && (fields.size() < 3 || fields.size() > 5)) ||
        !std::all_of(fields.begin(), fields.begin() + std::min<size_t>(fields.size(), 4), plain)) {
      ports.clear();
      return Error("bad line " + std::to_string(line_number) + " in port list " + origin);
    }
    if (!usb) {
      ports.push_back({std::string(line), false, "", ""});
      continue;
    }
    // Columns left out become empty, that is unknown: three fields give an entry with no location
    // and no serial.
    fields.resize(5);
    ports.push_back({std::string(fields[0]), true, std::string(fields[1]), std::string(fields[2]),
                     std::string(fields[3]), std::string(fields[4])});
  }
  return Error();
}

Error list_ports_from_file(const std::string& file, std::vector<PortInfo>& ports) {
  std::string text;
  if (Error e = read_whole(file, text); !e.ok()) return e;
  return parse_port_list(text, file, ports);
}

Error write_port_list_file(const std::string& file, const std::vector<PortInfo>& ports) {
  std::string text;
  for (const PortInfo& p : ports) {
    const std::string line = port_line(p);
    const bool separable = std::ranges::none_of(
        std::initializer_list<const std::string*>{&p.path, &p.vid, &p.pid, &p.location, &p.serial},
        [](const std::string* f) { return f->find_first_of("\t\n") != std::string::npos; });
    const bool readable = plain(p.path) && plain(p.vid) && plain(p.pid) && plain(p.location);
    // An empty line comes from a port that is not USB and has no path; the reader would skip it
    // and the entry would be lost.
    if (line.empty() || !separable || !readable) {
      return write_error(file, "entry cannot be written: \"" + line + "\"");
    }
    text += line + '\n';
  }
  if (Error e = replace_file(file, text, 0644); !e.ok()) return write_error(file, e.text());
  return Error();
}

}  // namespace fwu
