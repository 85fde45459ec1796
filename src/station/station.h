#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "station/status/status_server.h"
#include "updater/driver.h"

namespace fwu {

/// What the station is asked to do (its command line) and where its inputs come from.
struct StationOptions {
  /// The image, the port list, the pass limit and the pause factor, as the updater's.
  DriverInputs inputs = program_inputs();
  int expect = 0;      ///< wait for this many devices before starting (0: those listed now)
  double wait = 30;    ///< how long to wait for them, in seconds
  bool watch = false;  ///< also serve devices plugged in later, until stopped
  /// The port-list file that `inputs` reads (empty: the system's ports); one station a source.
  std::string ports_file;
  std::string report;  ///< append a JSON line per device here (empty: no report)
  /// A unit not back this many seconds after it left for a restart has failed.
  double restart_limit = 60;
  /// Where the status page listens (none: no status page).
  std::optional<StatusAddress> status;
  /// With `watch`: end once this many units have been updated, counted on from the stations
  /// before on the same report (0: no quota).
  uint64_t quota = 0;
  /// Leave alone a unit whose serial number the report shows already updated with this image.
  bool skip_updated = false;
};

/// Updates every listed device at once, one worker per location, until they have all ended (or,
/// with `watch`, until a signal). `signals` counts SIGINT and SIGTERM: the first lets the
/// exchanges under way finish, the second abandons them. Prints on standard output (a live table
/// on a terminal) and returns the exit status: 0 when at least one device (with `expect`, at
/// least that many) was served and every device was updated, 1 otherwise.
int run_station(const StationOptions& options, const std::atomic<int>& signals);

}  // namespace fwu
