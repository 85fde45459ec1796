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

#include "station/unit.h"

namespace fwu {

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

}  // namespace fwu
