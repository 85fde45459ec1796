#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "serial_link/port_list.h"

namespace fwu::devsim {

/// The port-list file shared by several devices: fixed entries first, then each device's current
/// port in device order. Every change rewrites the whole file atomically.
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
  Error write_locked();

  const std::string file_;
  const std::vector<PortInfo> fixed_;
  std::mutex mu_;
  std::vector<std::optional<PortInfo>> ports_;
};

}  // namespace fwu::devsim
