#include "records/records_options.h"

#include <vector>

namespace fwu::records {
namespace {

using Text = const std::string&;
using enum ValueCompletion;

constexpr CommandSpec kCommands[] = {{"init"}, {"ship"}, {"export"}};

const ProgramSpec kProgram = {
    .name = "firmware_records",
    .outro =
        "\n"
        "init    makes the table `records` in the database; a table that is there already and\n"
        "        of the records' shape is left as it is, one of another shape is refused.\n"
        "ship    follows the station's report (and its rotated files) and inserts each record\n"
        "        once, resuming after the last seq of the station that the database holds;\n"
        "        it runs until SIGTERM or SIGINT and waits out a database that is away.\n"
        "export  writes the records, by time, as CSV (with a header row) or JSON lines.\n"
        "\n"
        "URL is a libpq connection string (postgresql://user:password@host/database); its\n"
        "password is never shown. Exit status 0 on success, 1 when the database refused what\n"
        "was asked, 2 for a bad command line, a bad URL or a refused login.\n",
    .order = ApplyOrder::kLastWins,
    .commands = kCommands,
};

Error set_database(const OptionSpec& spec, RecordsArgs& a, Text v) {
  if (v.empty()) return bad_value(spec.names, v, "an empty URL");
  a.database = v;
  return Error();
}

Error set_report(const OptionSpec& spec, RecordsArgs& a, Text v) {
  if (v.empty()) return bad_value(spec.names, v, "an empty file name");
  a.report = v;
  return Error();
}

Error set_format(const OptionSpec& spec, RecordsArgs& a, Text v) {
  if (v != "csv" && v != "jsonl")
    return bad_value(spec.names, v, "not csv or jsonl", Quoted::kSingle);
  a.format = v;
  return Error();
}

std::vector<Option<RecordsArgs>> make_options() {
  std::vector<Option<RecordsArgs>> options = {
      {{.names = "-h,--help", .role = OptionRole::kHelp}},
      {{.names = "--version", .role = OptionRole::kVersion}},
  };
  for (std::string_view command : {"init", "ship", "export"}) {
    if (command == "ship") {
      options.push_back({{.names = "--report",
                          .value = "FILE",
                          .completion = kFile,
                          .command = command,
                          .required = true},
                         set_report});
    }
    options.push_back(
        {{.names = "--database", .value = "URL", .command = command, .required = true},
         set_database});
  }
  options.push_back(
      {{.names = "--since", .value = "TIME", .command = "export"},
       [](const OptionSpec&, RecordsArgs& a, Text v) { return a.since = v, Error(); }});
  options.push_back(
      {{.names = "--serial", .value = "S", .command = "export"},
       [](const OptionSpec&, RecordsArgs& a, Text v) { return a.serial = v, Error(); }});
  options.push_back(
      {{.names = "--station", .value = "HOST", .command = "export"},
       [](const OptionSpec&, RecordsArgs& a, Text v) { return a.station = v, Error(); }});
  options.push_back({{.names = "--format",
                      .value = "csv|jsonl",
                      .completion = kWords,
                      .words = "csv jsonl",
                      .command = "export",
                      .required = true},
                     set_format});
  return options;
}

}  // namespace

const ProgramSpec& records_program() { return kProgram; }

std::span<const Option<RecordsArgs>> records_options() {
  static const std::vector<Option<RecordsArgs>> options = make_options();
  return options;
}

std::string records_usage() { return usage_text(kProgram, specs_of(records_options())); }

std::string records_help() { return help_text(kProgram, specs_of(records_options())); }

}  // namespace fwu::records
