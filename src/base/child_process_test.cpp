#include "tests/support/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace fwu::testing {
namespace {

using namespace std::chrono_literals;

class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override { remove_tree(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  const std::string dir_ = make_temp_dir("subprocess-test");
};

struct EndCase {
  const char* name;
  const char* script;
  int status;
};

TEST_F(SubprocessTest, GivesTheExitStatusOr128PlusTheSignal) {
  const EndCase cases[] = {
      {"success", "exit 0", 0},
      {"failure", "exit 3", 3},
      {"killed", "kill -KILL $$", 128 + SIGKILL},
      {"terminated", "kill -TERM $$", 128 + SIGTERM},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    Subprocess p;
    ASSERT_TRUE(p.start({"/bin/sh", "-c", c.script}).ok());
    EXPECT_EQ(p.wait(10s), c.status);
    EXPECT_EQ(p.status(), c.status);
    EXPECT_FALSE(p.running());
  }
}

TEST_F(SubprocessTest, OutputGoesIntoTheFilesAndInputIsEmpty) {
  write_text(path("out"), "old text that must go\n");
  Subprocess p;
  ASSERT_TRUE(
      p.start({"/bin/sh", "-c", "echo to-out; echo to-err >&2; cat"}, path("out"), path("err"))
          .ok());
  ASSERT_EQ(p.wait(10s), 0);
  EXPECT_EQ(read_text(path("out")), "to-out\n");
  EXPECT_EQ(read_text(path("err")), "to-err\n");
}

TEST_F(SubprocessTest, WaitEndsAtItsLimitAndStopEndsTheChild) {
  Subprocess p;
  ASSERT_TRUE(p.start({"/bin/sh", "-c", "exec sleep 30"}).ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.wait(200ms), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.stop(SIGTERM, 10s), 128 + SIGTERM);
  EXPECT_FALSE(p.running());
}

TEST_F(SubprocessTest, TheDestructorKillsAChildThatStillRuns) {
  pid_t pid = -1;
  {
    Subprocess p;
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "exec sleep 30"}).ok());
    pid = p.pid();
  }
  // Killed and reaped: not even a zombie of ours is left.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SubprocessTest, StartFailuresNameWhatFailed) {
  {
    Subprocess p;
    const Error e = p.start({path("absent")});
    EXPECT_EQ(e.text(), "cannot start " + path("absent") + ": No such file or directory");
    EXPECT_FALSE(p.running());
  }
  {
    Subprocess p;
    const Error e = p.start({"/bin/true"}, path("no-such-dir/out"));
    EXPECT_EQ(e.text(), "cannot open " + path("no-such-dir/out") +
                            " for /bin/true: No such file or directory");
  }
  {
    Subprocess p;
    ASSERT_TRUE(p.start({"/bin/true"}).ok());
    EXPECT_FALSE(p.start({"/bin/true"}).ok());
    EXPECT_EQ(p.wait(10s), 0);
  }
}

TEST_F(SubprocessTest, WaitForLinesCountsNonEmptyLines) {
  write_text(path("list"), "a\n\nb\n");
  EXPECT_TRUE(wait_for_lines(path("list"), 2, 0ms));
  EXPECT_FALSE(wait_for_lines(path("list"), 3, 50ms));
  EXPECT_FALSE(wait_for_lines(path("absent"), 1, 0ms));
}

}  // namespace
}  // namespace fwu::testing
