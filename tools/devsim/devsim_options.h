#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/option_table.h"
#include "tools/devsim/devsim.h"

namespace fwu::devsim {

/// What devsim's command line is read into.
struct CommandLine {
  Config config;
  std::vector<int> copies{1};  ///< per described device: how many alike devices it stands for
  std::string image;
  bool until_done = false;
  bool until_all_done = false;
  double max_seconds = 0;  ///< 0: no limit
  bool verbose = false;
};

/// devsim's command line as a whole: its usage, help texts and layout.
const ProgramSpec& devsim_program();

/// devsim's options, each stated once: the parser, the help and the bash completion are made
/// from them. Every option acts where it stands: the device options after --next-device
/// describe the device it added, and a repeated option's last value wins.
std::span<const Option<CommandLine>> devsim_options();

/// What --help prints.
std::string devsim_help();

/// Reads the command line into `line`, then checks what no one option can (hooks without --tty,
/// a tty shared) and expands --devices N into N devices. A bad command line gives its text.
Error parse_devsim_options(int argc, const char* const* argv, CommandLine& line, Request& request);

}  // namespace fwu::devsim
