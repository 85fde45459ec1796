#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace fwu {

/// The fatal log line for `text` at local time `when`: "YYYY/MM/DD HH:MM:SS text", with a line
/// feed added unless `text` already ends in one.
std::string fatal_line(std::string_view text, std::time_t when);

/// Writes the fatal log line for `text` (now) to standard error and ends the process at once
/// with exit status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace fwu
