// updater_harness: the update driver with its inputs swapped for tests and the simulator.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/console.h"
#include "image/firmware.h"
#include "image/image_file.h"
#include "updater/driver.h"

namespace {

constexpr const char* kUsage =
    "usage: updater_harness [--image FILE] [--ports FILE] [--max-passes N] [--pause-scale X]\n";

int usage_error(const std::string& why) {
  fwu::print_err("updater_harness: " + why + "\n");
  fwu::print_err(kUsage);
  return 2;
}

// The largest --pause-scale: pauses of 1000 s and 5000 s are already past any use, and a larger
// factor soon gives a pause that the clock's 64-bit nanoseconds cannot hold.
constexpr double kMaxPauseScale = 1000;

// An unreadable file counts as an empty image, as an unreadable resource does. A file that the
// reader refuses (a directory, one over the size limit) is named on standard error too, since an
// empty image alone would hide why.
fwu::Bytes read_image(const std::string& path) {
  fwu::Bytes data;
  fwu::ReadFailure failure = fwu::ReadFailure::kNone;
  if (fwu::Error e = fwu::read_image_file(path, data, &failure); !e.ok()) {
    if (failure == fwu::ReadFailure::kRefused)
      fwu::print_err("updater_harness: " + e.text() + "\n");
    return {};
  }
  return data;
}

bool parse_int(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > 1'000'000'000) return false;
  value = static_cast<int>(v);
  return true;
}

bool parse_scale(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > kMaxPauseScale) {
    return false;
  }
  value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fwu::DriverInputs in = fwu::program_inputs();
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option != "--image" && option != "--ports" && option != "--max-passes" &&
        option != "--pause-scale") {
      return usage_error("unknown option " + std::string(option));
    }
    if (i + 1 >= argc) return usage_error(std::string(option) + " needs a value");
    const std::string value = argv[++i];
    if (option == "--image") {
      in.load_image = [value] { return fwu::load_firmware(read_image(value)); };
    } else if (option == "--ports") {
      in.list_ports = [value](std::vector<fwu::PortInfo>& ports) {
        return fwu::list_ports_from_file(value, ports);
      };
    } else if (option == "--max-passes") {
      if (!parse_int(value, in.max_passes)) return usage_error("bad --max-passes " + value);
    } else if (!parse_scale(value, in.pause_scale)) {
      return usage_error("bad --pause-scale " + value);
    }
  }
  return fwu::run_update(in);
}
