#pragma once

#include <mutex>
#include <vector>

#include "serial_link/discovery.h"
#include "station/console/view.h"

namespace fwu {

/// The port list for everyone, one caller at a time: the workers and the scanner share it. A
/// list that cannot be had is named once, when it starts failing, and again when it is back.
class SharedLister {
 public:
  SharedLister(PortLister lister, StationView& view) : lister_(std::move(lister)), view_(view) {}
  Error operator()(std::vector<PortInfo>& ports);

 private:
  PortLister lister_;
  StationView& view_;
  std::mutex mutex_;
  bool failing_ = false;
};

}  // namespace fwu
