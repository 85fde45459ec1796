#include "station/options.h"

#include <vector>

#include "base/numbers.h"
#include "updater/driver_options.h"

namespace fwu {
namespace {

// Beyond a day no wait for devices means anything.
constexpr uint64_t kMaxSeconds = 24 * 3600;

template <DriverInput input>
Error apply_driver(const OptionSpec&, StationOptions& o, const std::string& value) {
  // One station a port source: the station's lock goes by the file.
  if (input == DriverInput::kPorts) o.ports_file = value;
  return apply_driver_option(input, value, o.inputs, "firmware_station");
}

Error set_expect(const OptionSpec& spec, StationOptions& o, const std::string& value) {
  uint64_t n = 0;
  if (Error e = parse_whole(value, spec.range.low, spec.range.high, n); !e.ok()) {
    return bad_value(spec.names, value, e.text());
  }
  o.expect = static_cast<int>(n);
  return Error();
}

Error set_wait(const OptionSpec& spec, StationOptions& o, const std::string& value) {
  if (Error e = parse_decimal(value, static_cast<double>(spec.range.high), o.wait); !e.ok()) {
    return bad_value(spec.names, value, e.text() + " seconds");
  }
  return Error();
}

Error set_watch(const OptionSpec&, StationOptions& o, const std::string&) {
  o.watch = true;
  return Error();
}

Error set_report(const OptionSpec& spec, StationOptions& o, const std::string& value) {
  if (value.empty()) return bad_value(spec.names, value, "an empty file name");
  o.report = value;
  return Error();
}

Error set_restart_limit(const OptionSpec& spec, StationOptions& o, const std::string& value) {
  const OptionRange& r = spec.range;
  if (!parse_decimal(value, static_cast<double>(r.high), o.restart_limit).ok() ||
      o.restart_limit <= static_cast<double>(r.low)) {
    return bad_value(spec.names, value,
                     "not a number above " + std::to_string(r.low) + " and up to " +
                         std::to_string(r.high) + " seconds");
  }
  return Error();
}

Error set_quota(const OptionSpec& spec, StationOptions& o, const std::string& value) {
  if (Error e = parse_whole(value, spec.range.low, spec.range.high, o.quota); !e.ok()) {
    return bad_value(spec.names, value, e.text());
  }
  return Error();
}

Error set_skip_updated(const OptionSpec&, StationOptions& o, const std::string&) {
  o.skip_updated = true;
  return Error();
}

Error set_status(const OptionSpec& spec, StationOptions& o, const std::string& value) {
  StatusAddress address;
  if (Error e = parse_status_address(value, address); !e.ok()) {
    return bad_value(spec.names, value, e.text());
  }
  o.status = address;
  return Error();
}

const ProgramSpec kProgram = {
    .name = "firmware_station",
    .usage_width = 90,
    .intro =
        "Updates every attached device at once: each device (by where it is attached) gets its "
        "own\nworker that runs the updater's passes for it alone.\n",
    .outro =
        "Exit status: 0 when at least one device (with --expect N, N) was served and every "
        "device\nwas updated; 1 otherwise; 2 for a bad command line.\n",
};

std::vector<Option<StationOptions>> make_options() {
  using enum DriverInput;
  using enum ValueCompletion;
  return {
      {driver_option_spec(kImage, "the image from FILE instead of the embedded one"),
       apply_driver<kImage>},
      {driver_option_spec(kPorts,
                          "the port list from a port-list file instead of the system's ports"),
       apply_driver<kPorts>},
      {driver_option_spec(kMaxPasses, "a worker's pass limit, {range} (default {default})"),
       apply_driver<kMaxPasses>},
      {driver_option_spec(kPauseScale,
                          "factor on the workers' pauses, {range} (default {default})"),
       apply_driver<kPauseScale>},
      {{.names = "--expect",
        .value = "N",
        .help = "wait until N devices are listed, {range}",
        .range = {1, 1'000'000'000}},
       set_expect},
      {{.names = "--wait",
        .value = "S",
        .help = "how long --expect waits, {range} seconds (default {default})",
        .range = {0, kMaxSeconds},
        .fallback = "30"},
       set_wait},
      {{.names = "--watch", .help = "also serve devices plugged in later, until SIGINT or SIGTERM"},
       set_watch},
      {{.names = "--report",
        .value = "FILE",
        .help = "append one JSON line per device to FILE",
        .completion = kFile},
       set_report},
      {{.names = "--quota",
        .value = "N",
        .help = "with --watch: end once N units have been updated, {range}; the count\n"
                "goes on across a restart on the same report",
        .range = {1, 1'000'000'000}},
       set_quota},
      {{.names = "--skip-updated",
        .help = "leave alone a unit whose serial number the report shows updated\n"
                "with this image already"},
       set_skip_updated},
      {{.names = "--restart-limit",
        .value = "S",
        .help = "a unit not back S seconds after leaving for a restart has failed,\n"
                "{range} (default {default})",
        .range = {0, kMaxSeconds, OptionRange::Low::kRefused},
        .fallback = "60"},
       set_restart_limit},
      {{.names = "--status",
        .value = "ADDR:PORT",
        .help = "serve a read-only status page (GET /, /status, /events) on ADDR\n"
                "(a numeric address, [::1] for IPv6; empty: 127.0.0.1) and PORT"},
       set_status},
      {{.names = "-h,--help",
        .help = "this text; --version: the version",
        .role = OptionRole::kHelp}},
      {{.names = "--version", .role = OptionRole::kVersion}},
  };
}

std::vector<const OptionSpec*> specs() { return specs_of(station_options()); }

}  // namespace

const ProgramSpec& station_program() { return kProgram; }

std::span<const Option<StationOptions>> station_options() {
  static const std::vector<Option<StationOptions>> options = make_options();
  return options;
}

std::string station_usage() { return usage_text(kProgram, specs()); }

std::string station_help() { return help_text(kProgram, specs()); }

Error parse_station_options(int argc, const char* const* argv, StationOptions& o,
                            StationCommand& command) {
  Request request;
  std::string unused;
  Error e = parse_options(kProgram, station_options(), o, argc, argv, request, unused);
  // A quota ends a shift of --watch; without it the station ends with the units listed anyway.
  if (e.ok() && request == Request::kRun && o.quota > 0 && !o.watch) {
    e = Error("--quota needs --watch");
  }
  command = request == Request::kHelp      ? StationCommand::kHelp
            : request == Request::kVersion ? StationCommand::kVersion
                                           : StationCommand::kRun;
  return e;
}

}  // namespace fwu
