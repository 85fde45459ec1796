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

#include "base/errno_text.h"
#include "base/files.h"
#include "station/station_lock.h"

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

Error Journal::open(const std::string& report) {
  path_ = report + ".journal";
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Error("cannot open journal " + path_ + ": " + errno_text(errno));
  if (!try_lock_file(fd.get())) {
    held_ = true;
    std::ifstream in(path_);
    std::string first;
    std::getline(in, first);
    const Json header = Json::parse(first, nullptr, false);
    const std::string pid = header.is_object() ? pid_of(header) : "";
    return Error("report " + report + " is in use by another station" +
                 (pid.empty() ? std::string() : " (pid " + pid + ")"));
  }
  fd_ = std::move(fd);
  return Error();
}

std::vector<Journal::Unit> Journal::left_open() const {
  std::ifstream in(path_);
  std::string text, pid;
  std::map<size_t, Unit> units;
  std::vector<size_t> order;
  while (std::getline(in, text)) {
    // A line cut by a power cut is not JSON: what it said is lost, the rest stands.
    const Json line = Json::parse(text, nullptr, false);
    if (!line.is_object()) continue;
    if (line.contains("pid") || line.contains("station")) {
      pid = pid_of(line);
      continue;
    }
    const auto id = line.find("unit");
    if (id == line.end() || !id->is_number_unsigned()) continue;
    const size_t key = id->get<size_t>();
    if (line.contains("start")) {
      Unit& u = units[key];
      u = Unit{};
      u.location = text_of(line, "location");
      u.serial = text_of(line, "serial");
      u.started = u.last = time_of(line, "start");
      u.pid = pid;
      order.push_back(key);
      continue;
    }
    const auto it = units.find(key);
    if (it == units.end()) continue;
    if (line.contains("end")) {
      units.erase(it);
    } else if (line.contains("port")) {
      it->second.ports.push_back(text_of(line, "port"));
    } else if (line.contains("stage")) {
      it->second.stage = stage_of(line, text_of(line, "stage"));
      it->second.last = time_of(line, "time");
    }
  }
  std::vector<Unit> open;
  for (size_t key : order) {
    if (auto it = units.find(key); it != units.end()) {
      open.push_back(std::move(it->second));
      units.erase(it);
    }
  }
  return open;
}

Error Journal::restart() {
  std::lock_guard lock(mutex_);
  open_.clear();
  if (::ftruncate(fd_.get(), 0) != 0) {
    return Error("cannot write journal " + path_ + ": " + errno_text(errno));
  }
  return write_line(dumped({{"pid", std::to_string(::getpid())}}), true);
}

Error Journal::started(const std::vector<Start>& units) {
  if (units.empty()) return Error();
  std::lock_guard lock(mutex_);
  // One flush for them all: a rack of units plugged in at once starts without waiting for the
  // disk once a unit.
  std::string lines;
  for (const Start& u : units) {
    open_.insert(u.id);
    lines += dumped({{"unit", u.id},
                     {"start", std::time(nullptr)},
                     {"location", u.location},
                     {"serial", u.serial}});
  }
  return write_line(lines, true);
}

Error Journal::port(size_t id, const std::string& path) {
  std::lock_guard lock(mutex_);
  return write_line(dumped({{"unit", id}, {"port", path}}), false);
}

Error Journal::stage(size_t id, const UnitStage& stage) {
  std::lock_guard lock(mutex_);
  Json line = {{"unit", id}};
  line.update(stage_json(stage));
  line["time"] = std::time(nullptr);
  return write_line(dumped(line), false);
}

Error Journal::ended(size_t id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
  if (open_.empty() && ::ftruncate(fd_.get(), 0) == 0) {
    return write_line(dumped({{"pid", std::to_string(::getpid())}}), false);
  }
  return write_line(dumped({{"unit", id}, {"end", std::time(nullptr)}}), false);
}

Error Journal::write_line(const std::string& line, bool flush) {
  if (fd_.get() < 0) return Error();
  if (Error e = write_all(fd_.get(), line); !e.ok()) {
    return Error("cannot write journal " + path_ + ": " + e.text());
  }
#if defined(__APPLE__)
  // macOS has no fdatasync; fsync serves.
  if (flush && ::fsync(fd_.get()) != 0) {
#else
  if (flush && ::fdatasync(fd_.get()) != 0) {
#endif
    return Error("cannot write journal " + path_ + ": " + errno_text(errno));
  }
  return Error();
}

}  // namespace fwu
