#include "base/bash_completion.h"

#include <vector>

namespace fwu {
namespace {

bool offered(const OptionSpec& spec) {
  return spec.role != OptionRole::kHeading && !spec.positional;
}

// How the option is offered: its long name, "=" after it when a value follows.
std::string offer(const OptionSpec& spec) {
  const std::string_view name = long_name(spec);
  const bool long_one = name.starts_with("--");
  return std::string(name) + (long_one && !spec.value.empty() ? "=" : "");
}

std::string joined(const std::vector<std::string>& words, std::string_view between) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : std::string(between)) + word;
  return text;
}

void add_once(std::vector<std::string>& words, const std::string& word) {
  for (const std::string& w : words) {
    if (w == word) return;
  }
  words.push_back(word);
}

// Every name of the option, as a case pattern's alternatives.
void add_names(std::vector<std::string>& patterns, const OptionSpec& spec) {
  std::string_view names = spec.names;
  for (size_t comma; (comma = names.find(',')) != std::string_view::npos;) {
    add_once(patterns, std::string(names.substr(0, comma)));
    names.remove_prefix(comma + 1);
  }
  add_once(patterns, std::string(names));
}

std::string compgen(const std::vector<std::string>& words) {
  return "COMPREPLY=($(compgen -W '" + joined(words, " ") + "' -- \"$cur\"))";
}

// The value that follows an option: what each kind of value completes to.
std::string value_cases(std::span<const OptionSpec* const> options) {
  std::vector<std::string> files, folders, nothing;
  std::string words;
  for (const OptionSpec* spec : options) {
    if (!offered(*spec) || spec->value.empty()) continue;
    switch (spec->completion) {
      case ValueCompletion::kFile:
        add_names(files, *spec);
        break;
      case ValueCompletion::kFolder:
        add_names(folders, *spec);
        break;
      case ValueCompletion::kNothing:
        add_names(nothing, *spec);
        break;
      case ValueCompletion::kWords: {
        std::vector<std::string> names;
        add_names(names, *spec);
        words += "    " + joined(names, " | ") + ")\n      COMPREPLY=($(compgen -W '" +
                 std::string(spec->words) + "' -- \"$cur\"))\n";
        // A word that takes more ("slow:") goes on without a space.
        if (spec->words.find(": ") != std::string_view::npos || spec->words.ends_with(':')) {
          words += "      [[ ${COMPREPLY-} == *: ]] && compopt -o nospace\n";
        }
        words += "      return\n      ;;\n";
        break;
      }
    }
  }
  std::string text = "  case $prev in\n";
  if (!files.empty())
    text += "    " + joined(files, " | ") + ")\n      _filedir\n      return\n      ;;\n";
  if (!folders.empty()) {
    text += "    " + joined(folders, " | ") + ")\n      _filedir -d\n      return\n      ;;\n";
  }
  text += words;
  if (!nothing.empty()) text += "    " + joined(nothing, " | ") + ")\n      return\n      ;;\n";
  return text + "  esac\n";
}

std::vector<std::string> offers(std::span<const OptionSpec* const> options,
                                std::string_view command) {
  std::vector<std::string> words;
  for (const OptionSpec* spec : options) {
    if (offered(*spec) && spec->command == command) add_once(words, offer(*spec));
  }
  return words;
}

std::string command_cases(const ProgramSpec& program, std::span<const OptionSpec* const> options) {
  std::vector<std::string> first;
  for (const CommandSpec& command : program.commands) first.push_back(std::string(command.name));
  for (const std::string& word : offers(options, "")) first.push_back(word);
  // Each command takes the program's help flag as well.
  std::vector<std::string> help;
  for (const OptionSpec* spec : options) {
    if (spec->role == OptionRole::kHelp) help.push_back(offer(*spec));
  }
  std::string text = "  local command=${words[1]-}\n  if ((cword == 1)); then\n    " +
                     compgen(first) + "\n    return\n  fi\n  case $command in\n";
  for (const CommandSpec& command : program.commands) {
    std::vector<std::string> words = offers(options, command.name);
    const OptionSpec* positional = nullptr;
    for (const OptionSpec* spec : options) {
      if (spec->command == command.name && spec->positional) positional = spec;
    }
    if (words.empty() && !positional) continue;
    words.insert(words.end(), help.begin(), help.end());
    text += "    " + std::string(command.name) + ")\n";
    if (positional && positional->completion == ValueCompletion::kFile) {
      text += "      if [[ $cur == -* ]]; then\n        " + compgen(words) +
              "\n      else\n        _filedir\n      fi\n";
    } else {
      text += "      " + compgen(words) + "\n";
    }
    text += "      ;;\n";
  }
  return text + "  esac\n  [[ ${COMPREPLY-} == *= ]] && compopt -o nospace\n";
}

}  // namespace

std::string bash_completion(const ProgramSpec& program,
                            std::span<const OptionSpec* const> options) {
  const std::string name(program.name);
  std::string text = "# bash completion for " + name +
                     ", made from its option table by make_completions  -*- shell-script -*-\n\n";
  text += "_" + name + "() {\n";
  text += "  local cur prev words cword\n  _init_completion -n = || return\n";
  text += "  local split=false\n  _split_longopt && split=true\n";
  text += value_cases(options);
  text += "  $split && return\n";
  if (program.commands.empty()) {
    text += "  if [[ $cur == -* ]]; then\n    " + compgen(offers(options, "")) +
            "\n    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace\n  fi\n";
  } else {
    text += command_cases(program, options);
  }
  return text + "} && complete -F _" + name + " " + name + "\n";
}

}  // namespace fwu
