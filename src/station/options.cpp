#include "station/options.h"

#include <string_view>

#include "updater/driver_options.h"

namespace fwu {
namespace {

// Beyond a day no wait for devices means anything.
constexpr double kMaxWait = 24 * 3600;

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
    const bool station_option = option == "--expect" || option == "--wait" || option == "--report";
    if (!station_option && !is_driver_option(option)) {
      return Error("unknown option " + std::string(option));
    }
    if (i + 1 >= argc) return Error(std::string(option) + " needs a value");
    const std::string value = argv[++i];
    const Error bad("bad " + std::string(option) + " " + value);
    if (!station_option) {
      if (Error e = apply_driver_option(option, value, o.inputs, "firmware_station"); !e.ok()) {
        return e;
      }
    } else if (option == "--expect") {
      if (!parse_count(value, o.expect) || o.expect == 0) return bad;
    } else if (option == "--wait") {
      if (!parse_number(value, kMaxWait, o.wait)) return bad;
    } else {
      if (value.empty()) return bad;
      o.report = value;
    }
  }
  return Error();
}

}  // namespace fwu
