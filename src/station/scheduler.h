#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "station/worker.h"

namespace fwu {

/// Starts a worker for each unit that the ports list and ends them: the station's main loop.
/// It scans the ports, asks the watch list which places to serve, hands a unit that came back
/// elsewhere to a worker there, and joins the workers as they end.
class Scheduler {
 public:
  Scheduler(const StationOptions& options, const FirmWare& fw, StationView& view, UnitBook& book);

  /// Serves until every worker has ended (with --watch, until a signal); `signals` counts
  /// SIGINT and SIGTERM: the first lets the exchanges under way finish, the second abandons
  /// them. The summary is printed; returns the exit status.
  int run(const std::atomic<int>& signals);

 private:
  struct Worker {
    size_t id;
    StopSource stop;  // shared with the worker's own lister, which stops it for a new unit
    std::shared_ptr<std::atomic<bool>> done;  // set by the thread as it ends
    StopThread thread;
  };

  void wait_for_a_worker(std::chrono::steady_clock::duration limit);
  void worker_done();
  bool scan(std::map<std::string, PortInfo>& listed);
  size_t count_devices(const std::map<std::string, PortInfo>& listed) const;
  void leave_alone(const std::string& path);
  void serve_new(const std::map<std::string, PortInfo>& listed);
  bool take_over(const PortInfo& first);
  void start_workers(const std::vector<PortInfo>& fresh);
  bool skipped(const PortInfo& first);
  bool quota_met();
  void launch(DeviceRow row, const WorkerTask& task);
  int end(const std::atomic<int>& signals);

  const StationOptions& options_;
  StationView& view_;
  UnitBook& book_;
  PortAbandon abandon_;
  WorkerContext context_;
  size_t next_worker_ = 0;
  std::set<std::string> unfollowable_, named_;
  std::set<std::string> crowded_at_;     // locations with two units listed at once, named
  std::set<std::string> waiting_named_;  // held places whose wait for a power cycle was named
  bool crowded_ = false;
  bool quota_named_ = false, unnamed_skip_named_ = false;
  std::set<std::string> shared_named_;  // serials updated at two places, named once each
  std::atomic<size_t> running_{0};
  std::mutex mutex_;
  std::condition_variable worker_ended_;  // with mutex_: ended_ moved on
  size_t ended_ = 0, ended_seen_ = 0;     // workers ended, and as many as the scanner saw
  std::list<Worker> workers_;             // last: their threads use the members above
};

}  // namespace fwu
