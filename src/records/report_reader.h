#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "records/record.h"
#include "records/report_file.h"

namespace fwu::records {

/// The records of one report in `seq` order: first from its rotated files (FILE.1, FILE.2.gz
/// ..., as logrotate leaves them, plain or compressed), then from FILE as the station appends to
/// it. A line that is not a record is named once (its file and line) through `say`, counted and
/// passed over; a last line without its line feed is waited for.
class ReportReader {
 public:
  ReportReader(std::string report, std::function<void(const std::string&)> say);

  /// The `station` of the first record in the report or its rotated files; empty when there is
  /// none yet.
  Error find_station(std::string& station);

  /// Starts again from the files as they are now, at the first record after `last` (-1: from
  /// the first): only the rotated files that may hold such records are read.
  Error restart(int64_t last);

  enum class Status {
    kFull,     ///< the batch is full; more may be there
    kIdle,     ///< every whole line there is now was read
    kRotated,  ///< the report was rotated or cut back: restart() after the batch is shipped
  };
  /// Adds to `batch`, up to `limit` records in all, the next records whose `seq` is above every
  /// one given so far.
  Error read(std::vector<Record>& batch, size_t limit, Status& status);

  /// Lines passed over because they are not records.
  uint64_t skipped() const { return skipped_; }

 private:
  // The rotated files there are now, newest first (FILE.1, FILE.2.gz ...).
  std::vector<std::string> rotated() const;
  // The seq of the first record of `file` (read from its start, and left at its start); -1 when
  // it holds none.
  Error first_seq(ReportFile& file, int64_t& seq);
  void name_once(const ReportFile& file, uint64_t number, const std::string& why);

  std::string report_;
  std::function<void(const std::string&)> say_;
  std::deque<ReportFile> sources_;  // oldest first; the live file, where open, last
  bool live_open_ = false;
  int64_t last_ = -1;
  uint64_t skipped_ = 0;
  std::set<std::pair<size_t, uint64_t>> named_;  // (first line's hash, line number)
};

}  // namespace fwu::records
