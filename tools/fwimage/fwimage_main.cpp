// fwimage: packs, inspects and makes payloads for firmware images.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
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

namespace fwu {
namespace {

constexpr const char* kUsage =
    "usage: fwimage pack --fwupdater FILE --fwupdater-tag HEX32 --maincode FILE\n"
    "                    --maincode-tag HEX32 --fpgacore FILE --fpgacore-tag HEX8 -o OUT\n"
    "       fwimage inspect IMAGE\n"
    "       fwimage random --seed N --length L -o OUT\n"
    "       fwimage --help\n"
    "       fwimage --version\n";

constexpr const char* kHelp =
    "\n"
    "pack     builds a valid image from three payload files and their tags, given in hex\n"
    "         (16, 16 and 4 bytes). OUT is written whole or not at all.\n"
    "inspect  prints the loader's own lines for IMAGE, then, for a good image, each section's\n"
    "         length and tag. Exit status 0 for a good image, 1 for a bad one.\n"
    "random   writes L deterministic pseudo-random bytes: splitmix64 seeded with N, each\n"
    "         64-bit output as 8 bytes, least significant first, the last one cut to fit.\n"
    "\n"
    "Images of up to 64 MiB are read and made; a payload can be that less 68 bytes.\n"
    "Exit status 2 for a usage error or an input that cannot be used.\n";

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

template <size_t N>
Error parse_tag(const std::string& option, const std::string& text, std::array<uint8_t, N>& tag) {
  const std::optional<Bytes> bytes = parse_hex(text);
  if (!bytes) return Error(option + ": bad hex \"" + text + "\"");
  if (bytes->size() != N) {
    return Error(option + ": needs " + std::to_string(N) + " bytes (" + std::to_string(2 * N) +
                 " hex digits), got " + std::to_string(bytes->size()));
  }
  std::copy(bytes->begin(), bytes->end(), tag.begin());
  return Error();
}

int usage_error(const std::string& why) {
  print_err("fwimage: " + why + "\n");
  print_err(kUsage);
  return kBadInput;
}

int input_error(const Error& error) {
  print_err("fwimage: " + error.text() + "\n");
  return kBadInput;
}

// What pack needs, every one required.
struct PackArgs {
  std::string fwupdater, fwupdater_tag, maincode, maincode_tag, fpgacore, fpgacore_tag, out;
};

int pack(const PackArgs& o) {
  ImageParts parts;
  Bytes image;
  Error e = parse_tag("--fwupdater-tag", o.fwupdater_tag, parts.fwupdater_hmac);
  if (e.ok()) e = parse_tag("--maincode-tag", o.maincode_tag, parts.maincode_hmac);
  if (e.ok()) e = parse_tag("--fpgacore-tag", o.fpgacore_tag, parts.fpgacore_hmac);
  if (e.ok()) e = read_file_bounded(o.fwupdater, kMaxPayload, parts.fwupdater_data);
  if (e.ok()) e = read_file_bounded(o.maincode, kMaxPayload, parts.maincode_data);
  if (e.ok()) e = read_file_bounded(o.fpgacore, kMaxPayload, parts.fpgacore_data);
  if (e.ok()) e = pack_image(parts, image);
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
  const struct {
    const char* name;
    ByteView data, tag;
  } sections[] = {{"fwupdater", fw->fwupdater_data, fw->fwupdater_hmac},
                  {"maincode", fw->maincode_data, fw->maincode_hmac},
                  {"fpgacore", fw->fpgacore_data, fw->fpgacore_hmac}};
  for (const auto& s : sections) {
    printf_out("%s: %zu bytes, tag %s\n", s.name, s.data.size(), hex_text(s.tag).c_str());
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

struct RandomArgs {
  std::string seed, length, out;
};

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
  CLI::App app;
  app.set_help_flag("-h,--help");
  bool version = false;
  app.add_flag("--version", version)->disable_flag_override();
  // "fwimage help" as well as --help, as the tool has always taken it.
  CLI::App* help = app.add_subcommand("help");

  PackArgs p;
  CLI::App* pack_command = app.add_subcommand("pack");
  const struct {
    const char* name;
    std::string* value;
    const char* kind;
  } pack_options[] = {
      {"--fwupdater", &p.fwupdater, "FILE"},
      {"--fwupdater-tag", &p.fwupdater_tag, "HEX32"},
      {"--maincode", &p.maincode, "FILE"},
      {"--maincode-tag", &p.maincode_tag, "HEX32"},
      {"--fpgacore", &p.fpgacore, "FILE"},
      {"--fpgacore-tag", &p.fpgacore_tag, "HEX8"},
      {"-o", &p.out, "OUT"},
  };
  for (const auto& option : pack_options) {
    pack_command->add_option(option.name, *option.value)->type_name(option.kind)->required();
  }

  std::string image;
  CLI::App* inspect_command = app.add_subcommand("inspect");
  inspect_command->add_option("IMAGE", image)->required();

  RandomArgs r;
  CLI::App* random_command = app.add_subcommand("random");
  random_command->add_option("--seed", r.seed)->type_name("N")->required();
  random_command->add_option("--length", r.length)->type_name("L")->required();
  random_command->add_option("-o", r.out)->type_name("OUT")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    print_out(std::string(kUsage) + kHelp);
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  if (help->parsed()) {
    print_out(std::string(kUsage) + kHelp);
    return 0;
  }
  if (version) {
    print_out(std::string("fwimage ") + kVersion + "\n");
    return 0;
  }
  if (pack_command->parsed()) return pack(p);
  if (inspect_command->parsed()) return inspect(image);
  if (random_command->parsed()) return make_random(r);
  return usage_error("no command");
}

}  // namespace
}  // namespace fwu

int main(int argc, char** argv) { return fwu::run(argc, argv); }
