/*
 * Formats a 32-bit ID at fixed width: 1 becomes "0x00000001".
 */
#include "serial_link/port_location.h"

#include <cstdio>

namespace fwu {

std::string location_id_text(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(id));
  return text;
}

}  // namespace fwu
