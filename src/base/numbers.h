#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace fwu {

/// Reads `text` as a whole number in decimal from `min` to `max`: digits only, so a sign, a
/// space, a base prefix, an exponent or any other character is refused, as is an empty text.
/// The error text names the limits: "not a whole number from 0 to 1000".
Error parse_whole(std::string_view text, uint64_t min, uint64_t max, uint64_t& value);

/// Reads `text` as a number in decimal from 0 to `max`: digits, optionally a point and more
/// digits ("2", "2.5", "0.25"); anything else is refused as by parse_whole. The error text names
/// the limits (`max` whole): "not a number from 0 to 1000".
Error parse_decimal(std::string_view text, double max, double& value);

}  // namespace fwu
