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

TEST(ReportLine, IsOneValidJsonLineWhateverBytesTheDeviceChose) {
  setenv("TZ", "TST-1", 1);  // one hour east of UTC
  tzset();
  DeviceRow row = device("1-2", "A\x1b[31m\xff\xfe", "failed", "boom", 1.23456);
  row.ports = {"/dev/pts/3", "/dev/pts/4"};
  const std::string line = report_line(row, 1709622489);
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

  const nlohmann::json unknown =
      nlohmann::json::parse(report_line(device("", "", "updated", "", 2), 0));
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
      {{"--expect", "0"}, "bad --expect 0"},
      {{"--expect", "-1"}, "bad --expect -1"},
      {{"--expect", "99999999999"}, "bad --expect 99999999999"},
      {{"--wait", "nan"}, "bad --wait nan"},
      {{"--wait", "inf"}, "bad --wait inf"},
      {{"--wait", "-1"}, "bad --wait -1"},
      {{"--pause-scale", ""}, "bad --pause-scale "},
      {{"--pause-scale", "1e300"}, "bad --pause-scale 1e300"},
      {{"--wait", "1e9"}, "bad --wait 1e9"},
      {{"--max-passes", "1.5"}, "bad --max-passes 1.5"},
      {{"--report", ""}, "bad --report "},
      {{"--watch", "--expect"}, "--expect needs a value"},
      {{"--image"}, "--image needs a value"},
      {{"--bogus"}, "unknown option --bogus"},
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
  const char* argv[] = {"firmware_station", "--watch", "--expect", "4", "--wait", "2.5"};
  ASSERT_TRUE(parse_station_options(6, argv, o, command).ok());
  EXPECT_TRUE(o.watch);
  EXPECT_EQ(o.expect, 4);
  EXPECT_DOUBLE_EQ(o.wait, 2.5);
  EXPECT_EQ(command, StationCommand::kRun);
}

}  // namespace
}  // namespace fwu
