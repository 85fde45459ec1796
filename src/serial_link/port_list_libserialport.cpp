/*
 * Asks libserialport for the machine's serial ports and turns each into a PortInfo. Ports on USB
 * also get their IDs, a serial number and a location, which usb_location looks up from the path.
 */
#include <libserialport.h>

#include <cstdio>

#include "serial_link/port_list.h"
#include "serial_link/port_location.h"

namespace fwu {
namespace {

// The library has a message of the system's only for SP_ERR_FAIL.
std::string failure_text(sp_return code) {
  switch (code) {
    case SP_ERR_FAIL: {
      char* message = sp_last_error_message();
      std::string text = message != nullptr ? message : "Unknown error";
      sp_free_error_message(message);
      return text;
    }
    case SP_ERR_MEM:
      return "Out of memory";
    case SP_ERR_SUPP:
      return "Not supported";
    default:
      return "Invalid argument";
  }
}

std::string hex4(int id) {
  char text[16];
  // The mask keeps the text at four digits: 0x483 gives "0483", and -1 would give "FFFF", not
  // eight digits.
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(id) & 0xFFFFu);
  return text;
}

}  // namespace

Error list_ports_libserialport(std::vector<PortInfo>& ports) {
  sp_port** list = nullptr;
  sp_return status = sp_list_ports(&list);
  if (status != SP_OK) return Error(failure_text(status));
  // Cleared only once the listing has succeeded, so a failure leaves the caller's entries alone.
  ports.clear();
  for (sp_port** p = list; *p != nullptr; ++p) {
    PortInfo info;
    const char* name = sp_get_port_name(*p);
    info.path = name != nullptr ? name : "";
    info.usb = sp_get_port_transport(*p) == SP_TRANSPORT_USB;
    int vid = 0, pid = 0;
    // When the IDs cannot be read, both stay empty and the port is still listed.
    if (info.usb && sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
      info.vid = hex4(vid);
      info.pid = hex4(pid);
    }
    if (info.usb) {
      const char* serial = sp_get_port_usb_serial(*p);
      info.serial = serial != nullptr ? serial : "";
      info.location = usb_location(info.path);
    }
    ports.push_back(std::move(info));
  }
  sp_free_port_list(list);
  return Error();
}

}  // namespace fwu
