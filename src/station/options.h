#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "base/option_table.h"
#include "station/station.h"

namespace fwu {

/// What the command line asks for beside the station's own options.
enum class StationCommand { kRun, kHelp, kVersion };

/// The station's command line as a whole: its usage, help texts and layout.
const ProgramSpec& station_program();

/// The station's options, each stated once: the parser, the help, the usage lines and the bash
/// completion are made from them.
std::span<const Option<StationOptions>> station_options();

/// The usage lines, as a bad command line shows them.
std::string station_usage();

/// What --help prints: the usage lines, then what each option does.
std::string station_help();

/// Reads the command line into `options` (which starts as the program's defaults). A bad command
/// line gives an error whose text says what is wrong.
Error parse_station_options(int argc, const char* const* argv, StationOptions& options,
                            StationCommand& command);

}  // namespace fwu
