/*
 * Turns the command line into a StationOptions and a StationCommand with CLI11. Each valued option
 * is registered with a small function that checks its text and stores the result, and these
 * functions run inside the parse call. They report a refusal as an Error, which is thrown through
 * CLI11 as an exception and turned back into an Error at the end, so no parse error leaves as an
 * exception. Options that are not given keep the values the caller put there, but after an error
 * some may already have been overwritten.
 */
#include "station/options.h"

#include <CLI/CLI.hpp>
#include <functional>

#include "base/numbers.h"
#include "updater/driver_options.h"

namespace fwu {
namespace {

// Small enough for a 32-bit int (at most 2147483647), so the cast of --expect's count loses
// nothing.
constexpr uint64_t kMaxExpect = 1'000'000'000;
// Beyond a day no wait for devices means anything.
constexpr double kMaxWait = 24 * 3600;

// An option with a value, read by `apply`; a value that `apply` refuses ends the parse with its
// text. A repeated option takes its last value, so that a script can override what it was given.
void add_option(CLI::App& app, const char* name, const char* value,
                std::function<Error(const std::string&)> apply) {
  app.add_option_function<std::string>(name,
                                       [apply](const std::string& text) {
                                         if (Error e = apply(text); !e.ok()) {
                                           throw CLI::ValidationError(e.text());
                                         }
                                       })
      ->type_name(value)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

Error bad(const char* option, const std::string& value, const std::string& why) {
  return Error(std::string("bad ") + option + " " + value + ": " + why);
}

}  // namespace

Error parse_station_options(int argc, const char* const* argv, StationOptions& o,
                            StationCommand& command) {
  command = StationCommand::kRun;
  CLI::App app;
  app.set_help_flag("-h,--help");
  bool version = false;
  // Without the override, --version=false is refused instead of being read as a value.
  app.add_flag("--version", version)->disable_flag_override();
  app.add_flag("--watch", o.watch)->disable_flag_override();
  for (const DriverOption& option : kDriverOptions) {
    add_option(app, option.name, option.value, [&o, &option](const std::string& value) {
      // The path is kept here as well as being handed to the driver option below.
      if (std::string_view(option.name) == "--ports") o.ports_file = value;
      return apply_driver_option(option.name, value, o.inputs, "firmware_station");
    });
  }
  add_option(app, "--expect", "N", [&o](const std::string& value) {
    uint64_t n = 0;
    if (Error e = parse_whole(value, 1, kMaxExpect, n); !e.ok()) {
      return bad("--expect", value, e.text());
    }
    o.expect = static_cast<int>(n);
    return Error();
  });
  add_option(app, "--wait", "S", [&o](const std::string& value) {
    if (Error e = parse_decimal(value, kMaxWait, o.wait); !e.ok()) {
      return bad("--wait", value, e.text() + " seconds");
    }
    return Error();
  });
  add_option(app, "--restart-limit", "S", [&o](const std::string& value) {
    // The upper bound is checked by the parse; zero, which --wait may take, is refused here.
    if (!parse_decimal(value, kMaxWait, o.restart_limit).ok() || o.restart_limit <= 0) {
      return bad("--restart-limit", value, "not a number above 0 and up to 86400 seconds");
    }
    return Error();
  });
  add_option(app, "--report", "FILE", [&o](const std::string& value) {
    if (value.empty()) return bad("--report", value, "an empty file name");
    o.report = value;
    return Error();
  });
  add_option(app, "--status", "ADDR:PORT", [&o](const std::string& value) {
    StatusAddress address;
    if (Error e = parse_status_address(value, address); !e.ok()) {
      return bad("--status", value, e.text());
    }
    o.status = address;
    return Error();
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so it must be caught first, or -h would end as a bad
    // command line.
    command = StationCommand::kHelp;
    return Error();
  } catch (const CLI::ParseError& e) {
    return Error(e.what());
  }
  // Reached only when the whole line parsed: --version beside a bad option is still an error.
  if (version) command = StationCommand::kVersion;
  return Error();
}

}  // namespace fwu
