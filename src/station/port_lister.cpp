/*
 * Lists the ports under a lock and notes only the changes between failure and success.
 */
#include "station/port_lister.h"

namespace fwu {

Error SharedLister::operator()(std::vector<PortInfo>& ports) {
  std::lock_guard lock(mutex_);
  Error e = lister_(ports);
  if (!e.ok() && !failing_) {
    view_.note("firmware_station: " + listing_failed_text(e) + "; trying again");
  } else if (e.ok() && failing_) {
    view_.note("firmware_station: the serial ports can be listed again");
  }
  // Updated last, since both branches above compare with the previous outcome.
  failing_ = !e.ok();
  return e;
}

}  // namespace fwu
