#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "station/console/view.h"
#include "station/journal.h"
#include "station/report.h"
#include "station/unit.h"
#include "station/updated_index.h"
#include "station/watchlist.h"

namespace fwu {

/// The units a station has taken up: the working ones' rows, each owned by one worker at a time
/// (a unit that comes back elsewhere changes hands), the finished ones that the summary lists,
/// the counters and the watch list. A unit's end goes to the report, the journal and the view.
/// Safe to call from any thread.
class UnitBook {
 public:
  using Clock = std::chrono::steady_clock;

  /// With `watch`, the updated units are not kept for the summary. No journal: none is kept.
  UnitBook(bool watch, StationView& view, Report& report, Journal* journal)
      : watch_(watch), view_(view), report_(report), journal_(journal) {}

  /// A unit taken up: `row` gets its id (in the order units are taken up, from 0), its attempt's
  /// identifier (unless it has one) and, with `worker`, its owner; the view is told.
  void add(DeviceRow& row, std::optional<size_t> worker = {});
  /// How many units were taken up.
  size_t taken_up() const;
  /// Whether `worker` owns unit `id` (no longer once the unit went to another worker).
  bool owns(size_t id, size_t worker) const;
  /// Applies `change` to the row of unit `id` and tells the view, while `worker` owns it.
  void change(size_t id, size_t worker, const std::function<void(DeviceRow&)>& change);

  /// A unit that came back at `first` after a restart: the one missing elsewhere with its
  /// serial, now owned by `worker` at the new place (its row moved there); none when no single
  /// unit is such.
  struct Handed {
    DeviceRow row;
    Clock::time_point started;
  };
  std::optional<Handed> hand_over(const PortInfo& first, size_t worker);
  /// When unit `id` was taken up.
  Clock::time_point started(size_t id) const;

  /// Worker `worker`'s update of unit `id` at `location` has ended on `ports`: the row to record,
  /// or none when the unit went to another worker (the ports are its row's then, and the place
  /// is free for a unit of its own).
  std::optional<DeviceRow> worker_ended(size_t id, size_t worker,
                                        const std::vector<PortInfo>& ports,
                                        const std::string& location);
  /// A unit's end: its record in the report (a lost one named), its end in the journal, its
  /// counters, and the view told.
  void end(DeviceRow row);
  /// The place `location` is free again (its unit has its record).
  void place_freed(const std::string& location);

  /// The watch list's answer to the places listed now (Watchlist::observe).
  std::vector<std::string> observe(Clock::time_point now,
                                   const std::map<std::string, std::string>& serials,
                                   std::vector<std::string>* too_soon);

  /// A place whose last unit was interrupted at `since` (local "HH:MM"): the unit there is
  /// served once more; if it does not answer it is `stuck`, and the place is not served again
  /// until the unit has left the port list (a power cycle).
  struct Hold {
    std::string since;
    bool stuck = false;
  };
  void hold(const std::string& location, const Hold& hold);
  void release(const std::string& location);
  std::map<std::string, Hold> holds() const;

  /// The journal's side of a unit (failures named once: the units a crash would leave unnamed).
  void journal_started(const std::vector<Journal::Start>& units);
  void journal_stage(size_t id, const UnitStage& stage, const PortInfo* port);

  /// --quota: counts the units updated from now on against `quota` (its count so far in it).
  void count_against(const StationTally::Quota& quota);
  /// Whether there is a quota and it is met.
  bool quota_met() const;
  /// --skip-updated: each unit updated from now on goes into `index`, as updated by `station`.
  void keep_index(UpdatedIndex* index, std::string station);
  /// What the index says of `serial` (kNotUpdated without an index).
  UpdatedIndex::Answer updated_before(const std::string& serial, UpdatedIndex::Update* last) const;

  /// Whether a record could not be written.
  bool records_lost() const { return records_lost_; }
  /// The summary (the kept units in the order they were taken up); the exit status: 1 when no
  /// unit was served or one failed (unless a quota was met), `status` otherwise.
  int finish(int status);

 private:
  void journal_result(const Error& e);
  bool owns_locked(size_t id, size_t worker) const;

  const bool watch_;
  StationView& view_;
  Report& report_;
  Journal* journal_;
  mutable std::mutex mutex_;          // guards all below but the atomics
  std::map<size_t, DeviceRow> live_;  // the working units, by id
  std::map<size_t, size_t> owner_;    // each working unit's worker
  std::map<size_t, Clock::time_point> started_at_;
  std::vector<DeviceRow> kept_;  // the finished units that the summary lists
  StationTally tally_;
  UpdatedIndex* index_ = nullptr;
  std::string station_;  // as the index names this station's updates
  Watchlist watchlist_;
  std::map<std::string, Hold> holds_;
  size_t taken_up_ = 0;
  std::atomic<bool> records_lost_{false};
  std::atomic<bool> journal_failing_{false};
};

}  // namespace fwu
