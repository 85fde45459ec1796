#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/driver.h"

namespace fwu {

/// One of the test inputs that the harness and the station share: its name and what its value is.
struct DriverOption {
  const char* name;
  const char* value;
};

/// --image FILE, --ports FILE, --max-passes N, --pause-scale X, in the order that usage lines
/// show them.
inline constexpr DriverOption kDriverOptions[] = {
    {"--image", "FILE"}, {"--ports", "FILE"}, {"--max-passes", "N"}, {"--pause-scale", "X"}};

/// Sets the input that `option` (one of kDriverOptions) names from `value`: the image read from
/// a file (one that cannot be read counts as an empty image; one the reader refuses is named on
/// standard error after `program`), the port list read from a port-list file at every pass, the
/// pass limit (0 to 1e9), the pause factor (0 to 1000). A malformed value gives
/// "bad OPTION VALUE: " and what the value must be.
Error apply_driver_option(std::string_view option, const std::string& value, DriverInputs& in,
                          const std::string& program);

}  // namespace fwu
