#include "station/view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "station/options.h"
#include "station/report.h"

namespace fwu {
namespace {

DeviceRow device(std::string location, std::string serial, std::string result, std::string error,
                 double seconds) {
  DeviceRow r;
  r.location = std::move(location);
  r.serial = std::move(serial);
  r.result = std::move(result);
  r.error = std::move(error);
  r.seconds = seconds;
  return r;
}

TEST(SummaryTable, ShowsEachDeviceInColumnsAndTheTotals) {
  const std::vector<DeviceRow> rows = {
      device("1-1", "DEVSIM0001", "updated", "", 4.21),
      device("1-10", "", "failed", "Serial communcation error (received no answer) !!!", 1.05),
      device("", "\x1b[2J", "failed", "location unknown: cannot be followed", 0)};
  EXPECT_EQ(summary_table(rows),
            "LOCATION  SERIAL      RESULT   SECONDS  ERROR\n"
            "1-1       DEVSIM0001  updated  4.2      -\n"
            "1-10      -           failed   1.1      Serial communcation error (received no "
            "answer) !!!\n"
            "-         \\x1b[2J     failed   0.0      location unknown: cannot be followed\n"
            "3 devices: 1 updated, 2 failed\n");
}

// A device's text in the view: printable, and no longer than the terminal can bear.
TEST(ShownText, EscapesAndCutsToItsLength) {
  EXPECT_EQ(shown_text("DEVSIM0001"), "DEVSIM0001");
  EXPECT_EQ(shown_text("A\xe2\x80\xae"
                       "B"),
            "A\\xe2\\x80\\xaeB");
  EXPECT_EQ(shown_text(std::string(kShownLength, 'x')), std::string(kShownLength, 'x'));
  const std::string cut = shown_text(std::string(1000000, 'x'));
  EXPECT_EQ(cut, std::string(kShownLength - 3, 'x') + "...");
  // Characters, not bytes: a two-byte letter counts once and is never split.
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += "\xc3\xa9";
  const std::string shown = shown_text(letters);
  EXPECT_EQ(shown, letters.substr(0, (kShownLength - 3) * 2) + "...");
}

TEST(ReportLine, IsOneValidJsonLineWhateverBytesTheDeviceChose) {
  setenv("TZ", "TST-1", 1);  // one hour east of UTC
  tzset();
  DeviceRow row = device("1-2", "A\x1b[31m\xff\xfe", "failed", "boom", 1.23456);
  row.ports = {"/dev/pts/3", "/dev/pts/4"};
  row.passes = 7;
  const ReportContext context{"bench-3", "00112233445566778899aabbccddeeff", 211240};
  const std::string line = report_line(row, 1709622489, context);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["time"], "2024-03-05T08:08:09+01:00");
  EXPECT_EQ(j["location"], "1-2");
  EXPECT_EQ(j["serial"], "A\x1b[31m\xef\xbf\xbd\xef\xbf\xbd");  // invalid bytes replaced
  EXPECT_EQ(j["ports"], nlohmann::json({"/dev/pts/3", "/dev/pts/4"}));
  EXPECT_EQ(j["result"], "failed");
  EXPECT_EQ(j["error"], "boom");
  EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 1.235);
  EXPECT_EQ(j["station"], "bench-3");
  EXPECT_EQ(j["passes"], 7);
  EXPECT_EQ(j["image"],
            nlohmann::json({{"md5", "00112233445566778899aabbccddeeff"}, {"bytes", 211240}}));
  // The fields in their documented order.
  std::vector<std::string> keys;
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(line);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "station", "location", "serial", "ports",
                                            "result", "error", "seconds", "passes", "image"}));

  const nlohmann::json unknown =
      nlohmann::json::parse(report_line(device("", "", "updated", "", 2), 0, context));
  EXPECT_TRUE(unknown["location"].is_null());
  EXPECT_TRUE(unknown["serial"].is_null());
  EXPECT_TRUE(unknown["error"].is_null());
}

TEST(StationOptions, ReadsTheCommandLineAndRefusesAbsurdValues) {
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
      {{"--watch", "--expect"}, "--expect: 1 required N missing"},
      {{"--image"}, "--image: 1 required FILE missing"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"firmware_station"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    StationOptions o;
    StationCommand command;
    const Error e = parse_station_options(static_cast<int>(argv.size()), argv.data(), o, command);
    EXPECT_EQ(e.text(), c.error) << testing::PrintToString(c.args);
  }
  StationOptions o;
  StationCommand command;
  const char* argv[] = {"firmware_station", "--watch", "--expect", "4", "--wait=2.5"};
  ASSERT_TRUE(parse_station_options(5, argv, o, command).ok());
  EXPECT_TRUE(o.watch);
  EXPECT_EQ(o.expect, 4);
  EXPECT_DOUBLE_EQ(o.wait, 2.5);
  EXPECT_EQ(command, StationCommand::kRun);
}

}  // namespace
}  // namespace fwu
