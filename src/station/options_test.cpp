/*
 * Runs command lines through parse_station_options and checks the exact error text or the
 * resulting StationOptions. The first test goes through a table of accepted and refused lines,
 * then reads one line's values back field by field. The second feeds each default stated in
 * station_options() through the same parser and compares the outcome with untouched options.
 */
#include "station/options.h"

#include <gtest/gtest.h>

#include <tuple>

namespace fwu {
namespace {

TEST(StationOptions, ReadsTheCommandLineAndRefusesAbsurdValues) {
  // The refused numbers are out of range or in a form a lenient conversion could take, such as
  // 0x10 or a space on either side. The out-of-range --quota cases also pass --watch, so that the
  // range error is not mixed up with the missing --watch.
  const struct {
    std::vector<const char*> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{"--watch", "--expect", "4", "--wait", "2.5", "--report", "r.jsonl"}, ""},
      {{"--max-passes", "0", "--pause-scale", "0"}, ""},
      {{"--watch", "--expect=4", "--wait=2.5", "--report=r.jsonl"}, ""},
      {{"-h"}, ""},
      {{"--expect", "0"}, "bad --expect 0: not a whole number from 1 to 1000000000"},
      {{"--expect", "-1"}, "bad --expect -1: not a whole number from 1 to 1000000000"},
      {{"--expect", "99999999999"},
       "bad --expect 99999999999: not a whole number from 1 to 1000000000"},
      {{"--wait", "0x10"}, "bad --wait 0x10: not a number from 0 to 86400 seconds"},
      {{"--wait", " 5"}, "bad --wait  5: not a number from 0 to 86400 seconds"},
      {{"--wait", "5 "}, "bad --wait 5 : not a number from 0 to 86400 seconds"},
      {{"--wait", "nan"}, "bad --wait nan: not a number from 0 to 86400 seconds"},
      {{"--wait", "-1"}, "bad --wait -1: not a number from 0 to 86400 seconds"},
      {{"--wait", "1e9"}, "bad --wait 1e9: not a number from 0 to 86400 seconds"},
      {{"--pause-scale", ""}, "bad --pause-scale : not a number from 0 to 1000"},
      {{"--pause-scale", "1e300"}, "bad --pause-scale 1e300: not a number from 0 to 1000"},
      {{"--max-passes", "1.5"}, "bad --max-passes 1.5: not a whole number from 0 to 1000000000"},
      {{"--report", ""}, "bad --report : an empty file name"},
      {{"--restart-limit", "0.5"}, ""},
      {{"--restart-limit", "0"},
       "bad --restart-limit 0: not a number above 0 and up to 86400 seconds"},
      {{"--restart-limit", "86401"},
       "bad --restart-limit 86401: not a number above 0 and up to 86400 seconds"},
      {{"--watch", "--quota", "10", "--skip-updated"}, ""},
      {{"--quota", "0", "--watch"}, "bad --quota 0: not a whole number from 1 to 1000000000"},
      {{"--watch", "--quota", "-3"}, "bad --quota -3: not a whole number from 1 to 1000000000"},
      {{"--watch", "--quota", "ten"}, "bad --quota ten: not a whole number from 1 to 1000000000"},
      {{"--quota", "10"}, "--quota needs --watch"},
      {{"--watch", "--expect"}, "--expect: 1 required N missing"},
      {{"--image"}, "--image: 1 required FILE missing"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"firmware_station"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Fresh for each case, so that a value accepted earlier cannot carry over.
    StationOptions o;
    StationCommand command;
    const Error e = parse_station_options(static_cast<int>(argv.size()), argv.data(), o, command);
    // An accepted line has an empty error text, so this one comparison covers both outcomes.
    EXPECT_EQ(e.text(), c.error) << ::testing::PrintToString(c.args);
  }
  StationOptions o;
  StationCommand command;
  // Read before parsing: 60 is the struct's own default, so the 90 below must come from the
  // command line.
  EXPECT_DOUBLE_EQ(o.restart_limit, 60);
  const char* argv[] = {"firmware_station",   "--watch", "--expect", "4", "--wait=2.5",
                        "--restart-limit=90", "--ports", "p"};
  // The 8 counts argv's elements, program name included, and must change with the array.
  ASSERT_TRUE(parse_station_options(8, argv, o, command).ok());
  EXPECT_DOUBLE_EQ(o.restart_limit, 90);
  EXPECT_EQ(o.ports_file, "p");
  EXPECT_TRUE(o.watch);
  EXPECT_EQ(o.expect, 4);
  EXPECT_DOUBLE_EQ(o.wait, 2.5);
  EXPECT_EQ(command, StationCommand::kRun);
}

// Each default that the help states is the one the station starts with: the table's texts and
// the options' own values cannot drift apart.
TEST(StationOptions, TheDefaultsTheHelpStatesAreTheOnesItStartsWith) {
  // A mismatch shows only in the fields listed here, so an option that gains a stated default
  // needs its field added.
  const auto values = [](const StationOptions& o) {
    return std::tuple(o.expect, o.wait, o.watch, o.restart_limit, o.inputs.max_passes,
                      o.inputs.pause_scale, o.report, o.ports_file);
  };
  const StationOptions defaults;
  size_t stated = 0;
  for (const auto& option : station_options()) {
    if (option.spec.fallback.empty()) continue;
    ++stated;
    // Takes the last of the comma-separated names. Without a comma, rfind gives npos, and npos + 1
    // wraps to 0, which keeps the whole string.
    const std::string name(option.spec.names.substr(option.spec.names.rfind(',') + 1));
    const std::string value(option.spec.fallback);
    SCOPED_TRACE(name + " " + value);
    const char* argv[] = {"firmware_station", name.c_str(), value.c_str()};
    StationOptions given;
    StationCommand command;
    ASSERT_TRUE(parse_station_options(3, argv, given, command).ok());
    // `given` starts from the defaults, so parsing a correctly stated default changes nothing.
    EXPECT_EQ(values(given), values(defaults));
  }
  // Keeps the test from passing on a table whose defaults are no longer stated.
  EXPECT_GE(stated, 4u);  // --max-passes, --pause-scale, --wait, --restart-limit
}

}  // namespace
}  // namespace fwu
