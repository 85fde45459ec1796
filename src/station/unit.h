#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/sections.h"
#include "serial_link/discovery.h"

namespace fwu {

/// Where a unit's update stands.
/// kInterrupted: a unit that an earlier station was serving when it died; kSkipped: a unit that
/// the report shows already updated with this image (--skip-updated), left as it is.
enum class UnitResult { kWorking, kUpdated, kFailed, kInterrupted, kSkipped };

/// "updated", "failed", "interrupted", "skipped", or "" while working: the record's and the
/// summary's word.
std::string_view result_text(UnitResult result);

/// The block acknowledgements' latency over a unit's exchanges, in seconds.
struct AckLatency {
  double median = 0;
  double max = 0;
};

/// What the operator sees of one unit, and what its record says.
struct DeviceRow {
  size_t id = 0;                     ///< the order in which the station took it up, from 0
  std::string location;              ///< empty: unknown
  std::string serial;                ///< empty: unknown
  DeviceMode mode = kNoDevice;       ///< the program that answered the last pass
  const Section* section = nullptr;  ///< the section being sent, if any
  int percent = 0;                   ///< of that section's blocks
  UnitResult result = UnitResult::kWorking;
  std::string error;               ///< why it failed
  double seconds = 0;              ///< how long its worker ran
  std::vector<std::string> ports;  ///< every path it was served on
  int passes = 0;                  ///< how many passes its worker made
  /// Since when a pass after an exchange has not found it (restarting, or gone); none while it
  /// is there.
  std::optional<std::chrono::steady_clock::time_point> missing_since;
  std::vector<double> restarts;    ///< each restart's seconds, from its port gone to back
  std::optional<AckLatency> acks;  ///< none when no block went out
  /// The unit-attempt's identifier, unique across stations and time (32 hex digits), as its
  /// journal start and its record carry it.
  std::string attempt;
  uint64_t seq = 0;  ///< its record's number on the report, once written (0: none)
};

/// The station's counters since it started.
struct StationTally {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  size_t updated = 0;
  size_t failed = 0;   ///< the interrupted ones among them
  size_t skipped = 0;  ///< neither a success nor a failure
  size_t lost = 0;     ///< records that the report could not take
  /// --quota: the units updated against it, this station's and those of the stations before it
  /// on the same report.
  struct Quota {
    size_t of = 0;
    size_t updated = 0;
    bool operator==(const Quota&) const = default;
  };
  std::optional<Quota> quota;
};

/// "37 of 100 updated, 63 to go"; past the quota, "101 of 100: 1 unit was already at work".
std::string quota_text(const StationTally::Quota& quota);

/// A device's text as the view and the summary show it: printable, and cut to kShownLength
/// characters ("..." in place of the rest). The report keeps it whole.
std::string shown_text(const std::string& text);
inline constexpr size_t kShownLength = 128;

/// The error of a unit that was interrupted at `since` (local "HH:MM") and then did not answer:
/// it waits, half-written, for the rest of a section, and only a power cycle brings it back.
std::string stuck_text(const std::string& since);
/// The `since` of a record's `error` that is stuck_text's; "" for any other.
std::string stuck_since(const std::string& error);

/// A new unit-attempt identifier: 128 random bits in hex.
std::string new_attempt_id();

/// Whether location `a` comes before `b` with the runs of digits compared as numbers, so that
/// 3-2 comes before 3-10.
bool natural_less(std::string_view a, std::string_view b);

/// One thing a unit's worker did, as the unit's log tells it (its row shows where it stands).
struct UnitStep {
  enum class Kind {
    kPortTried,       ///< `port` is a candidate, opened and probed now
    kPortFound,       ///< the unit answered at `port` in `mode`; its exchange follows
    kSectionStarted,  ///< `section`'s payload goes out
    kTagSending,      ///< `section`'s tag goes out
    kGaveUp,          ///< the passes ended without the update: `text` says why, a line each
    kUpdated,         ///< the worker ends with the unit updated
    kFailed,          ///< the worker ends (or could not start) with the unit failed: `text` why
    kSkipped,         ///< the unit is left alone, updated already: `text` says when and where
  };
  Kind kind = Kind::kPortTried;
  std::string port = {};             ///< kPortTried, kPortFound: the port's path
  DeviceMode mode = kNoDevice;       ///< kPortFound
  const Section* section = nullptr;  ///< kSectionStarted, kTagSending
  std::string text = {};             ///< kGaveUp, kFailed, kSkipped
};

}  // namespace fwu
