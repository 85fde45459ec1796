#pragma once

#include <string>

#include "base/error.h"
#include "station/station.h"

namespace fwu {

inline constexpr const char* kStationUsage =
    "usage: firmware_station [--image FILE] [--ports FILE] [--max-passes N] [--pause-scale X]\n"
    "                        [--expect N] [--wait S] [--watch] [--report FILE]\n"
    "                        [--restart-limit S] [--status ADDR:PORT]\n";

/// What the command line asks for beside the station's own options.
enum class StationCommand { kRun, kHelp, kVersion };

/// Reads the command line into `options` (which starts as the program's defaults). A bad command
/// line gives an error whose text says what is wrong.
Error parse_station_options(int argc, const char* const* argv, StationOptions& options,
                            StationCommand& command);

}  // namespace fwu
