#pragma once

#include <chrono>
#include <span>

#include "base/error.h"
#include "base/unique_fd.h"

namespace fwu {

/// Makes a pipe whose two ends are close-on-exec, so that no child process inherits them. The
/// ends are blocking. On failure both stay as they were, the error is the system's text and
/// errno is kept as the system set it.
Error make_pipe(UniqueFd& read_end, UniqueFd& write_end);

/// Grows the process's table of descriptors to hold `count` of them (at most the soft limit)
/// now. Call it while the process has one thread: Linux grows a table that threads share only
/// after an RCU grace period, tens of milliseconds on a busy machine, and every thread that
/// opens a file meanwhile waits. A station starting hundreds of workers met four such growths
/// on its way to 650 descriptors. Best effort: nothing changes when it cannot be done.
void reserve_descriptors(int count);

/// One descriptor for wait_ready: what to wait for, and what was found.
struct FdWait {
  int fd = -1;            ///< below FD_SETSIZE (select() serves no other); negative: left out
  bool read = false;      ///< wait until it can be read (or has hung up)
  bool write = false;     ///< wait until it can be written
  bool readable = false;  ///< set by wait_ready
  bool writable = false;  ///< set by wait_ready
};

/// Waits until one of `fds` is ready as asked, or until `deadline` (time_point::max(): no limit);
/// a signal does not end the wait. Gives a positive number once one is ready, 0 when the
/// deadline passed, or -1 with errno set when the wait failed (EINVAL for a descriptor at or past
/// FD_SETSIZE).
/// select(), not poll(): macOS's poll() does not serve ttys.
int wait_ready(std::span<FdWait> fds, std::chrono::steady_clock::time_point deadline);

/// Whether `fd` can be read (or has hung up) before `deadline`; false also when the wait failed.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline);
/// Whether `fd` can be written before `deadline`; false also when the wait failed.
bool wait_writable(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace fwu
