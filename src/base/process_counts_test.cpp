#include "base/process_counts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/child_process.h"
#include "base/unique_fd.h"

namespace fwu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `count` until it gives `expected` or 5 s pass; gives the last count.
template <typename Count>
int settled(Count count, int expected) {
  const auto limit = Clock::now() + 5s;
  int n = count();
  while (n != expected && Clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
    n = count();
  }
  return n;
}

#if defined(__linux__) || defined(__APPLE__)
TEST(ProcessCounts, OwnThreadsAndDescriptors) {
  const int threads = thread_count();
  const int fds = open_fd_count();
  ASSERT_GT(threads, 0);
  ASSERT_GE(fds, 0);
  EXPECT_EQ(thread_count(::getpid()), threads);
  EXPECT_EQ(open_fd_count(::getpid()), fds);
  {
    std::promise<void> go;
    std::thread t([f = go.get_future()]() mutable { f.wait(); });
    EXPECT_EQ(thread_count(), threads + 1);
    UniqueFd a(::dup(0)), b(::dup(0));
    EXPECT_EQ(open_fd_count(), fds + 2);
    go.set_value();
    t.join();
  }
  EXPECT_EQ(open_fd_count(), fds);
  // A joined thread may stay listed a moment, but not counted as running.
  EXPECT_EQ(settled([] { return thread_count(); }, threads), threads);
}

TEST(ProcessCounts, AnotherProcess) {
  ChildProcess child;
  ChildSpec spec;
  // Three standard streams and one more; sh itself is replaced by sleep.
  spec.argv = {"/bin/sh", "-c", "exec 3</dev/null; exec sleep 30"};
  spec.files = {"/dev/null", "/dev/null", "/dev/null"};
  spec.dies_with_starter = true;
  ASSERT_TRUE(child.start(spec).ok());
  EXPECT_EQ(settled([&] { return open_fd_count(child.pid()); }, 4), 4);
  EXPECT_EQ(thread_count(child.pid()), 1);
  child.stop(SIGKILL, 10s);
  EXPECT_EQ(open_fd_count(child.pid()), -1);
  EXPECT_EQ(thread_count(child.pid()), -1);
}
#endif

}  // namespace
}  // namespace fwu
