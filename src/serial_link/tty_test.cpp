/*
 * Checks Tty and set_raw_mode on pseudo-terminals, with a PtyPeer at the master end in the place
 * of the device and the code under test mostly at the slave end. Line settings are read back
 * through the master, data is passed in both directions, and leaks are looked for by comparing
 * descriptor counts before and after. Many expected error texts are spelled out in full, so
 * rewording a message in the implementation means changing it here as well.
 */
#include "serial_link/tty.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/errno_text.h"
#include "tests/kit/pty_peer.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;

// ASSERT_ macros cannot be used in a function that returns a value, so a failure is only recorded
// here and null is returned. Callers must assert the pointer before they use it.
std::unique_ptr<Tty> open_or_fail(const std::string& path) {
  auto [tty, err] = Tty::open(path, 115200);
  EXPECT_TRUE(err.ok()) << err.text();
  // The move is needed: a structured binding is not moved implicitly on return, and a unique_ptr
  // cannot be copied.
  return std::move(tty);
}

// Starts from a cooked line at 9600, so that each later check can fail if set_raw_mode leaves its
// setting alone.
TEST(SetRawMode, MakesATerminalRawAndSetsTheSpeedOnlyWhenAsked) {
  PtyPeer peer;
  termios cooked{};
  ASSERT_EQ(tcgetattr(peer.master_fd(), &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  cooked.c_iflag |= ICRNL | IXON;
  cooked.c_oflag |= OPOST | ONLCR;
  // Differs from the 1 expected below, which shows that the value was really set.
  cooked.c_cc[VMIN] = 5;
  cfsetispeed(&cooked, B9600);
  cfsetospeed(&cooked, B9600);
  ASSERT_EQ(tcsetattr(peer.master_fd(), TCSANOW, &cooked), 0);

  // Called without a speed, so B9600 must survive while the flags change.
  ASSERT_TRUE(set_raw_mode(peer.master_fd()).ok());
  termios raw{};
  ASSERT_EQ(tcgetattr(peer.master_fd(), &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(cfgetospeed(&raw), speed_t{B9600});

  ASSERT_TRUE(set_raw_mode(peer.master_fd(), 115200).ok());
  ASSERT_EQ(tcgetattr(peer.master_fd(), &raw), 0);
  EXPECT_EQ(cfgetispeed(&raw), speed_t{B115200});
  EXPECT_EQ(cfgetospeed(&raw), speed_t{B115200});

  EXPECT_EQ(set_raw_mode(peer.master_fd(), 12345).text(), "Unsupported baud rate 12345");
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // A pipe is no terminal, so the first termios call fails, and the prefix tells which call that
  // was.
  EXPECT_EQ(set_raw_mode(ends[0]).text(), "tcgetattr: " + errno_text(ENOTTY));
  close(ends[0]);
  close(ends[1]);
}

TEST(Tty, OpenMakesTheLineRaw8N1AndKeepsTheFlagsItDoesNotName) {
  PtyPeer peer;
  // A cooked line with parity, flow control and a slow speed, as another program may leave it.
  termios before{};
  ASSERT_EQ(tcgetattr(peer.master_fd(), &before), 0);
  before.c_cflag |= PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
  // Cleared so that open() has to set it.
  before.c_cflag &= ~CLOCAL;  // a pty keeps CS8 and CREAD and drops PARENB whatever it is told
  before.c_lflag |=
      ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE | ISIG | IEXTEN | TOSTOP;
  before.c_iflag |= BRKINT | INPCK | ISTRIP | INLCR | ICRNL | IXON | IXOFF | IXANY | IGNPAR;
  before.c_oflag |= OPOST | ONLCR;
  before.c_cc[VMIN] = 5;
  before.c_cc[VTIME] = 3;
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  ASSERT_EQ(tcsetattr(peer.master_fd(), TCSANOW, &before), 0);
  termios cooked{};
  // tcsetattr succeeds even when only some of the changes took effect, so the starting state is
  // read back. Without this, checks below could pass on a line that was never cooked.
  ASSERT_EQ(tcgetattr(peer.master_fd(), &cooked), 0);
  // The mask includes CLOCAL but the expected value does not: three flags must be set and CLOCAL
  // must be clear.
  ASSERT_EQ(cooked.c_cflag & (PARODD | CSTOPB | CRTSCTS | CLOCAL),
            tcflag_t{PARODD | CSTOPB | CRTSCTS});
  ASSERT_EQ(cfgetospeed(&cooked), speed_t{B9600});
  ASSERT_TRUE((cooked.c_lflag & ICANON) && (cooked.c_iflag & IXON) && (cooked.c_oflag & OPOST));
  ASSERT_EQ(cooked.c_cc[VMIN], 5);

  auto tty = open_or_fail(peer.slave_path());
  ASSERT_TRUE(tty);
  termios after{};
  ASSERT_EQ(tcgetattr(peer.master_fd(), &after), 0);  // a pty master reports its slave's settings
  EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
  EXPECT_EQ(after.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(after.c_cflag & CSIZE, tcflag_t{CS8});
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE |
                             ISIG | IEXTEN),
            0u);
  EXPECT_EQ(after.c_iflag & (IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                             ICRNL | IXON | IXOFF | IXANY),
            0u);
  EXPECT_EQ(after.c_oflag & OPOST, 0u);
  EXPECT_EQ(after.c_cc[VMIN], 1);
  EXPECT_EQ(after.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetispeed(&after), speed_t{B115200});
  EXPECT_EQ(cfgetospeed(&after), speed_t{B115200});
  // Flags that are not ours to change stay as the line had them.
  EXPECT_TRUE(after.c_cflag & HUPCL);
  EXPECT_TRUE(after.c_lflag & TOSTOP);
  // ONLCR may stay set because it does nothing once OPOST is off.
  EXPECT_TRUE(after.c_oflag & ONLCR);
}

TEST(Tty, OpenFailuresLeaveNoDescriptorBehind) {
  PtyPeer peer;
  // Counted after the peer exists, so that its own descriptors are in both counts.
  const int fds = open_fd_count();
  ASSERT_GT(fds, 0) << "this system's descriptors cannot be counted";
  // The cases stop open() at different steps: 12345 is refused before the device is opened, a
  // missing path fails in the open itself, and /dev/null opens but then fails as no terminal, with
  // a descriptor to give back.
  struct Case {
    std::string path;
    int64_t baud;
    std::string error;
  } cases[] = {
      {"/nonexistent/tty", 115200, "No such file or directory"},
      {"", 115200, "No such file or directory"},
      {"/dev/null", 115200, "Inappropriate ioctl for device"},
      {peer.slave_path(), 12345, "Unsupported baud rate 12345"},
  };
  for (const Case& c : cases) {
    auto [tty, err] = Tty::open(c.path, c.baud);
    EXPECT_FALSE(tty) << c.path;
    EXPECT_EQ(err.text(), c.error) << c.path;
  }
  EXPECT_EQ(settled_fd_count(fds), fds);
}

// Short of descriptors for the device (none left), or for its wake pipe (one or two left): the
// kind says so, in whichever of the system's words.
TEST(Tty, OpenShortOfDescriptorsSaysSoByItsKind) {
  PtyPeer peer;
  // With 0 spare the device itself cannot be opened. With 1 the device takes it and the pipe gets
  // none. With 2 one is left after the device, but a pipe needs two.
  for (int spare : {0, 1, 2}) {
    SCOPED_TRACE(spare);
    OpenFailure why = OpenFailure::kNone;
    // Declared outside the inner scope so that the result outlives the limit and is checked
    // without it.
    std::pair<std::unique_ptr<Tty>, Error> opened;
    {
      DescriptorLimit limit(spare);
      ASSERT_TRUE(limit.ok());
      opened = Tty::open(peer.slave_path(), 115200, &why);
    }
    EXPECT_FALSE(opened.first);
    EXPECT_EQ(opened.second.text(), errno_text(EMFILE));
    EXPECT_EQ(why, OpenFailure::kNoDescriptor);
  }
  // A port that is missing is no want of descriptors, whatever the limit.
  OpenFailure why = OpenFailure::kNone;
  EXPECT_FALSE(Tty::open("/nonexistent/tty", 115200, &why).first);
  EXPECT_EQ(why, OpenFailure::kOther);
  auto [tty, err] = Tty::open(peer.slave_path(), 115200, &why);
  EXPECT_TRUE(tty) << err.text();
  EXPECT_EQ(why, OpenFailure::kNone);
}

TEST(Tty, HeldPortCannotBeOpenedAgainUntilClosed) {
  PtyPeer peer;
  auto holder = open_or_fail(peer.slave_path());
  ASSERT_TRUE(holder);
  OpenFailure why = OpenFailure::kNone;
  auto [second, err] = Tty::open(peer.slave_path(), 115200, &why);
  EXPECT_FALSE(second);
  // Where TIOCEXCL lets root pass, the lock refuses; elsewhere TIOCEXCL does, in the system's
  // own words. Either way the kind says held.
  EXPECT_TRUE(err.text() == "Port is held by another program" || err.text() == errno_text(EBUSY))
      << err.text();
  EXPECT_EQ(why, OpenFailure::kHeld);
  // The holder object still exists here, so close() alone must free the port, without help from
  // the destructor.
  EXPECT_TRUE(holder->close().ok());
  auto [third, third_err] = Tty::open(peer.slave_path(), 115200, &why);
  EXPECT_TRUE(third) << third_err.text();
  EXPECT_EQ(why, OpenFailure::kNone);
}

TEST(Tty, ReadsWhatArrivesAndWritesReachThePeer) {
  PtyPeer peer;
  auto tty = open_or_fail(peer.slave_path());
  ASSERT_TRUE(tty);
  ASSERT_TRUE(peer.write(bytes_of("hello")).ok());
  uint8_t buf[16];
  Bytes got;
  // One read may return only part of the five bytes, so the pieces are gathered until all have
  // come.
  while (got.size() < 5) {
    auto [n, err] = tty->read(buf);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_GT(n, 0u);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, bytes_of("hello"));

  // With ONLCR in force the LF would reach the peer as CR LF, so the exact comparison below also
  // shows that output processing is off.
  Bytes out = bytes_of("\r\n\x00\xff raw");
  size_t pos = 0;
  while (pos < out.size()) {
    // write() may take fewer bytes than it is given, so each round goes on from where the last one
    // stopped.
    auto [n, err] = tty->write(ByteView(out).subspan(pos));
    ASSERT_TRUE(err.ok()) << err.text();
    pos += n;
  }
  EXPECT_EQ(peer.read_exact(out.size(), 5), out);
}

TEST(Tty, CloseFromAnotherThreadWakesAWaitingRead) {
  PtyPeer peer;
  auto tty = open_or_fail(peer.slave_path());
  ASSERT_TRUE(tty);
  Error read_error;
  // An 8-byte buffer can never give 99, so the 0 expected below must come from the read.
  size_t read_count = 99;
  std::thread reader([&] {
    uint8_t buf[8];
    std::tie(read_count, read_error) = tty->read(buf);
  });
  // Gives the reader time to start waiting. If it is slower than that, enter() refuses it with the
  // same text, and the test still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  EXPECT_TRUE(tty->close().ok());
  // Joined before the results are looked at, since the reader writes them without a lock.
  reader.join();
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(read_count, 0u);
  EXPECT_EQ(read_error.text(), "Port has been closed");
  EXPECT_TRUE(peer.wait_slave_closed(2));
}

TEST(Tty, AClosedPortFailsAtOnceAndClosesOnlyOnce) {
  PtyPeer peer;
  const int fds = open_fd_count();
  ASSERT_GT(fds, 0) << "this system's descriptors cannot be counted";
  auto tty = open_or_fail(peer.slave_path());
  ASSERT_TRUE(tty);
  EXPECT_TRUE(tty->close().ok());
  // The second close() finds closed_ set and returns without an error or a second release.
  EXPECT_TRUE(tty->close().ok());
  EXPECT_EQ(settled_fd_count(fds), fds);
  uint8_t buf[8];
  // Both calls are refused by enter(), before they reach a descriptor that is already gone.
  EXPECT_EQ(tty->read(buf).second.text(), "Port has been closed");
  EXPECT_EQ(tty->write(bytes_of("x")).second.text(), "Port has been closed");
}

TEST(Tty, EndOfInputReadsAsClosed) {
  PtyPeer peer;
  auto tty = open_or_fail(peer.slave_path());
  ASSERT_TRUE(tty);
  // Depending on the system, the slave's read then gives 0 or fails with EIO; Tty reports the same
  // text for both.
  peer.close_master();
  uint8_t buf[8];
  auto [n, err] = tty->read(buf);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.text(), "Port has been closed");
}

}  // namespace
}  // namespace fwu
