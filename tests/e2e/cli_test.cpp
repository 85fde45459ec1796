// The command lines of updater_harness and firmware_station: a bad one ends with its reason, a
// usage line on standard error and status 2; -h and --help show the help; a value may follow
// its option after "="; an image file that cannot be used counts as an empty image.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "station_support.h"

namespace fwu::testing {
namespace {

namespace fs = std::filesystem;

const std::string kHarnessUsage =
    "usage: updater_harness [--image FILE] [--ports FILE] [--max-passes N] [--pause-scale X]\n";
const std::string kStationUsage =
    "usage: firmware_station [--image FILE] [--ports FILE] [--max-passes N] [--pause-scale X]\n"
    "                        [--expect N] [--wait S] [--watch] [--report FILE] [--quota N]\n"
    "                        [--skip-updated] [--restart-limit S] [--status ADDR:PORT]\n";

// Which programs a table row applies to. kBoth is a value for rows alone: programs() turns it into
// the two others before a run, since run() and name() take whatever is not kHarness as the
// station.
enum class Program { kHarness, kStation, kBoth };

HarnessRun run(Program program, const std::vector<std::string>& args) {
  return program == Program::kHarness ? run_harness(args) : run_station(args);
}

// A kBoth row yields two rounds of checks, the harness's first; another row yields one.
std::vector<Program> programs(Program which) {
  if (which == Program::kBoth) return {Program::kHarness, Program::kStation};
  return {which};
}

// Serves as a label in failure traces and as the prefix that the error line must start with, so it
// has to equal the name the program prints for itself.
const char* name(Program program) {
  return program == Program::kHarness ? "updater_harness" : "firmware_station";
}

TEST(Cli, ABadCommandLineGetsItsReasonTheUsageLineAndStatusTwo) {
  const struct {
    Program program;
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {Program::kBoth, {"--max-passes", "-1"}, "bad --max-passes -1: not a whole number from 0 to"},
      {Program::kBoth, {"--max-passes", ""}, "bad --max-passes : not a whole number"},
      {Program::kBoth, {"--max-passes", "nan"}, "bad --max-passes nan"},
      {Program::kBoth, {"--max-passes", "1e3"}, "bad --max-passes 1e3"},
      {Program::kBoth,
       {"--max-passes", "1000000001"},
       "bad --max-passes 1000000001: not a whole number from 0 to 1000000000"},
      {Program::kBoth, {"--max-passes", "99999999999999999999"}, "bad --max-passes 9999"},
      {Program::kBoth, {"--max-passes", "3x"}, "bad --max-passes 3x"},
      {Program::kBoth, {"--max-passes", "0x10"}, "bad --max-passes 0x10"},
      {Program::kBoth, {"--max-passes", " 5"}, "bad --max-passes  5"},
      {Program::kBoth, {"--max-passes", "5 "}, "bad --max-passes 5 "},
      {Program::kBoth, {"--max-passes", "+5"}, "bad --max-passes +5"},
      {Program::kBoth, {"--max-passes=0x10"}, "bad --max-passes 0x10"},
      {Program::kBoth,
       {"--pause-scale", "-1"},
       "bad --pause-scale -1: not a number from 0 to 1000"},
      {Program::kBoth, {"--pause-scale", ""}, "bad --pause-scale : not a number from 0 to 1000"},
      {Program::kBoth, {"--pause-scale", "nan"}, "bad --pause-scale nan"},
      {Program::kBoth, {"--pause-scale", "inf"}, "bad --pause-scale inf"},
      {Program::kBoth, {"--pause-scale", "1e300"}, "bad --pause-scale 1e300"},
      {Program::kBoth, {"--pause-scale", "1e-3"}, "bad --pause-scale 1e-3"},
      {Program::kBoth, {"--pause-scale", "0x1p3"}, "bad --pause-scale 0x1p3"},
      {Program::kBoth, {"--pause-scale", " 0.5"}, "bad --pause-scale  0.5"},
      {Program::kBoth, {"--pause-scale", "0.5 "}, "bad --pause-scale 0.5 "},
      {Program::kBoth, {"--pause-scale", "1000.5"}, "not a number from 0 to 1000"},
      {Program::kBoth, {"--pause-scale", "-inf"}, ""},
      {Program::kBoth, {"--image"}, "--image: 1 required FILE missing"},
      {Program::kBoth, {"--ports"}, "--ports: 1 required FILE missing"},
      {Program::kBoth, {"--pause-scale"}, "--pause-scale: 1 required X missing"},
      {Program::kBoth, {"--image", "a.bin", "--max-passes"}, "--max-passes: 1 required N missing"},
      {Program::kBoth, {"--bogus"}, "not expected: --bogus"},
      {Program::kBoth, {"--bogus=1"}, "not expected: --bogus=1"},
      {Program::kBoth, {"-x"}, "not expected: -x"},
      {Program::kBoth, {"stray"}, "not expected: stray"},
      {Program::kBoth, {""}, "not expected"},
      {Program::kBoth, {"--version=1"}, "disallowed flag override"},
      {Program::kHarness, {"--expect=1"}, "not expected: --expect=1"},
      {Program::kHarness, {"--watch"}, "not expected: --watch"},
      {Program::kStation, {"--watch=yes"}, "disallowed flag override"},
      {Program::kStation, {"--expect", "0"}, "bad --expect 0: not a whole number from 1 to"},
      {Program::kStation, {"--expect=0x2"}, "bad --expect 0x2"},
      {Program::kStation, {"--expect", "2.0"}, "bad --expect 2.0"},
      {Program::kStation,
       {"--wait", "0x10"},
       "bad --wait 0x10: not a number from 0 to 86400 seconds"},
      {Program::kStation, {"--wait", " 5"}, "bad --wait  5"},
      {Program::kStation, {"--wait", "5 "}, "bad --wait 5 "},
      {Program::kStation, {"--wait=86401"}, "bad --wait 86401"},
      {Program::kStation, {"--report", ""}, "bad --report : an empty file name"},
      {Program::kStation, {"--report"}, "--report: 1 required FILE missing"},
      {Program::kStation, {"--quota", "10"}, "--quota needs --watch"},
      {Program::kStation, {"--watch", "--quota", "0"}, "bad --quota 0: not a whole number from 1"},
  };
  for (const auto& c : cases) {
    for (const Program program : programs(c.program)) {
      SCOPED_TRACE(std::string(name(program)) + " " + ::testing::PrintToString(c.args));
      const HarnessRun r = run(program, c.args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      const std::string reason = r.err.substr(0, r.err.find('\n'));
      EXPECT_TRUE(reason.starts_with(std::string(name(program)) + ": ")) << r.err;
      EXPECT_NE(reason.find(c.reason), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.ends_with(program == Program::kHarness ? kHarnessUsage : kStationUsage))
          << r.err;
    }
  }
}

TEST(Cli, HelpGoesToStandardOutputWithStatusZero) {
  // The last row has a valid option before -h, which must still end in help rather than in a run.
  const std::vector<std::string> cases[] = {{"-h"}, {"--help"}, {"--pause-scale", "0", "-h"}};
  for (const auto& args : cases) {
    for (const Program program : programs(Program::kBoth)) {
      SCOPED_TRACE(std::string(name(program)) + " " + ::testing::PrintToString(args));
      const HarnessRun r = run(program, args);
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(r.out.starts_with(program == Program::kHarness ? kHarnessUsage : kStationUsage))
          << r.out;
      EXPECT_NE(r.out.find("  --pause-scale X   factor on the"), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
}

// Without a device the runs end soon, on an image that is refused or on an empty port list; each
// is the same run whether its values follow their options after a space or after "=".
TEST(Cli, AValueAfterAnEqualsSignIsTheSameAsAfterASpace) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir / "ports").close();
  const Image image = small_image(dir);
  // In the joined lists `/` binds tighter than `+`, so the path is built first and then put after
  // the option text. The station's two lists name separate report files, which keeps the second
  // run from meeting the first one's report.
  const struct {
    Program program;
    std::vector<std::string> spaced, joined;
  } cases[] = {
      {Program::kBoth,
       {"--image", dir / "missing.bin", "--ports", dir / "ports", "--pause-scale", "0"},
       {"--image=" + dir / "missing.bin", "--ports=" + dir / "ports", "--pause-scale=0"}},
      {Program::kHarness,
       {"--image", image.path, "--ports", dir / "ports", "--max-passes", "2", "--pause-scale",
        "0.05"},
       {"--image=" + image.path, "--ports=" + dir / "ports", "--max-passes=2",
        "--pause-scale=0.05"}},
      {Program::kStation,
       {"--image", image.path, "--ports", dir / "ports", "--expect", "1", "--wait", "0.2",
        "--report", dir / "spaced.jsonl"},
       {"--image=" + image.path, "--ports=" + dir / "ports", "--expect=1", "--wait=0.2",
        "--report=" + dir / "joined.jsonl"}},
  };
  for (const auto& c : cases) {
    for (const Program program : programs(c.program)) {
      SCOPED_TRACE(std::string(name(program)) + " " + ::testing::PrintToString(c.joined));
      const HarnessRun spaced = run(program, c.spaced);
      const HarnessRun joined = run(program, c.joined);
      EXPECT_EQ(spaced.status, 1);
      // Guards the comparisons below: two runs that both printed nothing would also be equal.
      EXPECT_NE(spaced.out, "");
      EXPECT_EQ(joined.status, spaced.status);
      // The station's lines start with the time: the two runs may fall in different seconds.
      EXPECT_EQ(without_stamps(joined.out), without_stamps(spaced.out));
      EXPECT_EQ(joined.err, spaced.err);
    }
  }
}

TEST(Cli, AnImageFileThatCannotBeUsedCountsAsEmpty) {
  // mkdtemp() replaces the six X's in place, so it gets the string's own writable buffer, and
  // `dir` afterwards holds the real name.
  std::string dir = (fs::temp_directory_path() / "harness_cli.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string over = dir + "/over.bin";
  // resize_file() needs a file that exists, so an empty one is made first. The new size is 64 *
  // 1048576 + 1 = 67108865 bytes, one more than the limit that the expected message names.
  std::ofstream(over).close();
  fs::resize_file(over, (uintmax_t{64} << 20) + 1);  // sparse: refused by its size, unread
  // A missing file and an empty name pass without a message, while a folder, an endless device and
  // an oversized file are each named on standard error. /dev/zero never runs out, so the reader
  // has to stop by itself at the limit.
  const struct {
    std::string image, err;
  } cases[] = {
      {dir + "/missing.bin", ""},
      {"", ""},
      {dir, "updater_harness: cannot read " + dir + ": Is a directory\n"},
      {"/dev/zero",
       "updater_harness: /dev/zero: larger than the limit of 67108864 bytes (64 MiB)\n"},
      {over, "updater_harness: " + over + ": larger than the limit of 67108864 bytes (64 MiB)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    // The image is loaded first: with it rejected, no port list is ever read.
    const HarnessRun r =
        run_harness({"--image", c.image, "--ports", dir + "/none", "--pause-scale", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "firmware leng: 0B\ndata integrity error: wrong size\n");
    EXPECT_EQ(r.err, c.err);
  }
  // Reached also after failed checks, because EXPECT macros record a failure without leaving the
  // test.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fwu::testing
