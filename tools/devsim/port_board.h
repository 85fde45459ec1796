#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "serial_link/port_list.h"

namespace fwu::devsim {

/// The port-list file shared by several devices: fixed entries first, then each device's current
/// port in device order. Every change rewrites the whole file atomically; changes made while a
/// rewrite is under way go into the next one together, and a change returns once the file shows
/// it.
class PortBoard {
 public:
  /// `file` empty: nothing is written.
  PortBoard(std::string file, std::vector<PortInfo> fixed, size_t devices);

  /// Lists device `dev` with `port`, or drops it with nullopt, and rewrites the file.
  Error set(size_t dev, std::optional<PortInfo> port);
  /// Rewrites the file as it stands.
  Error publish();
  /// Drops every device's entry and rewrites the file with the fixed entries only.
  Error clear();

 private:
  // Waits until a rewrite that began after the latest change has ended, making it if none is
  // under way; that rewrite's outcome.
  Error write(std::unique_lock<std::mutex>& hold);

  const std::string file_;
  const std::vector<PortInfo> fixed_;
  std::mutex mu_;
  std::condition_variable written_;
  std::vector<std::optional<PortInfo>> ports_;
  uint64_t changes_ = 0;  // changes made so far
  uint64_t shown_ = 0;    // changes that the file shows
  bool writing_ = false;
  Error last_;  // the outcome of the last rewrite
};

}  // namespace fwu::devsim
