#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fwu::records {

/// One field as RFC 4180 writes it: in double quotes (inner ones doubled) when it holds a quote,
/// a comma, a carriage return or a line feed. A field that starts with '=', '+', '-' or '@' gets
/// a leading "'" first, so that no spreadsheet takes it for a formula.
std::string csv_field(std::string_view text);

/// A row of fields, comma-separated and ended by CRLF.
std::string csv_row(const std::vector<std::string>& fields);

}  // namespace fwu::records
