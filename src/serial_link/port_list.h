#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fwu {

/// One entry of the host's serial-port list.
struct PortInfo {
  PortInfo() = default;
  PortInfo(std::string path, bool usb, std::string vid, std::string pid, std::string location = {},
           std::string serial = {})
      : path(std::move(path)),
        usb(usb),
        vid(std::move(vid)),
        pid(std::move(pid)),
        location(std::move(location)),
        serial(std::move(serial)) {}

  std::string path;  ///< device path, as Open takes it
  bool usb = false;  ///< the port belongs to a USB device
  std::string vid;   ///< USB vendor ID, four upper-case hex digits; empty when not USB
  std::string pid;   ///< USB product ID, same form
  /// Where the USB device is attached (Linux: its sysfs name, such as "1-1.2"); it stays the same
  /// across the device's restarts on one physical port. Empty: unknown.
  std::string location;
  std::string serial;  ///< USB serial number text; empty: unknown
  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

/// A source of the port list: fills `ports` in the platform's order, or returns an error whose
/// text says why the list could not be had.
using PortLister = std::function<Error(std::vector<PortInfo>& ports)>;

/// The system's serial ports, from libserialport.
Error list_ports_libserialport(std::vector<PortInfo>& ports);

/// The ports of a port list's `text`: one port a line, `PATH` (not USB) or
/// `PATH\tVID\tPID[\tLOCATION[\tSERIAL]]` (USB, texts as they stand); empty lines are skipped.
/// A line with too few or too many fields, or with a control character (below 0x20 but tab, or
/// 0x7F) in PATH, VID, PID or LOCATION, gives "bad line N in port list ORIGIN" and no ports.
/// SERIAL is the device's own text: any bytes but tab and line feed.
Error parse_port_list(std::string_view text, const std::string& origin,
                      std::vector<PortInfo>& ports);

/// `parse_port_list` on the contents of `file`. A file that cannot be read gives an error naming
/// the file and the system's reason.
Error list_ports_from_file(const std::string& file, std::vector<PortInfo>& ports);

/// Replaces `file` atomically (temporary file in the same folder, then rename) with `ports`; an
/// entry that the reader would not give back as it is (a port that is not USB without a path,
/// a tab or line feed in any field, a control character where `parse_port_list` refuses one) fails
/// and leaves `file` as it was.
Error write_port_list_file(const std::string& file, const std::vector<PortInfo>& ports);

}  // namespace fwu
