#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace fwu::bench {

/// A child process: standard input /dev/null, standard output and error into files. (Its
/// resource usage is not had here: see rusage_run.cpp.)
class Child {
 public:
  Child() = default;
  /// Kills the child with SIGKILL and reaps it if it still runs, so that none outlives us.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Starts `argv` (argv[0] a path) with its output in `out_path` and `err_path` (empty: the
  /// output is discarded). Once per object.
  Error start(const std::vector<std::string>& argv, const std::string& out_path,
              const std::string& err_path);
  /// Waits up to `seconds` for the child to end; true once it has ended and was reaped.
  bool wait(double seconds);
  /// Sends `sig` to the child if it still runs.
  void signal(int sig);
  /// Whether it was started and has not been reaped yet.
  bool running() const { return pid_ > 0 && !ended_; }
  pid_t pid() const { return pid_; }

  /// After the end: the exit status, or 128 + the signal that ended it.
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

/// The whole contents of `path`; empty when it cannot be read.
std::string read_text(const std::string& path);
/// Writes `text` to `path`, replacing it; false on failure.
bool write_text(const std::string& path, const std::string& text);
/// A new private folder under $TMPDIR (or /tmp) named after `what`; empty on failure.
std::string make_temp_dir(const std::string& what);
/// Removes `dir` and everything in it.
void remove_tree(const std::string& dir);
/// Polls every 2 ms until `path` holds at least `lines` non-empty lines or `seconds` pass.
bool wait_for_lines(const std::string& path, int lines, double seconds);

}  // namespace fwu::bench
