#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace fwu::testing {

/// A child process for the end-to-end tests, the benchmarks and the soak: standard input from
/// /dev/null, standard output and error into files (so that nothing blocks on a full pipe) or
/// discarded. On Linux the child is killed when the thread that started it ends.
class Subprocess {
 public:
  Subprocess() = default;
  /// Kills the child with SIGKILL and reaps it if it still runs, so that none outlives us.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  /// Starts `argv` (argv[0] a path) with its output in `out_path` and `err_path`, created or
  /// truncated (empty: discarded). Once per object; an error when it cannot be started.
  Error start(const std::vector<std::string>& argv, const std::string& out_path = {},
              const std::string& err_path = {});
  /// Waits up to `limit` for the child to end; its exit status, 128 + the signal that ended it,
  /// or -1 when it still runs after `limit` (or was never started).
  int wait(std::chrono::milliseconds limit);
  /// Sends `sig` to the child if it still runs.
  void signal(int sig);
  /// Sends `sig` and waits up to `limit`; the result as `wait` gives it.
  int stop(int sig, std::chrono::milliseconds limit);
  /// Whether it was started and has not ended (reaps it when it has).
  bool running();
  pid_t pid() const { return pid_; }
  /// Once it has ended: its exit status or 128 + the signal; -1 before.
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

}  // namespace fwu::testing
