#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace fwu::records {

/// Wakes the shipper when the report's folder changes (a line appended, a file renamed, created
/// or removed): inotify on Linux, a look every 200 ms elsewhere. No busy loop either way.
class FileWatch {
 public:
  FileWatch();
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  /// Watches the folder that holds `report`. On failure the watch falls back to looking every
  /// 200 ms, and the error says why.
  Error watch(const std::string& report);

  /// Waits until the folder changed since the last wait, `stop_fd` can be read, or `limit`
  /// passed, whichever comes first.
  void wait(int stop_fd, std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fwu::records
