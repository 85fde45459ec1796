#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "protocol/sections.h"
#include "station/unit.h"

namespace fwu {

/// How far a unit's update got, as the journal keeps it.
struct UnitStage {
  enum class Kind {
    kWaiting,                ///< taken up, no answer yet
    kInMainApp,              ///< found in its main application
    kInUpdater,              ///< found in its updater
    kSending,                ///< `section` going out
    kRestartingIntoUpdater,  ///< an exchange done, the unit restarting
    kRestartingIntoMainApp,
  };
  Kind kind = Kind::kWaiting;
  const Section* section = nullptr;  ///< kSending
  bool operator==(const UnitStage&) const = default;
};

/// How an interrupted unit's record tells `stage`: "waiting for its first answer", "in its main
/// application", "sending main code", "restarting into its updater" ...
std::string stage_words(const UnitStage& stage);

/// The units a station is serving, kept in a file beside its report (REPORT.journal), so that
/// the next station on the report can tell which units a dead station (killed, a power cut)
/// left in the middle of their update. One line a change, each written whole (a failed write is
/// cut back); a unit's start is on the disk before its worker touches it. Its first line names
/// the station's process id and the report's last record number, which a rotated-away report
/// no longer shows. It is kept small: once past kJournalCompactBytes it is written anew with only
/// the units open. A journal removed while the station runs is written again at once. The lock
/// that keeps a second station off the report is not the journal's (StationLock::take_report).
/// Safe to call from any thread.
class Journal {
 public:
  /// A unit that a station took up and did not see to its end.
  struct Unit {
    std::string location, serial;  ///< empty: unknown
    std::string attempt;           ///< the unit-attempt's id (empty from an earlier station)
    std::vector<std::string> ports;
    UnitStage stage;          ///< how far it got
    std::time_t started = 0;  ///< wall clock, seconds
    std::time_t last = 0;     ///< of its last change
    std::string pid;          ///< of the station that served it
  };

  /// Opens `report`'s journal (created when missing) and reads what it holds; a torn last line
  /// is moved away first and `found` says so, as lines that are not the journal's are counted
  /// in `found` too. The error names the file and the reason.
  Error open(const std::string& report, std::string& found);
  bool is_open() const { return fd_.get() >= 0; }
  const std::string& path() const { return path_; }

  /// The units that the journal's last station left open, oldest first.
  std::vector<Unit> left_open() const { return left_open_; }
  /// The last record number that the journal's stations saw written (0: none).
  uint64_t last_seq() const { return last_seq_; }
  /// The quota that the journal's last station counted against, with its count of updated
  /// units (none: it had none, or it had met it and ended).
  std::optional<StationTally::Quota> quota() const { return read_quota_; }
  /// Forgets what earlier stations left (once their records are written) and starts this
  /// station's journal, which keeps `quota` and its count (none: no quota).
  Error restart(std::optional<StationTally::Quota> quota = {});

  /// A unit taken up: its `id` is unique within this station.
  struct Start {
    size_t id;
    std::string location, serial;
    std::string attempt;
  };
  /// Units taken up together (those that one look at the ports found), on the disk once before
  /// it returns.
  Error started(const std::vector<Start>& units);
  /// Unit `id` was found on `path`.
  Error port(size_t id, const std::string& path);
  /// Unit `id` reached `stage`.
  Error stage(size_t id, const UnitStage& stage);
  /// Unit `id` has its record, number `seq` (0: it could not be written); `quota` is the quota's
  /// count with it (none: no quota, or it was met and the station is ending: a next station
  /// counts anew).
  Error ended(size_t id, uint64_t seq, std::optional<StationTally::Quota> quota = {});
  /// The quota is met and the station ends: the journal keeps no count for a next station.
  Error quota_met();
  /// What happened to the journal since the last call that the operator should hear of (a
  /// journal removed and written again), or "".
  std::string news();

 private:
  Error write_locked(const std::string& lines, bool flush);
  Error rewrite_locked();
  std::string header_locked() const;

  std::string path_;
  UniqueFd fd_;
  std::vector<Unit> left_open_;
  mutable std::mutex mutex_;  // one line at a time; guards all below
  // The units taken up and not ended, each with its lines so far: what a rewrite keeps.
  std::map<size_t, std::string> open_;
  uint64_t last_seq_ = 0;
  std::optional<StationTally::Quota> read_quota_, quota_;
  size_t written_ = 0;  // bytes since the file was last written anew
  std::string news_;
};

/// A journal past this is written anew with only the units open.
inline constexpr size_t kJournalCompactBytes = 64 * 1024;

}  // namespace fwu
