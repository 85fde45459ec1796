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

// How much of a report's end is read for the records of the last station's last units: far
// more than the lines of the few seconds in which such a record can be written.
constexpr std::streamoff kReportTail = 1 << 20;

std::string dumped(const Json& line) {
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string text_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::time_t time_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::time_t>() : 0;
}

}  // namespace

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
    const std::string pid = header.is_object() ? text_of(header, "station") : "";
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
    if (line.contains("station")) {
      pid = text_of(line, "station");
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
      u.stage = "waiting for its first answer";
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
      it->second.stage = text_of(line, "stage");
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
  return write_line(dumped({{"station", std::to_string(::getpid())}}), true);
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

Error Journal::stage(size_t id, const std::string& stage) {
  std::lock_guard lock(mutex_);
  return write_line(dumped({{"unit", id}, {"stage", stage}, {"time", std::time(nullptr)}}), false);
}

Error Journal::ended(size_t id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
  if (open_.empty() && ::ftruncate(fd_.get(), 0) == 0) {
    return write_line(dumped({{"station", std::to_string(::getpid())}}), false);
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

std::time_t parse_iso_time(const std::string& text) {
  int y, mo, d, h, mi, s, oh, om;
  char sign;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &s, &sign,
                  &oh, &om) != 9 ||
      (sign != '+' && sign != '-')) {
    return -1;
  }
  std::tm utc{};
  utc.tm_year = y - 1900;
  utc.tm_mon = mo - 1;
  utc.tm_mday = d;
  utc.tm_hour = h;
  utc.tm_min = mi;
  utc.tm_sec = s;
  const std::time_t local = ::timegm(&utc);
  const std::time_t offset = (oh * 3600 + om * 60) * (sign == '+' ? 1 : -1);
  return local - offset;
}

bool has_record_since(const std::string& report, const Journal::Unit& unit) {
  std::ifstream in(report, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(size > kReportTail ? size - kReportTail : 0);
  std::string text;
  if (size > kReportTail) std::getline(in, text);  // most likely the end of a line
  while (std::getline(in, text)) {
    const Json line = Json::parse(text, nullptr, false);
    if (!line.is_object()) continue;
    if (text_of(line, "location") != unit.location || text_of(line, "serial") != unit.serial) {
      continue;
    }
    if (parse_iso_time(text_of(line, "time")) >= unit.started) return true;
  }
  return false;
}

}  // namespace fwu
