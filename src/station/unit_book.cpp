#include "station/unit_book.h"

#include <algorithm>

#include "base/console.h"
#include "base/local_time.h"

namespace fwu {
namespace {

std::string unit_name(const DeviceRow& row) {
  std::string name = row.location.empty() ? "the unit" : "the unit at " + row.location;
  if (!row.serial.empty()) name += " (serial " + row.serial + ")";
  return printable(name);
}

}  // namespace

void UnitBook::add(DeviceRow& row, std::optional<size_t> worker) {
  std::lock_guard lock(mutex_);
  row.id = taken_up_++;
  if (row.attempt.empty()) row.attempt = new_attempt_id();
  live_[row.id] = row;
  started_at_[row.id] = Clock::now();
  if (worker) owner_[row.id] = *worker;
  view_.unit_started(row);
}

size_t UnitBook::taken_up() const {
  std::lock_guard lock(mutex_);
  return taken_up_;
}

bool UnitBook::owns_locked(size_t id, size_t worker) const {
  const auto it = owner_.find(id);
  return it != owner_.end() && it->second == worker;
}

bool UnitBook::owns(size_t id, size_t worker) const {
  std::lock_guard lock(mutex_);
  return owns_locked(id, worker);
}

void UnitBook::change(size_t id, size_t worker, const std::function<void(DeviceRow&)>& change) {
  std::lock_guard lock(mutex_);
  if (!owns_locked(id, worker)) return;
  DeviceRow& r = live_.at(id);
  change(r);
  view_.unit_changed(r);
}

std::optional<UnitBook::Handed> UnitBook::hand_over(const PortInfo& first, size_t worker) {
  if (first.serial.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<size_t> from;
  for (const auto& [id, r] : live_) {
    if (r.serial != first.serial || r.location == first.location || !r.missing_since) continue;
    if (from) return std::nullopt;  // two units wait with that serial: which one is it?
    from = id;
  }
  if (!from) return std::nullopt;
  // The row changes hands before its worker is stopped: a worker that ended first would
  // record the unit failed.
  owner_[*from] = worker;
  DeviceRow& r = live_.at(*from);
  view_.note("firmware_station: the unit at " + shown_text(r.location) + " (serial " +
             shown_text(r.serial) + ") came back at " + shown_text(first.location) +
             " after its restart; its update goes on there");
  r.location = first.location;
  r.missing_since.reset();
  view_.unit_changed(r);
  return Handed{r, started_at_.at(*from)};
}

UnitBook::Clock::time_point UnitBook::started(size_t id) const {
  std::lock_guard lock(mutex_);
  return started_at_.at(id);
}

std::optional<DeviceRow> UnitBook::worker_ended(size_t id, size_t worker,
                                                const std::vector<PortInfo>& ports,
                                                const std::string& location) {
  std::lock_guard lock(mutex_);
  if (owns_locked(id, worker)) return live_.at(id);
  // Its unit came back elsewhere: the worker there keeps the row and writes the record.
  if (auto it = live_.find(id); it != live_.end()) {
    for (const PortInfo& p : ports) it->second.ports.push_back(p.path);
  }
  // Where units share a serial number, the one that left may yet come back here: it is served
  // as a new unit then, not left unserved.
  watchlist_.forget(location);
  return std::nullopt;
}

void UnitBook::end(DeviceRow row) {
  uint64_t seq = 0;
  const std::time_t when = std::time(nullptr);
  Error recorded = report_.append(row, when, &seq);
  row.seq = seq;
  const bool updated = row.result == UnitResult::kUpdated;
  std::optional<StationTally::Quota> quota;
  {
    std::lock_guard lock(mutex_);
    if (tally_.quota && updated) ++tally_.quota->updated;
    quota = tally_.quota;
    if (index_ && updated) index_->add(row.serial, {iso_local_time(when), station_, row.location});
  }
  // Its record stands (or is lost for good): no later station is to call it interrupted. The
  // quota's count goes with it.
  if (journal_ && !row.location.empty() && row.result != UnitResult::kSkipped) {
    journal_result(journal_->ended(row.id, seq, quota));
  }
  if (Error e = std::move(recorded); !e.ok()) {
    // Standard error, kept out of the live part by the view: the record is what was lost.
    view_.error("firmware_station: the record of " + unit_name(row) + " was lost: " + e.text());
    records_lost_ = true;
    std::lock_guard lock(mutex_);
    ++tally_.lost;
  }
  std::lock_guard lock(mutex_);
  live_.erase(row.id);
  started_at_.erase(row.id);
  owner_.erase(row.id);
  const bool skipped = row.result == UnitResult::kSkipped;
  ++(updated ? tally_.updated : skipped ? tally_.skipped : tally_.failed);
  // In --watch, the updated and skipped units leave the station's memory entirely; the failed
  // ones stay for the summary.
  if (!watch_ || !(updated || skipped)) kept_.push_back(row);
  view_.unit_finished(row, tally_);
}

void UnitBook::place_freed(const std::string& location) {
  std::lock_guard lock(mutex_);
  watchlist_.ended(location);
}

std::vector<std::string> UnitBook::observe(Clock::time_point now,
                                           const std::map<std::string, std::string>& serials,
                                           std::vector<std::string>* too_soon) {
  std::lock_guard lock(mutex_);
  return watchlist_.observe(now, serials, too_soon);
}

void UnitBook::hold(const std::string& location, const Hold& hold) {
  std::lock_guard lock(mutex_);
  holds_[location] = hold;
}

void UnitBook::release(const std::string& location) {
  std::lock_guard lock(mutex_);
  holds_.erase(location);
}

std::map<std::string, UnitBook::Hold> UnitBook::holds() const {
  std::lock_guard lock(mutex_);
  return holds_;
}

void UnitBook::journal_started(const std::vector<Journal::Start>& units) {
  if (journal_) journal_result(journal_->started(units));
}

void UnitBook::journal_stage(size_t id, const UnitStage& stage, const PortInfo* port) {
  if (!journal_) return;
  if (port) journal_result(journal_->port(id, port->path));
  journal_result(journal_->stage(id, stage));
}

// A journal that cannot be written is named when it starts failing, and again when it works:
// the units it misses meanwhile are those that a power cut would leave unnamed.
void UnitBook::journal_result(const Error& e) {
  if (const std::string news = journal_->news(); !news.empty()) {
    view_.note("firmware_station: " + news);
  }
  if (!e.ok() && !journal_failing_.exchange(true)) {
    view_.note("firmware_station: " + e.text() +
               "; units cut off by a crash or power cut will not be named");
  } else if (e.ok() && journal_failing_.exchange(false)) {
    view_.note("firmware_station: the journal " + journal_->path() + " can be written again");
  }
}

int UnitBook::finish(int status) {
  std::lock_guard lock(mutex_);
  // In the order the units were taken up, not the order they ended.
  std::sort(kept_.begin(), kept_.end(),
            [](const DeviceRow& a, const DeviceRow& b) { return a.id < b.id; });
  view_.finish(kept_, tally_);
  if (tally_.quota && tally_.quota->updated >= tally_.quota->of) {
    // Met and ended: the next station on the report counts anew.
    if (journal_) journal_result(journal_->quota_met());
    return status;
  }
  if (tally_.updated + tally_.failed + tally_.skipped == 0 || tally_.failed > 0) return 1;
  return status;
}

void UnitBook::count_against(const StationTally::Quota& quota) {
  std::lock_guard lock(mutex_);
  tally_.quota = quota;
}

bool UnitBook::quota_met() const {
  std::lock_guard lock(mutex_);
  return tally_.quota && tally_.quota->updated >= tally_.quota->of;
}

UpdatedIndex::Answer UnitBook::updated_before(const std::string& serial,
                                              UpdatedIndex::Update* last) const {
  std::lock_guard lock(mutex_);
  return index_ ? index_->look_up(serial, last) : UpdatedIndex::Answer::kNotUpdated;
}

void UnitBook::keep_index(UpdatedIndex* index, std::string station) {
  std::lock_guard lock(mutex_);
  index_ = index;
  station_ = std::move(station);
}

}  // namespace fwu
