#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "serial_link/port_location.h"

namespace fwu {
namespace {

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string usb_location(const std::string& path) { return usb_location_in_sysfs("/sys", path); }

std::string usb_location_in_sysfs(const std::string& sysfs, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return "";
  // The tty's device link leads to the USB interface (ttyACM) or below it (ttyUSB); the USB
  // device itself is the first folder above that has a device number.
  std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath((sysfs + "/class/tty/" + name + "/device").c_str(), nullptr), &std::free);
  if (!real) return "";
  std::string dir = real.get();
  for (int depth = 0; depth < 4; ++depth) {
    const size_t cut = dir.rfind('/');
    if (cut == std::string::npos || cut == 0) return "";
    dir.resize(cut);
    if (is_file(dir + "/devnum")) {
      const std::string device = dir.substr(dir.rfind('/') + 1);
      // A root hub ("usb1") is the bus, not a place where a device is plugged in.
      return device.rfind("usb", 0) == 0 ? "" : device;
    }
  }
  return "";
}

}  // namespace fwu
