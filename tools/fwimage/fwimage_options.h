#pragma once

#include <array>
#include <span>
#include <string>

#include "base/error.h"
#include "base/option_table.h"
#include "protocol/sections.h"

namespace fwu {

/// What pack needs, every one required: each section's payload file and tag, and the output.
struct PackArgs {
  std::array<std::string, kSections.size()> payload, tag;
  std::string out;
};

/// What random needs: the seed, the length and the output, as given.
struct RandomArgs {
  std::string seed, length, out;
};

/// What fwimage's command line is read into.
struct FwimageArgs {
  PackArgs pack;
  std::string image;  ///< inspect's
  RandomArgs random;
};

/// fwimage's command line as a whole: its commands, help texts and layout.
const ProgramSpec& fwimage_program();

/// fwimage's options by command, each stated once: the parser, the usage lines and the bash
/// completion are made from them.
std::span<const Option<FwimageArgs>> fwimage_options();

/// The usage lines: a line per command with its options, then the tool's own flags.
std::string fwimage_usage();

/// What --help (and "fwimage help") prints.
std::string fwimage_help();

}  // namespace fwu
