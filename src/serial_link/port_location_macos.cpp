#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/serial/IOSerialKeys.h>

#include "serial_link/port_location.h"

namespace fwu {
namespace {

// The callout path of a serial service, or empty.
std::string callout_path(io_object_t service) {
  CFTypeRef value =
      IORegistryEntryCreateCFProperty(service, CFSTR(kIOCalloutDeviceKey), kCFAllocatorDefault, 0);
  if (value == nullptr) return "";
  char text[1024] = {};
  const bool ok =
      CFGetTypeID(value) == CFStringGetTypeID() &&
      CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8);
  CFRelease(value);
  return ok ? text : "";
}

// The locationID of the nearest USB device above `service`, in hex, or empty.
std::string location_id(io_object_t service) {
  CFTypeRef value = IORegistryEntrySearchCFProperty(
      service, kIOServicePlane, CFSTR("locationID"), kCFAllocatorDefault,
      kIORegistryIterateRecursively | kIORegistryIterateParents);
  if (value == nullptr) return "";
  // IOKit stores the locationID as a kCFNumberSInt32Type: read back as 32 bits it is the ID
  // itself, while a 64-bit read sign-extends every ID from 0x80000000 up.
  uint32_t id = 0;
  const bool ok = CFGetTypeID(value) == CFNumberGetTypeID() &&
                  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &id);
  CFRelease(value);
  return ok ? location_id_text(id) : "";
}

}  // namespace

std::string usb_location(const std::string& path) {
  io_iterator_t services = 0;
  // MACH_PORT_NULL is the default main port on every release; the call takes over the
  // reference to the matching dictionary.
  if (IOServiceGetMatchingServices(MACH_PORT_NULL, IOServiceMatching(kIOSerialBSDServiceValue),
                                   &services) != KERN_SUCCESS) {
    return "";
  }
  std::string location;
  while (io_object_t service = IOIteratorNext(services)) {
    if (location.empty() && callout_path(service) == path) location = location_id(service);
    IOObjectRelease(service);
  }
  IOObjectRelease(services);
  return location;
}

}  // namespace fwu
