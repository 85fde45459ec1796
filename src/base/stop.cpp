#include "base/stop.h"

namespace fwu {

bool StopToken::stop_requested() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

void StopSource::request_stop() {
  // A moved-from source has no state, and nothing to stop.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->woken.notify_all();
}

}  // namespace fwu
