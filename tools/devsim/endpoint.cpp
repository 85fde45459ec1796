#include "tools/devsim/endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cerrno>

#include "base/descriptors.h"
#include "base/errno_text.h"
#include "serial_link/pty.h"
#include "serial_link/tty.h"

namespace fwu::devsim {
namespace {

// While no slave fd is open, a pty master polls as hung up at once. On Linux the slave's opens
// are watched (inotify), so the device sleeps until the host comes back. Elsewhere it looks
// between pauses instead of spinning, 1 ms at first; once the host has been away for 100 ms (a
// pass's pause, a restart), twice as long each time up to 8 ms. A host's pass opens the port and
// first drains it for 0.1 s of silence, so a late look then costs it nothing.
constexpr auto kHangupPause = std::chrono::milliseconds(1);
constexpr auto kAwayBeforeBackOff = std::chrono::milliseconds(100);
constexpr auto kLongestHangupPause = std::chrono::milliseconds(8);
// Input read this recently tells that the host is there: an answer written at once needs no look
// at the slave. One written after a pause (a late answer, a slow prompt) looks first.
constexpr auto kPresenceFresh = std::chrono::milliseconds(2);

Error sys_error(const std::string& what) { return Error(what + ": " + errno_text(errno)); }

int wait_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return 1000;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

struct Ready {
  bool readable = false, writable = false, stopped = false, failed = false;
};

// Waits up to `ms` for `fd` (to read, and to write when asked) or for `stop_fd`.
Ready wait_ready(int fd, bool for_write, int stop_fd, int ms) {
  FdWait waits[] = {{.fd = fd, .read = true, .write = for_write}, {.fd = stop_fd, .read = true}};
  Ready r;
  if (fwu::wait_ready(waits, Clock::now() + std::chrono::milliseconds(ms)) < 0) {
    r.failed = true;
    return r;
  }
  r.readable = waits[0].readable;
  r.writable = waits[0].writable;
  r.stopped = waits[1].readable;
  return r;
}

bool stop_requested(int stop_fd) {
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

bool sleep_unless_stopped(Clock::duration d, int stop_fd) {
  const auto deadline = Clock::now() + d;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return !stop_requested(stop_fd);
    pollfd p{stop_fd, POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000))) > 0) return false;
  }
}

Error Endpoint::open_pty(std::unique_ptr<Endpoint>& out) {
  UniqueFd master;
  std::string path;
  if (Error e = fwu::open_pty(master, path); !e.ok()) return e;
  out.reset(new Endpoint(std::move(master), path, true));
#if defined(__linux__)
  // Without the watch the device looks at the slave between pauses instead.
  UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (opens.get() >= 0 && ::inotify_add_watch(opens.get(), path.c_str(), IN_OPEN) >= 0) {
    out->opens_ = std::move(opens);
  }
#endif
  return Error();
}

Error Endpoint::open_tty(const std::string& path, std::unique_ptr<Endpoint>& out) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return sys_error("open " + path);
  if (Error e = set_raw_mode(fd.get()); !e.ok()) return Error(path + ": " + e.text());
  out.reset(new Endpoint(std::move(fd), path, false));
  return Error();
}

bool Endpoint::host_present() const {
  if (!pty_) return true;
  const bool present = pty_slave_open(fd_.get());
  if (present && !host_was_present_) keep_pty_raw(fd_.get());
  host_was_present_ = present;
  if (present) present_at_ = Clock::now();
  return present;
}

// Sleeps until the slave is opened, the deadline passes or a stop; the watch's events are
// drained, and the caller looks at the slave itself (the opener may have closed it again).
Endpoint::Away Endpoint::wait_for_host(Clock::time_point deadline, int stop_fd) {
  const Ready r = wait_ready(opens_.get(), false, stop_fd, wait_ms(deadline));
  if (r.failed) return Away::kFailed;
  if (r.stopped) return Away::kStop;
  if (r.readable) {
    alignas(8) char events[1024];
    while (::read(opens_.get(), events, sizeof events) > 0) {
    }
  }
  return Away::kLook;
}

Io Endpoint::read_some(Bytes& in, Clock::time_point deadline, int stop_fd, ByteView flood) {
  Clock::duration pause = kHangupPause;
  Clock::time_point away_since{};
  for (;;) {
    // While the host is known to be there, its leaving shows in select() (the master reads as
    // hung up), so the slave is looked at only when the host was away: one poll() less a read.
    if (pty_ && !host_was_present_ && !host_present()) {
      // The host's last bytes may still wait in the master after it closed the slave; then a
      // master reads EIO at once, so wait for the host instead of spinning.
      if (read_into(in) == ReadResult::kData) return Io::kData;
      if (opens_.get() >= 0) {
        // The watch was set before this look, so an open since then is among its events.
        const Away a = wait_for_host(deadline, stop_fd);
        if (a == Away::kStop) return Io::kStop;
        if (a == Away::kFailed) opens_.reset(-1);
      } else {
        const auto now = Clock::now();
        if (away_since == Clock::time_point{}) away_since = now;
        if (!sleep_unless_stopped(std::min<Clock::duration>(pause, deadline - now), stop_fd)) {
          return Io::kStop;
        }
        if (now - away_since >= kAwayBeforeBackOff) {
          pause = std::min<Clock::duration>(pause * 2, kLongestHangupPause);
        }
      }
    } else {
      pause = kHangupPause;
      away_since = Clock::time_point{};
      const Ready r = wait_ready(fd_.get(), !flood.empty(), stop_fd, wait_ms(deadline));
      if (r.failed) return Io::kGone;
      if (r.stopped) return Io::kStop;
      if (r.readable) {
        const ReadResult got = read_into(in);
        if (got == ReadResult::kData) {
          if (host_was_present_) present_at_ = Clock::now();
          return Io::kData;
        }
        // A tty reads end of input once it hung up; a pty's host closed the slave meanwhile.
        if (got == ReadResult::kHungUp && !pty_) return Io::kGone;
        if (got == ReadResult::kHungUp) host_was_present_ = false;
      } else if (r.writable) {
        write_flood(flood);
      }
    }
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return Io::kTimeout;
  }
}

Endpoint::ReadResult Endpoint::read_into(Bytes& in) {
  uint8_t buf[4096];
  const ssize_t got = ::read(fd_.get(), buf, sizeof buf);
  if (got > 0) {
    in.insert(in.end(), buf, buf + got);
    return ReadResult::kData;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return ReadResult::kNothing;
  }
  return ReadResult::kHungUp;
}

void Endpoint::write_flood(ByteView flood) {
  uint8_t buf[1024];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = flood[(flood_pos_ + i) % flood.size()];
  const ssize_t n = ::write(fd_.get(), buf, sizeof buf);
  if (n > 0) flood_pos_ = (flood_pos_ + static_cast<size_t>(n)) % flood.size();
}

Io Endpoint::write_all(ByteView bytes, int stop_fd) {
  bool fresh = host_was_present_ && Clock::now() - present_at_ < kPresenceFresh;
  while (!bytes.empty()) {
    // A pty master takes bytes also while no slave is open and hands them to the next opener
    // (Linux), or refuses them (macOS); a real device's output is simply lost then.
    if (!fresh && !host_present()) return Io::kData;
    fresh = false;
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return pty_ ? Io::kData : Io::kGone;
    if (wait_ready(fd_.get(), true, stop_fd, 10).stopped) return Io::kStop;
  }
  return Io::kData;
}

}  // namespace fwu::devsim
