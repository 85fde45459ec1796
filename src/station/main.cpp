// firmware_station: updates every attached device at once, one worker per device location.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>

#include "base/console.h"
#include "base/version.h"
#include "station/options.h"
#include "station/report.h"

namespace {

constexpr const char* kHelp =
    "Updates every attached device at once: each device (by where it is attached) gets its own\n"
    "worker that runs the updater's passes for it alone.\n"
    "  --image FILE      the image from FILE instead of the embedded one\n"
    "  --ports FILE      the port list from a port-list file instead of the system's ports\n"
    "  --max-passes N    a worker's pass limit, 0 to 1000000000 (default 1000)\n"
    "  --pause-scale X   factor on the workers' pauses, 0 to 1000 (default 1)\n"
    "  --expect N        wait until N devices are listed, 1 to 1000000000\n"
    "  --wait S          how long --expect waits, 0 to 86400 seconds (default 30)\n"
    "  --watch           also serve devices plugged in later, until SIGINT or SIGTERM\n"
    "  --report FILE     append one JSON line per device to FILE\n"
    "  --restart-limit S a unit not back S seconds after leaving for a restart has failed,\n"
    "                    above 0 to 86400 (default 60)\n"
    "  --status ADDR:PORT serve a read-only status page (GET /, /status, /events) on ADDR\n"
    "                    (a numeric address, [::1] for IPv6; empty: 127.0.0.1) and PORT\n"
    "  -h, --help        this text; --version: the version\n"
    "Exit status: 0 when at least one device (with --expect N, N) was served and every device\n"
    "was updated; 1 otherwise; 2 for a bad command line.\n";

std::atomic<int> stop_signals{0};

extern "C" void on_stop_signal(int) { stop_signals.fetch_add(1); }

// A hang-up is log rotation asking for the report to be reopened (or a closed terminal, which
// must not end the station either). SA_RESTART, so that the exchanges' reads and writes never
// see it.
extern "C" void on_hangup(int) { fwu::reopen_reports(); }

// A shift's worth of ports and workers may need more descriptors than a shell's default soft
// limit; the hard limit is ours to take.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX, whatever the hard limit says.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
#endif
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  fwu::ignore_broken_pipes();
  fwu::StationOptions options;
  fwu::StationCommand command;
  if (fwu::Error e = fwu::parse_station_options(argc, argv, options, command); !e.ok()) {
    fwu::print_err("firmware_station: " + e.text() + "\n");
    fwu::print_err(fwu::kStationUsage);
    return 2;
  }
  if (command == fwu::StationCommand::kHelp) {
    fwu::print_out(std::string(fwu::kStationUsage) + kHelp);
    return 0;
  }
  if (command == fwu::StationCommand::kVersion) {
    fwu::print_out(std::string("firmware_station ") + fwu::kVersion + "\n");
    return 0;
  }
  raise_descriptor_limit();
  struct sigaction hangup {};
  hangup.sa_handler = on_hangup;
  hangup.sa_flags = SA_RESTART;
  sigemptyset(&hangup.sa_mask);
  sigaction(SIGHUP, &hangup, nullptr);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return fwu::run_station(options, stop_signals);
}
