#include "base/option_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/bash_completion.h"

namespace fwu {
namespace {

struct Picked {
  std::vector<std::string> seen;  // "NAME=VALUE" in the order applied
};

Error note(const OptionSpec& spec, Picked& p, const std::string& value) {
  if (value == "refused") return bad_value(spec.names, value, "not taken");
  p.seen.push_back(std::string(spec.names) + "=" + value);
  return Error();
}

const Option<Picked> kTable[] = {
    {{.names = "--count",
      .value = "N",
      .help = "how many, {range} (default {default})",
      .range = {1, 20},
      .fallback = "3"},
     note},
    {{.names = "--limit",
      .value = "S",
      .help = "a limit that passes its line,\n{range}",
      .range = {0, 60, OptionRange::Low::kRefused},
      .completion = ValueCompletion::kFile},
     note},
    {{.names = "--quiet", .help = "say less"}, note},
    {{.names = "--a-very-long-name", .value = "VALUE", .help = "wide"}, note},
    {{.names = "-h,--help", .help = "this text", .role = OptionRole::kHelp}},
    {{.names = "--version", .role = OptionRole::kVersion}},
};

ProgramSpec program(ApplyOrder order, LongLabel label = LongLabel::kSameLine) {
  return {.name = "prog", .usage_width = 40, .column = 16, .long_label = label, .order = order};
}

struct Parsed {
  Error error;
  Request request = Request::kRun;
  std::vector<std::string> seen;
};

Parsed parse(ApplyOrder order, std::vector<const char*> args) {
  args.insert(args.begin(), "prog");
  Picked p;
  Parsed r;
  std::string command;
  r.error = parse_options<Picked>(program(order), kTable, p, static_cast<int>(args.size()),
                                  args.data(), r.request, command);
  r.seen = p.seen;
  return r;
}

TEST(OptionTable, HelpAndUsageAreMadeFromTheEntries) {
  const std::vector<const OptionSpec*> specs = specs_of<Picked>(kTable);
  EXPECT_EQ(usage_text(program(ApplyOrder::kLastWins), specs),
            "usage: prog [--count N] [--limit S]\n"
            "            [--quiet]\n"
            "            [--a-very-long-name VALUE]\n");
  const std::string options =
      "  --count N     how many, 1 to 20 (default 3)\n"
      "  --limit S     a limit that passes its line,\n"
      "                above 0 to 60\n"
      "  --quiet       say less\n";
  EXPECT_EQ(help_text(program(ApplyOrder::kLastWins), specs),
            usage_text(program(ApplyOrder::kLastWins), specs) + options +
                "  --a-very-long-name VALUE wide\n"
                "  -h, --help    this text\n");
  EXPECT_EQ(help_text(program(ApplyOrder::kLastWins, LongLabel::kOwnLine), specs),
            usage_text(program(ApplyOrder::kLastWins), specs) + options +
                "  --a-very-long-name VALUE\n"
                "                wide\n"
                "  -h, --help    this text\n");
}

TEST(OptionTable, EachEntryAppliesItsOwnValue) {
  struct Case {
    ApplyOrder order;
    std::vector<const char*> args;
    std::vector<std::string> seen;
    std::string error;
    Request request = Request::kRun;
  };
  const Case cases[] = {
      {ApplyOrder::kLastWins, {"--limit", "5", "--count=2"}, {"--count=2", "--limit=5"}, ""},
      {ApplyOrder::kLastWins, {"--count", "2", "--count", "4"}, {"--count=4"}, ""},
      {ApplyOrder::kInOrder,
       {"--limit=5", "--quiet", "--limit=6"},
       {"--limit=5", "--quiet=", "--limit=6"},
       ""},
      {ApplyOrder::kOnce,
       {"--count", "2", "--count", "4"},
       {},
       "--count: At Most 1 required but received 2"},
      {ApplyOrder::kLastWins, {"--count", "refused"}, {}, "bad --count refused: not taken"},
      {ApplyOrder::kLastWins, {"--quiet=1"}, {}, "quiet was given a disallowed flag override"},
      {ApplyOrder::kLastWins, {"--other"}, {}, "The following argument was not expected: --other"},
      {ApplyOrder::kLastWins, {"--version"}, {}, "", Request::kVersion},
      {ApplyOrder::kInOrder, {"-h"}, {}, "", Request::kHelp},
  };
  for (const Case& c : cases) {
    const Parsed r = parse(c.order, c.args);
    EXPECT_EQ(r.error.text(), c.error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.request, c.request) << ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(r.seen, c.seen) << ::testing::PrintToString(c.args);
    }
  }
}

TEST(OptionTable, BadValueQuotesOnlyWhenAsked) {
  EXPECT_EQ(bad_value("--wait", "x", "no").text(), "bad --wait x: no");
  EXPECT_EQ(bad_value("--wait", "x", "no", Quoted::kSingle).text(), "bad --wait 'x': no");
}

TEST(OptionTable, CompletionOffersEachOptionAndCompletesItsValue) {
  const std::string script =
      bash_completion(program(ApplyOrder::kLastWins), specs_of<Picked>(kTable));
  for (const char* part : {
           "complete -F _prog prog\n",
           "    --limit)\n      _filedir\n",
           "    --count | --a-very-long-name)\n      return\n",
           "compgen -W '--count= --limit= --quiet --a-very-long-name= --help --version'",
       }) {
    EXPECT_NE(script.find(part), std::string::npos) << part << "\nin\n" << script;
  }
}

}  // namespace
}  // namespace fwu
