// firmware_station: updates every attached device at once, one worker per device location.
#include <sys/resource.h>
#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>

#include "base/console.h"
#include "base/descriptors.h"
#include "base/version.h"
#include "station/options.h"
#include "station/report.h"

namespace {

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
    fwu::print_err(fwu::station_usage());
    return 2;
  }
  if (command == fwu::StationCommand::kHelp) {
    fwu::print_out(fwu::station_help());
    return 0;
  }
  if (command == fwu::StationCommand::kVersion) {
    fwu::print_out(std::string("firmware_station ") + fwu::kVersion + "\n");
    return 0;
  }
  raise_descriptor_limit();
  // Three descriptors a unit: a table sized for select()'s ports is grown once, before any
  // thread, and not in steps while hundreds of workers open their ports.
  fwu::reserve_descriptors(FD_SETSIZE);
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
