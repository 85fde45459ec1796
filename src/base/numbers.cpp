#include "base/numbers.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

namespace fwu {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

}  // namespace

Error parse_whole(std::string_view text, uint64_t min, uint64_t max, uint64_t& value) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  // from_chars alone would take a leading minus for a signed type and stop at junk: the digits
  // are checked first, and an overflow is out of range like any other large number.
  if (all_digits(text)) {
    const auto [stop, ec] = std::from_chars(text.data(), end, v);
    if (ec == std::errc() && stop == end && v >= min && v <= max) {
      value = v;
      return Error();
    }
  }
  return Error("not a whole number from " + std::to_string(min) + " to " + std::to_string(max));
}

Error parse_decimal(std::string_view text, double max, double& value) {
  const size_t point = text.find('.');
  const bool well_formed = point == std::string_view::npos ? all_digits(text)
                                                           : all_digits(text.substr(0, point)) &&
                                                                 all_digits(text.substr(point + 1));
  if (well_formed) {
    // Checked to be plain digits, so strtod reads exactly them (the programs keep the "C"
    // locale, whose decimal point is '.'); a huge one becomes infinity and is out of range.
    const std::string copy(text);
    const double v = std::strtod(copy.c_str(), nullptr);
    if (v <= max) {
      value = v;
      return Error();
    }
  }
  return Error("not a number from 0 to " + std::to_string(static_cast<uint64_t>(max)));
}

}  // namespace fwu
