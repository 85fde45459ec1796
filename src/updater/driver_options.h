#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/driver.h"

namespace fwu {

/// Whether `option` is one of the test inputs that the harness and the station share: --image,
/// --ports, --max-passes, --pause-scale.
bool is_driver_option(std::string_view option);

/// Sets the input that `option` names from `value`: the image read from a file (one that cannot
/// be read counts as an empty image; one the reader refuses is named on standard error after
/// `program`), the port list read from a port-list file at every pass, the pass limit (0 to
/// 1e9), the pause factor (0 to 1000). A malformed value gives "bad OPTION VALUE".
Error apply_driver_option(std::string_view option, const std::string& value, DriverInputs& in,
                          const std::string& program);

/// A whole number from 0 to 1e9, in decimal.
bool parse_count(const std::string& text, int& value);
/// A finite number from 0 to `max`.
bool parse_number(const std::string& text, double max, double& value);

}  // namespace fwu
