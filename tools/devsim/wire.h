#pragma once

// The simulator's own reading of the device's protocol: what its two programs say and expect,
// and the three sections' codes. It is a second, independent reading on purpose: the simulator
// checks the host against it, so a misreading in the host's tables shows as a failed exchange
// instead of being copied here. Never include the host's protocol tables (src/protocol) from
// this file or from the simulator.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fwu::devsim {

/// The three sections of an image, in the order the host sends them.
enum class Section { kFwupdater, kMaincode, kFpgacore };
inline constexpr int kSectionCount = 3;
inline constexpr Section kSections[kSectionCount] = {Section::kFwupdater, Section::kMaincode,
                                                     Section::kFpgacore};

namespace wire {

// The main application: a line-based console.
inline constexpr std::string_view kMainPrompt = "\r\ncmd :>";
inline constexpr std::string_view kMainCommand = "fwupdater self";
inline constexpr std::string_view kCommandEcho = "fwupdater self\r\n";

// The firmware updater: a prompt of its own, then framed commands.
inline constexpr std::string_view kUpdaterPrompt = "\r\nupd :>";
inline constexpr uint8_t kFrameStart = 0xAA;
inline constexpr uint8_t kUpdaterCommand[] = {0xAA, 0x55, 0xFF, 0x01};
inline constexpr uint8_t kUpdaterReply[] = {0xAA, 0x55, 0xFF, 0x02};
/// Tells the updater to start the main application.
inline constexpr uint8_t kSwitchFrame[] = {0xAA, 0x55, 0x5A};

// Both programs: a section is its start code, blocks, then its tag code and tag; the end code
// closes the exchange.
inline constexpr uint8_t kEndCode = 0x0F;
inline constexpr uint8_t kEndAck = 0x10;
/// A block is the marker, its length in 32-bit words (rounded down), then its bytes.
inline constexpr uint8_t kBlockMarker = 0x1D;
inline constexpr uint8_t kBlockAck = 0x1E;
/// The word count of a full block (512 bytes); only a section's last block has fewer.
inline constexpr uint8_t kFullBlockWords = 128;

/// One section's codes, and its names: `key` for records and fault selectors, `display` as the
/// host prints it.
struct SectionCodes {
  std::string_view key;
  const char* display;
  uint8_t start, start_ack, tag_code, tag_ack;
  size_t tag_len;
};

inline constexpr SectionCodes kSectionCodes[kSectionCount] = {
    {"fwupdater", "fwupdater", 0x01, 0x02, 0x11, 0x12, 16},
    {"maincode", "main code", 0x03, 0x04, 0x13, 0x14, 16},
    {"fpgacore", "fpga core", 0x05, 0x06, 0x15, 0x16, 4},
};

constexpr const SectionCodes& codes(Section s) { return kSectionCodes[static_cast<int>(s)]; }

}  // namespace wire

/// The record name of a section: "fwupdater", "maincode", "fpgacore".
constexpr std::string_view section_key(Section s) { return wire::codes(s).key; }

}  // namespace fwu::devsim
