#include "station/status/status_feed.h"

#include <algorithm>

#include "station/status/status_json.h"
#include "station/status/status_server.h"

namespace fwu {

using Clock = std::chrono::steady_clock;

void StatusFeed::unit_changed(const DeviceRow& row) {
  std::lock_guard lock(mutex_);
  units_[row.id] = row;
  dirty_.insert(row.id);
}

void StatusFeed::unit_finished(const DeviceRow& row, const StationTally& tally) {
  std::lock_guard lock(mutex_);
  units_.erase(row.id);
  dirty_.erase(row.id);
  records_.push_back({row.id, row, std::time(nullptr)});
  tally_ = tally;
}

void StatusFeed::finish(const StationTally& tally) {
  std::lock_guard lock(mutex_);
  tally_ = tally;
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
    records.swap(records_);
    tally = tally_;
    cleared = units_.empty();
  }
  const auto now = Clock::now();
  Events events;
  std::lock_guard lock(published_mutex_);
  started_ = tally.started;
  updated_ = tally.updated;
  failed_ = tally.failed;
  for (const DeviceRow& r : changed) {
    Json unit = unit_json(r, now);
    events.push_back(event_text({{"type", "unit"}, {"unit", unit}}));
    published_[r.id] = std::move(unit);
  }
  for (const Record& r : records) {
    published_.erase(r.id);
    Json record = Json::parse(report_line(r.row, r.when, context_, r.row.seq), nullptr, false);
    recent_.push_front(record);
    if (recent_.size() > kStatusRecent) recent_.pop_back();
    events.push_back(event_text(
        {{"type", "record"}, {"id", r.id}, {"record", record}, {"counters", counters_locked()}}));
  }
  if (cleared && !published_.empty()) {
    published_.clear();
    events.push_back(event_text(state_json_locked()));
  }
  deliver(events);
}

std::shared_ptr<const std::string> StatusFeed::event_text(const Json& data) {
  return std::make_shared<const std::string>("data: " + dumped(data) + "\n\n");
}

StatusFeed::Json StatusFeed::counters_locked() const {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
  return {{"working", published_.size()},
          {"updated", updated_},
          {"failed", failed_},
          {"up_seconds", up.count()}};
}

StatusFeed::Json StatusFeed::state_json_locked() const {
  std::vector<const Json*> units;
  for (const auto& [id, u] : published_) units.push_back(&u);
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
  return state;
}

}  // namespace fwu
