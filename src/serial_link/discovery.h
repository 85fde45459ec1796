#pragma once

#include <memory>

#include "serial_link/port_list.h"
#include "serial_link/serial_port.h"

namespace fwu {

/// Which of the device's programs answered the probe.
using DeviceMode = int;
inline constexpr DeviceMode kNoDevice = 0;
inline constexpr DeviceMode kMainApp = 1;
inline constexpr DeviceMode kUpdater = 2;

/// What a search found: an open port (owned by the caller, who must Close it) and its mode, or
/// no port and kNoDevice.
struct FoundPort {
  std::unique_ptr<SerialPort> sp;
  DeviceMode mode = kNoDevice;
};

/// Looks for the device among the ports that `list_ports` gives, printing "Found port: %s\n" for
/// each candidate. Ends the process through the fatal log line when the list cannot be had.
FoundPort serial_findport(const PortLister& list_ports);

/// serial_findport on the system's ports.
FoundPort serial_findport();

}  // namespace fwu
