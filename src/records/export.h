#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/connection.h"

namespace fwu::records {

enum class ExportFormat { kCsv, kJsonl };

/// Which records an export takes; each filter left out takes all.
struct ExportFilter {
  std::optional<std::string> since;    ///< a time PostgreSQL reads ("2027-01-03T10:00+01:00")
  std::optional<std::string> serial;   ///< this serial number only
  std::optional<std::string> station;  ///< this station (host name) only
};

/// Writes the records that `filter` takes, by time, to `out` in `format`: CSV with a header row
/// (a column per report field; the arrays and objects as JSON), or one JSON object per line in
/// the report's field order. Texts are as stored.
Error export_records(Connection& db, const ExportFilter& filter, ExportFormat format,
                     const std::function<Error(std::string_view)>& out);

}  // namespace fwu::records
