#include "station/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

namespace fwu {
namespace {

bool parse_count(const std::string& text, int& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > 1'000'000'000) return false;
  value = static_cast<int>(v);
  return true;
}

bool parse_seconds(const std::string& text, double& value) {
  if (text.empty() || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Beyond a year no wait or pause means anything, and the clocks' arithmetic would overflow.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > 366.0 * 24 * 3600) {
    return false;
  }
  value = v;
  return true;
}

// The image file, read whole; one that cannot be read counts as an empty image.
Bytes read_image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return data;
}

}  // namespace

Error parse_station_options(int argc, const char* const* argv, StationOptions& o,
                            StationCommand& command) {
  command = StationCommand::kRun;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help") {
      command = StationCommand::kHelp;
      return Error();
    }
    if (option == "--version") {
      command = StationCommand::kVersion;
      return Error();
    }
    if (option == "--watch") {
      o.watch = true;
      continue;
    }
    static const std::vector<std::string_view> kWithValue = {
        "--image", "--ports", "--max-passes", "--pause-scale", "--expect", "--wait", "--report"};
    if (std::find(kWithValue.begin(), kWithValue.end(), option) == kWithValue.end()) {
      return Error("unknown option " + std::string(option));
    }
    if (i + 1 >= argc) return Error(std::string(option) + " needs a value");
    const std::string value = argv[++i];
    const auto bad = [&] { return Error("bad " + std::string(option) + " " + value); };
    if (option == "--image") {
      if (value.empty()) return bad();
      o.inputs.load_image = [value] { return load_firmware(read_image(value)); };
    } else if (option == "--ports") {
      if (value.empty()) return bad();
      o.inputs.list_ports = [value](std::vector<PortInfo>& ports) {
        return list_ports_from_file(value, ports);
      };
    } else if (option == "--max-passes") {
      if (!parse_count(value, o.inputs.max_passes)) return bad();
    } else if (option == "--pause-scale") {
      if (!parse_seconds(value, o.inputs.pause_scale)) return bad();
    } else if (option == "--expect") {
      if (!parse_count(value, o.expect) || o.expect == 0) return bad();
    } else if (option == "--wait") {
      if (!parse_seconds(value, o.wait)) return bad();
    } else {
      if (value.empty()) return bad();
      o.report = value;
    }
  }
  return Error();
}

}  // namespace fwu
