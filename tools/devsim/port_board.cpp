/*
 * Holds one optional port per device and writes the present ones after the fixed entries. Changes
 * and file writes happen under one mutex, so the file follows the order of the changes.
 */
#include "tools/devsim/port_board.h"

#include <utility>

namespace fwu::devsim {

PortBoard::PortBoard(std::string file, std::vector<PortInfo> fixed, size_t devices)
    : file_(std::move(file)), fixed_(std::move(fixed)), ports_(devices) {}

Error PortBoard::set(size_t dev, std::optional<PortInfo> port) {
  std::lock_guard<std::mutex> hold(mu_);
  // Throws std::out_of_range unless dev is below the device count.
  ports_.at(dev) = std::move(port);
  return write_locked();
}

Error PortBoard::publish() {
  std::lock_guard<std::mutex> hold(mu_);
  return write_locked();
}

Error PortBoard::clear() {
  std::lock_guard<std::mutex> hold(mu_);
  for (auto& p : ports_) p.reset();
  return write_locked();
}

Error PortBoard::write_locked() {
  if (file_.empty()) return Error();
  std::vector<PortInfo> list = fixed_;
  for (const auto& p : ports_) {
    if (p) list.push_back(*p);
  }
  return write_port_list_file(file_, list);
}

}  // namespace fwu::devsim
