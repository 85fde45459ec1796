/*
 * Defines the command line of the image tool as a table: each entry pairs an option's description
 * with a setter that stores its text in FwimageArgs. The table is built on the first request and
 * kept, and the parser, the usage text and the help text all draw on it. Setters only copy text;
 * hex, numbers and files are checked later by the command that uses them.
 */
#include "tools/fwimage/fwimage_options.h"

#include <deque>
#include <vector>

namespace fwu {
namespace {

using Text = const std::string&;
using enum ValueCompletion;

// The commands in the order that the usage shows them; "help" as well as --help, as the tool has
// always taken it, though the usage leaves it out.
constexpr CommandSpec kCommands[] = {{"pack"}, {"inspect"}, {"random"}, {"help", true}};

// The sizes in this text are typed out, not computed: a change to the tag lengths or the image
// limit must be carried over by hand.
const ProgramSpec kProgram = {
    .name = "fwimage",
    .outro =
        "\n"
        "pack     builds a valid image from three payload files and their tags, given in hex\n"
        "         (16, 16 and 4 bytes). OUT is written whole or not at all.\n"
        "inspect  prints the loader's own lines for IMAGE, then, for a good image, each "
        "section's\n"
        "         length and tag. Exit status 0 for a good image, 1 for a bad one.\n"
        "random   writes L deterministic pseudo-random bytes: splitmix64 seeded with N, each\n"
        "         64-bit output as 8 bytes, least significant first, the last one cut to fit.\n"
        "\n"
        "Images of up to 64 MiB are read and made; a payload can be that less 68 bytes.\n"
        "Exit status 2 for a usage error or an input that cannot be used.\n",
    .order = ApplyOrder::kOnce,
    .commands = kCommands,
};

// The section index is a template parameter, so each section gets a plain function with nothing to
// capture. `k` is the section's place in kSections, the same index by which pack() reads the
// arrays.
template <size_t k>
Error set_payload(const OptionSpec&, FwimageArgs& a, Text v) {
  // The comma stores the value first, then returns an empty Error, which means success.
  return a.pack.payload[k] = v, Error();
}

template <size_t k>
Error set_tag(const OptionSpec&, FwimageArgs& a, Text v) {
  return a.pack.tag[k] = v, Error();
}

// A section's two options, named after its key: its payload file and its tag in hex.
template <size_t k>
void add_section(std::vector<Option<FwimageArgs>>& options, std::deque<std::string>& texts) {
  const Section& s = kSections[k];
  // A deque leaves references to its elements valid as it grows at the end; in a vector, growth
  // would move the strings and leave earlier views dangling.
  const std::string& payload = texts.emplace_back("--" + std::string(s.key));
  const std::string& tag = texts.emplace_back(payload + "-tag");
  // Two hex digits a byte: a 16-byte tag shows as HEX32, a 4-byte one as HEX8.
  const std::string& hex = texts.emplace_back("HEX" + std::to_string(2 * s.tag_length));
  options.push_back({{.names = payload,
                      .value = "FILE",
                      .completion = kFile,
                      .command = "pack",
                      .required = true},
                     set_payload<k>});
  options.push_back(
      {{.names = tag, .value = hex, .command = "pack", .required = true}, set_tag<k>});
}

std::vector<Option<FwimageArgs>> make_options() {
  // The names made from the sections' keys, kept for the string_views of the table.
  static std::deque<std::string> texts;
  std::vector<Option<FwimageArgs>> options = {
      {{.names = "-h,--help", .role = OptionRole::kHelp}},
      {{.names = "--version", .role = OptionRole::kVersion}},
  };
  // A further section stops the build here instead of silently going without options.
  static_assert(kSections.size() == 3);
  add_section<0>(options, texts);
  add_section<1>(options, texts);
  add_section<2>(options, texts);
  const OptionSpec out = {
      .names = "-o", .value = "OUT", .completion = kFile, .command = "pack", .required = true};
  options.push_back(
      {out, [](const OptionSpec&, FwimageArgs& a, Text v) { return a.pack.out = v, Error(); }});
  options.push_back(
      {{.names = "IMAGE",
        .completion = kFile,
        .command = "inspect",
        .required = true,
        .positional = true},
       [](const OptionSpec&, FwimageArgs& a, Text v) { return a.image = v, Error(); }});
  options.push_back(
      {{.names = "--seed", .value = "N", .command = "random", .required = true},
       [](const OptionSpec&, FwimageArgs& a, Text v) { return a.random.seed = v, Error(); }});
  options.push_back(
      {{.names = "--length", .value = "L", .command = "random", .required = true},
       [](const OptionSpec&, FwimageArgs& a, Text v) { return a.random.length = v, Error(); }});
  // Both commands take -o, told apart by `command`, and each has a setter for its own field.
  OptionSpec random_out = out;
  random_out.command = "random";
  options.push_back({random_out, [](const OptionSpec&, FwimageArgs& a, Text v) {
                       return a.random.out = v, Error();
                     }});
  return options;
}

}  // namespace

const ProgramSpec& fwimage_program() { return kProgram; }

std::span<const Option<FwimageArgs>> fwimage_options() {
  // Built once: the returned span points into this vector, and another make_options() call would
  // append the names to its static deque again.
  static const std::vector<Option<FwimageArgs>> options = make_options();
  return options;
}

std::string fwimage_usage() { return usage_text(kProgram, specs_of(fwimage_options())); }

std::string fwimage_help() { return help_text(kProgram, specs_of(fwimage_options())); }

}  // namespace fwu
