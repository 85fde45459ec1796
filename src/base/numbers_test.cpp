/*
 * Runs parse_whole and parse_decimal over tables of texts, with limits that put accepted and
 * refused values side by side. Each row checks the outcome and the output variable: the parsed
 * number on success, and on failure the exact error text and a variable left as it was.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace fwu {
namespace {

TEST(Numbers, WholeNumbersAreDigitsWithinTheLimits) {
  const struct {
    // A std::string, not a char pointer, so that the row with an embedded NUL keeps both its
    // characters and tests that the NUL is refused.
    std::string text;
    bool taken;
    uint64_t value;
  } cases[] = {
      {"2", true, 2},
      {"7", true, 7},
      {"007", true, 7},
      {"1000", true, 1000},
      {"1001", false, 0},
      {"1", false, 0},  // below the minimum
      {"0", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"1.0", false, 0},
      {"5x", false, 0},
      {"99999999999999999999999", false, 0},  // beyond 64 bits
      {std::string("5\0", 2), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 42, so a parser that wrote to the variable before refusing would be noticed.
    uint64_t value = 42;
    const Error e = parse_whole(c.text, 2, 1000, value);
    if (c.taken) {
      EXPECT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(e.text(), "not a whole number from 2 to 1000");
      EXPECT_EQ(value, 42u);
    }
  }
  uint64_t value = 0;
  // The largest 64-bit value is taken; one more overflows and must be refused, not wrap round to
  // 0.
  EXPECT_TRUE(parse_whole("18446744073709551615", 0, UINT64_MAX, value).ok());
  EXPECT_EQ(value, UINT64_MAX);
  EXPECT_FALSE(parse_whole("18446744073709551616", 0, UINT64_MAX, value).ok());
}

TEST(Numbers, DecimalNumbersAreDigitsWithAtMostOnePoint) {
  const struct {
    std::string text;
    bool taken;
    double value;
  } cases[] = {
      {"0", true, 0},
      {"2.5", true, 2.5},
      {"0.05", true, 0.05},
      {"1000", true, 1000},
      {"1000.0", true, 1000},
      {"1000.5", false, 0},
      {"", false, 0},
      {".5", false, 0},
      {"5.", false, 0},
      {"1.2.3", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"nan", false, 0},
      {"inf", false, 0},
      {"1,5", false, 0},
      {std::string(400, '9'), false, 0},  // beyond a double: infinity, out of range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double value = 42;
    // The limit itself is allowed: "1000.0" passes and "1000.5" does not.
    const Error e = parse_decimal(c.text, 1000, value);
    if (c.taken) {
      EXPECT_TRUE(e.ok()) << e.text();
      EXPECT_DOUBLE_EQ(value, c.value);
    } else {
      EXPECT_EQ(e.text(), "not a number from 0 to 1000");
      EXPECT_EQ(value, 42);
    }
  }
}

}  // namespace
}  // namespace fwu
