// updater_harness given hostile command lines: every one ends, with a usage line and status 2
// for a bad value, and as an empty image (status 1) for an image file that cannot be used.
#include <stdlib.h>

#include <fstream>

#include "e2e_support.h"

namespace fwu::testing {
namespace {

namespace fs = std::filesystem;

const std::string kUsageLine =
    "usage: updater_harness [--image FILE] [--ports FILE] [--max-passes N] [--pause-scale X]\n";

TEST(HarnessCli, AbsurdValuesGetTheUsageLineAndStatusTwo) {
  const std::vector<std::string> cases[] = {
      {"--max-passes", "-1"},
      {"--max-passes", ""},
      {"--max-passes", "nan"},
      {"--max-passes", "1e3"},
      {"--max-passes", "1000000001"},
      {"--max-passes", "99999999999999999999"},
      {"--max-passes", "3x"},
      {"--pause-scale", "-1"},
      {"--pause-scale", ""},
      {"--pause-scale", "nan"},
      {"--pause-scale", "inf"},
      {"--pause-scale", "-inf"},
      {"--pause-scale", "1e300"},  // the pause would not fit the clock
      {"--pause-scale", "1000.5"},
      {"--image"},
      {"--ports"},
      {"--pause-scale"},
      {"--image", "a.bin", "--max-passes"},
      {"-h"},
      {""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const HarnessRun r = run_harness(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("updater_harness: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(kUsageLine)) << r.err;
  }
}

TEST(HarnessCli, AnImageFileThatCannotBeUsedCountsAsEmpty) {
  std::string dir = (fs::temp_directory_path() / "harness_cli.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string over = dir + "/over.bin";
  std::ofstream(over).close();
  fs::resize_file(over, (uintmax_t{64} << 20) + 1);  // sparse: refused by its size, unread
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
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fwu::testing
