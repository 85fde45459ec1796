#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace fwu {

/// Takes the loader's lines, one call each, without the line feed.
using ImageLines = std::function<void(std::string_view line)>;

/// The verified image: three section payloads and three section tags, each a read-only view into
/// the one private copy of the image that the record keeps alive (copies share it).
struct FirmWare {
  ByteView fwupdater_hmac;  ///< 16 bytes
  ByteView maincode_hmac;   ///< 16 bytes
  ByteView fpgacore_hmac;   ///< 4 bytes
  ByteView fwupdater_data;
  ByteView maincode_data;
  ByteView fpgacore_data;

  /// The whole verified image, its trailing MD5 digest included.
  ByteView image() const { return image_ ? ByteView(*image_) : ByteView(); }

 private:
  friend std::optional<FirmWare> load_firmware(Bytes image, const ImageLines& print);
  std::shared_ptr<const Bytes> image_;
};

/// Image layout constants.
inline constexpr size_t kHeaderSize = 52;
inline constexpr size_t kDigestSize = 16;
inline constexpr size_t kMinImageSize = kHeaderSize + kDigestSize;

/// The updater's way with the loader's lines: each on standard output, with its line feed, at
/// once.
void print_image_line(std::string_view line);

/// Tells `print` the length line, verifies `image` and splits it, telling the integrity message
/// and returning no record when a test fails. Takes the image as the one copy the record keeps.
std::optional<FirmWare> load_firmware(Bytes image, const ImageLines& print = print_image_line);

/// `load_firmware` on the embedded resource "firmware.bin".
std::optional<FirmWare> load_firmware(const ImageLines& print = print_image_line);

}  // namespace fwu
