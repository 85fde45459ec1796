#pragma once

#include <ctime>
#include <string>

namespace fwu {

/// `when` as local time in ISO 8601 with seconds and the offset from UTC, such as
/// "2026-12-17T20:41:07+01:00".
std::string iso_local_time(std::time_t when);

/// The seconds since the epoch of an ISO 8601 time with offset ("2026-12-17T20:41:07+01:00"), as
/// iso_local_time writes it; -1 when `text` is not one.
std::time_t parse_iso_time(const std::string& text);

}  // namespace fwu
