// fwimage: packs, inspects and makes payloads for firmware images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/error.h"
#include "base/unique_fd.h"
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

std::string system_reason() { return std::strerror(errno); }

// Writes `data` to a temporary file beside `path` and renames it over `path`, so that readers see
// either the old file or the whole new one, and a failure leaves nothing behind.
Error write_output(const std::string& path, ByteView data) {
  std::string temp = path + ".tmp.XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return Error("cannot write " + path + ": " + system_reason());
  auto fail = [&] {
    const Error error("cannot write " + path + ": " + system_reason());
    ::unlink(temp.c_str());
    return error;
  };
  // mkstemp makes the file private; give it the mode that a plain create would have.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd.get(), 0666 & ~mask) != 0) return fail();
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    done += static_cast<size_t>(n);
  }
  if (!fd.close()) return fail();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail();
  return Error();
}

std::optional<Bytes> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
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

bool parse_u64(const std::string& text, uint64_t& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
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

// Parses "--name VALUE" pairs (and "-o VALUE"); every name in `names` must appear exactly once.
std::optional<std::map<std::string, std::string>> parse_options(
    const std::vector<std::string>& args, const std::vector<std::string>& names, int& status) {
  std::map<std::string, std::string> values;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      status = usage_error("unknown option \"" + name + "\"");
      return std::nullopt;
    }
    if (i + 1 >= args.size()) {
      status = usage_error(name + " needs a value");
      return std::nullopt;
    }
    if (!values.emplace(name, args[i + 1]).second) {
      status = usage_error(name + " given twice");
      return std::nullopt;
    }
  }
  for (const std::string& name : names) {
    if (!values.count(name)) {
      status = usage_error("missing " + name);
      return std::nullopt;
    }
  }
  return values;
}

int pack(const std::vector<std::string>& args) {
  int status = 0;
  const auto opt = parse_options(args,
                                 {"--fwupdater", "--fwupdater-tag", "--maincode", "--maincode-tag",
                                  "--fpgacore", "--fpgacore-tag", "-o"},
                                 status);
  if (!opt) return status;
  const auto& o = *opt;
  ImageParts parts;
  Bytes image;
  Error e = parse_tag("--fwupdater-tag", o.at("--fwupdater-tag"), parts.fwupdater_hmac);
  if (e.ok()) e = parse_tag("--maincode-tag", o.at("--maincode-tag"), parts.maincode_hmac);
  if (e.ok()) e = parse_tag("--fpgacore-tag", o.at("--fpgacore-tag"), parts.fpgacore_hmac);
  if (e.ok()) e = read_file_bounded(o.at("--fwupdater"), kMaxPayload, parts.fwupdater_data);
  if (e.ok()) e = read_file_bounded(o.at("--maincode"), kMaxPayload, parts.maincode_data);
  if (e.ok()) e = read_file_bounded(o.at("--fpgacore"), kMaxPayload, parts.fpgacore_data);
  if (e.ok()) e = pack_image(parts, image);
  if (e.ok() && image.size() > kMaxImageFileSize) {
    e = Error("the image would be " + std::to_string(image.size()) +
              " bytes, larger than the limit of " + std::to_string(kMaxImageFileSize) + " bytes");
  }
  if (e.ok()) e = write_output(o.at("-o"), image);
  return e.ok() ? 0 : input_error(e);
}

int inspect(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].starts_with("-")) return usage_error("inspect takes one IMAGE");
  Bytes data;
  if (Error e = read_image_file(args[0], data); !e.ok()) return input_error(e);
  const std::optional<FirmWare> fw = load_firmware(std::move(data));
  if (!fw) return 1;
  const struct {
    const char* name;
    ByteView data, tag;
  } sections[] = {{"fwupdater", fw->fwupdater_data, fw->fwupdater_hmac},
                  {"maincode", fw->maincode_data, fw->maincode_hmac},
                  {"fpgacore", fw->fpgacore_data, fw->fpgacore_hmac}};
  for (const auto& s : sections) {
    printf_out("%s: %zu bytes, tag %s\n", s.name, s.data.size(), to_hex(s.tag).c_str());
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

int make_random(const std::vector<std::string>& args) {
  int status = 0;
  const auto opt = parse_options(args, {"--seed", "--length", "-o"}, status);
  if (!opt) return status;
  uint64_t seed = 0, length = 0;
  if (!parse_u64(opt->at("--seed"), seed)) return usage_error("bad --seed " + opt->at("--seed"));
  if (!parse_u64(opt->at("--length"), length) || length > kMaxPayload) {
    return usage_error("bad --length " + opt->at("--length") + " (0 to " +
                       std::to_string(kMaxPayload) + ")");
  }
  Bytes data(static_cast<size_t>(length));
  uint64_t state = seed;
  for (size_t i = 0; i < data.size(); i += 8) {
    const uint64_t word = splitmix64(state);
    for (size_t k = 0; k < 8 && i + k < data.size(); ++k) {
      data[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
  }
  if (Error e = write_output(opt->at("-o"), data); !e.ok()) return input_error(e);
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage_error("no command");
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    print_out(kUsage);
    print_out(kHelp);
    return 0;
  }
  if (command == "--version") {
    print_out(std::string("fwimage ") + kVersion + "\n");
    return 0;
  }
  if (command == "pack") return pack(rest);
  if (command == "inspect") return inspect(rest);
  if (command == "random") return make_random(rest);
  return usage_error("unknown command \"" + command + "\"");
}

}  // namespace
}  // namespace fwu

int main(int argc, char** argv) {
  return fwu::run(std::vector<std::string>(argv + 1, argv + argc));
}
