/*
 * Checks that wait_for_lines() skips blank lines, gives up at its limit and takes a missing file
 * as empty.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <string>

namespace fwu::testing {
namespace {

using namespace std::chrono_literals;

TEST(SupportFiles, WaitForLinesCountsNonEmptyLines) {
  const std::string dir = make_temp_dir("support-files-test");
  ASSERT_FALSE(dir.empty());
  const std::string list = dir + "/list", absent = dir + "/absent";
  write_text(list, "a\n\nb\n");
  EXPECT_TRUE(wait_for_lines(list, 2, 0ms));
  // Only "a" and "b" count, so this waits out its 50 ms.
  EXPECT_FALSE(wait_for_lines(list, 3, 50ms));
  EXPECT_FALSE(wait_for_lines(absent, 1, 0ms));
  remove_tree(dir);
}

}  // namespace
}  // namespace fwu::testing
