#pragma once

#include <sys/types.h>

#include <string>

namespace fwu::bench {

/// What a running process holds at one moment.
struct ProcessSample {
  long rss_kib = 0;  ///< resident memory now
  long threads = 0;
  long fds = 0;    ///< open descriptors
  double cpu = 0;  ///< user + system seconds so far
};

/// Samples `pid` (from /proc on Linux); false where it cannot be read (it ended, or another
/// system).
bool sample_process(pid_t pid, ProcessSample& out);

/// The first child of `parent` (the program that rusage_run started), or -1 when there is none
/// or it cannot be told here.
pid_t first_child(pid_t parent);

}  // namespace fwu::bench
