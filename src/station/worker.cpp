#include "station/worker.h"

#include <algorithm>
#include <string>
#include <vector>

#include "serial_link/discovery.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// How often a worker tries a port list that could not be read again (at least; its pass pause
// when that is longer).
constexpr auto kListRetry = std::chrono::milliseconds(100);
// How often a unit's row shows its percent at most.
constexpr auto kPercentPeriod = std::chrono::milliseconds(100);

// "60 s", "2.5 s": a limit as the operator gave it.
std::string seconds_said(double seconds) {
  std::string text = std::to_string(seconds);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text + " s";
}

using RowChange = std::function<void(const std::function<void(DeviceRow&)>&)>;

// A worker's view of its unit's update: the events change the unit's row and are told to the
// view as the worker's steps, and to the journal as its stages.
class WorkerObserver : public UpdateObserver {
 public:
  using Stage = std::function<void(const UnitStage& stage, const PortInfo* port)>;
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
    // The journal first: whatever the station has shown of a unit, a power cut right after it
    // finds in the journal.
    stage_({mode == kMainApp ? UnitStage::Kind::kInMainApp : UnitStage::Kind::kInUpdater}, &port);
    step({.kind = UnitStep::Kind::kPortFound, .port = port.path, .mode = mode});
    const auto now = Clock::now();
    if (gone_at_) restarts_.push_back(Seconds(now - *gone_at_).count());
    gone_at_.reset();
    changed_([&](DeviceRow& r) {
      r.mode = mode;
      r.section = nullptr;
      r.missing_since.reset();
    });
  }
  void section_started(const Section& s, size_t blocks) override {
    stage_({UnitStage::Kind::kSending, &s}, nullptr);
    step({.kind = UnitStep::Kind::kSectionStarted, .section = &s});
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
    // The row is for a human: a few changes a second are plenty, while one a block costs a
    // station of hundreds of units a point of its time. A section's end is always shown.
    const auto now = Clock::now();
    if (percent < 100 && now - percent_shown_ < kPercentPeriod) return;
    percent_ = percent;
    percent_shown_ = now;
    changed_([&](DeviceRow& r) { r.percent = percent; });
  }
  void tag_sending(const Section& s) override {
    step({.kind = UnitStep::Kind::kTagSending, .section = &s});
  }
  void exchange_ended(DeviceMode mode, const Error& e) override {
    gone_at_ = Clock::now();
    if (e.ok()) {
      stage_({mode == kMainApp ? UnitStage::Kind::kRestartingIntoUpdater
                               : UnitStage::Kind::kRestartingIntoMainApp},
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
  Clock::time_point percent_shown_{};
  std::optional<Clock::time_point> gone_at_;
  std::vector<double> restarts_;
  std::vector<double> latencies_;
};

// What stops a worker from the outside, besides a signal: found by its own look at the ports.
struct Stopped {
  std::string replaced_by;  // the serial number of a unit that took this one's place
  bool never_back = false;  // its unit did not come back within the restart limit
};

// The worker's port list: the shared one, tried again while it cannot be had (for as long as
// a restart may take), narrowed to the unit's place; it stops the worker for a unit that does
// not come back or another unit in its place.
PortLister worker_lister(const WorkerContext& c, const UnitId& unit, const WorkerObserver& observer,
                         const StopToken& stop, StopSource stopper, Clock::duration retry,
                         Stopped& stopped) {
  const auto restart_limit =
      std::chrono::duration_cast<Clock::duration>(Seconds(c.options.restart_limit));
  return [lister = c.lister, unit, &stopped, &observer, stop, stopper, retry,
          restart_limit](std::vector<PortInfo>& ports) mutable {
    Error e = (*lister)(ports);
    for (const auto since = Clock::now();
         !e.ok() && !stop.stop_requested() && Clock::now() - since < restart_limit;) {
      stop.sleep_for(retry);
      e = (*lister)(ports);
    }
    if (observer.away(Clock::now()) > restart_limit) {
      stopped.never_back = true;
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
      if (stopped.replaced_by.empty()) stopped.replaced_by = other;
      stopper.request_stop();
    }
    return e;
  };
}

// Why a unit that was not updated failed, as its record says it.
std::string failure_text(const UpdateOutcome& outcome, const std::string& serial,
                         const std::string& replaced_by, const StopToken& stop,
                         const PortAbandon& abandon) {
  if (outcome.end == UpdateEnd::kFailed && abandon.abandoned()) {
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

// At a place whose last unit was interrupted: a unit that does not answer is that unit, waiting
// half-written for a power cycle; it is recorded so once, and the place waits for it to leave.
// One that answers is served as any.
void held_after(const WorkerContext& c, const std::string& location, const UpdateOutcome& outcome,
                DeviceRow& row) {
  const auto holds = c.book.holds();
  const auto it = holds.find(location);
  if (it == holds.end() || it->second.stuck) return;
  if (outcome.end != UpdateEnd::kNoDevice) {
    c.book.release(location);
    return;
  }
  row.error = stuck_text(it->second.since);
  c.book.hold(location, {it->second.since, true});
}

}  // namespace

void run_worker(const WorkerContext& c, const WorkerTask& task, const StopToken& stop,
                StopSource stopper) {
  const PortInfo& first = task.first;
  const size_t id = task.id;
  WorkerObserver observer(
      first.location, c.view,
      [&c, &task](const std::function<void(DeviceRow&)>& change) {
        c.book.change(task.id, task.number, change);
      },
      [&c, id](const UnitStage& stage, const PortInfo* port) {
        c.book.journal_stage(id, stage, port);
      },
      [&c, &task] { return !c.book.owns(task.id, task.number); });
  Stopped stopped;
  DriverInputs in = c.options.inputs;
  in.stop = stop;
  in.keep_to = UnitId{first.location, first.serial};
  in.abandon = &c.abandon;
  in.observer = &observer;
  in.fwupdater_delivered = task.fwupdater_delivered;
  const auto retry = std::max<Clock::duration>(
      kListRetry, std::chrono::duration_cast<Clock::duration>(Seconds(in.pause_scale)));
  in.list_ports = worker_lister(c, in.keep_to, observer, stop, stopper, retry, stopped);
  const UpdateOutcome outcome = update_device(c.fw, in);
  std::optional<DeviceRow> ended =
      c.book.worker_ended(id, task.number, outcome.ports, first.location);
  if (!ended) return;
  DeviceRow& row = *ended;
  row.missing_since.reset();
  observer.timings_into(row);
  row.seconds = Seconds(Clock::now() - task.started).count();
  row.passes = outcome.passes;
  for (const PortInfo& p : outcome.ports) {
    if (std::find(row.ports.begin(), row.ports.end(), p.path) == row.ports.end()) {
      row.ports.push_back(p.path);
    }
  }
  const bool updated = outcome.end == UpdateEnd::kUpdated;
  row.result = updated ? UnitResult::kUpdated : UnitResult::kFailed;
  row.error =
      updated ? "" : failure_text(outcome, first.serial, stopped.replaced_by, stop, c.abandon);
  if (!updated && stopped.never_back && !c.abandon.abandoned() && stopped.replaced_by.empty()) {
    row.error = "the unit did not come back within " + seconds_said(c.options.restart_limit) +
                " of leaving for a restart";
  }
  held_after(c, first.location, outcome, row);
  c.view.unit_step(
      first.location,
      {.kind = updated ? UnitStep::Kind::kUpdated : UnitStep::Kind::kFailed, .text = row.error});
  c.book.end(row);
  c.book.place_freed(first.location);
  if (!stopped.replaced_by.empty() && !c.options.watch) {
    c.view.note("firmware_station: " + shown_text(first.location) + ": another unit (serial " +
                shown_text(stopped.replaced_by) +
                ") is there now; it is left alone (--watch "
                "serves it)");
  }
}

}  // namespace fwu
