// updater_harness: the update driver with its inputs swapped for tests and the simulator.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/version.h"
#include "image/firmware.h"
#include "updater/driver.h"

namespace {

constexpr const char* kUsage =
    "usage: updater_harness [--image FILE] [--ports FILE] [--max-passes N] [--pause-scale X]\n";

int usage_error(const std::string& why) {
  fwu::print_err("updater_harness: " + why + "\n");
  fwu::print_err(kUsage);
  return 2;
}

// An unreadable file counts as an empty image, as an unreadable resource does.
fwu::Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  fwu::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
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
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return false;
  value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fwu::DriverInputs in = fwu::program_inputs();
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--version") {
      fwu::print_out(std::string("updater_harness ") + fwu::kVersion + "\n");
      return 0;
    }
    if (option != "--image" && option != "--ports" && option != "--max-passes" &&
        option != "--pause-scale") {
      return usage_error("unknown option " + std::string(option));
    }
    if (i + 1 >= argc) return usage_error(std::string(option) + " needs a value");
    const std::string value = argv[++i];
    if (option == "--image") {
      in.load_image = [value] { return fwu::load_firmware(read_file(value)); };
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
