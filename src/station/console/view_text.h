#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "station/unit.h"

namespace fwu {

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
