#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "serial_link/port_list.h"
#include "serial_link/tty.h"

namespace fwu {
namespace {

Error read_error(const std::string& file, int err) {
  return Error("cannot read port list " + file + ": " + errno_text(err));
}

Error write_error(const std::string& file, const std::string& why) {
  return Error("cannot write port list " + file + ": " + why);
}

Error read_whole(const std::string& file, std::string& text) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_error(file, errno);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return read_error(file, err);
    }
  }
  ::close(fd);
  return Error();
}

Error write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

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
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

// The optional columns are written only as far as they are known, so that a list of plain USB
// ports reads as it always did.
std::string port_line(const PortInfo& p) {
  if (!p.usb) return p.path;
  std::string line = p.path + '\t' + p.vid + '\t' + p.pid;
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
    ++line_number;
    if (line.empty()) continue;
    std::vector<std::string_view> fields = split_tabs(line);
    const bool usb = fields.size() > 1;
    if ((usb && (fields.size() < 3 || fields.size() > 5)) ||
        !std::all_of(fields.begin(), fields.begin() + std::min<size_t>(fields.size(), 4), plain)) {
      ports.clear();
      return Error("bad line " + std::to_string(line_number) + " in port list " + origin);
    }
    if (!usb) {
      ports.push_back({std::string(line), false, "", ""});
      continue;
    }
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
    if (line.empty() || !separable || !readable) {
      return write_error(file, "entry cannot be written: \"" + line + "\"");
    }
    text += line + '\n';
  }
  // The temporary file lives in the target's folder, so that rename() replaces it atomically.
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string temp = dir + "." + base + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return write_error(file, errno_text(errno));
  Error e = write_all(fd, text);
  if (e.ok() && fchmod(fd, 0644) != 0) e = Error(errno_text(errno));
  if (::close(fd) != 0 && e.ok()) e = Error(errno_text(errno));
  if (e.ok() && std::rename(temp.c_str(), file.c_str()) != 0) e = Error(errno_text(errno));
  if (!e.ok()) {
    ::unlink(temp.c_str());
    return write_error(file, e.text());
  }
  return Error();
}

}  // namespace fwu
