// libFuzzer target for the image loader: any bytes must be either rejected or split into views
// that put the same image back together.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "image/firmware.h"
#include "image/md5.h"
#include "image/pack.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

template <size_t N>
std::array<uint8_t, N> tag_of(fwu::ByteView view) {
  check(view.size() == N);
  std::array<uint8_t, N> tag{};
  std::copy(view.begin(), view.end(), tag.begin());
  return tag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader tells a line or two per input; millions of them would only slow the run.
  const std::optional<fwu::FirmWare> fw =
      fwu::load_firmware(fwu::Bytes(data, data + size), [](std::string_view) {});
  if (!fw) return 0;
  // An accepted image is fully determined by its parts: packing them again must give the input.
  fwu::ImageParts parts;
  parts.fwupdater_data.assign(fw->fwupdater_data.begin(), fw->fwupdater_data.end());
  parts.maincode_data.assign(fw->maincode_data.begin(), fw->maincode_data.end());
  parts.fpgacore_data.assign(fw->fpgacore_data.begin(), fw->fpgacore_data.end());
  parts.fwupdater_hmac = tag_of<16>(fw->fwupdater_hmac);
  parts.maincode_hmac = tag_of<16>(fw->maincode_hmac);
  parts.fpgacore_hmac = tag_of<4>(fw->fpgacore_hmac);
  fwu::Bytes again;
  check(fwu::pack_image(parts, again).ok());
  check(again.size() == size && std::memcmp(again.data(), data, size) == 0);
  return 0;
}

// Random mutations almost never keep the digest right, so the tests behind it would go unseen:
// every other mutant gets its trailing digest rewritten to match.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (seed % 2 == 0 && size >= fwu::kDigestSize) {
    const fwu::Md5Digest digest = fwu::md5(fwu::ByteView(data, size - fwu::kDigestSize));
    std::copy(digest.begin(), digest.end(), data + size - fwu::kDigestSize);
  }
  return size;
}
