/*
 * Builds firmware images for tests from predictable payloads: sample_parts fills the sections,
 * packed_image turns them into file bytes, and make_firmware passes those bytes through the real
 * loader.
 */
#include "tests/kit/image_kit.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/fatal.h"

namespace fwu {

Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  // 512 * 7 is a multiple of 256, so the first term alone would repeat in every 512-byte block.
  // The second adds 13 per block: with seed 0, byte 0 is 0 and byte 512 is 13.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 512 * 13 + seed);
  return out;
}

ImageParts sample_parts(size_t fwupdater, size_t maincode, size_t fpgacore) {
  ImageParts p;
  p.fwupdater_data = pattern(fwupdater, 1);
  p.maincode_data = pattern(maincode, 2);
  p.fpgacore_data = pattern(fpgacore, 3);
  for (size_t i = 0; i < 16; ++i) p.fwupdater_hmac[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < 16; ++i) p.maincode_hmac[i] = static_cast<uint8_t>(0xB0 + i);
  for (size_t i = 0; i < 4; ++i) p.fpgacore_hmac[i] = static_cast<uint8_t>(0xC0 + i);
  return p;
}

Bytes packed_image(const ImageParts& parts) {
  Bytes image;
  if (Error e = pack_image(parts, image); !e.ok()) fatal("cannot pack the test image: " + e.text());
  return image;
}

FirmWare make_firmware(const ImageParts& parts) {
  Bytes image = packed_image(parts);
  testing::internal::CaptureStdout();
  std::optional<FirmWare> fw = load_firmware(std::move(image));
  testing::internal::GetCapturedStdout();
  if (!fw) fatal("the packed image was rejected");
  return *fw;
}

}  // namespace fwu
