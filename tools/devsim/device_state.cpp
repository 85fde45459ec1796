#include "tools/devsim/device_state.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "tools/devsim/record.h"

namespace fwu::devsim {
namespace {

// A record grows a block at a time: room for a whole image's worth up front, so that it is not
// copied into fresh pages again and again (untouched room costs no memory).
constexpr size_t kRecordReserve = 256 * 1024;

}  // namespace

void DeviceState::begin_connection() {
  std::lock_guard<std::mutex> hold(mu_);
  Bytes& raw = connections_.emplace_back();
  if (raw_ != Raw::kCounted) raw.reserve(kRecordReserve);
  connection_sizes_.push_back(0);
}

void DeviceState::serving(std::string path) {
  std::lock_guard<std::mutex> hold(mu_);
  path_ = std::move(path);
}

size_t DeviceState::end_connection(bool copy, Bytes& raw) {
  std::lock_guard<std::mutex> hold(mu_);
  path_.clear();
  if (raw_ == Raw::kKept) {
    if (copy) raw = connections_.back();
  } else {
    // Its pages go back at once: a simulator of many units holds only what is asked of it.
    Bytes gone = std::exchange(connections_.back(), Bytes());
    if (copy) raw = std::move(gone);
  }
  return connections_.size();
}

void DeviceState::received(ByteView bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  connection_sizes_.back() += bytes.size();
  if (raw_ == Raw::kCounted) return;
  Bytes& raw = connections_.back();
  raw.insert(raw.end(), bytes.begin(), bytes.end());
}

void DeviceState::add_ignored(size_t n) {
  std::lock_guard<std::mutex> hold(mu_);
  ignored_ += n;
}

void DeviceState::apply(SectionChange& c) {
  std::lock_guard<std::mutex> hold(mu_);
  SectionRecord& rec = sections_[static_cast<int>(c.section)];
  switch (c.kind) {
    case SectionChange::Kind::kStarted:
      rec = SectionRecord();
      rec.data.reserve(kRecordReserve);
      rec.started = true;
      break;
    case SectionChange::Kind::kData:
      rec.data.insert(rec.data.end(), c.bytes.begin(), c.bytes.end());
      break;
    case SectionChange::Kind::kTagged:
      rec.tag = std::move(c.bytes);
      rec.complete = true;
      break;
  }
}

void DeviceState::switched() {
  std::lock_guard<std::mutex> hold(mu_);
  done_ = true;
  // A switch frame ends a whole update only once every section is here: one that starts in its
  // updater gets its first after the main code and FPGA core alone.
  if (std::all_of(std::begin(sections_), std::end(sections_),
                  [](const SectionRecord& r) { return r.complete; })) {
    finished_ = true;
  }
}

void DeviceState::restarting(Program next) {
  std::lock_guard<std::mutex> hold(mu_);
  ++restarts_;
  program_ = next;
}

void DeviceState::vanished_for_good() {
  std::lock_guard<std::mutex> hold(mu_);
  vanished_ = true;
}

void DeviceState::next_unit(std::string serial, Program start) {
  UnitRecord brief;
  std::lock_guard<std::mutex> hold(mu_);
  brief.unit = unit_;
  brief.serial = serial_;
  brief.restarts = restarts_;
  brief.finished = finished_;
  for (size_t k = 0; k < sections_.size(); ++k) brief.sections[k] = brief_of(sections_[k]);
  earlier_.push_back(std::move(brief));
  ++unit_;
  serial_ = std::move(serial);
  sections_ = {};
  connections_.clear();
  connection_sizes_.clear();
  restarts_ = 0;
  done_ = finished_ = false;
  program_ = start;
}

void DeviceState::add_problem(std::string text) {
  std::lock_guard<std::mutex> hold(mu_);
  problems_.push_back(std::move(text));
}

std::string DeviceState::path() const { return locked(path_); }
Program DeviceState::program() const { return locked(program_); }
SectionRecord DeviceState::section(Section s) const {
  return locked(sections_[static_cast<int>(s)]);
}
std::vector<Bytes> DeviceState::connections() const { return locked(connections_); }
std::vector<size_t> DeviceState::connection_sizes() const { return locked(connection_sizes_); }
int DeviceState::restarts() const { return locked(restarts_); }
bool DeviceState::done() const { return locked(done_); }
bool DeviceState::finished() const { return locked(finished_); }
bool DeviceState::vanished() const { return locked(vanished_); }
bool DeviceState::through(int units) const {
  std::lock_guard<std::mutex> hold(mu_);
  return unit_ >= units && (finished_ || vanished_);
}
int DeviceState::unit() const { return locked(unit_); }
std::string DeviceState::serial() const { return locked(serial_); }
std::vector<UnitRecord> DeviceState::earlier_units() const { return locked(earlier_); }
std::vector<std::string> DeviceState::problems() const { return locked(problems_); }
size_t DeviceState::ignored() const { return locked(ignored_); }

}  // namespace fwu::devsim
