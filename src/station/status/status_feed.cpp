/*
 * Gathers the station's unit rows and records under one mutex, and at each publish turns them into
 * JSON state, counters and event texts under a second one. publish() drains the first side, lets
 * its lock go and only then takes the other, so building JSON does not hold up the station's
 * calls. Readers get what the last publish left, with the running time worked out at their call.
 */
#include "station/status/status_feed.h"

#include <algorithm>

#include "station/status/status_json.h"
#include "station/status/status_server.h"

namespace fwu {

using Clock = std::chrono::steady_clock;

void StatusFeed::unit_changed(const DeviceRow& row) {
  std::lock_guard lock(mutex_);
  // A newer row replaces one not yet published: three changes between two publishes make one
  // event, with the last row.
  units_[row.id] = row;
  dirty_.insert(row.id);
}

void StatusFeed::unit_finished(const DeviceRow& row, const StationTally& tally) {
  std::lock_guard lock(mutex_);
  // Only the station's side forgets the unit here; published_ keeps it until publish() reaches its
  // record.
  units_.erase(row.id);
  dirty_.erase(row.id);
  records_.push_back({row.id, row, std::time(nullptr), false});
  tally_ = tally;
}

void StatusFeed::unit_recorded(const DeviceRow& row, std::time_t when) {
  std::lock_guard lock(mutex_);
  records_.push_back({row.id, row, when, true});
}

void StatusFeed::finish(const StationTally& tally) {
  std::lock_guard lock(mutex_);
  tally_ = tally;
  // An empty units_ is what tells the next publish() to clear units still published. Records
  // already queued stay queued.
  units_.clear();
  dirty_.clear();
}

void StatusFeed::with_state(const std::function<void(const Json&)>& use) const {
  std::lock_guard lock(published_mutex_);
  use(state_json_locked());
}

// The changes since the last frame become the published state and the clients' events.
void StatusFeed::publish(const std::function<void(const Events&)>& deliver) {
  std::vector<DeviceRow> changed;
  std::vector<Record> records;
  StationTally tally;
  bool cleared;
  {
    std::lock_guard lock(mutex_);
    for (size_t id : dirty_) {
      if (auto it = units_.find(id); it != units_.end()) changed.push_back(it->second);
    }
    dirty_.clear();
    // The swap takes the queued records without copying them and leaves the station an empty list.
    records.swap(records_);
    tally = tally_;
    cleared = units_.empty();
  }
  const auto now = Clock::now();
  Events events;
  std::lock_guard lock(published_mutex_);
  started_ = tally.started;
  published_tally_ = tally;
  for (const DeviceRow& r : changed) {
    Json unit = unit_json(r, now);
    events.push_back(event_text({{"type", "unit"}, {"unit", unit}}));
    published_[r.id] = std::move(unit);
  }
  for (const Record& r : records) {
    if (!r.at_start) published_.erase(r.id);
    count_locked(r);
    Json record = Json::parse(report_line(r.row, r.when, context_, r.row.seq), nullptr, false);
    if (Json shown = shown_json(r.row.location, r.row.serial, r.row.error); !shown.is_null()) {
      record["shown"] = std::move(shown);
    }
    // A copy, because the brief and the event below still read the record.
    recent_.push_front(record);
    if (recent_.size() > kStatusRecent) recent_.pop_back();
    const bool failure =
        r.row.result == UnitResult::kFailed || r.row.result == UnitResult::kInterrupted;
    if (failure) {
      // What the operator acts on, not the whole record: 500 of them stay a small state.
      Json brief;
      for (const char* key : {"time", "location", "serial", "result", "error", "seq", "shown"}) {
        if (record.contains(key)) brief[key] = record[key];
      }
      failures_.push_front(std::move(brief));
      if (failures_.size() > kStatusFailures) {
        failures_.pop_back();
        // Thus failures_.size() + failures_older_ is the number of failures published so far.
        ++failures_older_;
      }
    }
    Json event = {{"type", "record"}};
    if (!r.at_start) event["id"] = r.id;
    event["record"] = std::move(record);
    event["failure"] = failure;
    // Taken after the unit has left published_, so "working" no longer counts it. The tally is the
    // one copied at the top: if three of five working units end in one publish, their events say
    // 4, 3 and 2 working but carry the same updated, failed and skipped.
    event["counters"] = counters_locked();
    events.push_back(event_text(event));
  }
  // No unit was working at the copy, yet some are still published: they ended without a record, so
  // no record event removed them. One whole state replaces the clients' picture. When each unit
  // had its record, published_ is already empty and nothing more is sent.
  if (cleared && !published_.empty()) {
    published_.clear();
    events.push_back(event_text(state_json_locked()));
  }
  // published_mutex_ is still held and is not recursive: `deliver` must not call with_state(),
  // metrics() or publish().
  deliver(events);
}

std::shared_ptr<const std::string> StatusFeed::event_text(const Json& data) {
  // The JSON must be a single line, since a line break would end the "data:" field; the blank line
  // ends the event.
  return std::make_shared<const std::string>("data: " + dumped(data) + "\n\n");
}

void StatusFeed::count_locked(const Record& r) {
  switch (r.row.result) {
    case UnitResult::kUpdated:
      ++metrics_.updated;
      break;
    case UnitResult::kFailed:
      ++metrics_.failed;
      break;
    case UnitResult::kInterrupted:
      ++metrics_.interrupted;
      break;
    case UnitResult::kSkipped:
      ++metrics_.skipped;
      break;
    case UnitResult::kWorking:
      break;
  }
  // An earlier station's unit: its times are not this station's.
  if (r.at_start) return;
  // Skipped units stay out of the update times, but restarts they had are still observed below.
  if (r.row.result != UnitResult::kSkipped) metrics_.update_seconds.observe(r.row.seconds);
  for (double s : r.row.restarts) metrics_.restart_seconds.observe(s);
}

std::string StatusFeed::metrics() const {
  std::lock_guard lock(published_mutex_);
  StationMetrics m = metrics_;
  m.working = published_.size();
  const auto up = std::chrono::duration<double>(Clock::now() - started_);
  // The steady clock has no calendar date, so the start is the wall time less the time up: 1000 s
  // now with 40 s up gives 960. It is worked out at each call and so follows a corrected system
  // clock.
  m.start_time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      up.count();
  return metrics_text(m);
}

// The caller holds published_mutex_, as for the other _locked methods.
StatusFeed::Json StatusFeed::counters_locked() const {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
  Json c = {{"working", published_.size()},      {"updated", published_tally_.updated},
            {"failed", published_tally_.failed}, {"skipped", published_tally_.skipped},
            {"up_seconds", up.count()},          {"failures_older", failures_older_}};
  if (published_tally_.quota) {
    c["quota"] = {{"of", published_tally_.quota->of}, {"updated", published_tally_.quota->updated}};
    c["quota_text"] = quota_text(*published_tally_.quota);
  }
  return c;
}

StatusFeed::Json StatusFeed::state_json_locked() const {
  // Pointers are sorted, not the JSON itself; they stay valid because the lock keeps published_
  // from changing.
  std::vector<const Json*> units;
  for (const auto& [id, u] : published_) units.push_back(&u);
  // Stable, so units with equal locations, or with none (null sorts as empty text), keep the map's
  // order by id.
  std::stable_sort(units.begin(), units.end(), [](const Json* a, const Json* b) {
    const auto text = [](const Json* u) {
      const Json& l = (*u)["location"];
      return l.is_string() ? l.get<std::string>() : std::string();
    };
    return natural_less(text(a), text(b));
  });
  Json state = {{"type", "state"}, {"station", context_.station}};
  state.update(counters_locked());
  state["units"] = Json::array();
  for (const Json* u : units) state["units"].push_back(*u);
  state["recent"] = Json::array();
  for (const Json& r : recent_) state["recent"].push_back(r);
  state["failures"] = Json::array();
  for (const Json& r : failures_) state["failures"].push_back(r);
  return state;
}

}  // namespace fwu
