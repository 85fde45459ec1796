#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace fwu::records {

/// What `firmware_records ship` is given.
struct ShipOptions {
  std::string report;    ///< the station's report, as it writes it
  std::string database;  ///< the connection URL
  size_t batch = 1000;   ///< records a transaction at most
};

/// How the shipper is told to stop: a descriptor that becomes readable, and the flag behind it.
struct StopSignal {
  int fd = -1;
  std::function<bool()> requested;
};

/// Ships the report's records into the database until `stop`: each batch one INSERT ... ON
/// CONFLICT (id) DO NOTHING, in `seq` order, resuming after the last `seq` that the database holds
/// of the report's station (asked at the start and after every reconnect). A lost server is
/// waited out with back-off. `say` gets each line for the log (never the password). Returns
/// the exit status: 0 once stopped, 2 when it cannot start (a bad URL, a refused login, no
/// table of the records' shape).
int ship(const ShipOptions& options, const StopSignal& stop,
         const std::function<void(const std::string&)>& say);

}  // namespace fwu::records
