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

/// `bytes` as lower-case hexadecimal digits, two a byte, without separators.
inline std::string hex_text(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

}  // namespace fwu
