#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace fwu {

/// `bytes` as lower-case hexadecimal digits, two a byte, without separators.
std::string hex_text(ByteView bytes);

/// The bytes that `text` spells in hexadecimal, two digits a byte, either case, nothing else in
/// between; nothing for an odd number of digits or any other character.
std::optional<Bytes> parse_hex(std::string_view text);

}  // namespace fwu
