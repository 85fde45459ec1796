#pragma once

#include <memory>
#include <string_view>

#include "serial_link/port_list.h"
#include "serial_link/serial_port.h"

namespace fwu {

/// Which of the device's programs answered the probe.
using DeviceMode = int;
inline constexpr DeviceMode kNoDevice = 0;
inline constexpr DeviceMode kMainApp = 1;
inline constexpr DeviceMode kUpdater = 2;

/// What a search found: an open port (owned by the caller, who must Close it), its mode and the
/// list entry it was found on; or no port and kNoDevice, with `err` set when the list could not
/// be had ("Error while enumerating serial ports: " and the cause).
struct FoundPort {
  std::unique_ptr<SerialPort> sp;
  DeviceMode mode = kNoDevice;
  PortInfo port;
  Error err;
};

/// Whether the entry is one of the device's ports: USB, vendor "0483", product "5740", exactly.
bool is_device_candidate(const PortInfo& p);

/// Looks for the device among the ports that `list_ports` gives, printing "Found port: %s\n" for
/// each candidate it probes. With `keep_to` known (a location), a candidate whose location is
/// known and differs is passed over unprinted and unopened; unknown on either side narrows
/// nothing.
FoundPort serial_findport(const PortLister& list_ports, std::string_view keep_to = {});

}  // namespace fwu
