/*
 * Plays the device's side of a serial line on the master of a pseudo-terminal, and holds helpers
 * that watch or limit the process's resources. Waits take a deadline on the steady clock and poll
 * in 1 ms naps where there is nothing to block on. LineFeedResponder runs read_some and write in
 * its own thread and shares only atomics with the test's thread.
 */
#include "tests/kit/pty_peer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/descriptors.h"
#include "base/errno_text.h"
#include "base/fatal.h"
#include "serial_link/pty.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;

// A negative time-out counts as zero, so the deadline is now.
Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(seconds, 0.0)));
}

void nap() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Counts before it looks at the clock, so even a zero time-out gives a real count. A negative
// count ends the wait at once, as waiting would not change it.
int settle(int (*count)(), int expected, double timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    const int n = count();
    if (n == expected || n < 0 || Clock::now() >= deadline) return n;
    nap();
  }
}

}  // namespace

PtyPeer::PtyPeer() {
  if (Error e = open_pty(master_, slave_path_); !e.ok()) {
    fatal("cannot open a pseudo-terminal: " + e.text());
  }
}

PtyPeer::~PtyPeer() { close_master(); }

Bytes PtyPeer::read_some(double timeout, size_t max) {
  const auto deadline = deadline_after(timeout);
  // At least one byte, since a read into an empty buffer would return 0 and look like a closed
  // slave.
  Bytes buf(std::max<size_t>(max, 1));
  while (master_.get() >= 0) {
    if (!wait_readable(master_.get(), deadline)) break;
    ssize_t n = ::read(master_.get(), buf.data(), buf.size());
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // EIO (or a zero read) means no slave is open: the master stays "readable", so nap.
    if (n < 0 && errno == EINTR) continue;
    // wait_readable may return at once while no slave is open, so the deadline has to be checked
    // here as well.
    if (Clock::now() >= deadline) break;
    nap();
  }
  return {};
}

Bytes PtyPeer::read_exact(size_t n, double timeout) {
  const auto deadline = deadline_after(timeout);
  Bytes got;
  while (got.size() < n) {
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // Each call gets only the time and the bytes still left, so the whole read keeps to one
    // deadline and takes nothing beyond n.
    Bytes part = read_some(left, n - got.size());
    got.insert(got.end(), part.begin(), part.end());
  }
  return got;
}

Error PtyPeer::write(ByteView b) {
  // One deadline covers the whole buffer, however many partial writes it takes.
  const auto deadline = deadline_after(5.0);
  // macOS refuses a write while no slave is open (EIO), and Linux would keep the bytes for the
  // next opener: either way they would not be lost as a device's output is.
  if (master_.get() >= 0 && !slave_open()) return Error();
  size_t pos = 0;
  while (pos < b.size()) {
    if (master_.get() < 0) return Error("pty master is closed");
    ssize_t n = ::write(master_.get(), b.data() + pos, b.size() - pos);
    if (n > 0) {
      pos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) return Error();  // the slave was closed meanwhile: lost
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error(errno_text(errno));
    // The terminal's buffer is full; wait for the host to read some of it, then go on from pos.
    if (!wait_writable(master_.get(), deadline)) return Error("pty write timed out");
  }
  return Error();
}

bool PtyPeer::slave_open() const { return master_.get() >= 0 && pty_slave_open(master_.get()); }

bool PtyPeer::wait_slave_open(double timeout) const {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    if (slave_open()) {
      keep_pty_raw(master_.get());
      return true;
    }
    if (master_.get() < 0 || Clock::now() >= deadline) return false;
    nap();
  }
}

// After close_master this is true at once, because slave_open is false without a master.
bool PtyPeer::wait_slave_closed(double timeout) const {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    if (!slave_open()) return true;
    if (Clock::now() >= deadline) return false;
    nap();
  }
}

void PtyPeer::close_master() { master_.reset(-1); }

LineFeedResponder::LineFeedResponder(PtyPeer& peer, Bytes answer)
    : peer_(peer), answer_(std::move(answer)), thread_(&LineFeedResponder::run, this) {}

// The thread sees stop_ after its current read_some, which waits at most 20 ms for input. It must
// be joined before the members it uses go away.
LineFeedResponder::~LineFeedResponder() {
  stop_ = true;
  thread_.join();
}

int LineFeedResponder::wait_line_feeds(int n, double timeout) const {
  const auto deadline = deadline_after(timeout);
  while (line_feeds() < n && Clock::now() < deadline) nap();
  return line_feeds();
}

void LineFeedResponder::run() {
  while (!stop_) {
    for (uint8_t c : peer_.read_some(0.02)) {
      if (c != '\n') continue;
      // Counted before the answer goes out, so a host that has the answer finds its line feed
      // already counted.
      ++line_feeds_;
      if (!answer_.empty()) peer_.write(answer_);
    }
  }
}

int settled_fd_count(int expected, double timeout) {
  return settle([] { return open_fd_count(); }, expected, timeout);
}

int settled_thread_count(int expected, double timeout) {
  return settle([] { return thread_count(); }, expected, timeout);
}

DescriptorLimit::DescriptorLimit(int spare) {
  rlimit limit{};
  // open gives the lowest free number, which is the base for the new limit; the descriptor is
  // closed again before the limit is set.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    if (lowest_free >= 0) ::close(lowest_free);
    return;
  }
  ::close(lowest_free);
  saved_ = limit.rlim_cur;
  // The limit is one above the highest number allowed: with 7 the lowest free and spare 2 it
  // becomes 9, so 8 can still be opened and 9 cannot.
  limit.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
  ok_ = setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  // Without a lowered limit there is nothing to restore, and saved_ may still be 0.
  if (!ok_) return;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(saved_);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace fwu
