// fwimage: packs, inspects and makes payloads for firmware images.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/error.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/numbers.h"
#include "base/version.h"
#include "image/firmware.h"
#include "image/image_file.h"
#include "image/pack.h"
#include "protocol/sections.h"
#include "tools/fwimage/fwimage_options.h"

namespace fwu {
namespace {

// A payload that is larger could not fit in an image that the tools read back.
constexpr size_t kMaxPayload = kMaxImageFileSize - kMinImageSize;

constexpr int kBadInput = 2;

// Writes `data` over `path` whole or not at all, so that readers see either the old file or the
// whole new one, and a failure leaves nothing behind.
Error write_output(const std::string& path, ByteView data) {
  // The mode that a plain create would give.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (Error e = replace_file(path, data, 0666 & ~mask); !e.ok()) {
    return Error("cannot write " + path + ": " + e.text());
  }
  return Error();
}

// The tag of `section` from `text` in hex (`option` names it in the error).
Error parse_tag(const std::string& option, const std::string& text, const Section& section,
                Bytes& tag) {
  std::optional<Bytes> bytes = parse_hex(text);
  if (!bytes) return Error(option + ": bad hex \"" + text + "\"");
  const size_t n = section.tag_length;
  if (bytes->size() != n) {
    return Error(option + ": needs " + std::to_string(n) + " bytes (" + std::to_string(2 * n) +
                 " hex digits), got " + std::to_string(bytes->size()));
  }
  tag = std::move(*bytes);
  return Error();
}

int usage_error(const std::string& why) {
  print_err("fwimage: " + why + "\n");
  print_err(fwimage_usage());
  return kBadInput;
}

int input_error(const Error& error) {
  print_err("fwimage: " + error.text() + "\n");
  return kBadInput;
}

std::string payload_option(const Section& s) { return "--" + std::string(s.key); }
std::string tag_option(const Section& s) { return payload_option(s) + "-tag"; }

int pack(const PackArgs& o) {
  std::array<Bytes, kSections.size()> data, tags;
  Error e;
  for (size_t i = 0; i < kSections.size() && e.ok(); ++i) {
    e = parse_tag(tag_option(kSections[i]), o.tag[i], kSections[i], tags[i]);
  }
  for (size_t i = 0; i < kSections.size() && e.ok(); ++i) {
    e = read_file_bounded(o.payload[i], kMaxPayload, data[i]);
  }
  Bytes image;
  if (e.ok()) {
    ImageParts parts;
    parts.fwupdater_data = std::move(data[0]);
    parts.maincode_data = std::move(data[1]);
    parts.fpgacore_data = std::move(data[2]);
    // The lengths were checked against the table above.
    std::copy(tags[0].begin(), tags[0].end(), parts.fwupdater_hmac.begin());
    std::copy(tags[1].begin(), tags[1].end(), parts.maincode_hmac.begin());
    std::copy(tags[2].begin(), tags[2].end(), parts.fpgacore_hmac.begin());
    e = pack_image(parts, image);
  }
  if (e.ok() && image.size() > kMaxImageFileSize) {
    e = Error("the image would be " + std::to_string(image.size()) +
              " bytes, larger than the limit of " + std::to_string(kMaxImageFileSize) + " bytes");
  }
  if (e.ok()) e = write_output(o.out, image);
  return e.ok() ? 0 : input_error(e);
}

int inspect(const std::string& path) {
  Bytes data;
  if (Error e = read_image_file(path, data); !e.ok()) return input_error(e);
  const std::optional<FirmWare> fw = load_firmware(std::move(data));
  if (!fw) return 1;
  for (const Section& s : kSections) {
    const ByteView payload = (*fw).*s.data;
    printf_out("%s: %zu bytes, tag %s\n", std::string(s.key).c_str(), payload.size(),
               hex_text((*fw).*s.tag).c_str());
  }
  return 0;
}

// splitmix64 (Steele, Lea and Flood), as in Vigna's reference code: fixed, so that a seed
// gives the same bytes on every platform.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

int make_random(const RandomArgs& o) {
  uint64_t seed = 0, length = 0;
  if (Error e = parse_whole(o.seed, 0, UINT64_MAX, seed); !e.ok()) {
    return usage_error("bad --seed " + o.seed + ": " + e.text());
  }
  if (Error e = parse_whole(o.length, 0, kMaxPayload, length); !e.ok()) {
    return usage_error("bad --length " + o.length + ": " + e.text());
  }
  Bytes data(static_cast<size_t>(length));
  uint64_t state = seed;
  for (size_t i = 0; i < data.size(); i += 8) {
    const uint64_t word = splitmix64(state);
    for (size_t k = 0; k < 8 && i + k < data.size(); ++k) {
      data[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
  }
  if (Error e = write_output(o.out, data); !e.ok()) return input_error(e);
  return 0;
}

int run(int argc, char** argv) {
  FwimageArgs a;
  Request request;
  std::string command;
  if (Error e =
          parse_options(fwimage_program(), fwimage_options(), a, argc, argv, request, command);
      !e.ok()) {
    return usage_error(e.text());
  }
  if (request == Request::kHelp || command == "help") {
    print_out(fwimage_help());
    return 0;
  }
  if (request == Request::kVersion) {
    print_out(std::string("fwimage ") + kVersion + "\n");
    return 0;
  }
  if (command == "pack") return pack(a.pack);
  if (command == "inspect") return inspect(a.image);
  if (command == "random") return make_random(a.random);
  return usage_error("no command");
}

}  // namespace
}  // namespace fwu

int main(int argc, char** argv) { return fwu::run(argc, argv); }
