#pragma once

#include <cstdint>
#include <string>

namespace fwu {

/// Where the USB device behind the serial port `path` is attached, in the platform's own terms
/// (Linux: the USB device's sysfs name, such as "1-1.2"; macOS: its locationID in hex). It stays
/// the same when the device re-enumerates on the same physical port. Empty when unknown; never
/// an error.
std::string usb_location(const std::string& path);

/// macOS: the text of an IOKit locationID, "0x" and eight lower-case hexadecimal digits.
std::string location_id_text(uint32_t id);

/// Linux only: the same lookup in a sysfs tree mounted at `sysfs` instead of /sys (for tests).
std::string usb_location_in_sysfs(const std::string& sysfs, const std::string& path);

}  // namespace fwu
