#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fwu {

/// The bounds of the number that an option takes.
struct OptionRange {
  enum class Low { kTaken, kRefused };
  uint64_t low = 0;
  uint64_t high = 0;  ///< 0: the option states no range
  Low low_bound = Low::kTaken;
};

/// How a shell completes an option's value.
enum class ValueCompletion { kNothing, kFile, kFolder, kWords };

/// What an entry of a table is: an option of the program, its help or version flag (which the
/// parser answers itself), or a heading that groups the help's lines that follow.
enum class OptionRole { kOption, kHelp, kVersion, kHeading };

/// One option as every text that names it sees it: the parser, the help, the usage lines, the
/// shell's completion and the checks of the manual page.
struct OptionSpec {
  std::string_view names = {};  ///< "--wait", or "-h,--help" for more than one
  std::string_view value = {};  ///< what the value is called ("S", "FILE"); empty for a flag
  /// The help's text, '\n' between its lines; "{range}" and "{default}" stand for `range` and
  /// `fallback`. Empty: the option has no line in the help.
  std::string_view help = {};
  OptionRange range = {};
  std::string_view fallback = {};  ///< the default, as the help writes it; empty: none stated
  ValueCompletion completion = ValueCompletion::kNothing;
  std::string_view words = {};  ///< kWords: the words offered, space-separated ("slow:" takes more)
  OptionRole role = OptionRole::kOption;
  std::string_view command = {};  ///< the command it belongs to ("pack"); empty: the program's own
  bool required = false;          ///< the command needs it (shown without brackets in the usage)
  bool positional = false;        ///< a word of its own, not a name ("IMAGE" of inspect)
};

/// An option of a program whose command line fills a `Target`: its texts and how its value is
/// applied. `apply` gets the entry itself (its names and range) and, for a flag, an empty text;
/// an error ends the parse with its text. Help, version and headings have no `apply`.
template <class Target>
struct Option {
  OptionSpec spec;
  Error (*apply)(const OptionSpec& spec, Target& target, const std::string& value) = nullptr;
};

/// When an option's value is applied.
enum class ApplyOrder {
  kLastWins,  ///< after the whole command line, each option once with its last value
  kInOrder,   ///< where it stands on the command line, every time it is given
  kOnce,      ///< after the whole command line; an option given twice is refused
};

/// How the help sets out its option lines.
enum class LongLabel {
  kSameLine,  ///< a name and value wider than the column: the text after one space
  kOwnLine,   ///< ... alone on its line, the text below it at the column
};

/// A subcommand: its name, and whether the usage and the help leave it out.
struct CommandSpec {
  std::string_view name = {};
  bool hidden = false;
};

/// A program's command line as a whole.
struct ProgramSpec {
  std::string_view name = {};
  /// The usage lines as they stand; empty: made from the options, broken before `usage_width`.
  std::string_view usage = {};
  size_t usage_width = 80;
  std::string_view intro = {};  ///< the help's text between the usage and the option lines
  std::string_view outro = {};  ///< ... after them
  size_t column = 20;           ///< where the option lines' texts start
  LongLabel long_label = LongLabel::kSameLine;
  ApplyOrder order = ApplyOrder::kLastWins;
  std::span<const CommandSpec> commands = {};
};

/// What the command line asks for once it is read.
enum class Request { kRun, kHelp, kVersion };

/// An option with its value's destination bound in.
struct BoundOption {
  const OptionSpec* spec;
  std::function<Error(const std::string& value)> apply;
};

/// Reads the command line through `options` with CLI11. `request` says whether help or the
/// version was asked for; `command` is the subcommand given (empty: none). A bad command line
/// gives CLI11's text or the text of the option that refused its value.
Error parse_command_line(const ProgramSpec& program, std::span<const BoundOption> options, int argc,
                         const char* const* argv, Request& request, std::string& command);

/// The usage lines: `program.usage`, or each command's options (those without `required` in
/// brackets) after "usage: NAME [COMMAND]", broken before `usage_width`.
std::string usage_text(const ProgramSpec& program, std::span<const OptionSpec* const> options);

/// The help: the usage, the intro, a line or more per option that has a help text, the outro.
std::string help_text(const ProgramSpec& program, std::span<const OptionSpec* const> options);

/// The option's help text with its range and default put in.
std::string option_help(const OptionSpec& spec);

/// "LOW to HIGH" or "above LOW to HIGH"; empty when the option states no range.
std::string range_text(const OptionRange& range);

/// How a value is quoted in an error text.
enum class Quoted { kNo, kSingle };

/// "bad NAME VALUE: WHY", the value in single quotes with kSingle.
Error bad_value(std::string_view name, std::string_view value, std::string_view why,
                Quoted quoted = Quoted::kNo);

/// The option's long name ("--help" of "-h,--help"), or its only one.
std::string_view long_name(const OptionSpec& spec);

/// The specs of a table, in its order.
template <class Target>
std::vector<const OptionSpec*> specs_of(std::span<const Option<Target>> table) {
  std::vector<const OptionSpec*> specs;
  for (const Option<Target>& option : table) specs.push_back(&option.spec);
  return specs;
}

/// Reads the command line into `target` through `table` (see parse_command_line).
template <class Target>
Error parse_options(const ProgramSpec& program, std::span<const Option<Target>> table,
                    Target& target, int argc, const char* const* argv, Request& request,
                    std::string& command) {
  std::vector<BoundOption> bound;
  for (const Option<Target>& option : table) {
    bound.push_back({&option.spec, nullptr});
    if (option.apply) {
      bound.back().apply = [&option, &target](const std::string& value) {
        return option.apply(option.spec, target, value);
      };
    }
  }
  return parse_command_line(program, bound, argc, argv, request, command);
}

}  // namespace fwu
