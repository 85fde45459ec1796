/*
 * Accepts an image only after four tests in a fixed order, each leaning on the ones before it:
 * least size, magic, MD5 over all but the last 16 bytes, then the sum of the stated lengths. Only
 * then is the buffer moved into shared ownership and cut into views.
 */
#include "image/firmware.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/console.h"
#include "image/md5.h"

namespace fwu {
namespace {

// The caller must know that four bytes exist at `offset`; nothing is checked here. Bytes 00 00 02
// 01 give 513.
uint32_t read_be32(const Bytes& b, size_t offset) {
  return uint32_t{b[offset]} << 24 | uint32_t{b[offset + 1]} << 16 | uint32_t{b[offset + 2]} << 8 |
         uint32_t{b[offset + 3]};
}

}  // namespace

void print_image_line(std::string_view line) { print_out(std::string(line) + "\n"); }

std::optional<FirmWare> load_firmware(Bytes image, const ImageLines& print) {
  const auto reject = [&print](std::string_view why) -> std::optional<FirmWare> {
    print("data integrity error: " + std::string(why));
    return std::nullopt;
  };
  // Images of 4 GiB or more lie outside the format; the length is taken as 32 bits.
  const uint32_t n = static_cast<uint32_t>(image.size());
  print("firmware leng: " + std::to_string(n) + "B");
  if (n < kMinImageSize) return reject("wrong size");
  if (std::memcmp(image.data(), "RSA0", 4) != 0) return reject("wrong header");
  // The size test above keeps this subtraction from wrapping.
  const Md5Digest digest = md5(ByteView(image.data(), n - kDigestSize));
  if (!std::equal(digest.begin(), digest.end(), image.begin() + (n - kDigestSize))) {
    return reject("wrong MD5 sum");
  }
  const uint64_t l1 = read_be32(image, 4), l2 = read_be32(image, 24), l3 = read_be32(image, 44);
  // 64-bit sum: three 32-bit lengths cannot wrap it.
  if (uint64_t{n} != l1 + l2 + l3 + kMinImageSize) return reject("wrong size");

  FirmWare fw;
  // The bytes move to their final owner before any pointer is taken, so the views stay valid when
  // `owned` itself moves into the record.
  auto owned = std::make_shared<const Bytes>(std::move(image));
  const uint8_t* base = owned->data();
  fw.fwupdater_hmac = ByteView(base + 8, 16);
  fw.maincode_hmac = ByteView(base + 28, 16);
  fw.fpgacore_hmac = ByteView(base + 48, 4);
  fw.fwupdater_data = ByteView(base + kHeaderSize, l1);
  fw.maincode_data = ByteView(base + kHeaderSize + l1, l2);
  fw.fpgacore_data = ByteView(base + kHeaderSize + l1 + l2, l3);
  fw.image_ = std::move(owned);
  return fw;
}

}  // namespace fwu
