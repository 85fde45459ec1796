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
#include "protocol/sections.h"

namespace fwu {
namespace {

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

std::string usage();

int usage_error(const std::string& why) {
  print_err("fwimage: " + why + "\n");
  print_err(usage());
  return kBadInput;
}

int input_error(const Error& error) {
  print_err("fwimage: " + error.text() + "\n");
  return kBadInput;
}

// What pack needs, every one required: each section's payload file and tag, and the output.
struct PackArgs {
  std::array<std::string, kSections.size()> payload, tag;
  std::string out;
};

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

// What the command line is read into.
struct Args {
  bool version = false;
  PackArgs pack;
  std::string image;
  RandomArgs random;
};

// The commands and their options, in the order that the usage shows them.
void define_commands(CLI::App& app, Args& a) {
  app.set_help_flag("-h,--help");
  app.add_flag("--version", a.version)->disable_flag_override();
  // "fwimage help" as well as --help, as the tool has always taken it; the usage leaves it out.
  app.add_subcommand("help")->group("");

  PackArgs& p = a.pack;
  CLI::App* pack_command = app.add_subcommand("pack");
  for (size_t i = 0; i < kSections.size(); ++i) {
    const Section& s = kSections[i];
    pack_command->add_option(payload_option(s), p.payload[i])->type_name("FILE")->required();
    pack_command->add_option(tag_option(s), p.tag[i])
        ->type_name("HEX" + std::to_string(2 * s.tag_length))
        ->required();
  }
  pack_command->add_option("-o", p.out)->type_name("OUT")->required();

  CLI::App* inspect_command = app.add_subcommand("inspect");
  inspect_command->add_option("IMAGE", a.image)->required();

  RandomArgs& r = a.random;
  CLI::App* random_command = app.add_subcommand("random");
  random_command->add_option("--seed", r.seed)->type_name("N")->required();
  random_command->add_option("--length", r.length)->type_name("L")->required();
  random_command->add_option("-o", r.out)->type_name("OUT")->required();
}

// An option as the usage writes it: its name and its value's, in brackets unless required.
std::string usage_word(const CLI::Option& option) {
  std::string word = option.get_name();
  if (!option.get_positional() && option.get_expected_max() > 0) {
    word += " " + option.get_type_name();
  }
  return option.get_required() ? word : "[" + word + "]";
}

// The usage, from the commands that define_commands() gives: a line per command with its
// options, broken before 80 columns, then a line per option of the tool's own.
std::string usage() {
  constexpr size_t kWidth = 80;
  CLI::App app;
  Args unused;
  define_commands(app, unused);
  std::string text;
  const char* lead = "usage: ";
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_group().empty()) continue;
    std::string line = lead + std::string("fwimage ") + command->get_name();
    const std::string indent(line.size(), ' ');
    for (const CLI::Option* option : command->get_options()) {
      if (option == command->get_help_ptr()) continue;
      const std::string word = usage_word(*option);
      if (line.size() + 1 + word.size() >= kWidth) {
        text += line + "\n";
        line = indent;
      }
      line += " " + word;
    }
    text += line + "\n";
    lead = "       ";
  }
  for (const CLI::Option* option : app.get_options()) {
    std::string names = option->get_name(false, true);
    for (size_t comma; (comma = names.find(',')) != std::string::npos;) {
      names.replace(comma, 1, " | ");
    }
    text += lead + std::string("fwimage ") + names + "\n";
    lead = "       ";
  }
  return text;
}

int run(int argc, char** argv) {
  CLI::App app;
  Args a;
  define_commands(app, a);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    print_out(usage() + kHelp);
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  if (app.got_subcommand("help")) {
    print_out(usage() + kHelp);
    return 0;
  }
  if (a.version) {
    print_out(std::string("fwimage ") + kVersion + "\n");
    return 0;
  }
  if (app.got_subcommand("pack")) return pack(a.pack);
  if (app.got_subcommand("inspect")) return inspect(a.image);
  if (app.got_subcommand("random")) return make_random(a.random);
  return usage_error("no command");
}

}  // namespace
}  // namespace fwu

int main(int argc, char** argv) { return fwu::run(argc, argv); }
