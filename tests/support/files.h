#pragma once

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

namespace fwu::testing {

/// The whole contents of `path`; empty when it cannot be read.
std::string read_text(const std::string& path);
/// Writes `text` to `path`, replacing it; false on failure.
bool write_text(const std::string& path, std::string_view text);
/// A new private folder under $TMPDIR (or /tmp) named after `what`; empty on failure.
std::string make_temp_dir(const std::string& what);
/// Removes `dir` and everything in it; nothing when it does not exist.
void remove_tree(const std::string& dir);
/// Polls every 2 ms until `path` holds at least `lines` non-empty lines; false after `limit`.
bool wait_for_lines(const std::string& path, int lines, std::chrono::milliseconds limit);

/// A private folder for one test (make_temp_dir of `what`), removed with everything in it when
/// it goes.
class TempDir {
 public:
  explicit TempDir(const std::string& what = "test") : path_(make_temp_dir(what)) {}
  ~TempDir() {
    if (!path_.empty()) remove_tree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The process may write at most `bytes` into any file while it lives: a write that crosses the
// limit is cut short, the next fails with EFBIG, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

}  // namespace fwu::testing
