#pragma once

#include <ctime>
#include <string>

namespace fwu {

/// `when` as local time in ISO 8601 with seconds and the offset from UTC, such as
/// "2026-12-17T20:41:07+01:00".
std::string iso_local_time(std::time_t when);

}  // namespace fwu
