#include "tools/devsim/port_board.h"

#include <utility>

namespace fwu::devsim {

PortBoard::PortBoard(std::string file, std::vector<PortInfo> fixed, size_t devices)
    : file_(std::move(file)), fixed_(std::move(fixed)), ports_(devices) {}

Error PortBoard::set(size_t dev, std::optional<PortInfo> port) {
  std::unique_lock<std::mutex> hold(mu_);
  ports_.at(dev) = std::move(port);
  return write(hold);
}

Error PortBoard::publish() {
  std::unique_lock<std::mutex> hold(mu_);
  return write(hold);
}

Error PortBoard::clear() {
  std::unique_lock<std::mutex> hold(mu_);
  for (auto& p : ports_) p.reset();
  return write(hold);
}

// Each rewrite is synced before it is renamed: many devices restarting at once would queue one
// sync each, and the last would come back long after its restart.
Error PortBoard::write(std::unique_lock<std::mutex>& hold) {
  const uint64_t mine = ++changes_;
  while (shown_ < mine) {
    if (writing_) {
      written_.wait(hold);
      continue;
    }
    writing_ = true;
    const uint64_t upto = changes_;
    std::vector<PortInfo> list = fixed_;
    for (const auto& p : ports_) {
      if (p) list.push_back(*p);
    }
    hold.unlock();
    Error e = file_.empty() ? Error() : write_port_list_file(file_, list);
    hold.lock();
    writing_ = false;
    shown_ = upto;
    last_ = std::move(e);
    written_.notify_all();
  }
  return last_;
}

}  // namespace fwu::devsim
