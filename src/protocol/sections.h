#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "image/firmware.h"

namespace fwu {

/// The image's three sections, in the order they go to the device.
enum class SectionId { kFwUpdater, kMainCode, kFpgaCore };

/// One section as the exchanges send it: the name printed, the name in the tools' options and
/// files, where the record keeps its payload and tag, its four codes (each code's answer follows
/// it) and its tag's length.
struct Section {
  SectionId id;
  std::string_view name;
  std::string_view key;
  ByteView FirmWare::*data;
  ByteView FirmWare::*tag;
  uint8_t start_code;
  uint8_t start_ack;
  uint8_t tag_code;
  uint8_t tag_ack;
  size_t tag_length;
};

inline constexpr std::array<Section, 3> kSections{{
    {SectionId::kFwUpdater, "fwupdater", "fwupdater", &FirmWare::fwupdater_data,
     &FirmWare::fwupdater_hmac, 0x01, 0x02, 0x11, 0x12, 16},
    {SectionId::kMainCode, "main code", "maincode", &FirmWare::maincode_data,
     &FirmWare::maincode_hmac, 0x03, 0x04, 0x13, 0x14, 16},
    {SectionId::kFpgaCore, "fpga core", "fpgacore", &FirmWare::fpgacore_data,
     &FirmWare::fpgacore_hmac, 0x05, 0x06, 0x15, 0x16, 4},
}};

constexpr const Section& section(SectionId id) { return kSections[static_cast<size_t>(id)]; }

/// The largest payload of one block frame, and the frame's marker and acknowledgement.
inline constexpr size_t kMaxBlock = 512;
inline constexpr uint8_t kBlockMarker = 0x1D;
inline constexpr uint8_t kBlockAck = 0x1E;

/// How many block frames carry `size` bytes.
constexpr size_t blocks_of(size_t size) { return (size + kMaxBlock - 1) / kMaxBlock; }

}  // namespace fwu
