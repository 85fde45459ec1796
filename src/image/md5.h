#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace fwu {

using Md5Digest = std::array<uint8_t, 16>;

/// The MD5 digest (RFC 1321) of `data`.
Md5Digest md5(ByteView data);

}  // namespace fwu
