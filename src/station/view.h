#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fwu {

/// What the operator sees of one device.
struct DeviceRow {
  std::string location;  ///< empty: unknown
  std::string serial;    ///< empty: unknown
  std::string mode;      ///< "main app" or "updater" once a pass found it
  std::string section;   ///< the section being sent ("fwupdater", "main code", "fpga core")
  int percent = 0;       ///< of that section's blocks
  std::string result;    ///< "", then "updated" or "failed"
  std::string error;     ///< why it failed
  double seconds = 0;    ///< how long its worker ran
  std::vector<std::string> ports;  ///< every path it was served on
  int passes = 0;                  ///< how many passes its worker made
  /// Since when a pass after an exchange has not found it (restarting, or gone); none while it
  /// is there.
  std::optional<std::chrono::steady_clock::time_point> missing_since;
};

/// A device's text as the view and the summary show it: printable, and cut to kShownLength
/// characters ("..." in place of the rest). The report keeps it whole.
std::string shown_text(const std::string& text);
inline constexpr size_t kShownLength = 128;

/// The station's console: lines of the station itself and of each worker, the devices' rows,
/// and the summary at the end. Safe to call from any thread; no two writes meet within a line.
class StationView {
 public:
  virtual ~StationView() = default;
  /// A line of the station's own (no line feed).
  virtual void note(std::string_view line) = 0;
  /// A line that the worker of `location` printed (no line feed).
  virtual void event(std::string_view location, std::string_view line) = 0;
  /// The row of device `index` changed.
  virtual void row(size_t index, const DeviceRow& row) = 0;
  /// Ends the live part and prints the summary of `rows`.
  virtual void finish(const std::vector<DeviceRow>& rows) = 0;
};

/// One line per event, prefixed by the location ("[1-1] Sending main code data"), no dots.
std::unique_ptr<StationView> make_line_view(int fd);
/// A live table on a terminal, one row per device, redrawn at most ten times a second.
std::unique_ptr<StationView> make_table_view(int fd);

/// The summary: location, serial, result, error and seconds of each device, and the totals.
std::string summary_table(const std::vector<DeviceRow>& rows);
/// The live table's lines: location, serial, mode, section, percent and result of each device.
std::string live_table(const std::vector<DeviceRow>& rows);

}  // namespace fwu
