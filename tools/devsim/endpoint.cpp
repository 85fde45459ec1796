#include "tools/devsim/endpoint.h"

#include <fcntl.h>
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
// While the host is away and the slave's opens are watched, the device still looks this often.
constexpr auto kLookAnyway = std::chrono::seconds(1);
// How long a write that found the line full waits before it looks at the host again.
constexpr auto kFullWait = std::chrono::milliseconds(10);

Error sys_error(const std::string& what) { return Error(what + ": " + errno_text(errno)); }

}  // namespace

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
Task<Endpoint::Away> Endpoint::wait_for_host(EventLoop& loop, Clock::time_point deadline) {
  // The slave is looked at once a second besides, should a watch ever miss an open.
  const Clock::time_point until = std::min(deadline, Clock::now() + kLookAnyway);
  const Ready r = co_await loop.wait(opens_.get(), true, false, until);
  if (r.stopped) co_return Away::kStop;
  if (r.failed) co_return Away::kFailed;
  if (r.readable) {
    alignas(8) char events[1024];
    while (::read(opens_.get(), events, sizeof events) > 0) {
    }
  }
  co_return Away::kLook;
}

Task<Io> Endpoint::read_some(EventLoop& loop, Bytes& in, Clock::time_point deadline,
                             ByteView flood) {
  Clock::duration pause = kHangupPause;
  Clock::time_point away_since{};
  for (;;) {
    // While the host is known to be there, its leaving shows in select() (the master reads as
    // hung up), so the slave is looked at only when the host was away: one poll() less a read.
    if (pty_ && !host_was_present_ && !host_present()) {
      // The host's last bytes may still wait in the master after it closed the slave; then a
      // master reads EIO at once, so wait for the host instead of spinning.
      if (read_into(in) == ReadResult::kData) co_return Io::kData;
      if (opens_.get() >= 0) {
        // The watch was set before this look, so an open since then is among its events.
        const Away a = co_await wait_for_host(loop, deadline);
        if (a == Away::kStop) co_return Io::kStop;
        if (a == Away::kFailed) opens_.reset(-1);
      } else {
        const auto now = Clock::now();
        if (away_since == Clock::time_point{}) away_since = now;
        if (!co_await loop.sleep(std::min<Clock::duration>(pause, deadline - now))) {
          co_return Io::kStop;
        }
        if (now - away_since >= kAwayBeforeBackOff) {
          pause = std::min<Clock::duration>(pause * 2, kLongestHangupPause);
        }
      }
    } else {
      pause = kHangupPause;
      away_since = Clock::time_point{};
      const Ready r = co_await loop.wait(fd_.get(), true, !flood.empty(), deadline);
      if (r.stopped) co_return Io::kStop;
      if (r.failed) co_return Io::kGone;
      if (r.readable) {
        const ReadResult got = read_into(in);
        if (got == ReadResult::kData) {
          if (host_was_present_) present_at_ = Clock::now();
          co_return Io::kData;
        }
        // A tty reads end of input once it hung up; a pty's host closed the slave meanwhile.
        if (got == ReadResult::kHungUp && !pty_) co_return Io::kGone;
        if (got == ReadResult::kHungUp) host_was_present_ = false;
      } else if (r.writable) {
        write_flood(flood);
      }
    }
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return Io::kTimeout;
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

Task<Io> Endpoint::write_all(EventLoop& loop, ByteView bytes) {
  bool fresh = host_was_present_ && Clock::now() - present_at_ < kPresenceFresh;
  while (!bytes.empty()) {
    // A pty master takes bytes also while no slave is open and hands them to the next opener
    // (Linux), or refuses them (macOS); a real device's output is simply lost then.
    if (!fresh && !host_present()) co_return Io::kData;
    fresh = false;
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) co_return pty_ ? Io::kData : Io::kGone;
    if ((co_await loop.wait(fd_.get(), false, true, Clock::now() + kFullWait)).stopped) {
      co_return Io::kStop;
    }
  }
  co_return Io::kData;
}

}  // namespace fwu::devsim
