#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace fwu {

/// One entry of the host's serial-port list.
struct PortInfo {
  std::string path;  ///< device path, as Open takes it
  bool usb = false;  ///< the port belongs to a USB device
  std::string vid;   ///< USB vendor ID, four upper-case hex digits; empty when not USB
  std::string pid;   ///< USB product ID, same form
  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

/// A source of the port list: fills `ports` in the platform's order, or returns an error whose
/// text says why the list could not be had.
using PortLister = std::function<Error(std::vector<PortInfo>& ports)>;

/// The system's serial ports, from libserialport.
Error list_ports_libserialport(std::vector<PortInfo>& ports);

/// The ports listed in a port-list file: one port a line, `PATH` (not USB) or
/// `PATH\tVID\tPID` (USB, identifiers as they stand); empty lines are skipped. A file that cannot
/// be read gives an error naming the file and the system's reason.
Error list_ports_from_file(const std::string& file, std::vector<PortInfo>& ports);

/// Replaces `file` atomically (temporary file in the same folder, then rename) with `ports`.
Error write_port_list_file(const std::string& file, const std::vector<PortInfo>& ports);

}  // namespace fwu
