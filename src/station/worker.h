#pragma once

#include <chrono>
#include <memory>

#include "base/stop.h"
#include "station/port_lister.h"
#include "station/station.h"
#include "station/unit_book.h"

namespace fwu {

/// What a worker shares with the station.
struct WorkerContext {
  const StationOptions& options;
  const FirmWare& fw;
  StationView& view;
  UnitBook& book;
  std::shared_ptr<SharedLister> lister;
  PortAbandon& abandon;  ///< a second signal abandons every exchange
};

/// One worker's unit: unit `id`, first listed as `first`, taken up at `started`; worker
/// `number` owns it (a unit that came back elsewhere goes on with `fwupdater_delivered`).
struct WorkerTask {
  size_t id = 0;
  PortInfo first;
  std::chrono::steady_clock::time_point started;
  bool fwupdater_delivered = false;
  size_t number = 0;
};

/// One unit's update: the updater's passes, on the ports at its location only, kept to its
/// serial number where known, its steps told to the view and its stages to the journal; at its
/// end the unit's record (unless the unit went to another worker). `stopper` stops it: a
/// signal, another unit listed at its place, a unit not back within the restart limit.
void run_worker(const WorkerContext& context, const WorkerTask& task, const StopToken& stop,
                StopSource stopper);

}  // namespace fwu
