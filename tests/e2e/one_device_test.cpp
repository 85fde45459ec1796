// Several devices attached: the updater keeps to the device it served first, by where it is
// attached, and never opens another; and an update goes on when its console goes away.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_support.h"

namespace fwu::testing {
namespace {

using OneDevice = RigTest;

// The first device gets the firmware updater and restarts slowly; meanwhile the second waits in
// its updater. It must not get the main code and the FPGA core that belong to the first.
TEST_F(OneDevice, ASecondDeviceWaitingInItsUpdaterIsNeverOpened) {
  ASSERT_TRUE(start_on_image({"--restart-delay", "1.5", "--next-device", "--start", "updater"}));
  const HarnessRun run = run_harness(paced());
  sim.finish();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            length_line(img.size) + main_pass(sim.port(0, 1)) + updater_pass(sim.port(1, 1)));
  EXPECT_EQ(run.err,
            dots(img.fwupdater.size()) + dots(img.maincode.size()) + dots(img.fpgacore.size()));
  expect_sections(sim, img, true, true, 1);
  EXPECT_TRUE(sim.conn(1, 1) == main_exchange(img));
  EXPECT_TRUE(sim.conn(1, 2).empty()) << sim.summary();  // its port was never opened
}

// The served device never comes back: the passes run out and the missing half is named; the
// device that waits in its updater is not served instead.
TEST_F(OneDevice, WhenTheServedDeviceNeverReturnsNoOtherIsServedInstead) {
  ASSERT_TRUE(start_on_image({"--restart-delay", "600", "--next-device", "--start", "updater"}));
  const HarnessRun run = run_harness(paced({"--max-passes", "6"}));
  sim.finish();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, length_line(img.size) + main_pass(sim.port(0, 1)) +
                         "unable to update main code and fpga core\n");
  EXPECT_TRUE(sim.conn(1, 2).empty()) << sim.summary();
}

// Served first in its updater; when it comes back as its main application, another device in
// its main application is listed before it. The other is passed over, unprinted and unopened.
TEST_F(OneDevice, AnotherDeviceListedFirstLaterIsPassedOver) {
  // The other appears while the served one is away after its first exchange.
  ASSERT_TRUE(start_on_image(
      {"--appear-after", "1.0", "--next-device", "--start", "updater", "--restart-delay", "1.5"}));
  const HarnessRun run = run_harness(paced());
  sim.finish();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string last = sim.port(2, 2);
  EXPECT_EQ(run.out, length_line(img.size) + updater_pass(sim.port(0, 2)) +
                         main_pass(sim.port(1, 2)) + "Found port: " + last + "\nport: " + last +
                         " - updater\n");
  expect_sections(sim, img, true, true, 2);
  EXPECT_TRUE(sim.conn(1, 1).empty()) << sim.summary();
}

// Waits up to `limit` for `pid` to end; its exit status, 128 + signal, or -1.
int wait_child(pid_t pid, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// As `firmware_updater | head -1` does: the reader goes away after the first line.
TEST_F(OneDevice, AnUpdateGoesOnWhenItsOutputIsClosed) {
  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay}));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string err_path = dir / "err";
  const std::vector<std::string> args = command(HARNESS_BINARY);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A shell's pipeline starts its programs with SIGPIPE at its default: so does this.
    signal(SIGPIPE, SIG_DFL);
    dup2(out[1], STDOUT_FILENO);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, STDERR_FILENO);
    close(out[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string first;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
  close(out[0]);
  const int status = wait_child(pid, 60s);
  sim.finish();
  EXPECT_EQ(first, "firmware leng: " + std::to_string(img.size) + "B");
  EXPECT_EQ(status, 0) << read_text(err_path);
  expect_sections(sim, img, true, true);
}

}  // namespace
}  // namespace fwu::testing
