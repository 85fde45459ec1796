#include "serial_link/serial_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/errno_text.h"
#include "tests/kit/pty_peer.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Watches, from the master's side, the host close its slave and open it again.
class ReopenWatch {
 public:
  explicit ReopenWatch(const PtyPeer& peer)
      : thread_([this, &peer] {
          if (!peer.wait_slave_closed(5)) return;
          const auto closed_at = Clock::now();
          if (!peer.wait_slave_open(5)) return;
          gap_ = std::chrono::duration<double>(Clock::now() - closed_at).count();
        }) {}
  ~ReopenWatch() {
    if (thread_.joinable()) thread_.join();
  }
  /// Seconds between the close and the reopen, or -1 when either was not seen.
  double gap() {
    thread_.join();
    return gap_;
  }

 private:
  double gap_ = -1;
  std::thread thread_;
};

class SerialPortTest : public testing::Test {
 protected:
  void open(double readto) {
    Error err = sp.Open(peer.slave_path(), 115200, readto);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_TRUE(peer.wait_slave_open(1));
  }
  void TearDown() override { sp.Close(); }

  PtyPeer peer;
  SerialPort sp;
};

// Abandoned from another thread: a read that waits without limit ends at once, and every later
// read, write and drain fails; a port that watches it from after the call fails from the start.
TEST(PortAbandon, EndsTheWaitingReadAndFailsWhatFollows) {
  PtyPeer peer;
  PortAbandon abandon;
  SerialPort sp;
  sp.WatchAbandon(abandon);
  ASSERT_TRUE(sp.Open(peer.slave_path(), 115200, 0).ok());
  const auto begun = Clock::now();
  std::thread abandoner([&] {
    sleep_s(0.2);
    abandon.abandon();
  });
  auto [got, err] = sp.Read(8);
  abandoner.join();
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(got.empty());
  EXPECT_LT(seconds_since(begun), 2.0);
  EXPECT_FALSE(sp.Write(bytes_of("\n")).ok());
  EXPECT_FALSE(sp.Read(1).second.ok());
  EXPECT_FALSE(sp.ResetBuff().ok());
  sp.Close();

  SerialPort later;
  later.WatchAbandon(abandon);
  ASSERT_TRUE(later.Open(peer.slave_path(), 115200, 1).ok());
  EXPECT_EQ(later.Read(1).second.text(), "Exchange abandoned");
  later.Close();
}

TEST_F(SerialPortTest, ReadTimeoutReturnsTheBytesSoFarAfterCloseAndReopen) {
  open(0.3);
  ASSERT_TRUE(peer.write(bytes_of("ab")).ok());
  ReopenWatch watch(peer);
  const auto start = Clock::now();
  auto [got, err] = sp.Read(5);
  const double took = seconds_since(start);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(got, bytes_of("ab"));
  EXPECT_GE(took, 0.4);  // readto, then the 100 ms pause before the reopen
  EXPECT_LT(took, 1.0);
  EXPECT_GE(watch.gap(), 0.09);
  // The reopened port carries on.
  ASSERT_TRUE(peer.write(bytes_of("c")).ok());
  EXPECT_EQ(sp.Read(1), std::make_pair(bytes_of("c"), Error()));
}

TEST_F(SerialPortTest, ReadReturnsOnceAllBytesAreThereAndLeavesTheRest) {
  open(2);
  ASSERT_TRUE(peer.write(bytes_of("hello world")).ok());
  const auto start = Clock::now();
  EXPECT_EQ(sp.Read(5), std::make_pair(bytes_of("hello"), Error()));
  EXPECT_EQ(sp.Read(0), std::make_pair(Bytes(), Error()));
  EXPECT_EQ(sp.Read(6), std::make_pair(bytes_of(" world"), Error()));
  EXPECT_LT(seconds_since(start), 1.5);
}

TEST_F(SerialPortTest, EachReadOfTheDeviceGetsAFreshDeadline) {
  open(0.5);
  std::thread trickle([this] {
    for (char c : std::string("12345")) {
      sleep_s(0.15);
      peer.write(bytes_of(std::string(1, c)));
    }
  });
  const auto start = Clock::now();
  auto [got, err] = sp.Read(5);
  const double took = seconds_since(start);
  trickle.join();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(got, bytes_of("12345"));
  EXPECT_GT(took, 0.6);  // longer than one readto in all, yet no time-out
}

TEST_F(SerialPortTest, NoTimeoutWaitsWithoutLimitUntilSetAgain) {
  open(0.1);
  for (double none : {0.0, -1.0}) {
    sp.SetTimeout(none);
    std::thread late([this] {
      sleep_s(0.5);
      peer.write(bytes_of("xyz"));
    });
    EXPECT_EQ(sp.Read(3), std::make_pair(bytes_of("xyz"), Error())) << none;
    late.join();
  }
  sp.SetTimeout(0.1);
  const auto start = Clock::now();
  EXPECT_EQ(sp.Read(1), std::make_pair(Bytes(), Error()));
  EXPECT_GE(seconds_since(start), 0.2);
}

TEST_F(SerialPortTest, ResetBuffDiscardsPendingInputAndReopens) {
  open(1);
  ASSERT_TRUE(peer.write(bytes_of("junk from before")).ok());
  ReopenWatch watch(peer);
  const auto start = Clock::now();
  EXPECT_TRUE(sp.ResetBuff().ok());
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 1.0);
  EXPECT_GE(watch.gap(), 0.09);
  ASSERT_TRUE(peer.write(bytes_of("x")).ok());
  EXPECT_EQ(sp.Read(1), std::make_pair(bytes_of("x"), Error()));
}

// Drains while a peer sends a byte every 10 ms for `talk` seconds; gives how long it took.
double drain_while_talking(SerialPort& sp, PtyPeer& peer, double talk) {
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    const auto start = Clock::now();
    while (!stop && seconds_since(start) < talk) {
      peer.write(bytes_of("."));  // lost while the port is being reopened
      sleep_s(0.01);
    }
  });
  const auto start = Clock::now();
  EXPECT_TRUE(sp.ResetBuff().ok());
  const double took = seconds_since(start);
  stop = true;
  chatter.join();
  EXPECT_TRUE(peer.wait_slave_open(1));
  return took;
}

TEST_F(SerialPortTest, ResetBuffDrainsWhileThePeerTalksButNotForever) {
  struct Case {
    double talk;
    double at_most;
  } cases[] = {
      {0.8, 1.9},   // falls silent: the drain ends 0.1 s later
      {10.0, 3.5},  // never silent: the drain gives up after about 2 s
  };
  // Only upper bounds: the drain rightly ends at any 0.1 s without input, and on a busy machine
  // the peer's bytes can be that late without the peer pausing (its thread waits for the CPU, and
  // so does the kernel worker that carries a pty's bytes from master to slave). A drain that
  // ignored the silence would run into the cap (2.1 s with the reopen), one without a cap 10 s.
  open(1);
  for (const Case& c : cases) {
    EXPECT_LT(drain_while_talking(sp, peer, c.talk), c.at_most) << c.talk;
  }
}

TEST_F(SerialPortTest, EndOfInputIsAnErrorAndNoReopen) {
  open(5);
  std::thread vanish([this] {
    peer.write(bytes_of("ab"));
    sleep_s(0.5);  // the host reads them first: a hangup discards unread input
    peer.close_master();
  });
  const auto start = Clock::now();
  auto [got, err] = sp.Read(5);
  vanish.join();
  EXPECT_LT(seconds_since(start), 3.0);
  EXPECT_EQ(got, bytes_of("ab"));
  EXPECT_EQ(err.text(), "Port has been closed");
  EXPECT_EQ(sp.Read(1), std::make_pair(Bytes(), Error("Port has been closed")));
}

TEST_F(SerialPortTest, WriteSendsEveryByteAndNothingForAnEmptyString) {
  open(1);
  EXPECT_TRUE(sp.Write(Bytes()).ok());
  Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Bytes received;
  std::thread drain([&] { received = peer.read_exact(data.size(), 10); });
  EXPECT_TRUE(sp.Write(data).ok());
  drain.join();
  EXPECT_EQ(received, data);
}

TEST(SerialPort, FailedOpenStartsNothingAndTheObjectCanBeOpenedLater) {
  PtyPeer peer;
  SerialPort sp;
  const int threads = thread_count();
  ASSERT_GT(threads, 0) << "this system's threads cannot be counted";
  EXPECT_EQ(sp.Open("/nonexistent/tty", 115200, 1).text(), "No such file or directory");
  EXPECT_EQ(sp.LastOpenFailure(), OpenFailure::kOther);
  Error short_of;
  {
    DescriptorLimit limit(0);
    ASSERT_TRUE(limit.ok());
    short_of = sp.Open(peer.slave_path(), 115200, 1);
  }
  EXPECT_EQ(short_of.text(), errno_text(EMFILE));
  EXPECT_EQ(sp.LastOpenFailure(), OpenFailure::kNoDescriptor);
  {
    auto [holder, err] = Tty::open(peer.slave_path(), 115200);
    ASSERT_TRUE(holder) << err.text();
    EXPECT_FALSE(sp.Open(peer.slave_path(), 115200, 1).ok());
    EXPECT_EQ(sp.LastOpenFailure(), OpenFailure::kHeld);
    EXPECT_EQ(settled_thread_count(threads), threads);
  }
  ASSERT_TRUE(sp.Open(peer.slave_path(), 115200, 1).ok());
  EXPECT_EQ(sp.LastOpenFailure(), OpenFailure::kNone);
  EXPECT_EQ(sp.Portname(), peer.slave_path());
  if (threads > 0) {
    EXPECT_EQ(settled_thread_count(threads + 1), threads + 1);
  }
  sp.Close();
  EXPECT_EQ(settled_thread_count(threads), threads);
}

TEST(SerialPort, OpenAfterCloseStartsAfresh) {
  PtyPeer first, second;
  SerialPort sp;
  const int threads = thread_count();
  ASSERT_GT(threads, 0) << "this system's threads cannot be counted";
  ASSERT_TRUE(sp.Open(first.slave_path(), 115200, 0.05).ok());
  EXPECT_EQ(sp.Read(1).first, Bytes());  // a time-out: the watchdog fired and the port reopened
  sp.Close();
  EXPECT_TRUE(first.wait_slave_closed(1));
  EXPECT_EQ(settled_thread_count(threads), threads);

  ASSERT_TRUE(sp.Open(second.slave_path(), 115200, 2).ok());
  EXPECT_EQ(sp.Portname(), second.slave_path());
  if (threads > 0) {
    EXPECT_EQ(settled_thread_count(threads + 1), threads + 1);
  }
  ASSERT_TRUE(second.write(bytes_of("ok")).ok());
  EXPECT_EQ(sp.Read(2), std::make_pair(bytes_of("ok"), Error()));
  ASSERT_TRUE(sp.Write(bytes_of("!")).ok());
  EXPECT_EQ(second.read_exact(1, 2), bytes_of("!"));
  sp.Close();
  EXPECT_TRUE(second.wait_slave_closed(1));
  EXPECT_EQ(settled_thread_count(threads), threads);
}

TEST(SerialPort, AFailedReopenLeavesAPortThatIsNotOpen) {
  PtyPeer peer;
  // The device is reached through a link that vanishes, as a USB device's path does.
  const std::string link = testing::TempDir() + "serial_port_test_link_" + std::to_string(getpid());
  unlink(link.c_str());
  ASSERT_EQ(symlink(peer.slave_path().c_str(), link.c_str()), 0);
  SerialPort sp;
  ASSERT_TRUE(sp.Open(link, 115200, 0.1).ok());
  unlink(link.c_str());
  EXPECT_EQ(sp.Read(1), std::make_pair(Bytes(), Error()));  // the time-out is still no error
  EXPECT_TRUE(peer.wait_slave_closed(1));
  const auto start = Clock::now();
  EXPECT_EQ(sp.Read(1), std::make_pair(Bytes(), Error("Port is not open")));
  EXPECT_EQ(sp.Write(bytes_of("x")), Error("Port is not open"));
  EXPECT_EQ(sp.ResetBuff(), Error("Port is not open"));
  EXPECT_LT(seconds_since(start), 0.5);  // nothing waited on a device
  sp.Close();
}

TEST(SerialPort, DestroyingAnOpenPortEndsItsTask) {
  PtyPeer peer;
  const int threads = thread_count();
  ASSERT_GT(threads, 0) << "this system's threads cannot be counted";
  {
    SerialPort sp;
    ASSERT_TRUE(sp.Open(peer.slave_path(), 115200, 1).ok());
  }
  EXPECT_EQ(settled_thread_count(threads), threads);
  EXPECT_TRUE(peer.wait_slave_closed(1));
}

TEST(SerialPort, ManyTimeoutCyclesLeaveNoDescriptorOrThreadBehind) {
  PtyPeer peer;
  SerialPort sp;
  const int fds = open_fd_count();
  ASSERT_GT(fds, 0) << "this system's descriptors cannot be counted";
  const int threads = thread_count();
  ASSERT_GT(threads, 0) << "this system's threads cannot be counted";
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(sp.Open(peer.slave_path(), 115200, 0.01).ok()) << i;
    if (threads > 0) {
      ASSERT_EQ(settled_thread_count(threads + 1), threads + 1) << i;
    }
    ASSERT_EQ(sp.Read(1), std::make_pair(Bytes(), Error())) << i;
    sp.Close();
  }
  EXPECT_EQ(settled_fd_count(fds), fds);
  EXPECT_EQ(settled_thread_count(threads), threads);
}

}  // namespace
}  // namespace fwu
