// libFuzzer target for the port-list reader: any text is either refused or read into entries
// that keep to the format, and that the writer puts back into a file that reads the same.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "serial_link/port_list.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool has_control(const std::string& field) {
  for (char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::string temp_dir;
std::string list_file;

void remove_temp_dir() {
  ::unlink(list_file.c_str());
  ::rmdir(temp_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/port_list_fuzzer.XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr);
  temp_dir = pattern;
  list_file = temp_dir + "/ports";
  std::atexit(remove_temp_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<fwu::PortInfo> ports;
  const fwu::Error err = fwu::parse_port_list(text, "fuzz", ports);
  if (!err.ok()) {
    check(err.text().starts_with("bad line ") && ports.empty());
    return 0;
  }
  for (const fwu::PortInfo& p : ports) {
    check(!has_control(p.path) && !has_control(p.vid) && !has_control(p.pid) &&
          !has_control(p.location));
    check(p.serial.find_first_of("\t\n") == std::string::npos);
    if (!p.usb) check(!p.path.empty() && p.vid.empty() && p.pid.empty() && p.location.empty());
  }
  // Whatever was read can be written, and reads back the same.
  check(fwu::write_port_list_file(list_file, ports).ok());
  std::vector<fwu::PortInfo> back;
  check(fwu::list_ports_from_file(list_file, back).ok());
  check(back == ports);
  return 0;
}
