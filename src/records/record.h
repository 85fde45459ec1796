#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fwu::records {

/// One line of a station's report, checked and ready for the table.
struct Record {
  std::string id;       ///< 32 lower-case hex digits
  int64_t seq = 0;      ///< the record's number on its report
  std::string station;  ///< the host name that wrote it
  /// The table's columns as a JSON object (each of the right type, or null), with the whole line
  /// under "line" as it stands in the report.
  std::string row;
};

/// Reads one report line (without its line feed). A line that is not JSON, lacks `id`, `seq`,
/// `station` or a `time` with its offset, or holds a field of another type than the report's,
/// gives an error that says what is wrong.
Error parse_record(std::string_view line, Record& record);

}  // namespace fwu::records
