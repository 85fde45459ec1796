#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/option_table.h"

namespace fwu::records {

/// What firmware_records' command line is read into.
struct RecordsArgs {
  std::string database;                               ///< every command's
  std::string report;                                 ///< ship's
  std::optional<std::string> since, serial, station;  ///< export's filters
  std::string format;                                 ///< export's: csv or jsonl
};

/// firmware_records' command line as a whole: its commands, help texts and layout.
const ProgramSpec& records_program();

/// Its options by command, each stated once: the parser, the help, the usage lines and the bash
/// completion are made from them.
std::span<const Option<RecordsArgs>> records_options();

/// The usage lines, as a bad command line shows them.
std::string records_usage();

/// What --help prints.
std::string records_help();

}  // namespace fwu::records
