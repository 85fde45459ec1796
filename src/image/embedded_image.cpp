#include "image/firmware.h"
#include "image/resource.h"

namespace fwu {

// Apart from the loader, so that tools and tests that load their own images link without the
// program's resource.
std::optional<FirmWare> load_firmware(const ImageLines& print) {
  return load_firmware(read_resource("firmware.bin"), print);
}

}  // namespace fwu
