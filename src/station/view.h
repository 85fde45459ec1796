#pragma once

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/sections.h"
#include "serial_link/discovery.h"

namespace fwu {

/// Where a unit's update stands.
/// kInterrupted: a unit that an earlier station was serving when it died.
enum class UnitResult { kWorking, kUpdated, kFailed, kInterrupted };

/// "updated", "failed", "interrupted", or "" while working: the record's and the summary's word.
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
};

/// The station's counters since it started.
struct StationTally {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  size_t updated = 0;
  size_t failed = 0;
  size_t lost = 0;  ///< records that the report could not take
};

/// A device's text as the view and the summary show it: printable, and cut to kShownLength
/// characters ("..." in place of the rest). The report keeps it whole.
std::string shown_text(const std::string& text);
inline constexpr size_t kShownLength = 128;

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
  };
  Kind kind = Kind::kPortTried;
  std::string port = {};             ///< kPortTried, kPortFound: the port's path
  DeviceMode mode = kNoDevice;       ///< kPortFound
  const Section* section = nullptr;  ///< kSectionStarted, kTagSending
  std::string text = {};             ///< kGaveUp, kFailed
};

/// The station's console, told what happens as ninja's Status is: units taken up, their steps
/// and rows, their ends, and the station's own lines; each view decides how that looks. Safe to
/// call from any thread; no two writes meet within a line.
class StationView {
 public:
  virtual ~StationView() = default;
  /// Unit `row.id` was taken up; it is working (or about to fail at once).
  virtual void unit_started(const DeviceRow& row) = 0;
  /// The row of working unit `row.id` changed (its mode, section, percent, place, absence).
  virtual void unit_changed(const DeviceRow& row) = 0;
  /// The worker serving at `location` did `step`.
  virtual void unit_step(std::string_view location, const UnitStep& step) = 0;
  /// Unit `row.id` has finished (`row.result` says how) and is counted in `tally`; it leaves the
  /// live part.
  virtual void unit_finished(const DeviceRow& row, const StationTally& tally) = 0;
  /// A line of the station's own (no line feed).
  virtual void note(std::string_view line) = 0;
  /// A line for standard error (no line feed), such as a lost record's; it never lands inside
  /// the live part.
  virtual void error(std::string_view line) = 0;
  /// Ends the live part and prints the summary: `listed` row by row, then the counters.
  virtual void finish(const std::vector<DeviceRow>& listed, const StationTally& tally) = 0;
};

/// The wall clock, as the stamps of plain lines read it.
using WallClock = std::function<std::time_t()>;

/// How the console's outputs bear an output that is not read.
struct ConsoleOptions {
  /// The log lines that may wait for an output, in bytes; beyond that the oldest are dropped
  /// and counted, and a line says how many once the output moves again.
  size_t pending_bytes = size_t{1} << 20;
  /// Whether a report keeps every record (the line on dropped lines says so).
  bool reported = false;
  /// How long finish() waits for the summary to go out before it gives up on the output.
  std::chrono::milliseconds finish_deadline{3000};
};

/// Whether `fd` takes cursor control: a terminal, and `term` (the TERM variable, null when
/// unset) neither unset, empty nor "dumb".
bool smart_terminal(int fd, const char* term);

/// Plain lines for a log: each starts with the local time of `clock` (ISO 8601 with seconds and
/// offset, then a space, "2026-12-17T20:41:07+01:00 [1-1] Sending main code data"); a line per
/// note and per line of a step, which tells it as the updater's console does, after the
/// location ("[1-1] Found port: /dev/ttyACM0"; "[1-1] updated", "[1-1] failed: " and why); no
/// dots, no cursor control; rows and ends print nothing until the summary. Error lines go to
/// `err_fd`. The lines are written by threads of the view's own: no call waits on `fd`.
std::unique_ptr<StationView> make_line_view(
    int fd, int err_fd = STDERR_FILENO, WallClock clock = [] { return std::time(nullptr); },
    const ConsoleOptions& options = {});
/// A live view on the terminal `fd`: notes and finished units (finished_line) as lines of a log,
/// and below them the status line and the working units, redrawn in place within the
/// terminal's size (at once on a resize); steps are not shown, the rows tell where each unit
/// stands. Error lines go to `err_fd`, with the live part cleared first. One thread of the
/// view's own writes, each frame from the latest state: no call waits on `fd`.
std::unique_ptr<StationView> make_terminal_view(int fd, int err_fd = STDERR_FILENO,
                                                const ConsoleOptions& options = {});

/// A view that passes every call to `first`, then to `second` (the console and the status page:
/// one state, two views).
std::unique_ptr<StationView> make_tee_view(std::unique_ptr<StationView> first,
                                           std::unique_ptr<StationView> second);

/// The summary: location, serial, result, error and seconds of each of `listed`, in natural
/// order of location (ties in the order the units were taken up), then the counters ("N
/// devices: U updated, F failed"; "1 device: ..." for one) and, when records were lost, a line
/// that says how many ("1 record of the report was lost: see standard error").
std::string summary_table(const std::vector<DeviceRow>& listed, const StationTally& tally);

/// The live part for a terminal of `width` columns and `height` lines: the status line, the
/// table of the `working` units in natural order of location (as many as fit), and how many
/// are not shown; never more than `height` - 1 lines, none wider than `width`.
std::vector<std::string> live_lines(std::vector<DeviceRow> working, const StationTally& tally,
                                    std::chrono::steady_clock::time_point now, int width,
                                    int height);

/// "1 device", "N devices".
std::string devices_text(size_t n);

/// The log line of a finished unit, e.g. "[1-3] DEVSIM0003 updated in 3.2 s"; whole on a
/// terminal too (it wraps there), so that a resize never leaves it cut.
std::string finished_line(const DeviceRow& row);

/// `line` cut to `width` characters.
std::string cut_to_width(const std::string& line, int width);

}  // namespace fwu
