/*
 * Runs real /bin/sh children through ChildProcess and checks their status, files, environment,
 * descriptors, signals and start failures. Scripts report either through their exit status or
 * through files in the fixture's temporary directory, which are read after the child has ended.
 * Waits mostly carry a 10 s limit, so that a child that hangs gives -1 and a failed check instead
 * of blocking the run.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace fwu {
namespace {

using namespace std::chrono_literals;
using testing::make_temp_dir;
using testing::read_text;
using testing::remove_tree;
using testing::write_text;

// Input comes from /dev/null, so a script that reads gets the end of file at once. An empty `out`
// or `err` leaves that stream as ours.
ChildSpec shell(const std::string& script, const std::string& out = {},
                const std::string& err = {}) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.files = {"/dev/null", out, err};
  spec.dies_with_starter = true;
  return spec;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  // With an empty directory name, path("out") would be "/out", so the test ends before its body.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override { remove_tree(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  const std::string dir_ = make_temp_dir("child-process-test");
};

TEST_F(ChildProcessTest, GivesTheExitStatusOr128PlusTheSignalAndSaysHowItEnded) {
  // In the scripts $$ is the shell's own process id, so the signal ends the very process that is
  // waited for: 128 + 9 = 137 for SIGKILL.
  const struct {
    const char* name;
    const char* script;
    int status;
    const char* ending;
  } cases[] = {
      {"success", "exit 0", 0, "ended with status 0"},
      {"failure", "exit 3", 3, "ended with status 3"},
      {"killed", "kill -KILL $$", 128 + SIGKILL, "ended by signal 9"},
      {"terminated", "kill -TERM $$", 128 + SIGTERM, "ended by signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, since one can be started only once.
    ChildProcess p;
    ASSERT_TRUE(p.start(shell(c.script)).ok());
    EXPECT_EQ(p.wait(10s), c.status);
    EXPECT_EQ(p.status(), c.status);
    EXPECT_EQ(p.ending(), c.ending);
    EXPECT_FALSE(p.running());
  }
  // Without a limit, wait() blocks in waitpid instead of polling running(), so it is checked
  // separately.
  ChildProcess blocking;
  ASSERT_TRUE(blocking.start(shell("exit 4")).ok());
  EXPECT_EQ(blocking.wait(), 4);
}

TEST_F(ChildProcessTest, OutputGoesIntoTheFilesInputIsEmptyAndTheEnvironmentGrows) {
  // Longer than the new output (22 bytes against 13): without truncation its last 9 bytes would
  // remain.
  write_text(path("out"), "old text that must go\n");
  // The closing cat ends only if its input does, and gives the script its status 0.
  ChildSpec spec = shell("echo to-out $CHILD_TEST; echo to-err >&2; cat", path("out"), path("err"));
  spec.extra_env = {"CHILD_TEST=added"};
  ChildProcess p;
  ASSERT_TRUE(p.start(spec).ok());
  ASSERT_EQ(p.wait(10s), 0);
  EXPECT_EQ(read_text(path("out")), "to-out added\n");
  EXPECT_EQ(read_text(path("err")), "to-err\n");
}

// Two separate opens would each keep an offset of their own: "second" would land on "first", then
// "third" at offset 6, leaving "secondthird".
TEST_F(ChildProcessTest, OutputAndErrorsIntoOneFileKeepTheirOrder) {
  ChildProcess p;
  ASSERT_TRUE(
      p.start(shell("echo first; echo second >&2; echo third", path("both"), path("both"))).ok());
  ASSERT_EQ(p.wait(10s), 0);
  EXPECT_EQ(read_text(path("both")), "first\nsecond\nthird\n");
}

// A descriptor that the starter left open without close-on-exec does not reach the child: it
// would take one of the child's slots below its limit.
TEST_F(ChildProcessTest, TheChildGetsItsStandardStreamsAndNoOtherDescriptor) {
  const int open_one = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a careless thread does
  ASSERT_GE(open_one, 3);
  ChildProcess p;
  // The shell reports whether its own descriptor of that number is open.
  const std::string fd = std::to_string(open_one);
  // Redirecting from a closed descriptor fails, which takes the else branch; an open /dev/null
  // would let cat succeed.
  ASSERT_TRUE(
      p.start(shell("if cat <&" + fd + " >/dev/null 2>&1; then echo open; else echo closed; fi",
                    path("out")))
          .ok());
  EXPECT_EQ(p.wait(10s), 0);
  ::close(open_one);
  EXPECT_EQ(read_text(path("out")), "closed\n");
}

// A starter that ignores or blocks the signals that end a program must not pass that on: the
// child would then outlive a kill or a broken pipe.
TEST_F(ChildProcessTest, TheChildGetsTheEndingSignalsBack) {
  // Ignored signals and the signal mask both survive fork and exec, so each is tried with one
  // signal: SIGTERM ignored, SIGINT blocked. A child that inherited them would run on to exit 0.
  struct sigaction ignore {
  }, old_term{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &old_term), 0);
  sigset_t interrupt, old_mask;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &interrupt, &old_mask), 0);
  ChildProcess terminated, interrupted;
  const Error t = terminated.start(shell("kill -TERM $$; exit 0"));
  const Error i = interrupted.start(shell("kill -INT $$; exit 0"));
  // Restored before the assertions, which leave the test at once on failure and would leave the
  // test program with altered signals.
  sigaction(SIGTERM, &old_term, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(terminated.wait(10s), 128 + SIGTERM);
  EXPECT_EQ(interrupted.wait(10s), 128 + SIGINT);
}

TEST_F(ChildProcessTest, WaitEndsAtItsLimitAndStopEndsTheChild) {
  ChildProcess p;
  // exec replaces the shell with sleep, so the signal reaches the sleeping process itself and no
  // grandchild is left.
  ASSERT_TRUE(p.start(shell("exec sleep 30")).ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.wait(200ms), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.stop(SIGTERM, 10s), 128 + SIGTERM);
  EXPECT_FALSE(p.running());
}

TEST_F(ChildProcessTest, TheDestructorKillsAChildThatStillRuns) {
  // Kept outside the block, because the object is gone when the process is looked up.
  pid_t pid = -1;
  {
    ChildProcess p;
    ASSERT_TRUE(p.start(shell("exec sleep 30")).ok());
    pid = p.pid();
  }
  // Killed and reaped: not even a zombie of ours is left.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  // ECHILD means no such child is left: a running one would have given 0, a zombie its process id.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildProcessTest, StartFailuresNameWhatFailed) {
  {
    ChildProcess p;
    ChildSpec spec;
    // The exec fails in the child, which reports it through the pipe; start() reaps it and keeps
    // no pid, so running() is false.
    spec.argv = {path("absent")};
    const Error e = p.start(spec);
    EXPECT_EQ(e.text(), "cannot start " + path("absent") + ": No such file or directory");
    EXPECT_FALSE(p.running());
  }
  {
    ChildProcess p;
    ChildSpec spec;
    spec.argv = {"/bin/true"};
    // Opening an output creates the file but not its directory.
    spec.files[1] = path("no-such-dir/out");
    const Error e = p.start(spec);
    EXPECT_EQ(e.text(), "cannot open " + path("no-such-dir/out") +
                            " for /bin/true: No such file or directory");
  }
  {
    ChildProcess p;
    ASSERT_TRUE(p.start(shell("true")).ok());
    // Refused before any fork, so the first child is untouched and still gives its status.
    EXPECT_FALSE(p.start(shell("true")).ok());
    EXPECT_EQ(p.wait(10s), 0);
  }
}

}  // namespace
}  // namespace fwu
