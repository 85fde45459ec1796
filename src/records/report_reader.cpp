#include "records/report_reader.h"

#include <sys/stat.h>

#include <functional>

#include "base/files.h"

namespace fwu::records {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A rename between our listing and our opens (a rotation just then) is seen and the listing made
// again; a handful of rotations in a row cannot happen.
constexpr int kListingTries = 5;

}  // namespace

ReportReader::ReportReader(std::string report, std::function<void(const std::string&)> say)
    : report_(std::move(report)), say_(std::move(say)) {}

std::vector<std::string> ReportReader::rotated() const { return rotated_files(report_); }

Error ReportReader::first_seq(ReportFile& file, int64_t& seq) {
  seq = -1;
  ReportFile peek;
  if (Error e = peek.open(file.path()); !e.ok()) return e;
  // Another file there since `file` was opened: the listing is made again.
  if (!file.is_at(file.path())) return Error();
  for (;;) {
    std::string_view line;
    uint64_t number = 0;
    bool got = false;
    if (Error e = peek.next_line(line, number, got); !e.ok() || !got) return e;
    Record record;
    if (parse_record(line, record).ok()) {
      seq = record.seq;
      return Error();
    }
  }
}

Error ReportReader::find_station(std::string& station) {
  station.clear();
  std::vector<std::string> names = rotated();
  names.insert(names.begin(), report_);
  for (const std::string& name : names) {
    ReportFile file;
    if (!file.open(name).ok()) continue;
    for (;;) {
      std::string_view line;
      uint64_t number = 0;
      bool got = false;
      if (Error e = file.next_line(line, number, got); !e.ok()) return e;
      if (!got) break;
      Record record;
      if (parse_record(line, record).ok()) {
        station = record.station;
        return Error();
      }
    }
  }
  return Error();
}

Error ReportReader::restart(int64_t last) {
  last_ = last;
  for (int attempt = 0; attempt < kListingTries; ++attempt) {
    sources_.clear();
    live_open_ = false;
    ReportFile live;
    if (live.open(report_).ok()) {
      sources_.push_back(std::move(live));
      live_open_ = true;
    }
    // Newest to oldest, until a file whose first record is the next one wanted or an earlier one.
    bool moved = false;
    int64_t newer_first = -1;
    if (live_open_) {
      if (Error e = first_seq(sources_.back(), newer_first); !e.ok()) return e;
    }
    if (!live_open_ || newer_first < 0 || newer_first > last + 1) {
      for (const std::string& name : rotated()) {
        ReportFile file;
        if (!file.open(name).ok()) {
          moved = true;
          break;
        }
        int64_t first = -1;
        if (Error e = first_seq(file, first); !e.ok()) return e;
        sources_.push_front(std::move(file));
        if (first >= 0 && first <= last + 1) break;
      }
    }
    for (const ReportFile& file : sources_) moved = moved || !file.is_at(file.path());
    if (!moved) return Error();
  }
  return Error("the report's files kept moving while they were listed");
}

void ReportReader::name_once(const ReportFile& file, uint64_t number, const std::string& why) {
  ++skipped_;
  if (!named_.insert({std::hash<std::string>{}(file.first_line()), number}).second) return;
  say_(file.path() + ":" + std::to_string(number) + ": passed over: " + why);
}

Error ReportReader::read(std::vector<Record>& batch, size_t limit, Status& status) {
  status = Status::kIdle;
  while (!sources_.empty()) {
    ReportFile& file = sources_.front();
    const bool live = live_open_ && sources_.size() == 1;
    std::string_view line;
    uint64_t number = 0;
    bool got = false;
    if (Error e = file.next_line(line, number, got); !e.ok()) return e;
    if (got) {
      Record record;
      if (Error e = parse_record(line, record); !e.ok()) {
        name_once(file, number, e.text());
      } else if (record.seq > last_) {
        last_ = record.seq;
        batch.push_back(std::move(record));
        if (batch.size() >= limit) {
          status = Status::kFull;
          return Error();
        }
      }
      continue;
    }
    if (!live) {
      // A rotated file is complete: a line without its line feed will never get one.
      if (!file.tail().empty()) name_once(file, file.lines() + 1, "an unfinished last line");
      sources_.pop_front();
      continue;
    }
    if (!file.is_at(report_) || file.shrunk()) status = Status::kRotated;
    return Error();
  }
  // No live file was there: it is being rotated, or the station has not written one yet.
  if (exists(report_)) status = Status::kRotated;
  return Error();
}

}  // namespace fwu::records
