/*
 * Lays out an image in the order that load_firmware takes apart: magic, a length and tag for each
 * section, the three payloads, and last an MD5 digest over everything before it.
 */
#include "image/pack.h"

#include "image/firmware.h"
#include "image/md5.h"

namespace fwu {
namespace {

// Writes the low 32 bits, high byte first: 513 becomes 00 00 02 01. Higher bits are dropped, so
// sizes must be checked beforehand.
void put_be32(Bytes& out, uint64_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

Error pack_image(const ImageParts& parts, Bytes& image) {
  const uint64_t total = uint64_t{parts.fwupdater_data.size()} + parts.maincode_data.size() +
                         parts.fpgacore_data.size() + kMinImageSize;
  for (const Bytes* section : {&parts.fwupdater_data, &parts.maincode_data, &parts.fpgacore_data}) {
    if (section->size() > UINT32_MAX) return Error("section of 4 GiB or more");
  }
  // Sections that pass singly can still be too much together, as three of 2 GiB are.
  if (total > UINT32_MAX) return Error("image of 4 GiB or more");

  // Built aside, so a refused call leaves `image` untouched.
  Bytes out;
  out.reserve(total);
  append(out, bytes_of("RSA0"));
  put_be32(out, parts.fwupdater_data.size());
  append(out, parts.fwupdater_hmac);
  put_be32(out, parts.maincode_data.size());
  append(out, parts.maincode_hmac);
  put_be32(out, parts.fpgacore_data.size());
  append(out, parts.fpgacore_hmac);
  append(out, parts.fwupdater_data);
  append(out, parts.maincode_data);
  append(out, parts.fpgacore_data);
  const Md5Digest digest = md5(out);
  append(out, digest);
  image = std::move(out);
  return Error();
}

}  // namespace fwu
