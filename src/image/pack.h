#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace fwu {

/// The pieces of an image, in the order the format fixes.
struct ImageParts {
  Bytes fwupdater_data;
  Bytes maincode_data;
  Bytes fpgacore_data;
  std::array<uint8_t, 16> fwupdater_hmac{};
  std::array<uint8_t, 16> maincode_hmac{};
  std::array<uint8_t, 4> fpgacore_hmac{};
};

/// Builds a valid image ("RSA0", lengths, tags, payloads, MD5 digest) into `image`; fails for a
/// section of 4 GiB or more, which the format's 32-bit lengths cannot state.
Error pack_image(const ImageParts& parts, Bytes& image);

}  // namespace fwu
