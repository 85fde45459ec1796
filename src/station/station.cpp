#include "station/station.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "base/stop.h"
#include "serial_link/discovery.h"
#include "station/report.h"
#include "station/view.h"
#include "station/watchlist.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kScanPeriod = std::chrono::milliseconds(250);
constexpr auto kStopCheck = std::chrono::milliseconds(50);

using RowChange = std::function<void(const std::function<void(DeviceRow&)>&)>;

// A worker's view of its unit's update: the events change the unit's row, and the updater's
// own lines, as its console would print them, become the worker's lines of the view.
class WorkerObserver : public UpdateObserver {
 public:
  WorkerObserver(std::string location, StationView& view, RowChange changed)
      : location_(std::move(location)),
        view_(view),
        changed_(std::move(changed)),
        lines_([this](std::string_view text) { take_lines(text); }, [](std::string_view) {}) {}

  void port_tried(const PortInfo& port) override { lines_.port_tried(port); }
  void port_found(const PortInfo& port, DeviceMode mode) override {
    lines_.port_found(port, mode);
    const auto now = Clock::now();
    if (gone_at_) restarts_.push_back(std::chrono::duration<double>(now - *gone_at_).count());
    gone_at_.reset();
    changed_([&](DeviceRow& r) {
      r.mode = mode;
      r.section = nullptr;
      r.missing_since.reset();
    });
  }
  void section_started(const Section& s, size_t blocks) override {
    lines_.section_started(s, blocks);
    blocks_ = blocks;
    percent_ = blocks == 0 ? 100 : 0;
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
  void tag_sending(const Section& s) override { lines_.tag_sending(s); }
  void exchange_ended(DeviceMode, const Error&) override { gone_at_ = Clock::now(); }
  void unit_missing() override {
    const auto now = Clock::now();
    changed_([&](DeviceRow& r) {
      if (!r.missing_since) r.missing_since = now;
    });
  }
  void gave_up(std::string_view lines) override { lines_.gave_up(lines); }

  // Each restart's seconds and the acknowledgements' latency, into the unit's record.
  void timings_into(DeviceRow& row) {
    row.restarts = restarts_;
    if (latencies_.empty()) return;
    auto middle = latencies_.begin() + static_cast<std::ptrdiff_t>(latencies_.size() / 2);
    std::nth_element(latencies_.begin(), middle, latencies_.end());
    row.acks = AckLatency{*middle, *std::max_element(latencies_.begin(), latencies_.end())};
  }

 private:
  void take_lines(std::string_view text) {
    for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
      view_.event(location_, text.substr(0, end));
      text.remove_prefix(end + 1);
    }
  }

  std::string location_;
  StationView& view_;
  RowChange changed_;
  ConsolePrinter lines_;
  size_t blocks_ = 0;
  int percent_ = 0;
  std::optional<Clock::time_point> gone_at_;
  std::vector<double> restarts_;
  std::vector<double> latencies_;
};

// Takes the port list for everyone, one caller at a time: the workers and the scanner share it.
class SharedLister {
 public:
  explicit SharedLister(PortLister lister) : lister_(std::move(lister)) {}
  Error operator()(std::vector<PortInfo>& ports) {
    std::lock_guard lock(mutex_);
    return lister_(ports);
  }

 private:
  PortLister lister_;
  std::mutex mutex_;
};

class Station {
 public:
  Station(const StationOptions& options, const FirmWare& fw, StationView& view, Report& report)
      : options_(options),
        fw_(fw),
        view_(view),
        report_(report),
        lister_(std::make_shared<SharedLister>(options.inputs.list_ports)) {}

  int run(const std::atomic<int>& signals) {
    std::map<std::string, PortInfo> listed;
    if (!scan(listed)) return finish(1);
    if (options_.expect > 0) {
      const auto deadline = Clock::now() + std::chrono::duration<double>(options_.wait);
      while (count_devices(listed) < static_cast<size_t>(options_.expect) &&
             Clock::now() < deadline && signals == 0) {
        std::this_thread::sleep_for(kScanPeriod);
        if (!scan(listed)) return finish(1);
      }
    }
    if (signals == 0) serve_new(listed);
    if (running() == 0 && served_ == 0 && !options_.watch && !crowded_)
      view_.note("firmware_station: no device found");
    while (signals == 0 && (options_.watch || running() > 0)) {
      std::this_thread::sleep_for(kScanPeriod);
      join_ended();
      if (options_.watch && signals == 0) {
        if (!scan(listed)) break;
        serve_new(listed);
      }
    }
    // The first signal lets the exchanges under way finish; a second abandons them.
    if (signals > 0 && running() > 0) {
      view_.note("stopping: " + std::to_string(running()) +
                 " units are finishing their exchange; Ctrl-C again abandons them");
    }
    for (auto& w : workers_) w.stop.request_stop();
    while (running() > 0) {
      if (signals > 1 && !abandon_.abandoned()) abandon_.abandon();
      std::this_thread::sleep_for(kStopCheck);
    }
    workers_.clear();  // joins them
    int status = listing_failed_ || report_failed_ || crowded_ ? 1 : 0;
    if (options_.expect > 0 && served_ < static_cast<size_t>(options_.expect)) {
      view_.note("firmware_station: expected " + devices_text(options_.expect) + ", found " +
                 std::to_string(served_));
      status = 1;
    }
    return finish(status);
  }

 private:
  struct Worker {
    StopSource stop;  // shared with the worker's own lister, which stops it for a new unit
    std::shared_ptr<std::atomic<bool>> done;  // set by the thread as it ends
    StopThread thread;
  };

  // A thread that has ended keeps its stack until it is joined: over a shift, join them as
  // they end.
  void join_ended() {
    workers_.remove_if([](const Worker& w) { return w.done->load(); });
  }

  // The candidates listed now, by location; a candidate that cannot be followed is named once
  // and counted as failed.
  bool scan(std::map<std::string, PortInfo>& listed) {
    std::vector<PortInfo> ports;
    if (Error e = (*lister_)(ports); !e.ok()) {
      view_.note("Error while enumerating serial ports: " + e.text());
      listing_failed_ = true;
      return false;
    }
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
    for (const std::string& location : serve) start_worker(listed.at(location));
  }

  // A unit taken up: it gets its id and its place among the working ones.
  void add_row(DeviceRow& row) {
    std::lock_guard lock(mutex_);
    row.id = served_++;
    live_[row.id] = row;
    view_.row(row);
  }

  // A unit's end: its record is written, and it leaves the station's memory (in --watch, the
  // updated ones entirely; the failed ones stay for the summary).
  void end_row(const DeviceRow& row) {
    if (Error e = report_.append(row, std::time(nullptr)); !e.ok()) {
      // Standard error, not the view: the record is what was lost, and it must be seen.
      print_err("firmware_station: the record of " + unit_name(row) + " was lost: " + e.text() +
                "\n");
      report_failed_ = true;
    }
    std::lock_guard lock(mutex_);
    live_.erase(row.id);
    ++(row.result == UnitResult::kUpdated ? tally_.updated : tally_.failed);
    if (!options_.watch || row.result != UnitResult::kUpdated) kept_.push_back(row);
    view_.ended(row, tally_);
  }

  void start_worker(const PortInfo& first) {
    DeviceRow row;
    row.location = first.location;
    row.serial = first.serial;
    add_row(row);
    const size_t id = row.id;
    ++running_;
    StopSource stop;
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back(
          {stop, done, StopThread(stop, [this, id, first, stop, done](StopToken token) {
             work(id, first, token, stop);
             *done = true;
           })});
    } catch (const std::system_error& e) {
      // Out of threads (a task limit): this unit fails, the others go on.
      --running_;
      row.result = UnitResult::kFailed;
      row.error = "cannot start a worker for it: " + errno_text(e.code().value());
      view_.event(first.location, "failed: " + row.error);
      end_row(row);
      std::lock_guard lock(mutex_);
      watchlist_.ended(first.location, false);
    }
  }

  // One device's update: the updater's passes, on the ports at its location only, kept to its
  // serial number where known. Another unit listed there in its place stops it.
  void work(size_t id, const PortInfo& first, const StopToken& stop, StopSource stopper) {
    const auto started = Clock::now();
    auto changed = [this, id](const std::function<void(DeviceRow&)>& change) {
      std::lock_guard lock(mutex_);
      DeviceRow& r = live_.at(id);
      change(r);
      view_.row(r);
    };
    WorkerObserver observer(first.location, view_, changed);
    // The serial number of a unit that took this one's place; only the worker's own passes,
    // in this thread, list its location.
    std::string replaced_by;
    DriverInputs in = options_.inputs;
    in.stop = stop;
    in.keep_to = UnitId{first.location, first.serial};
    in.abandon = &abandon_;
    in.observer = &observer;
    in.list_ports = [lister = lister_, unit = in.keep_to, &replaced_by,
                     stopper](std::vector<PortInfo>& ports) mutable {
      Error e = (*lister)(ports);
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
    {
      std::lock_guard lock(mutex_);
      row = live_.at(id);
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
    view_.event(first.location, updated ? "updated" : "failed: " + shown_text(row.error));
    end_row(row);
    {
      std::lock_guard lock(mutex_);
      watchlist_.ended(first.location, updated);
    }
    if (!replaced_by.empty() && !options_.watch) {
      view_.note("firmware_station: " + shown_text(first.location) + ": another unit (serial " +
                 shown_text(replaced_by) + ") is there now; it is left alone (--watch serves it)");
    }
    --running_;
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
  std::shared_ptr<SharedLister> lister_;
  std::mutex mutex_;                  // guards live_, kept_, tally_ and watchlist_
  std::map<size_t, DeviceRow> live_;  // the working units, by id
  std::vector<DeviceRow> kept_;       // the finished units that the summary lists
  StationTally tally_;
  Watchlist watchlist_;
  std::set<std::string> unfollowable_, named_;
  std::set<std::string> crowded_at_;  // locations with two units listed at once, named
  bool crowded_ = false;
  PortAbandon abandon_;
  std::atomic<size_t> running_{0};
  size_t served_ = 0;
  bool listing_failed_ = false;
  std::atomic<bool> report_failed_{false};
  std::list<Worker> workers_;
};

}  // namespace

int run_station(const StationOptions& options, const std::atomic<int>& signals) {
  Report report;
  if (!options.report.empty()) {
    if (Error e = report.open(options.report); !e.ok()) {
      print_err("firmware_station: " + e.text() + "\n");
      return 1;
    }
  }
  const std::optional<FirmWare> fw = options.inputs.load_image();
  if (!fw) return 1;
  const ByteView image = fw->image();
  report.set_context(
      {station_name(), hex_text(image.subspan(image.size() - kDigestSize)), image.size()});
  std::unique_ptr<StationView> view;
  if (isatty(STDOUT_FILENO)) {
    try {
      view = make_terminal_view(STDOUT_FILENO);
    } catch (const std::system_error&) {
      // No thread for the live table: the lines serve as well.
    }
  }
  if (!view) view = make_line_view(STDOUT_FILENO);
  Station station(options, *fw, *view, report);
  return station.run(signals);
}

}  // namespace fwu
