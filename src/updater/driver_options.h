#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/option_table.h"
#include "updater/driver.h"

namespace fwu {

/// The test inputs that the harness and the station share, in the order that usage lines show
/// them: --image FILE, --ports FILE, --max-passes N, --pause-scale X.
enum class DriverInput { kImage, kPorts, kMaxPasses, kPauseScale };

/// What a driver option sets: the inputs, and the program that names an image it refuses.
struct DriverTarget {
  DriverInputs& inputs;
  std::string_view program;
};

/// The options, entry k for DriverInput k, without help texts (each program has its own): the
/// image read from a file (one that cannot be read counts as an empty image; one the reader
/// refuses is named on standard error after the program), the port list read from a port-list
/// file at every pass, the pass limit, the pause factor. A malformed value gives
/// "bad OPTION VALUE: " and what the value must be.
extern const std::array<Option<DriverTarget>, 4> kDriverOptions;

/// The option for `input` as a program states it, with `help` as its help text.
OptionSpec driver_option_spec(DriverInput input, std::string_view help);

/// Sets the input that `input` names from `value`, through its entry of kDriverOptions.
Error apply_driver_option(DriverInput input, const std::string& value, DriverInputs& in,
                          std::string_view program);

}  // namespace fwu
