// The loop that serves several devices on one thread, with each way of waiting: a ready
// descriptor resumes its own wait only, deadlines and the stop end waits, a descriptor that cannot
// be waited on fails only its own wait, and an event that comes after its wait ended wakes no
// later wait.
#include "tools/devsim/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/descriptors.h"
#include "base/unique_fd.h"

namespace fwu::devsim {
namespace {

using namespace std::chrono_literals;

// A wait's result and when it came, against the test's start.
struct Seen {
  Ready ready;
  Clock::duration after{};
  bool done = false;
};

Task<void> wait_read(EventLoop& loop, int fd, Clock::duration limit, Clock::time_point t0,
                     Seen& seen) {
  Clock::time_point deadline = Clock::time_point::max();
  if (limit != Clock::duration::max()) deadline = Clock::now() + limit;
  seen.ready = co_await loop.wait(fd, true, false, deadline);
  seen.after = Clock::now() - t0;
  seen.done = true;
}

Task<void> write_after(EventLoop& loop, Clock::duration pause, int fd) {
  if (!co_await loop.sleep(pause)) co_return;
  const char one = 1;
  EXPECT_EQ(::write(fd, &one, 1), 1);
}

Task<void> sleep_then_wait(EventLoop& loop, bool& slept, bool& later_stopped) {
  slept = co_await loop.sleep(10s);
  later_stopped = (co_await loop.wait(-1, false, false, Clock::time_point::max())).stopped;
}

struct Pipe {
  UniqueFd r, w;
  Pipe() { EXPECT_TRUE(make_pipe(r, w).ok()); }
};

// Generous against a busy machine: a wait ends no sooner than its deadline, and late by at most
// this.
constexpr auto kLate = 400ms;

class EventLoopTest : public ::testing::TestWithParam<EventLoop::Poller> {
 protected:
  Pipe stop_;
  EventLoop loop_{stop_.r.get(), GetParam()};
  const Clock::time_point t0_ = Clock::now();
};

TEST_P(EventLoopTest, AReadyDescriptorResumesOnlyItsOwnWait) {
  Pipe a, b, c;
  Seen sa, sb, sc;
  loop_.spawn(wait_read(loop_, a.r.get(), 300ms, t0_, sa));
  loop_.spawn(wait_read(loop_, b.r.get(), 300ms, t0_, sb));
  loop_.spawn(wait_read(loop_, c.r.get(), 300ms, t0_, sc));
  loop_.spawn(write_after(loop_, 50ms, b.w.get()));
  loop_.run();
  ASSERT_TRUE(sa.done && sb.done && sc.done);
  EXPECT_TRUE(sb.ready.readable);
  EXPECT_GE(sb.after, 50ms);
  EXPECT_LT(sb.after, 300ms);
  for (const Seen* s : {&sa, &sc}) {
    EXPECT_FALSE(s->ready.readable || s->ready.stopped || s->ready.failed);
    EXPECT_GE(s->after, 300ms);
    EXPECT_LT(s->after, 300ms + kLate);
  }
}

TEST_P(EventLoopTest, TheStopEndsEveryWaitAndEveryLaterOne) {
  Pipe a;
  Seen forever;
  bool slept = true, later_stopped = false;
  loop_.spawn(wait_read(loop_, a.r.get(), Clock::duration::max(), t0_, forever));
  loop_.spawn(sleep_then_wait(loop_, slept, later_stopped));
  loop_.start();
  std::this_thread::sleep_for(100ms);
  const char one = 1;
  ASSERT_EQ(::write(stop_.w.get(), &one, 1), 1);
  loop_.join();
  EXPECT_TRUE(forever.done && forever.ready.stopped);
  EXPECT_FALSE(forever.ready.readable);
  EXPECT_LT(forever.after, 100ms + kLate);
  EXPECT_FALSE(slept);
  EXPECT_TRUE(later_stopped);
}

TEST_P(EventLoopTest, ADescriptorThatCannotBeWaitedOnFailsOnlyItsOwnWait) {
  Pipe good;
  int closed = -1;
  {
    Pipe gone;
    closed = gone.r.get();
  }
  Seen bad, fine;
  loop_.spawn(wait_read(loop_, closed, 2s, t0_, bad));
  loop_.spawn(wait_read(loop_, good.r.get(), 2s, t0_, fine));
  loop_.spawn(write_after(loop_, 50ms, good.w.get()));
  loop_.run();
  EXPECT_TRUE(bad.ready.failed);
  EXPECT_LT(bad.after, kLate);
  EXPECT_TRUE(fine.ready.readable);
  EXPECT_FALSE(fine.ready.failed);
}

// The waits of one device in a row: a wait that timed out leaves its descriptor registered, its
// late event must not end another descriptor's wait, and the next wait on it sees the data; a
// descriptor closed and a new one on its number is waited on afresh.
Task<void> in_a_row(EventLoop& loop, Pipe& a, Pipe& b, std::vector<std::string>& log) {
  const auto name = [](const Ready& r) {
    return std::string(r.readable ? "readable" : r.failed ? "failed" : "timed out");
  };
  log.push_back(name(co_await loop.wait(a.r.get(), true, false, Clock::now() + 20ms)));
  const char one = 1;
  EXPECT_EQ(::write(a.w.get(), &one, 1), 1);
  log.push_back(name(co_await loop.wait(b.r.get(), true, false, Clock::now() + 50ms)));
  log.push_back(name(co_await loop.wait(a.r.get(), true, false, Clock::now() + 2s)));
  const int number = a.r.get();
  a.r.reset(-1);
  UniqueFd r2, w2;
  EXPECT_TRUE(make_pipe(r2, w2).ok());
  if (r2.get() != number) {
    log.push_back("the number went elsewhere");
    co_return;
  }
  EXPECT_EQ(::write(w2.get(), &one, 1), 1);
  log.push_back(name(co_await loop.wait(r2.get(), true, false, Clock::now() + 2s)));
}

TEST_P(EventLoopTest, AnEventAfterItsWaitEndedWakesNoOtherWait) {
  Pipe a, b;
  std::vector<std::string> log;
  loop_.spawn(in_a_row(loop_, a, b, log));
  loop_.run();
  EXPECT_EQ(log, (std::vector<std::string>{"timed out", "timed out", "readable", "readable"}));
}

INSTANTIATE_TEST_SUITE_P(Pollers, EventLoopTest,
                         ::testing::Values(EventLoop::Poller::kBest, EventLoop::Poller::kSelect),
                         [](const auto& info) {
                           return info.param == EventLoop::Poller::kBest ? "Best" : "Select";
                         });

}  // namespace
}  // namespace fwu::devsim
