#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "image/firmware.h"
#include "image/pack.h"

namespace fwu {

/// Test kit: `n` bytes of a pattern that differs from block to block; `seed` shifts it, so that
/// sections made with different seeds differ.
Bytes pattern(size_t n, uint8_t seed = 0);

/// Test kit: the parts of an image whose payloads are patterns of the given lengths (seeds 1, 2
/// and 3) and whose tags count up from A0, B0 and C0.
ImageParts sample_parts(size_t fwupdater, size_t maincode, size_t fpgacore);

/// Test kit: the image file that `parts` make; ends the process when they make none.
Bytes packed_image(const ImageParts& parts);

/// Test kit: the verified record of the image that `parts` make (the loader's length line is
/// swallowed); ends the process when the parts do not make a valid image.
FirmWare make_firmware(const ImageParts& parts);

}  // namespace fwu
