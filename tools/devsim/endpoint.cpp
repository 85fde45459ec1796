#include "tools/devsim/endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fwu::devsim {
namespace {

// While no slave fd is open, a pty master polls as hung up at once: wait this long between looks
// instead of spinning.
constexpr auto kHangupPause = std::chrono::milliseconds(1);

Error sys_error(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

int poll_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return 1000;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

bool stop_requested(int stop_fd) {
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

Error make_raw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return sys_error("tcgetattr");
  ::cfmakeraw(&t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return sys_error("tcsetattr");
  return Error();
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
  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return sys_error("openpty");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Raw before anyone sees the path, so that nothing is echoed before the host sets it up.
  Error e = make_raw(slave);
  ::close(slave);
  if (!e.ok()) {
    ::close(master);
    return e;
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  out.reset(new Endpoint(master, name, true));
  return Error();
}

Error Endpoint::open_tty(const std::string& path, std::unique_ptr<Endpoint>& out) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sys_error("open " + path);
  if (Error e = make_raw(fd); !e.ok()) {
    ::close(fd);
    return Error(path + ": " + e.text());
  }
  out.reset(new Endpoint(fd, path, false));
  return Error();
}

Endpoint::~Endpoint() { ::close(fd_); }

bool Endpoint::host_present() const {
  if (!pty_) return true;
  pollfd p{fd_, POLLOUT, 0};
  return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

Io Endpoint::read_some(Bytes& in, Clock::time_point deadline, int stop_fd, ByteView flood) {
  for (;;) {
    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (flood.empty() ? 0 : POLLOUT)), 0},
                     {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, poll_ms(deadline));
    if (n < 0 && errno != EINTR) return Io::kGone;
    if (fds[1].revents) return Io::kStop;
    const short rev = fds[0].revents;
    if (rev & POLLIN) {
      uint8_t buf[4096];
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got > 0) {
        in.insert(in.end(), buf, buf + got);
        return Io::kData;
      }
      // A pty master reads EIO while no slave is open; a tty reads end of input once it hung up.
      if (!pty_ && (got == 0 || errno == EIO)) return Io::kGone;
    }
    if (rev & POLLHUP) {
      if (!pty_) return Io::kGone;
      if (!sleep_unless_stopped(kHangupPause, stop_fd)) return Io::kStop;
    } else if (rev & POLLOUT) {
      write_flood(flood);
    }
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return Io::kTimeout;
  }
}

void Endpoint::write_flood(ByteView flood) {
  uint8_t buf[1024];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = flood[(flood_pos_ + i) % flood.size()];
  const ssize_t n = ::write(fd_, buf, sizeof buf);
  if (n > 0) flood_pos_ = (flood_pos_ + static_cast<size_t>(n)) % flood.size();
}

Io Endpoint::write_all(ByteView bytes, int stop_fd) {
  while (!bytes.empty()) {
    // A pty master takes bytes also while no slave is open and hands them to the next opener;
    // a real device's output is simply lost then.
    if (!host_present()) return Io::kData;
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return pty_ ? Io::kData : Io::kGone;
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    ::poll(fds, 2, 10);
    if (fds[1].revents) return Io::kStop;
  }
  return Io::kData;
}

}  // namespace fwu::devsim
