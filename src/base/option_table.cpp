#include "base/option_table.h"

#include <CLI/CLI.hpp>
#include <map>

namespace fwu {
namespace {

// "-h,--help" as the help writes it.
std::string label(const OptionSpec& spec) {
  std::string text;
  for (char c : spec.names) text += c == ',' ? std::string(", ") : std::string(1, c);
  if (!spec.value.empty()) text += " " + std::string(spec.value);
  return text;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

std::string option_lines(const ProgramSpec& program, const OptionSpec& spec) {
  if (spec.role == OptionRole::kHeading) return std::string(spec.help) + "\n";
  const std::string indent(program.column, ' ');
  std::string text = "  " + label(spec);
  if (text.size() < program.column) {
    text.resize(program.column, ' ');
  } else if (program.long_label == LongLabel::kSameLine) {
    text += " ";
  } else {
    text += "\n" + indent;
  }
  const std::string help = option_help(spec);
  for (size_t begin = 0; begin < help.size();) {
    size_t end = help.find('\n', begin);
    if (end == std::string::npos) end = help.size();
    if (begin > 0) text += indent;
    text += help.substr(begin, end - begin) + "\n";
    begin = end + 1;
  }
  return text;
}

std::string usage_word(const OptionSpec& spec) {
  std::string word(spec.names);
  if (!spec.value.empty()) word += " " + std::string(spec.value);
  return spec.required ? word : "[" + word + "]";
}

bool is_flag_of_its_own(const OptionSpec& spec) {
  return spec.role == OptionRole::kHelp || spec.role == OptionRole::kVersion;
}

}  // namespace

std::string_view long_name(const OptionSpec& spec) {
  const size_t comma = spec.names.rfind(',');
  return comma == std::string_view::npos ? spec.names : spec.names.substr(comma + 1);
}

std::string range_text(const OptionRange& range) {
  if (range.high == 0) return "";
  const std::string text = std::to_string(range.low) + " to " + std::to_string(range.high);
  return range.low_bound == OptionRange::Low::kRefused ? "above " + text : text;
}

std::string option_help(const OptionSpec& spec) {
  std::string text(spec.help);
  replace_all(text, "{range}", range_text(spec.range));
  replace_all(text, "{default}", std::string(spec.fallback));
  return text;
}

Error bad_value(std::string_view name, std::string_view value, std::string_view why,
                Quoted quoted) {
  const std::string shown =
      quoted == Quoted::kSingle ? "'" + std::string(value) + "'" : std::string(value);
  return Error("bad " + std::string(name) + " " + shown + ": " + std::string(why));
}

std::string usage_text(const ProgramSpec& program, std::span<const OptionSpec* const> options) {
  if (!program.usage.empty()) return std::string(program.usage);
  std::string text;
  std::string lead = "usage: ";
  auto add_line = [&](std::string_view command) {
    std::string line = lead + std::string(program.name);
    if (!command.empty()) line += " " + std::string(command);
    const std::string indent(line.size(), ' ');
    for (const OptionSpec* spec : options) {
      if (spec->command != command || spec->role != OptionRole::kOption) continue;
      const std::string word = usage_word(*spec);
      if (line.size() + 1 + word.size() >= program.usage_width) {
        text += line + "\n";
        line = indent;
      }
      line += " " + word;
    }
    text += line + "\n";
    lead = "       ";
  };
  if (program.commands.empty()) {
    add_line("");
    return text;
  }
  for (const CommandSpec& command : program.commands) {
    if (!command.hidden) add_line(command.name);
  }
  // With commands, the program's own flags are each a way to call it.
  for (const OptionSpec* spec : options) {
    if (!spec->command.empty() || !is_flag_of_its_own(*spec)) continue;
    std::string names(spec->names);
    replace_all(names, ",", " | ");
    text += lead + std::string(program.name) + " " + names + "\n";
    lead = "       ";
  }
  return text;
}

std::string help_text(const ProgramSpec& program, std::span<const OptionSpec* const> options) {
  std::string text = usage_text(program, options) + std::string(program.intro);
  for (const OptionSpec* spec : options) {
    if (!spec->help.empty()) text += option_lines(program, *spec);
  }
  return text + std::string(program.outro);
}

Error parse_command_line(const ProgramSpec& program, std::span<const BoundOption> options, int argc,
                         const char* const* argv, Request& request, std::string& command) {
  request = Request::kRun;
  command.clear();
  CLI::App app;
  for (const BoundOption& option : options) {
    if (option.spec->role == OptionRole::kHelp) app.set_help_flag(std::string(option.spec->names));
  }
  // Made after the help flag, so that each command has it too.
  std::map<std::string_view, CLI::App*> apps{{"", &app}};
  for (const CommandSpec& c : program.commands) {
    CLI::App* sub = app.add_subcommand(std::string(c.name));
    if (c.hidden) sub->group("");
    apps[c.name] = sub;
  }
  const bool in_order = program.order == ApplyOrder::kInOrder;
  bool version = false;
  for (const BoundOption& option : options) {
    const OptionSpec& spec = *option.spec;
    CLI::App& to = *apps.at(spec.command);
    const std::string names(spec.names);
    if (spec.role == OptionRole::kVersion) {
      CLI::Option* flag = to.add_flag(names, version)->disable_flag_override();
      if (in_order) flag->trigger_on_parse();
      continue;
    }
    if (spec.role != OptionRole::kOption) continue;
    auto apply = option.apply;
    if (spec.value.empty() && !spec.positional) {
      CLI::Option* flag = to.add_flag_callback(names, [apply] {
                              if (Error e = apply(""); !e.ok())
                                throw CLI::ValidationError(e.text());
                            })->disable_flag_override();
      if (in_order) flag->trigger_on_parse();
      continue;
    }
    CLI::Option* added = to.add_option_function<std::string>(names, [apply](const std::string& v) {
      if (Error e = apply(v); !e.ok()) throw CLI::ValidationError(e.text());
    });
    if (!spec.positional) added->type_name(std::string(spec.value));
    if (spec.required) added->required();
    // A repeated option takes its last value, so that a script can override what it was given.
    if (in_order) {
      added->trigger_on_parse();
    } else if (program.order == ApplyOrder::kLastWins) {
      added->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    request = Request::kHelp;
    return Error();
  } catch (const CLI::ParseError& e) {
    return Error(e.what());
  }
  for (const CommandSpec& c : program.commands) {
    if (apps.at(c.name)->parsed()) command = c.name;
  }
  if (version) request = Request::kVersion;
  return Error();
}

}  // namespace fwu
