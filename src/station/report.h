#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "station/unit.h"

namespace fwu {

/// What every line of a report says besides its device: the station and the image written.
struct ReportContext {
  std::string station;    ///< the host's name
  std::string image_md5;  ///< the image's own digest (its trailing MD5), in lower-case hex
  size_t image_bytes = 0;
};

/// The station's record of each device, one JSON object a line, appended. Safe to call from any
/// thread. It follows its path: once the file there has been renamed or removed (log rotation),
/// or reopen_reports() was called, the next line goes to the file at the path, created anew.
class Report {
 public:
  /// No report: nothing is written.
  Report() = default;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  /// Opens `file` for appending (created when missing). A path that is there but no regular
  /// file (a FIFO, a device, a folder) is refused untouched. A torn last line is moved away
  /// (end_on_a_whole_line; `found` says so), and the records go on numbering after the last
  /// one's `seq`. The error names the file and the reason.
  Error open(const std::string& file, std::string& found);
  /// The next record's number is at least `seq` + 1 (a rotated-away report's last, from the
  /// journal).
  void continue_after(uint64_t seq);
  /// The last record's number (0: none yet).
  uint64_t last_seq() const;
  /// What every line says besides its device; before the first append.
  void set_context(ReportContext context) { context_ = std::move(context); }
  /// Appends the line of `row`, ended at `when`, with the next `seq` (given back in `seq`), to
  /// the file at the path (reopened first when it is another file than the open one, or is
  /// gone), and puts it on the disk. A write that fails leaves no part of the line behind: the
  /// file is cut back to where the line began, and the number is not used. The error names the
  /// file and the reason; a path that cannot be reopened keeps the open file for the next append.
  Error append(const DeviceRow& row, std::time_t when, uint64_t* seq = nullptr);

 private:
  Error follow_path();

  std::string file_;
  ReportContext context_;
  mutable std::mutex mutex_;  // one append at a time, so that a cut back removes only its own line
  uint64_t last_seq_ = 0;
  UniqueFd fd_;
  unsigned reopens_seen_ = 0;  // the reopen_reports() calls this file's open has answered
};

/// Asks every report to reopen its file at its next append, whatever is at the path (SIGHUP, as
/// log rotation sends it). Async-signal-safe: a signal handler may call it.
void reopen_reports();

/// The report's line for `row` (with its line feed): time (local, ISO 8601 with offset),
/// station, location, serial (null when unknown), ports, result, error (null when none),
/// seconds, passes, image (md5, bytes), restart_seconds (each restart's, from its port gone to
/// back), ack_seconds (the block acknowledgements' median and max latency; null when none), id
/// (the unit-attempt's), seq (`seq`). Bytes that are not UTF-8 are replaced, so that the line is
/// always valid JSON.
std::string report_line(const DeviceRow& row, std::time_t when, const ReportContext& context,
                        uint64_t seq);

/// The unit-attempts (their `id`s, with their records' results) whose records the report at
/// `report`, or the one rotated away last (REPORT.1), already holds in its last part: a station
/// that died between writing a unit's record and ending it in the journal, or between the
/// records of interrupted units and emptying the journal, has its records written once. Read
/// once for all the units a journal left.
std::map<std::string, std::string> recorded_attempts(const std::string& report);

/// For a journal left by a station that gave its units no attempt: whether the report at
/// `report` already holds a record of the unit at `location` with
/// `serial`, made at `since` or later.
bool has_record_since(const std::string& report, const std::string& location,
                      const std::string& serial, std::time_t since);

/// What the report's last part says of each place: its last record's result and error, and
/// when a unit there was last interrupted (local "HH:MM"; "" when none was).
struct PlaceRecord {
  std::string result, error, interrupted_at;
};
std::map<std::string, PlaceRecord> last_records(const std::string& report);

/// The local "HH:MM" of a report's `time` ("2027-01-03T10:02:07+01:00" -> "10:02").
std::string clock_of(const std::string& time);

/// The host's name for the report's `station` field ("" when it cannot be had).
std::string station_name();

}  // namespace fwu
