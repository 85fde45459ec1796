#include "station/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base/errno_text.h"
#include "base/files.h"
#include "station/whole_lines.h"

namespace fwu {
namespace {

using Json = nlohmann::json;

std::string dumped(const Json& line) {
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string text_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The stages as the journal writes them; a section goes by its key beside.
constexpr std::pair<UnitStage::Kind, const char*> kStageNames[] = {
    {UnitStage::Kind::kWaiting, "waiting"},
    {UnitStage::Kind::kInMainApp, "main app"},
    {UnitStage::Kind::kInUpdater, "updater"},
    {UnitStage::Kind::kSending, "sending"},
    {UnitStage::Kind::kRestartingIntoUpdater, "restarting into updater"},
    {UnitStage::Kind::kRestartingIntoMainApp, "restarting into main app"},
};

Json stage_json(const UnitStage& stage) {
  Json j = {{"stage", "waiting"}};
  for (const auto& [kind, name] : kStageNames) {
    if (kind == stage.kind) j["stage"] = name;
  }
  if (stage.kind == UnitStage::Kind::kSending && stage.section) {
    j["section"] = std::string(stage.section->key);
  }
  return j;
}

// The stage of a journal line; a journal left by an earlier station that kept the stage in
// words ("sending main code") reads the same.
UnitStage stage_of(const Json& line, const std::string& name) {
  for (const auto& [kind, known] : kStageNames) {
    if (name != known) continue;
    UnitStage stage{kind};
    const auto key = line.find("section");
    for (const Section& s : kSections) {
      if (kind == UnitStage::Kind::kSending && key != line.end() && key->is_string() &&
          *key == s.key) {
        stage.section = &s;
      }
    }
    if (kind == UnitStage::Kind::kSending && !stage.section) break;
    return stage;
  }
  std::vector<UnitStage> all;
  for (const auto& [kind, known] : kStageNames) {
    if (kind != UnitStage::Kind::kSending) all.push_back({kind});
  }
  for (const Section& s : kSections) all.push_back({UnitStage::Kind::kSending, &s});
  for (const UnitStage& stage : all) {
    if (stage_words(stage) == name) return stage;
  }
  return {};
}

// The process id of the station that wrote a journal's first line (named "station" by
// earlier stations).
std::string pid_of(const Json& header) {
  const std::string pid = text_of(header, "pid");
  return pid.empty() ? text_of(header, "station") : pid;
}

std::optional<size_t> count_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<size_t>();
}

std::time_t time_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::time_t>() : 0;
}

}  // namespace

std::string stage_words(const UnitStage& stage) {
  switch (stage.kind) {
    case UnitStage::Kind::kWaiting:
      break;
    case UnitStage::Kind::kInMainApp:
      return "in its main application";
    case UnitStage::Kind::kInUpdater:
      return "in its updater";
    case UnitStage::Kind::kSending:
      if (stage.section) return "sending " + std::string(stage.section->name);
      break;
    case UnitStage::Kind::kRestartingIntoUpdater:
      return "restarting into its updater";
    case UnitStage::Kind::kRestartingIntoMainApp:
      return "restarting into its main application";
  }
  return "waiting for its first answer";
}

Error Journal::open(const std::string& report, std::string& found) {
  path_ = report + ".journal";
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Error("cannot open journal " + path_ + ": " + errno_text(errno));
  if (Error e = end_on_a_whole_line(fd.get(), path_, "journal", found); !e.ok()) {
    return Error("cannot read journal " + path_ + ": " + e.text());
  }
  fd_ = std::move(fd);
  std::ifstream in(path_);
  std::string text, pid;
  std::map<size_t, Unit> units;
  std::vector<size_t> order;
  size_t foreign = 0;
  while (std::getline(in, text)) {
    // A line that a crash garbled is not JSON: what it said is lost, the rest stands.
    const Json line = Json::parse(text, nullptr, false);
    if (!line.is_object()) {
      foreign += !text.empty();
      continue;
    }
    if (const auto seq = line.find("seq"); seq != line.end() && seq->is_number_unsigned()) {
      last_seq_ = std::max(last_seq_, seq->get<uint64_t>());
    }
    if (line.contains("pid") || line.contains("station")) {
      pid = pid_of(line);
      // A header without a quota: the station that wrote it counted against none.
      read_quota_.reset();
      const auto q = line.find("quota");
      if (q != line.end() && q->is_object()) {
        const auto of = count_of(*q, "of");
        const auto updated = count_of(*q, "updated");
        if (of && updated) read_quota_ = StationTally::Quota{*of, *updated};
      }
      continue;
    }
    const auto id = line.find("unit");
    if (id == line.end() || !id->is_number_unsigned()) {
      ++foreign;
      continue;
    }
    const size_t key = id->get<size_t>();
    if (line.contains("start")) {
      Unit& u = units[key];
      u = Unit{};
      u.location = text_of(line, "location");
      u.serial = text_of(line, "serial");
      u.attempt = text_of(line, "attempt");
      u.started = u.last = time_of(line, "start");
      u.pid = pid;
      order.push_back(key);
      continue;
    }
    const auto it = units.find(key);
    if (it == units.end()) continue;
    if (line.contains("end")) {
      if (const auto counted = count_of(line, "quota"); counted && read_quota_) {
        read_quota_->updated = std::max(read_quota_->updated, *counted);
      }
      units.erase(it);
    } else if (line.contains("port")) {
      it->second.ports.push_back(text_of(line, "port"));
    } else if (line.contains("stage")) {
      it->second.stage = stage_of(line, text_of(line, "stage"));
      it->second.last = std::max(it->second.last, time_of(line, "time"));
    }
  }
  if (foreign > 0) {
    found += std::string(found.empty() ? "" : "; ") + "the journal had " + std::to_string(foreign) +
             (foreign == 1 ? " line" : " lines") + " that it could not read, dropped";
  }
  for (size_t key : order) {
    if (auto it = units.find(key); it != units.end()) {
      left_open_.push_back(std::move(it->second));
      units.erase(it);
    }
  }
  return Error();
}

std::string Journal::header_locked() const {
  Json header = {{"pid", std::to_string(::getpid())}, {"seq", last_seq_}};
  if (quota_) header["quota"] = {{"of", quota_->of}, {"updated", quota_->updated}};
  return dumped(header);
}

Error Journal::restart(std::optional<StationTally::Quota> quota) {
  std::lock_guard lock(mutex_);
  open_.clear();
  left_open_.clear();
  quota_ = quota;
  return rewrite_locked();
}

Error Journal::started(const std::vector<Start>& units) {
  if (units.empty()) return Error();
  std::lock_guard lock(mutex_);
  // One flush for them all: a rack of units plugged in at once starts without waiting for the
  // disk once a unit.
  std::string lines;
  for (const Start& u : units) {
    const std::string line = dumped({{"unit", u.id},
                                     {"start", std::time(nullptr)},
                                     {"location", u.location},
                                     {"serial", u.serial},
                                     {"attempt", u.attempt}});
    open_[u.id] = line;  // a unit handed to another place starts anew there
    lines += line;
  }
  return write_locked(lines, true);
}

Error Journal::port(size_t id, const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string line = dumped({{"unit", id}, {"port", path}});
  if (auto it = open_.find(id); it != open_.end()) it->second += line;
  return write_locked(line, false);
}

Error Journal::stage(size_t id, const UnitStage& stage) {
  std::lock_guard lock(mutex_);
  Json j = {{"unit", id}};
  j.update(stage_json(stage));
  j["time"] = std::time(nullptr);
  const std::string line = dumped(j);
  if (auto it = open_.find(id); it != open_.end()) it->second += line;
  return write_locked(line, false);
}

Error Journal::ended(size_t id, uint64_t seq, std::optional<StationTally::Quota> quota) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
  last_seq_ = std::max(last_seq_, seq);
  // Two workers may hand in their counts out of order: the header keeps the higher one.
  if (quota && (!quota_ || quota_->of != quota->of || quota_->updated < quota->updated)) {
    quota_ = quota;
  }
  // Once no unit is open (or it has grown past its bound) the journal is written anew, so that
  // it stays small over a shift.
  if (open_.empty() || written_ > kJournalCompactBytes) return rewrite_locked();
  Json end = {{"unit", id}, {"end", std::time(nullptr)}, {"seq", seq}};
  if (quota) end["quota"] = quota->updated;
  return write_locked(dumped(end), false);
}

Error Journal::quota_met() {
  std::lock_guard lock(mutex_);
  if (!quota_) return Error();
  quota_.reset();
  return rewrite_locked();
}

std::string Journal::news() {
  std::lock_guard lock(mutex_);
  return std::exchange(news_, "");
}

// Whole, in a new file put in place by a rename: a crash leaves the old journal or the new one,
// never half of one.
Error Journal::rewrite_locked() {
  if (fd_.get() < 0) return Error();
  std::string text = header_locked();
  for (const auto& [id, lines] : open_) text += lines;
  // Hidden beside it, so that nothing that looks for the report's files takes it for one.
  const size_t slash = path_.rfind('/');
  const std::string next = slash == std::string::npos ? "." + path_ + ".new"
                                                      : path_.substr(0, slash + 1) + "." +
                                                            path_.substr(slash + 1) + ".new";
  UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Error e = fd.get() < 0 ? Error(errno_text(errno)) : write_all(fd.get(), text);
  if (e.ok()) e = sync_data(fd.get());
  if (e.ok() && ::rename(next.c_str(), path_.c_str()) != 0) e = Error(errno_text(errno));
  if (!e.ok()) {
    ::unlink(next.c_str());
    return Error("cannot write journal " + path_ + ": " + e.text());
  }
  UniqueFd reopened(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (reopened.get() < 0) return Error("cannot open journal " + path_ + ": " + errno_text(errno));
  fd_ = std::move(reopened);
  written_ = text.size();
  return Error();
}

Error Journal::write_locked(const std::string& lines, bool flush) {
  if (fd_.get() < 0) return Error();
  // Removed (or replaced) under the station: what a crash would need is written again, whole.
  struct stat at {};
  struct stat held {};
  if (::stat(path_.c_str(), &at) != 0 || ::fstat(fd_.get(), &held) != 0 ||
      at.st_dev != held.st_dev || at.st_ino != held.st_ino) {
    news_ = "the journal " + path_ + " was removed while the station ran: written again";
    return rewrite_locked();  // its lines are in open_ already
  }
  if (Error e = append_whole(fd_.get(), lines); !e.ok()) {
    return Error("cannot write journal " + path_ + ": " + e.text());
  }
  written_ += lines.size();
  if (flush) {
    if (Error e = sync_data(fd_.get()); !e.ok()) {
      return Error("cannot write journal " + path_ + ": " + e.text());
    }
  }
  return Error();
}

}  // namespace fwu
