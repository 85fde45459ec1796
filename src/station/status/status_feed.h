#pragma once

#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "station/report.h"
#include "station/status/status_metrics.h"
#include "station/unit.h"

namespace fwu {

/// What the status page shows: the station's calls (a copy of each row and record under a short
/// lock, no more) become, at each publish, the published state (GET /status, a new events
/// client's first event) and the events that tell the change. Safe to call from any thread.
class StatusFeed {
 public:
  using Json = nlohmann::ordered_json;
  using Events = std::vector<std::shared_ptr<const std::string>>;

  explicit StatusFeed(const ReportContext& context) : context_(context) {}

  void unit_changed(const DeviceRow& row);
  void unit_finished(const DeviceRow& row, const StationTally& tally);
  /// A record written at the start (not a unit's worker's), ended at `when`.
  void unit_recorded(const DeviceRow& row, std::time_t when);
  /// The end: no unit works any more.
  void finish(const StationTally& tally);

  /// The changes since the last publish become the published state; `deliver` gets their events
  /// (each a whole "data:" block) while the state is held, so that no client that took the state
  /// meanwhile gets an event twice or misses one.
  void publish(const std::function<void(const Events&)>& deliver);
  /// `use` gets the published state, under the same hold.
  void with_state(const std::function<void(const Json&)>& use) const;
  /// The published counts in the Prometheus text format.
  std::string metrics() const;

 private:
  struct Record {
    size_t id;
    DeviceRow row;
    std::time_t when;
    bool at_start;  // not a unit's worker's: no tile to drop, no time of this station's
  };
  static std::shared_ptr<const std::string> event_text(const Json& data);
  Json counters_locked() const;
  void count_locked(const Record& r);
  Json state_json_locked() const;

  const ReportContext context_;

  std::mutex mutex_;  // the station's side: guards units_, dirty_, records_ and tally_
  std::map<size_t, DeviceRow> units_;
  std::set<size_t> dirty_;
  std::vector<Record> records_;
  StationTally tally_;

  // The published side: guards what follows.
  mutable std::mutex published_mutex_;
  std::map<size_t, Json> published_;  // the working units, by id
  std::deque<Json> recent_;           // the last records, newest first
  std::deque<Json> failures_;         // the last failed and interrupted records, newest first
  size_t failures_older_ = 0;         // those before them
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  StationTally published_tally_;
  StationMetrics metrics_;
};

}  // namespace fwu
