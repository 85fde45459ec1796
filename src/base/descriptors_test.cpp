#include "base/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fwu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(MakePipe, GivesBlockingCloseOnExecEndsThatCarryBytes) {
  UniqueFd in, out;
  ASSERT_TRUE(make_pipe(in, out).ok());
  for (int fd : {in.get(), out.get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
  }
  ASSERT_EQ(::write(out.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(in.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

// With every descriptor below the limit taken, make_pipe fails: 0 when it left the ends as they
// were and kept errno. Run in a child of its own, as it lowers the limit.
int pipe_failure_status() {
  UniqueFd in(::dup(0)), out(::dup(0));
  const int in_fd = in.get(), out_fd = out.get();
  rlimit limit{};
  // One above the higher end: with ends 3 and 4 the limit is 5, so a new descriptor would need
  // number 5 and is refused with EMFILE, while the open ends stay usable.
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(std::max(in_fd, out_fd) + 1);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  for (int fd = 3; fd < in_fd; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) (void)::dup(0);
  }
  errno = 0;
  const Error e = make_pipe(in, out);
  const bool kept = errno == EMFILE && in.get() == in_fd && out.get() == out_fd;
  return !e.ok() && kept && !e.text().empty() ? 0 : 1;
}

TEST(MakePipe, FailureLeavesTheEndsAndKeepsErrno) {
  // The status becomes the child's exit code: 1 when a check failed, 2 when the limit could not be
  // set.
  EXPECT_EXIT(std::_Exit(pipe_failure_status()), ::testing::ExitedWithCode(0), "");
}

TEST(WaitReady, FindsWhatIsReadyAmongSeveral) {
  UniqueFd idle_in, idle_out, busy_in, busy_out;
  ASSERT_TRUE(make_pipe(idle_in, idle_out).ok());
  ASSERT_TRUE(make_pipe(busy_in, busy_out).ok());
  ASSERT_EQ(::write(busy_out.get(), "x", 1), 1);
  FdWait waits[] = {{.fd = idle_in.get(), .read = true},
                    {.fd = -1, .read = true},  // left out
                    {.fd = busy_in.get(), .read = true, .write = true},
                    {.fd = idle_out.get(), .write = true}};
  ASSERT_GT(wait_ready(waits, Clock::now() + 5s), 0);
  EXPECT_FALSE(waits[0].readable);
  EXPECT_FALSE(waits[1].readable);
  EXPECT_TRUE(waits[2].readable);
  EXPECT_FALSE(waits[2].writable);  // a pipe's read end is never writable
  EXPECT_TRUE(waits[3].writable);
  EXPECT_FALSE(waits[3].readable);
}

TEST(WaitReady, OneDescriptorAsAskedOrNotBeforeTheDeadline) {
  UniqueFd in, out;
  ASSERT_TRUE(make_pipe(in, out).ok());
  EXPECT_TRUE(wait_writable(out.get(), Clock::now() + 5s));
  const auto start = Clock::now();
  EXPECT_FALSE(wait_readable(in.get(), start + 200ms));
  EXPECT_GE(seconds_since(start), 0.19);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_FALSE(wait_readable(in.get(), Clock::now() - 1s));  // a deadline passed: one look
  ASSERT_EQ(::write(out.get(), "x", 1), 1);
  EXPECT_TRUE(wait_readable(in.get(), Clock::now() - 1s));
  // A full pipe cannot be written.
  ::fcntl(out.get(), F_SETFL, O_NONBLOCK);
  char block[4096] = {};
  // Ends when the full pipe refuses a write; without O_NONBLOCK that write would block for good,
  // as no one reads.
  while (::write(out.get(), block, sizeof block) > 0) {
  }
  EXPECT_FALSE(wait_writable(out.get(), Clock::now() + 50ms));
  out.reset(-1);
  EXPECT_TRUE(wait_readable(in.get(), Clock::now() + 5s));  // a hang-up reads as ready
}

TEST(WaitReady, WithoutDeadlineWaitsForTheDescriptor) {
  UniqueFd in, out;
  ASSERT_TRUE(make_pipe(in, out).ok());
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    (void)!::write(out.get(), "x", 1);
  });
  const auto start = Clock::now();
  EXPECT_TRUE(wait_readable(in.get(), Clock::time_point::max()));
  // The clock starts after the writer thread does, so the wait may measure a little under 100 ms.
  EXPECT_GE(seconds_since(start), 0.09);
  writer.join();
}

// Does nothing, but must be a handler: SIG_IGN would not interrupt select(), and the default
// action of SIGUSR1 ends the process.
extern "C" void ignore_signal(int) {}

TEST(WaitReady, ASignalDoesNotEndTheWait) {
  struct sigaction action {
  }, before{};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: select() fails with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  UniqueFd in, out;
  ASSERT_TRUE(make_pipe(in, out).ok());
  // Taken here because pthread_self() inside the lambda would name the interrupter, and the signal
  // must reach the thread that waits.
  const pthread_t waiter = pthread_self();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(50ms);
    pthread_kill(waiter, SIGUSR1);
  });
  const auto start = Clock::now();
  FdWait w{.fd = in.get(), .read = true};
  // The signal comes about 50 ms in; the wait has to go on for the remaining 350 ms and then
  // report 0, nothing ready.
  EXPECT_EQ(wait_ready({&w, 1}, start + 400ms), 0);
  EXPECT_GE(seconds_since(start), 0.39);
  interrupter.join();
  // Only after the join, so that a late signal cannot meet the default action.
  sigaction(SIGUSR1, &before, nullptr);
}

TEST(WaitReady, RefusesADescriptorPastTheSet) {
  FdWait w{.fd = FD_SETSIZE, .read = true};
  errno = 0;
  EXPECT_EQ(wait_ready({&w, 1}, Clock::now() + 5s), -1);
  EXPECT_EQ(errno, EINVAL);
}

#if defined(__linux__)
// The size of this process's descriptor table (Linux shows it as FDSize), and how many are open.
long table_size() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("FDSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

long open_count() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return std::distance(std::filesystem::begin(entries), std::filesystem::end(entries));
}

// In a child of its own, whose table starts small and whose soft limit is `limit`: 0 when the
// table holds at least `want` after reserve_descriptors(ask) and no descriptor was left open.
int reserve_status(rlim_t limit, int ask, long want) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 2;
  // A machine whose hard limit is lower tests as far as it lets.
  l.rlim_cur = std::min(limit, l.rlim_max);
  want = std::min(want, static_cast<long>(l.rlim_cur));
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return 2;
  if (table_size() >= want) return 3;
  const long before = open_count();
  reserve_descriptors(ask);
  return table_size() >= want && open_count() == before ? 0 : 1;
}

TEST(ReserveDescriptors, GrowsTheTableUpToTheSoftLimitAndLeavesNothingOpen) {
  struct Case {
    rlim_t limit;
    int ask;
    long want;
  } const cases[] = {
      {4096, 1024, 1024},  // as asked
      {300, 5000, 300},    // no further than the soft limit lets a descriptor go
  };
  if (table_size() >= 300) GTEST_SKIP() << "this process's table is large already";
  for (const Case& c : cases) {
    EXPECT_EXIT(std::_Exit(reserve_status(c.limit, c.ask, c.want)), ::testing::ExitedWithCode(0),
                "")
        << c.ask << " under a limit of " << c.limit;
  }
}
#endif

}  // namespace
}  // namespace fwu
