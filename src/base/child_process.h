#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace fwu {

/// What a child process runs and with what.
struct ChildSpec {
  /// argv[0] is a path: no search of PATH.
  std::vector<std::string> argv;
  /// Added to the environment it inherits, "NAME=value" each.
  std::vector<std::string> extra_env;
  /// Its standard input, output and error: a path opened for it (the outputs created or
  /// truncated), or empty for ours. An error path equal to the output's shares its open file
  /// (as 2>&1 does), so that the two keep the order in which they were written.
  std::array<std::string, 3> files;
  /// On Linux, killed when the thread that started it ends (a test or benchmark that crashes
  /// takes its children with it); elsewhere the destructor alone does it.
  bool dies_with_starter = false;
};

/// A child process. It starts with no signal blocked and with the default actions of the
/// signals that end a program (SIGTERM, SIGINT, SIGHUP, SIGPIPE), whatever its starter set for
/// itself: an ignored signal would stay ignored across the exec.
class ChildProcess {
 public:
  ChildProcess() = default;
  /// Kills the child with SIGKILL and reaps it if it still runs, so that none outlives us.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Once per object; an error that names what failed when it cannot be started.
  Error start(const ChildSpec& spec);
  /// Waits for the child to end: its exit status or 128 + the signal that ended it (-1 when it
  /// was never started).
  int wait();
  /// Waits up to `limit`; as wait(), or -1 when it still runs after `limit`.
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
  /// Once it has ended, how, for a message: "ended with status 3", "ended by signal 15".
  std::string ending() const;

 private:
  void ended(int raw);

  pid_t pid_ = -1;
  bool ended_ = false;
  int raw_ = 0;
  int status_ = -1;
};

}  // namespace fwu
