#pragma once

#include <span>
#include <string>

#include "base/option_table.h"

namespace fwu {

/// The bash completion script for `program`, as bash-completion loads it by the command's name:
/// it offers the options (by their long names, "=" after those with a value), the commands as
/// the first word, and each value as its entry completes it (files, folders, its words).
std::string bash_completion(const ProgramSpec& program, std::span<const OptionSpec* const> options);

}  // namespace fwu
