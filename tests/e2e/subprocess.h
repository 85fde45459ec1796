#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace fwu::testing {

/// A child process with its standard output and standard error collected into files, so that
/// nothing blocks on a full pipe while the test waits.
class Subprocess {
 public:
  /// Starts `argv` (argv[0] is a path) with standard input from /dev/null; throws when it cannot
  /// be started. On Linux the child is killed when the test process dies, time-outs included.
  explicit Subprocess(const std::vector<std::string>& argv);
  /// Kills the child if it still runs and removes the capture files.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  /// Waits up to `limit` for the child to end; returns its exit status, 128 + signal when a
  /// signal ended it, or -1 when it still runs after `limit`.
  int wait(std::chrono::milliseconds limit);
  /// Sends `sig` and waits up to `limit`; the exit status as `wait` gives it.
  int stop(int sig, std::chrono::milliseconds limit);
  bool running();
  pid_t pid() const { return pid_; }

  /// What the child wrote so far.
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

/// The contents of `path`, or empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace fwu::testing
