#include "station/station.h"

#include <unistd.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "base/stop.h"
#include "serial_link/discovery.h"
#include "serial_link/tty.h"
#include "station/report.h"
#include "station/view.h"
#include "station/watchlist.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kScanPeriod = std::chrono::milliseconds(250);
constexpr auto kStopCheck = std::chrono::milliseconds(50);
constexpr size_t kBlock = 512;

size_t blocks_of(ByteView data) { return (data.size() + kBlock - 1) / kBlock; }

// Turns a worker's console output (the updater's own lines and dots) into the operator's view:
// its lines as events, the pass lines and section lines and dots as the device's row.
class WorkerConsole : public ConsoleSink {
 public:
  using RowChanged = std::function<void(const std::function<void(DeviceRow&)>&)>;
  WorkerConsole(const FirmWare& fw, std::string location, StationView& view, RowChanged changed)
      : location_(std::move(location)), view_(view), changed_(std::move(changed)) {
    blocks_["fwupdater"] = blocks_of(fw.fwupdater_data);
    blocks_["main code"] = blocks_of(fw.maincode_data);
    blocks_["fpga core"] = blocks_of(fw.fpgacore_data);
  }

  void out(std::string_view text) override {
    pending_ += text;
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      view_.event(location_, line);
      take(line);
    }
  }

  void err(std::string_view text) override {
    const size_t dots = static_cast<size_t>(std::count(text.begin(), text.end(), '.'));
    if (dots == 0) return;
    dots_ += dots;
    // A dot before each block and one after the last.
    const size_t percent = dots_ * 100 / (section_blocks_ + 1);
    changed_([&](DeviceRow& r) { r.percent = static_cast<int>(std::min<size_t>(percent, 100)); });
  }

 private:
  void take(const std::string& line) {
    static const std::string kPort = "port: ", kSending = "Sending ";
    if (line.starts_with(kPort)) {
      const std::string mode = line.ends_with(" - updater") ? "updater" : "main app";
      changed_([&](DeviceRow& r) {
        r.mode = mode;
        r.section.clear();
      });
    } else if (line.starts_with(kSending) && line.ends_with(" data")) {
      const std::string section = line.substr(kSending.size(), line.size() - kSending.size() - 5);
      section_blocks_ = blocks_[section];
      dots_ = 0;
      changed_([&](DeviceRow& r) {
        r.section = section;
        r.percent = 0;
      });
    }
  }

  std::string location_;
  StationView& view_;
  RowChanged changed_;
  std::map<std::string, size_t> blocks_;
  std::string pending_;
  size_t section_blocks_ = 0;
  size_t dots_ = 0;
};

// What the worker's passes tell the row beyond the printed lines: that the unit has not come
// back since an exchange, and since when.
class WorkerObserver : public UpdateObserver {
 public:
  explicit WorkerObserver(WorkerConsole::RowChanged changed) : changed_(std::move(changed)) {}
  void port_found(const PortInfo&, DeviceMode) override {
    changed_([](DeviceRow& r) { r.missing_since.reset(); });
  }
  void unit_missing() override {
    const auto now = Clock::now();
    changed_([&](DeviceRow& r) {
      if (!r.missing_since) r.missing_since = now;
    });
  }

 private:
  WorkerConsole::RowChanged changed_;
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
      view_.note("firmware_station: expected " + std::to_string(options_.expect) +
                 " devices, found " + std::to_string(served_));
      status = 1;
    }
    return finish(status);
  }

 private:
  struct Worker {
    StopSource stop;  // shared with the worker's own lister, which stops it for a new unit
    StopThread thread;
  };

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
    row.result = "failed";
    row.error = "location unknown: cannot be followed";
    row.ports = {path};
    end_row(add_row(row), row);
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

  size_t add_row(const DeviceRow& row) {
    std::lock_guard lock(mutex_);
    rows_.push_back(row);
    ++served_;
    view_.row(rows_.size() - 1, row);
    return rows_.size() - 1;
  }

  void end_row(size_t index, const DeviceRow& row) {
    if (Error e = report_.append(row, std::time(nullptr)); !e.ok()) {
      // Standard error, not the view: the record is what was lost, and it must be seen.
      print_err("firmware_station: the record of " + unit_name(row) + " was lost: " + e.text() +
                "\n");
      report_failed_ = true;
    }
    std::lock_guard lock(mutex_);
    rows_[index] = row;
    view_.row(index, row);
  }

  void start_worker(const PortInfo& first) {
    DeviceRow row;
    row.location = first.location;
    row.serial = first.serial;
    const size_t index = add_row(row);
    ++running_;
    StopSource stop;
    try {
      workers_.push_back({stop, StopThread(stop, [this, index, first, stop](StopToken token) {
                            work(index, first, token, stop);
                          })});
    } catch (const std::system_error& e) {
      // Out of threads (a task limit): this unit fails, the others go on.
      --running_;
      row.result = "failed";
      row.error = "cannot start a worker for it: " + errno_text(e.code().value());
      view_.event(first.location, "failed: " + row.error);
      end_row(index, row);
      std::lock_guard lock(mutex_);
      watchlist_.ended(first.location, false);
    }
  }

  // One device's update: the updater's passes, on the ports at its location only, kept to its
  // serial number where known. Another unit listed there in its place stops it.
  void work(size_t index, const PortInfo& first, const StopToken& stop, StopSource stopper) {
    const auto started = Clock::now();
    auto changed = [this, index](const std::function<void(DeviceRow&)>& change) {
      std::lock_guard lock(mutex_);
      change(rows_[index]);
      view_.row(index, rows_[index]);
    };
    WorkerConsole console(fw_, first.location, view_, changed);
    WorkerObserver observer(changed);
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
    UpdateOutcome outcome;
    {
      ScopedConsoleSink sink(console);
      outcome = update_device(fw_, in);
    }
    DeviceRow row;
    {
      std::lock_guard lock(mutex_);
      row = rows_[index];
    }
    row.missing_since.reset();
    row.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    row.passes = outcome.passes;
    for (const PortInfo& p : outcome.ports) {
      if (std::find(row.ports.begin(), row.ports.end(), p.path) == row.ports.end()) {
        row.ports.push_back(p.path);
      }
    }
    const bool updated = outcome.end == UpdateEnd::kUpdated;
    row.result = updated ? "updated" : "failed";
    row.error = updated ? "" : failure_text(outcome, first.serial, replaced_by, stop);
    view_.event(first.location, updated ? "updated" : "failed: " + shown_text(row.error));
    end_row(index, row);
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
    std::vector<DeviceRow> rows;
    {
      std::lock_guard lock(mutex_);
      rows = rows_;
    }
    view_.finish(rows);
    if (rows.empty()) return 1;
    for (const DeviceRow& r : rows) {
      if (r.result != "updated") return 1;
    }
    return status;
  }

  const StationOptions& options_;
  const FirmWare& fw_;
  StationView& view_;
  Report& report_;
  std::shared_ptr<SharedLister> lister_;
  std::mutex mutex_;  // guards rows_ and watchlist_
  std::vector<DeviceRow> rows_;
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
      view = make_table_view(STDOUT_FILENO);
    } catch (const std::system_error&) {
      // No thread for the live table: the lines serve as well.
    }
  }
  if (!view) view = make_line_view(STDOUT_FILENO);
  Station station(options, *fw, *view, report);
  return station.run(signals);
}

}  // namespace fwu
