#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fwu {

/// A plain byte string: payloads, tags, commands and answers. No text encoding applies.
using Bytes = std::vector<uint8_t>;
/// A read-only view of bytes owned elsewhere.
using ByteView = std::span<const uint8_t>;

/// The bytes of a text, unchanged (for commands and prompts written as string literals).
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace fwu
