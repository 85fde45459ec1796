#pragma once

#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "protocol/sections.h"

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

/// The units a station is serving, kept in a file beside its report (REPORT.journal) and locked
/// by it, so that the next station on the report can tell which units a dead station (killed,
/// a power cut) left in the middle of their update. One line a change, each written whole by
/// one write; a unit's start is flushed to the disk before its worker touches it.
class Journal {
 public:
  /// A unit that a station took up and did not see to its end.
  struct Unit {
    std::string location, serial;  ///< empty: unknown
    std::vector<std::string> ports;
    UnitStage stage;          ///< how far it got
    std::time_t started = 0;  ///< wall clock, seconds
    std::time_t last = 0;     ///< of its last change
    std::string pid;          ///< of the station that served it
  };

  /// Opens and locks the journal of `report`. When another station holds it, the error names
  /// that station's process id and held() is true; other failures name the file and the reason.
  Error open(const std::string& report);
  bool held() const { return held_; }
  bool is_open() const { return fd_.get() >= 0; }
  const std::string& path() const { return path_; }

  /// The units that the journal's last station left open, oldest first.
  std::vector<Unit> left_open() const;
  /// Forgets what earlier stations left (once their records are written) and starts this
  /// station's journal.
  Error restart();

  /// A unit taken up: its `id` is unique within this station.
  struct Start {
    size_t id;
    std::string location, serial;
  };
  /// Units taken up together (those that one look at the ports found), flushed to the disk once
  /// before it returns.
  Error started(const std::vector<Start>& units);
  Error started(size_t id, const std::string& location, const std::string& serial) {
    return started({{id, location, serial}});
  }
  /// Unit `id` was found on `path`.
  Error port(size_t id, const std::string& path);
  /// Unit `id` reached `stage`.
  Error stage(size_t id, const UnitStage& stage);
  /// Unit `id` has its record. Once no unit is open the journal is emptied again, so that it
  /// stays small over a shift.
  Error ended(size_t id);

 private:
  Error write_line(const std::string& line, bool flush);

  std::string path_;
  bool held_ = false;
  UniqueFd fd_;
  std::mutex mutex_;       // one line at a time; guards open_
  std::set<size_t> open_;  // the units taken up and not ended
};

}  // namespace fwu
