#pragma once

#include <sys/types.h>

namespace fwu {

/// The number of threads of process `pid` (0: this one), or -1 where it cannot be had (it ended,
/// it is not ours to see, another system). A thread that has begun to exit is not counted: once
/// joined, it may stay listed on Linux for a moment while the kernel finishes with it.
int thread_count(pid_t pid = 0);

/// The number of open file descriptors of process `pid` (0: this one), or -1 where it cannot be
/// had.
int open_fd_count(pid_t pid = 0);

}  // namespace fwu
