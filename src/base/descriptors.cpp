#include "base/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errno_text.h"

namespace fwu {

using Clock = std::chrono::steady_clock;

namespace {

// errno is copied first and put back last, since building the text may change it.
Error pipe_failed() {
  const int err = errno;
  Error e(errno_text(err));
  errno = err;
  return e;
}

}  // namespace

Error make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int ends[2];
#if defined(__linux__)
  // Close-on-exec from the start: another thread's fork and exec cannot come in between.
  if (::pipe2(ends, O_CLOEXEC) != 0) return pipe_failed();
#else
  // macOS has no pipe2.
  if (::pipe(ends) != 0) return pipe_failed();
  for (int end : ends) ::fcntl(end, F_SETFD, FD_CLOEXEC);
#endif
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return Error();
}

void reserve_descriptors(int count) {
  rlimit limit{};
  if (count <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(count)) {
    count = static_cast<int>(limit.rlim_cur);
  }
  // A descriptor placed at the top makes the kernel size the table for it; the table keeps its
  // size once the descriptor is closed.
  const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) return;
  if (const int top = ::fcntl(any, F_DUPFD_CLOEXEC, count - 1); top >= 0) ::close(top);
  ::close(any);
}

int wait_ready(std::span<FdWait> fds, Clock::time_point deadline) {
  int top = -1;
  for (FdWait& w : fds) {
    w.readable = w.writable = false;
    // FD_SET on such a number would write past the end of the fd_set.
    if (w.fd >= FD_SETSIZE) {
      errno = EINVAL;
      return -1;
    }
    if (w.fd >= 0 && (w.read || w.write)) top = std::max(top, w.fd);
  }
  // select() overwrites its sets, so each round builds them anew.
  for (;;) {
    fd_set in, out;
    FD_ZERO(&in);
    FD_ZERO(&out);
    for (const FdWait& w : fds) {
      if (w.fd < 0) continue;
      if (w.read) FD_SET(w.fd, &in);
      if (w.write) FD_SET(w.fd, &out);
    }
    timeval tv{};
    timeval* limit = nullptr;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so that a fraction of a microsecond does not become a zero wait; a past
      // deadline gives 0, a mere poll. 1500000 left becomes 1 s and 500000 us.
      const auto left = std::max<long long>(
          std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count(), 0);
      tv.tv_sec = static_cast<time_t>(left / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
      limit = &tv;
    }
    const int n = ::select(top + 1, &in, &out, nullptr, limit);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    for (FdWait& w : fds) {
      if (w.fd < 0) continue;
      w.readable = w.read && FD_ISSET(w.fd, &in);
      w.writable = w.write && FD_ISSET(w.fd, &out);
    }
    return n;
  }
}

bool wait_readable(int fd, Clock::time_point deadline) {
  FdWait w{.fd = fd, .read = true};
  return wait_ready({&w, 1}, deadline) > 0;
}

bool wait_writable(int fd, Clock::time_point deadline) {
  FdWait w{.fd = fd, .write = true};
  return wait_ready({&w, 1}, deadline) > 0;
}

}  // namespace fwu
