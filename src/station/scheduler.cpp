#include "station/scheduler.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/errno_text.h"
#include "station/console/view_text.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kScanPeriod = std::chrono::milliseconds(250);
constexpr auto kStopCheck = std::chrono::milliseconds(50);

}  // namespace

Scheduler::Scheduler(const StationOptions& options, const FirmWare& fw, StationView& view,
                     UnitBook& book)
    : options_(options),
      view_(view),
      book_(book),
      context_{
          options, fw, view, book, std::make_shared<SharedLister>(options.inputs.list_ports, view),
          abandon_} {}

int Scheduler::run(const std::atomic<int>& signals) {
  std::map<std::string, PortInfo> listed;
  // A list that cannot be had is tried again at each scan: with --watch for as long as it
  // runs, otherwise for up to the wait.
  bool have_list = scan(listed);
  const auto deadline = Clock::now() + std::chrono::duration<double>(options_.wait);
  while ((!have_list ||
          (options_.expect > 0 && count_devices(listed) < static_cast<size_t>(options_.expect))) &&
         !options_.watch && Clock::now() < deadline && signals == 0) {
    std::this_thread::sleep_for(kScanPeriod);
    have_list = scan(listed) || have_list;
  }
  if (!have_list && !options_.watch) {
    view_.note("firmware_station: the serial ports could not be listed; no device was served");
    return book_.finish(1);
  }
  if (signals == 0 && have_list && !quota_met()) serve_new(listed);
  if (running_ == 0 && book_.taken_up() == 0 && !options_.watch && !crowded_) {
    view_.note("firmware_station: no device found");
  }
  while (signals == 0 && ((options_.watch && !quota_met()) || running_ > 0)) {
    wait_for_a_worker(kScanPeriod);
    // A thread that has ended keeps its stack until it is joined: over a shift, join them as
    // they end.
    workers_.remove_if([](const Worker& w) { return w.done->load(); });
    if (options_.watch && signals == 0 && !quota_met() && scan(listed)) serve_new(listed);
  }
  return end(signals);
}

// The first signal lets the exchanges under way finish; a second abandons them.
int Scheduler::end(const std::atomic<int>& signals) {
  if (signals > 0 && running_ > 0) {
    view_.note("stopping: " + std::to_string(running_) +
               " units are finishing their exchange; Ctrl-C again abandons them");
  }
  for (auto& w : workers_) w.stop.request_stop();
  while (running_ > 0) {
    if (signals > 1 && !abandon_.abandoned()) abandon_.abandon();
    wait_for_a_worker(kStopCheck);
  }
  workers_.clear();  // joins them
  int status = book_.records_lost() || crowded_ ? 1 : 0;
  const size_t served = book_.taken_up();
  if (options_.expect > 0 && served < static_cast<size_t>(options_.expect)) {
    view_.note("firmware_station: expected " + devices_text(options_.expect) + ", found " +
               std::to_string(served));
    status = 1;
  }
  return book_.finish(status);
}

// Whether the quota is met; named once, when it is first seen met: no unit is started after.
bool Scheduler::quota_met() {
  if (!book_.quota_met()) return false;
  if (!quota_named_) {
    quota_named_ = true;
    std::string line = "firmware_station: the quota of " + std::to_string(options_.quota) +
                       " is met: no new unit is started";
    if (running_ > 0) line += "; " + std::to_string(running_) + " at work finish first";
    view_.note(line);
  }
  return true;
}

// Waits up to `limit` for a worker to end (at once when one ended since the last wait), so
// that the station ends with its last worker and not at the next scan.
void Scheduler::wait_for_a_worker(Clock::duration limit) {
  std::unique_lock lock(mutex_);
  worker_ended_.wait_for(lock, limit, [this] { return ended_ != ended_seen_; });
  ended_seen_ = ended_;
}

// A worker's last act: it is counted out, and the scanner told.
void Scheduler::worker_done() {
  {
    std::lock_guard lock(mutex_);
    --running_;
    ++ended_;
  }
  worker_ended_.notify_all();
}

// The candidates listed now, by location; a candidate that cannot be followed is named once
// and counted as failed. A list that cannot be had leaves `listed` as it was.
bool Scheduler::scan(std::map<std::string, PortInfo>& listed) {
  std::vector<PortInfo> ports;
  if (Error e = (*context_.lister)(ports); !e.ok()) return false;
  listed.clear();
  std::map<std::string, std::vector<std::string>> paths_at;
  for (PortInfo& p : ports) {
    if (!is_device_candidate(p)) continue;
    if (!p.location.empty()) {
      paths_at[p.location].push_back(p.path);
      listed.try_emplace(p.location, std::move(p));
    } else {
      unfollowable_.insert(p.path);
    }
  }
  // Two units at one place cannot be told apart: neither is served while both are listed.
  for (const auto& [location, paths] : paths_at) {
    if (paths.size() < 2) {
      crowded_at_.erase(location);
      continue;
    }
    listed.erase(location);
    if (!crowded_at_.insert(location).second) continue;
    crowded_ = true;
    std::string named;
    for (const std::string& path : paths) named += (named.empty() ? "" : ", ") + shown_text(path);
    view_.note("firmware_station: " + shown_text(location) + ": " + std::to_string(paths.size()) +
               " units are listed there at once (" + named + "); none is served");
  }
  for (const std::string& path : unfollowable_) {
    if (named_.insert(path).second) leave_alone(path);
  }
  return true;
}

size_t Scheduler::count_devices(const std::map<std::string, PortInfo>& listed) const {
  return listed.size() + unfollowable_.size();
}

void Scheduler::leave_alone(const std::string& path) {
  view_.note("firmware_station: " + shown_text(path) +
             ": where the device is attached is unknown; it cannot be followed and is left alone");
  DeviceRow row;
  row.ports = {path};
  book_.add(row);
  row.result = UnitResult::kFailed;
  row.error = "location unknown: cannot be followed";
  book_.end(row);
}

void Scheduler::serve_new(const std::map<std::string, PortInfo>& listed) {
  // A unit waiting for its power cycle is left alone while it is listed; once it has left, its
  // place is free.
  const auto holds = book_.holds();
  for (const auto& [location, hold] : holds) {
    if (!listed.contains(location)) book_.release(location);
  }
  std::map<std::string, std::string> serials;
  for (const auto& [location, p] : listed) {
    const auto held = holds.find(location);
    if (held != holds.end() && held->second.stuck) {
      if (waiting_named_.insert(location).second) {
        view_.note("firmware_station: " + shown_text(location) +
                   ": waiting for the unit interrupted at " + held->second.since +
                   " to be power-cycled");
      }
      continue;
    }
    waiting_named_.erase(location);
    serials[location] = p.serial;
  }
  std::vector<std::string> too_soon;
  const std::vector<std::string> serve = book_.observe(Clock::now(), serials, &too_soon);
  for (const std::string& location : too_soon) {
    view_.note("firmware_station: plugged in too soon after the previous unit at " +
               shown_text(location) + ": unplug it for 3 s");
  }
  std::vector<PortInfo> fresh;
  for (const std::string& location : serve) {
    const PortInfo& first = listed.at(location);
    if (!take_over(first)) fresh.push_back(first);
  }
  start_workers(fresh);
}

// A unit that comes back at another place after a restart is the same update: the worker
// waiting for it at its first place is stopped without a record, and a worker at the new
// place goes on with its row. False when `first` is no such unit.
bool Scheduler::take_over(const PortInfo& first) {
  const size_t number = next_worker_;
  std::optional<UnitBook::Handed> handed = book_.hand_over(first, number);
  if (!handed) return false;
  ++next_worker_;
  for (Worker& w : workers_) {
    if (w.id == handed->row.id) w.stop.request_stop();
  }
  book_.journal_started({{handed->row.id, first.location, first.serial, handed->row.attempt}});
  launch(handed->row,
         {handed->row.id, first, handed->started, handed->row.mode == kMainApp, number});
  return true;
}

// The units that one look at the ports found: each is in the journal before its update
// begins, all of them with one flush.
void Scheduler::start_workers(const std::vector<PortInfo>& fresh) {
  std::vector<std::pair<DeviceRow, WorkerTask>> units;
  std::vector<Journal::Start> starts;
  for (const PortInfo& first : fresh) {
    if (skipped(first)) continue;
    auto& [row, task] = units.emplace_back();
    row.location = first.location;
    row.serial = first.serial;
    task.number = next_worker_++;
    book_.add(row, task.number);
    task.id = row.id;
    task.first = first;
    task.started = book_.started(row.id);
    starts.push_back({row.id, first.location, first.serial, row.attempt});
  }
  book_.journal_started(starts);
  for (const auto& [row, task] : units) launch(row, task);
}

// --skip-updated: a unit that the report shows updated with this image gets its record at once
// and is not touched. One that cannot be told by its serial number is updated, and why is said
// once.
bool Scheduler::skipped(const PortInfo& first) {
  if (!options_.skip_updated) return false;
  if (first.serial.empty()) {
    if (!std::exchange(unnamed_skip_named_, true)) {
      view_.note("firmware_station: " + shown_text(first.location) +
                 ": a unit without a serial number is never skipped: nothing tells whether it "
                 "was updated");
    }
    return false;
  }
  UpdatedIndex::Update last;
  const UpdatedIndex::Answer answer = book_.updated_before(first.serial, &last);
  if (answer == UpdatedIndex::Answer::kShared) {
    if (shared_named_.insert(first.serial).second) {
      view_.note("firmware_station: serial " + shown_text(first.serial) +
                 " was updated at more than one place: units that share a serial number are "
                 "never skipped");
    }
    return false;
  }
  if (answer != UpdatedIndex::Answer::kUpdated) return false;
  DeviceRow row;
  row.location = first.location;
  row.serial = first.serial;
  row.ports = {first.path};
  book_.add(row);
  row.result = UnitResult::kSkipped;
  row.error = "already updated with this image at " + last.time +
              (last.station.empty() ? "" : " on " + last.station) + ": unplug it";
  view_.unit_step(first.location, {.kind = UnitStep::Kind::kSkipped, .text = row.error});
  book_.end(row);
  book_.place_freed(first.location);
  return true;
}

// Starts the worker of `task`.
void Scheduler::launch(DeviceRow row, const WorkerTask& task) {
  ++running_;
  StopSource stop;
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(
        {task.id, stop, done, StopThread(stop, [this, task, stop, done](StopToken token) {
           run_worker(context_, task, token, stop);
           *done = true;
           worker_done();
         })});
  } catch (const std::system_error& e) {
    // Out of threads (a task limit): this unit fails, the others go on.
    --running_;
    row.result = UnitResult::kFailed;
    row.error = "cannot start a worker for it: " + errno_text(e.code().value());
    view_.unit_step(task.first.location, {.kind = UnitStep::Kind::kFailed, .text = row.error});
    book_.end(row);
    book_.place_freed(task.first.location);
  }
}

}  // namespace fwu
