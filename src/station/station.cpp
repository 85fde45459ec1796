#include "station/station.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "base/errno_text.h"
#include "base/hex.h"
#include "base/numbers.h"
#include "base/stop.h"
#include "serial_link/discovery.h"
#include "station/console/console.h"
#include "station/journal.h"
#include "station/report.h"
#include "station/station_lock.h"
#include "station/view.h"
#include "station/watchlist.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kScanPeriod = std::chrono::milliseconds(250);
constexpr auto kStopCheck = std::chrono::milliseconds(50);
// How often a worker tries a port list that could not be read again (at least; its pass pause
// when that is longer).
constexpr auto kListRetry = std::chrono::milliseconds(100);

using Seconds = std::chrono::duration<double>;

// "60 s", "2.5 s": a limit as the operator gave it.
std::string seconds_said(double seconds) {
  std::string text = std::to_string(seconds);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text + " s";
}

using RowChange = std::function<void(const std::function<void(DeviceRow&)>&)>;

// A worker's view of its unit's update: the events change the unit's row and are told to the
// view as the worker's steps.
class WorkerObserver : public UpdateObserver {
 public:
  using Stage = std::function<void(const std::string& stage, const PortInfo* port)>;
  /// `handed_over` tells whether the unit came back elsewhere and another worker has it now.
  WorkerObserver(std::string location, StationView& view, RowChange changed, Stage stage,
                 std::function<bool()> handed_over)
      : location_(std::move(location)),
        view_(view),
        changed_(std::move(changed)),
        stage_(std::move(stage)),
        handed_over_(std::move(handed_over)) {}

  void port_tried(const PortInfo& port) override {
    step({.kind = UnitStep::Kind::kPortTried, .port = port.path});
  }
  void port_found(const PortInfo& port, DeviceMode mode) override {
    step({.kind = UnitStep::Kind::kPortFound, .port = port.path, .mode = mode});
    const auto now = Clock::now();
    if (gone_at_) restarts_.push_back(std::chrono::duration<double>(now - *gone_at_).count());
    gone_at_.reset();
    stage_(mode == kMainApp ? "in its main application" : "in its updater", &port);
    changed_([&](DeviceRow& r) {
      r.mode = mode;
      r.section = nullptr;
      r.missing_since.reset();
    });
  }
  void section_started(const Section& s, size_t blocks) override {
    step({.kind = UnitStep::Kind::kSectionStarted, .section = &s});
    blocks_ = blocks;
    percent_ = blocks == 0 ? 100 : 0;
    stage_("sending " + std::string(s.name), nullptr);
    changed_([&](DeviceRow& r) {
      r.section = &s;
      r.percent = percent_;
    });
  }
  void block_acked(const Section&, size_t index, double seconds) override {
    latencies_.push_back(seconds);
    const int percent = static_cast<int>((index + 1) * 100 / std::max<size_t>(blocks_, 1));
    if (percent == percent_) return;
    percent_ = percent;
    changed_([&](DeviceRow& r) { r.percent = percent; });
  }
  void tag_sending(const Section& s) override {
    step({.kind = UnitStep::Kind::kTagSending, .section = &s});
  }
  void exchange_ended(DeviceMode mode, const Error& e) override {
    gone_at_ = Clock::now();
    if (e.ok()) {
      stage_(
          mode == kMainApp ? "restarting into its updater" : "restarting into its main application",
          nullptr);
    }
  }
  void unit_missing() override {
    const auto now = Clock::now();
    changed_([&](DeviceRow& r) {
      if (!r.missing_since) r.missing_since = now;
    });
  }
  void gave_up(std::string_view lines) override {
    if (!handed_over_()) step({.kind = UnitStep::Kind::kGaveUp, .text = std::string(lines)});
  }

  /// How long the unit has been away since its last exchange ended (zero while it is there).
  Clock::duration away(Clock::time_point now) const {
    return gone_at_ ? now - *gone_at_ : Clock::duration::zero();
  }

  // Each restart's seconds and the acknowledgements' latency, into the unit's record.
  void timings_into(DeviceRow& row) {
    row.restarts = restarts_;
    if (latencies_.empty()) return;
    auto middle = latencies_.begin() + static_cast<std::ptrdiff_t>(latencies_.size() / 2);
    std::nth_element(latencies_.begin(), middle, latencies_.end());
    row.acks = AckLatency{*middle, *std::max_element(latencies_.begin(), latencies_.end())};
  }

 private:
  void step(const UnitStep& s) { view_.unit_step(location_, s); }

  std::string location_;
  StationView& view_;
  RowChange changed_;
  Stage stage_;
  std::function<bool()> handed_over_;
  size_t blocks_ = 0;
  int percent_ = 0;
  std::optional<Clock::time_point> gone_at_;
  std::vector<double> restarts_;
  std::vector<double> latencies_;
};

// Takes the port list for everyone, one caller at a time: the workers and the scanner share it.
// A list that cannot be had is named once, when it starts failing, and again when it is back.
class SharedLister {
 public:
  SharedLister(PortLister lister, StationView& view) : lister_(std::move(lister)), view_(view) {}
  Error operator()(std::vector<PortInfo>& ports) {
    std::lock_guard lock(mutex_);
    Error e = lister_(ports);
    if (!e.ok() && !failing_) {
      view_.note("firmware_station: " + listing_failed_text(e) + "; trying again");
    } else if (e.ok() && failing_) {
      view_.note("firmware_station: the serial ports can be listed again");
    }
    failing_ = !e.ok();
    return e;
  }

 private:
  PortLister lister_;
  StationView& view_;
  std::mutex mutex_;
  bool failing_ = false;
};

class Station {
 public:
  Station(const StationOptions& options, const FirmWare& fw, StationView& view, Report& report,
          Journal* journal)
      : options_(options),
        fw_(fw),
        view_(view),
        report_(report),
        journal_(journal),
        lister_(std::make_shared<SharedLister>(options.inputs.list_ports, view)) {}

  int run(const std::atomic<int>& signals) {
    std::map<std::string, PortInfo> listed;
    // A list that cannot be had is tried again at each scan: with --watch for as long as it
    // runs, otherwise for up to the wait.
    bool have_list = scan(listed);
    const auto deadline = Clock::now() + std::chrono::duration<double>(options_.wait);
    while ((!have_list || (options_.expect > 0 &&
                           count_devices(listed) < static_cast<size_t>(options_.expect))) &&
           !options_.watch && Clock::now() < deadline && signals == 0) {
      std::this_thread::sleep_for(kScanPeriod);
      have_list = scan(listed) || have_list;
    }
    if (!have_list && !options_.watch) {
      view_.note("firmware_station: the serial ports could not be listed; no device was served");
      return finish(1);
    }
    if (signals == 0 && have_list) serve_new(listed);
    if (running() == 0 && served_ == 0 && !options_.watch && !crowded_)
      view_.note("firmware_station: no device found");
    while (signals == 0 && (options_.watch || running() > 0)) {
      wait_for_a_worker(kScanPeriod);
      join_ended();
      if (options_.watch && signals == 0 && scan(listed)) serve_new(listed);
    }
    // The first signal lets the exchanges under way finish; a second abandons them.
    if (signals > 0 && running() > 0) {
      view_.note("stopping: " + std::to_string(running()) +
                 " units are finishing their exchange; Ctrl-C again abandons them");
    }
    for (auto& w : workers_) w.stop.request_stop();
    while (running() > 0) {
      if (signals > 1 && !abandon_.abandoned()) abandon_.abandon();
      wait_for_a_worker(kStopCheck);
    }
    workers_.clear();  // joins them
    int status = report_failed_ || crowded_ ? 1 : 0;
    if (options_.expect > 0 && served_ < static_cast<size_t>(options_.expect)) {
      view_.note("firmware_station: expected " + devices_text(options_.expect) + ", found " +
                 std::to_string(served_));
      status = 1;
    }
    return finish(status);
  }

 private:
  struct Worker {
    size_t id;
    StopSource stop;  // shared with the worker's own lister, which stops it for a new unit
    std::shared_ptr<std::atomic<bool>> done;  // set by the thread as it ends
    StopThread thread;
  };

  // Waits up to `limit` for a worker to end (at once when one ended since the last wait), so
  // that the station ends with its last worker and not at the next scan.
  void wait_for_a_worker(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    worker_ended_.wait_for(lock, limit, [this] { return ended_ != ended_seen_; });
    ended_seen_ = ended_;
  }

  // A worker's last act: it is counted out, and the station told.
  void worker_done() {
    {
      std::lock_guard lock(mutex_);
      --running_;
      ++ended_;
    }
    worker_ended_.notify_all();
  }

  // A thread that has ended keeps its stack until it is joined: over a shift, join them as
  // they end.
  void join_ended() {
    workers_.remove_if([](const Worker& w) { return w.done->load(); });
  }

  // The candidates listed now, by location; a candidate that cannot be followed is named once
  // and counted as failed. A list that cannot be had leaves `listed` as it was.
  bool scan(std::map<std::string, PortInfo>& listed) {
    std::vector<PortInfo> ports;
    if (Error e = (*lister_)(ports); !e.ok()) return false;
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

  size_t count_devices(const std::map<std::string, PortInfo>& listed) const {
    return listed.size() + unfollowable_.size();
  }

  void leave_alone(const std::string& path) {
    view_.note(
        "firmware_station: " + shown_text(path) +
        ": where the device is attached is unknown; it cannot be followed and is left alone");
    DeviceRow row;
    row.ports = {path};
    add_row(row);
    row.result = UnitResult::kFailed;
    row.error = "location unknown: cannot be followed";
    end_row(row);
  }

  void serve_new(const std::map<std::string, PortInfo>& listed) {
    std::map<std::string, std::string> serials;
    for (const auto& [location, p] : listed) serials[location] = p.serial;
    std::vector<std::string> serve, too_soon;
    {
      std::lock_guard lock(mutex_);
      serve = watchlist_.observe(Clock::now(), serials, &too_soon);
    }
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
  bool take_over(const PortInfo& first) {
    if (first.serial.empty()) return false;
    DeviceRow row;
    Clock::time_point started;
    size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      std::optional<size_t> from;
      for (const auto& [id, r] : live_) {
        if (r.serial != first.serial || r.location == first.location || !r.missing_since) {
          continue;
        }
        if (from) return false;  // two units wait with that serial: which one is it?
        from = id;
      }
      if (!from) return false;
      // The row changes hands before its worker is stopped: a worker that ended first would
      // record the unit failed.
      number = next_worker_++;
      owner_[*from] = number;
      DeviceRow& r = live_.at(*from);
      view_.note("firmware_station: the unit at " + shown_text(r.location) + " (serial " +
                 shown_text(r.serial) + ") came back at " + shown_text(first.location) +
                 " after its restart; its update goes on there");
      r.location = first.location;
      r.missing_since.reset();
      view_.unit_changed(r);
      row = r;
      started = started_at_.at(*from);
    }
    for (Worker& w : workers_) {
      if (w.id == row.id) w.stop.request_stop();
    }
    journal_started({{row.id, first.location, first.serial}});
    launch(row, first, started, row.mode == kMainApp, number);
    return true;
  }

  // A unit taken up: it gets its id and its place among the working ones.
  void add_row(DeviceRow& row) {
    std::lock_guard lock(mutex_);
    row.id = served_++;
    live_[row.id] = row;
    view_.unit_started(row);
  }

  // A unit's end: its record is written, and it leaves the station's memory (in --watch, the
  // updated ones entirely; the failed ones stay for the summary).
  void end_row(const DeviceRow& row) {
    Error recorded = report_.append(row, std::time(nullptr));
    // Its record stands (or is lost for good): no later station is to call it interrupted.
    if (journal_ && !row.location.empty()) journal_failed(journal_->ended(row.id));
    if (Error e = std::move(recorded); !e.ok()) {
      // Standard error, kept out of the live part by the view: the record is what was lost.
      view_.error("firmware_station: the record of " + unit_name(row) + " was lost: " + e.text());
      report_failed_ = true;
      std::lock_guard lock(mutex_);
      ++tally_.lost;
    }
    std::lock_guard lock(mutex_);
    live_.erase(row.id);
    started_at_.erase(row.id);
    owner_.erase(row.id);
    ++(row.result == UnitResult::kUpdated ? tally_.updated : tally_.failed);
    if (!options_.watch || row.result != UnitResult::kUpdated) kept_.push_back(row);
    view_.unit_finished(row, tally_);
  }

  // The units that one look at the ports found: each is in the journal before its update
  // begins, all of them with one flush.
  void start_workers(const std::vector<PortInfo>& fresh) {
    struct Fresh {
      DeviceRow row;
      Clock::time_point started;
      size_t number;
    };
    std::vector<Fresh> units;
    std::vector<Journal::Start> starts;
    for (const PortInfo& first : fresh) {
      Fresh& u = units.emplace_back();
      u.row.location = first.location;
      u.row.serial = first.serial;
      add_row(u.row);
      u.started = Clock::now();
      u.number = next_worker_++;
      {
        std::lock_guard lock(mutex_);
        started_at_[u.row.id] = u.started;
        owner_[u.row.id] = u.number;
      }
      starts.push_back({u.row.id, first.location, first.serial});
    }
    journal_started(starts);
    for (size_t k = 0; k < units.size(); ++k) {
      launch(units[k].row, fresh[k], units[k].started, false, units[k].number);
    }
  }

  // Starts worker `number` on unit `row.id`.
  void launch(DeviceRow row, const PortInfo& first, Clock::time_point started,
              bool fwupdater_delivered, size_t number) {
    const size_t id = row.id;
    ++running_;
    StopSource stop;
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({id, stop, done,
                          StopThread(stop, [this, id, first, stop, done, started,
                                            fwupdater_delivered, number](StopToken token) {
                            work(id, first, token, stop, started, fwupdater_delivered, number);
                            *done = true;
                          })});
    } catch (const std::system_error& e) {
      // Out of threads (a task limit): this unit fails, the others go on.
      --running_;
      row.result = UnitResult::kFailed;
      row.error = "cannot start a worker for it: " + errno_text(e.code().value());
      view_.unit_step(first.location, {.kind = UnitStep::Kind::kFailed, .text = row.error});
      end_row(row);
      std::lock_guard lock(mutex_);
      watchlist_.ended(first.location);
    }
  }

  // One device's update: the updater's passes, on the ports at its location only, kept to its
  // serial number where known. Another unit listed there in its place stops it.
  void work(size_t id, const PortInfo& first, const StopToken& stop, StopSource stopper,
            Clock::time_point started, bool fwupdater_delivered, size_t number) {
    // Whether the unit came back elsewhere and the worker there has its row now.
    const auto handed_over = [this, id, number] {
      const auto it = owner_.find(id);
      return it == owner_.end() || it->second != number;
    };
    auto changed = [this, id, handed_over](const std::function<void(DeviceRow&)>& change) {
      std::lock_guard lock(mutex_);
      if (handed_over()) return;
      DeviceRow& r = live_.at(id);
      change(r);
      view_.unit_changed(r);
    };
    auto stage = [this, id](const std::string& text, const PortInfo* port) {
      if (!journal_) return;
      if (port) journal_failed(journal_->port(id, port->path));
      journal_failed(journal_->stage(id, text));
    };
    WorkerObserver observer(first.location, view_, changed, stage, [this, handed_over] {
      std::lock_guard lock(mutex_);
      return handed_over();
    });
    // The serial number of a unit that took this one's place; only the worker's own passes,
    // in this thread, list its location.
    std::string replaced_by;
    bool never_back = false;
    DriverInputs in = options_.inputs;
    in.stop = stop;
    in.keep_to = UnitId{first.location, first.serial};
    in.abandon = &abandon_;
    in.observer = &observer;
    in.fwupdater_delivered = fwupdater_delivered;
    const auto retry = std::max<Clock::duration>(
        kListRetry, std::chrono::duration_cast<Clock::duration>(Seconds(in.pause_scale)));
    const auto restart_limit =
        std::chrono::duration_cast<Clock::duration>(Seconds(options_.restart_limit));
    in.list_ports = [lister = lister_, unit = in.keep_to, &replaced_by, &never_back, &observer,
                     stop, stopper, retry, restart_limit](std::vector<PortInfo>& ports) mutable {
      Error e = (*lister)(ports);
      // A list that cannot be had is tried again rather than failing the unit, for as long as
      // a restart may take.
      for (const auto since = Clock::now();
           !e.ok() && !stop.stop_requested() && Clock::now() - since < restart_limit;) {
        stop.sleep_for(retry);
        e = (*lister)(ports);
      }
      if (observer.away(Clock::now()) > restart_limit) {
        never_back = true;
        stopper.request_stop();
      }
      std::erase_if(ports, [&](const PortInfo& p) { return p.location != unit.location; });
      std::string other;
      bool own = false;
      for (const PortInfo& p : ports) {
        if (!is_device_candidate(p)) continue;
        if (other_unit(p, unit)) {
          other = p.serial;
        } else {
          own = true;
        }
      }
      if (!other.empty() && !own) {
        if (replaced_by.empty()) replaced_by = other;
        stopper.request_stop();
      }
      return e;
    };
    const UpdateOutcome outcome = update_device(fw_, in);
    DeviceRow row;
    bool handed = false;
    {
      std::lock_guard lock(mutex_);
      handed = handed_over();
      if (handed) {
        // Its unit came back elsewhere: the worker there keeps the row and writes the record.
        if (auto it = live_.find(id); it != live_.end()) {
          for (const PortInfo& p : outcome.ports) it->second.ports.push_back(p.path);
        }
        // Where units share a serial number, the one that left may yet come back here: it is
        // served as a new unit then, not left unserved.
        watchlist_.forget(first.location);
      } else {
        row = live_.at(id);
      }
    }
    if (handed) {
      worker_done();
      return;
    }
    row.missing_since.reset();
    observer.timings_into(row);
    row.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    row.passes = outcome.passes;
    for (const PortInfo& p : outcome.ports) {
      if (std::find(row.ports.begin(), row.ports.end(), p.path) == row.ports.end()) {
        row.ports.push_back(p.path);
      }
    }
    const bool updated = outcome.end == UpdateEnd::kUpdated;
    row.result = updated ? UnitResult::kUpdated : UnitResult::kFailed;
    row.error = updated ? "" : failure_text(outcome, first.serial, replaced_by, stop);
    if (!updated && never_back && !abandon_.abandoned() && replaced_by.empty()) {
      row.error = "the unit did not come back within " + seconds_said(options_.restart_limit) +
                  " of leaving for a restart";
    }
    view_.unit_step(
        first.location,
        {.kind = updated ? UnitStep::Kind::kUpdated : UnitStep::Kind::kFailed, .text = row.error});
    end_row(row);
    {
      std::lock_guard lock(mutex_);
      watchlist_.ended(first.location);
    }
    if (!replaced_by.empty() && !options_.watch) {
      view_.note("firmware_station: " + shown_text(first.location) + ": another unit (serial " +
                 shown_text(replaced_by) + ") is there now; it is left alone (--watch serves it)");
    }
    worker_done();
  }

  // Why a unit that was not updated failed, as its record says it.
  std::string failure_text(const UpdateOutcome& outcome, const std::string& serial,
                           const std::string& replaced_by, const StopToken& stop) const {
    if (outcome.end == UpdateEnd::kFailed && abandon_.abandoned()) {
      return "abandoned in the middle of an exchange: update it again";
    }
    if (!replaced_by.empty()) {
      return "unit replaced before its update was complete (" + serial + ", then " + replaced_by +
             ")";
    }
    if (outcome.end != UpdateEnd::kFailed && !outcome.short_of.empty()) return outcome.short_of;
    if (outcome.end != UpdateEnd::kFailed && !outcome.held.empty()) return outcome.held;
    if (outcome.end == UpdateEnd::kIncomplete && stop.stop_requested()) {
      return "stopped before the update was complete";
    }
    return outcome.error;
  }

  void journal_started(const std::vector<Journal::Start>& units) {
    if (journal_) journal_failed(journal_->started(units));
  }

  // A journal that cannot be written is named once: the units it misses are those that a
  // power cut would leave unnamed.
  void journal_failed(const Error& e) {
    if (e.ok() || journal_named_.exchange(true)) return;
    view_.note("firmware_station: " + e.text() +
               "; units cut off by a crash or power cut will not be named");
  }

  static std::string unit_name(const DeviceRow& row) {
    std::string name = row.location.empty() ? "the unit" : "the unit at " + row.location;
    if (!row.serial.empty()) name += " (serial " + row.serial + ")";
    return printable(name);
  }

  size_t running() const { return running_; }

  int finish(int status) {
    std::lock_guard lock(mutex_);
    // In the order the units were taken up, not the order they ended.
    std::sort(kept_.begin(), kept_.end(),
              [](const DeviceRow& a, const DeviceRow& b) { return a.id < b.id; });
    view_.finish(kept_, tally_);
    if (tally_.updated + tally_.failed == 0 || tally_.failed > 0) return 1;
    return status;
  }

  const StationOptions& options_;
  const FirmWare& fw_;
  StationView& view_;
  Report& report_;
  Journal* journal_;  // none without a report
  std::shared_ptr<SharedLister> lister_;
  std::mutex mutex_;  // guards live_, kept_, tally_, watchlist_, owner_ and started_at_
  std::map<size_t, DeviceRow> live_;  // the working units, by id
  // Each working unit's worker, by number: a unit that came back elsewhere changes hands.
  std::map<size_t, size_t> owner_;
  std::map<size_t, Clock::time_point> started_at_;
  size_t next_worker_ = 0;       // the scanner's own
  std::vector<DeviceRow> kept_;  // the finished units that the summary lists
  StationTally tally_;
  Watchlist watchlist_;
  std::set<std::string> unfollowable_, named_;
  std::set<std::string> crowded_at_;  // locations with two units listed at once, named
  bool crowded_ = false;
  PortAbandon abandon_;
  std::atomic<size_t> running_{0};
  std::condition_variable worker_ended_;  // with mutex_: ended_ moved on
  size_t ended_ = 0, ended_seen_ = 0;     // workers ended, and as many as the scanner saw
  size_t served_ = 0;
  std::atomic<bool> report_failed_{false};
  std::atomic<bool> journal_named_{false};
  std::list<Worker> workers_;
};

// The units that the report's last station left in the middle of their update (it was killed,
// or the power went): each gets its record, once, and is named with what to do.
void record_interrupted(Journal& journal, Report& report, const std::string& report_path,
                        StationView& view) {
  for (const Journal::Unit& u : journal.left_open()) {
    if (has_record_since(report_path, u)) continue;
    DeviceRow row;
    row.location = u.location;
    row.serial = u.serial;
    row.ports = u.ports;
    row.result = UnitResult::kInterrupted;
    row.error = "the station" + (u.pid.empty() ? std::string() : " (pid " + u.pid + ")") +
                " ended while the unit was " + u.stage + ": power-cycle it and update it again";
    row.seconds = static_cast<double>(std::max<std::time_t>(u.last - u.started, 0));
    std::string name = "the unit at " + shown_text(u.location);
    if (!u.serial.empty()) name += " (serial " + shown_text(u.serial) + ")";
    view.note("firmware_station: " + name + " was interrupted: " + shown_text(row.error));
    if (Error e = report.append(row, std::time(nullptr)); !e.ok()) {
      view.error("firmware_station: the record of " + name + " was lost: " + e.text());
    }
  }
}

}  // namespace

int run_station(const StationOptions& options, const std::atomic<int>& signals) {
  // Before anything else is touched: a second station on the same ports would fight the first
  // for every unit.
  StationLock lock;
  if (Error e = lock.take(options.ports_file); !e.ok()) {
    print_err("firmware_station: " + e.text() + "\n");
    // No folder for lock files (a read-only /tmp) is no reason to leave the line idle.
    if (lock.held()) return 1;
  }
  Report report;
  Journal journal;
  if (!options.report.empty()) {
    if (Error e = report.open(options.report); !e.ok()) {
      print_err("firmware_station: " + e.text() + "\n");
      return 1;
    }
  }
  ConsoleOptions console;
  console.reported = !options.report.empty();
  // A smaller bound lets a test see lines dropped without a megabyte of output.
  if (const char* bound = std::getenv("FIRMWARE_STATION_PENDING_BYTES")) {
    uint64_t bytes = 0;
    if (parse_whole(bound, 1, uint64_t{1} << 40, bytes).ok()) console.pending_bytes = bytes;
  }
  // In plain lines, the image's own lines are stamped as the view's; a live view starts later,
  // and they stand above it as the updater prints them.
  const bool live = smart_terminal(STDOUT_FILENO, std::getenv("TERM"));
  std::unique_ptr<StationView> view =
      live ? nullptr
           : make_line_view(
                 STDOUT_FILENO, STDERR_FILENO, [] { return std::time(nullptr); }, console);
  const std::optional<FirmWare> fw = options.inputs.load_image(
      live ? ImageLines(print_image_line) : [&view](std::string_view line) { view->note(line); });
  if (!fw) return 1;
  // After the image, whose reading takes descriptors of its own for a moment.
  if (!options.report.empty()) {
    if (Error e = journal.open(options.report); !e.ok()) {
      print_err("firmware_station: " + e.text() + "\n");
      // A journal that cannot be kept (a folder that takes no new file) costs only the
      // naming of units cut off by a power cut; a report in use by another station is refused.
      if (journal.held()) return 1;
    }
  }
  const ByteView image = fw->image();
  const ReportContext context{station_name(), hex_text(image.subspan(image.size() - kDigestSize)),
                              image.size()};
  report.set_context(context);
  // Bound before any device is touched: a page that cannot be served is a station nobody sees.
  std::unique_ptr<StatusPage> status;
  if (options.status) {
    if (Error e = start_status_page(*options.status, context, status); !e.ok()) {
      print_err("firmware_station: " + e.text() + "\n");
      return 1;
    }
  }
  if (live) {
    try {
      view = make_terminal_view(STDOUT_FILENO, STDERR_FILENO, console);
    } catch (const std::system_error&) {
      // No thread for the live table: the lines serve as well.
    }
  }
  if (!view)
    view = make_line_view(
        STDOUT_FILENO, STDERR_FILENO, [] { return std::time(nullptr); }, console);
  if (status) {
    StatusAddress bound = *options.status;
    bound.port = status->port();
    view->note("firmware_station: status page at " + status_url(bound));
    view = make_tee_view(std::move(view), std::move(status));
  }
  // The workers and the scanner post to the console; only its thread meets the outputs.
  view = make_console(std::move(view), console);
  const bool journaled = !options.report.empty() && journal.is_open();
  if (journaled) {
    record_interrupted(journal, report, options.report, *view);
    if (Error e = journal.restart(); !e.ok()) view->note("firmware_station: " + e.text());
  }
  Station station(options, *fw, *view, report, journaled ? &journal : nullptr);
  return station.run(signals);
}

}  // namespace fwu
