#include "updater/driver_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/console.h"
#include "image/image_file.h"

namespace fwu {
namespace {

// The largest --pause-scale: pauses of 1000 s and 5000 s are already past any use, and a larger
// factor soon gives a pause that the clock's 64-bit nanoseconds cannot hold.
constexpr double kMaxPauseScale = 1000;

// An unreadable file counts as an empty image, as an unreadable resource does. A file that the
// reader refuses (a directory, one over the size limit) is named on standard error too, since an
// empty image alone would hide why.
Bytes read_image(const std::string& path, const std::string& program) {
  Bytes data;
  ReadFailure failure = ReadFailure::kNone;
  if (Error e = read_image_file(path, data, &failure); !e.ok()) {
    if (failure == ReadFailure::kRefused) print_err(program + ": " + e.text() + "\n");
    return {};
  }
  return data;
}

}  // namespace

bool parse_count(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > 1'000'000'000) return false;
  value = static_cast<int>(v);
  return true;
}

bool parse_number(const std::string& text, double max, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > max) return false;
  value = v;
  return true;
}

bool is_driver_option(std::string_view option) {
  return option == "--image" || option == "--ports" || option == "--max-passes" ||
         option == "--pause-scale";
}

Error apply_driver_option(std::string_view option, const std::string& value, DriverInputs& in,
                          const std::string& program) {
  if (option == "--image") {
    in.load_image = [value, program] { return load_firmware(read_image(value, program)); };
  } else if (option == "--ports") {
    in.list_ports = [value](std::vector<PortInfo>& ports) {
      return list_ports_from_file(value, ports);
    };
  } else if (option == "--max-passes") {
    if (!parse_count(value, in.max_passes)) return Error("bad --max-passes " + value);
  } else if (!parse_number(value, kMaxPauseScale, in.pause_scale)) {
    return Error("bad --pause-scale " + value);
  }
  return Error();
}

}  // namespace fwu
