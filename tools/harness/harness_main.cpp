// updater_harness: the update driver with its inputs swapped for tests and the simulator.
#include <CLI/CLI.hpp>
#include <string>

#include "base/console.h"
#include "base/version.h"
#include "updater/driver_options.h"

namespace {

// Starts from the program's normal inputs, lets command-line options overwrite them one by one
// during parsing, and passes the result to the update run, whose return value becomes the exit
// status. Help and version end the program before any update starts, and a command line that does
// not parse ends it with 2.
constexpr const char* kUsage =
    "usage: updater_harness [--image FILE] [--ports FILE] [--max-passes N] [--pause-scale X]\n";

constexpr const char* kHelp =
    "The update driver of firmware_updater with its inputs swapped, for tests and the simulator;\n"
    "without options it behaves exactly as firmware_updater.\n"
    "  --image FILE      the image from FILE instead of the embedded one\n"
    "                    (one that cannot be read counts as an empty image)\n"
    "  --ports FILE      the port list from a port-list file, read at every pass\n"
    "  --max-passes N    the pass limit, 0 to 1000000000 (default 1000)\n"
    "  --pause-scale X   factor on the driver's own pauses, 0 to 1000 (default 1)\n"
    "Exit status: as firmware_updater's; 2 for a bad command line.\n";

// Returns the exit status so that a caller can report and leave in one statement.
int usage_error(const std::string& why) {
  fwu::print_err("updater_harness: " + why + "\n");
  fwu::print_err(kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fwu::ignore_broken_pipes();
  fwu::ignore_hangups();
  // Holds the defaults until an option changes them. The option callbacks keep a reference to it,
  // so it must outlive the parse.
  fwu::DriverInputs in = fwu::program_inputs();
  CLI::App app;
  app.set_help_flag("-h,--help");
  bool version = false;
  // Refuses a value that would switch the flag off, such as --version=false.
  app.add_flag("--version", version)->disable_flag_override();
  for (const fwu::DriverOption& option : fwu::kDriverOptions) {
    // A repeated option takes its last value, so that a script can override what it was given.
    app.add_option_function<std::string>(option.name,
                                         [&in, &option](const std::string& value) {
                                           const fwu::Error e = fwu::apply_driver_option(
                                               option.name, value, in, "updater_harness");
                                           // ValidationError is a kind of ParseError, so a
                                           // rejected value leaves app.parse and ends in
                                           // usage_error below like a syntax error.
                                           if (!e.ok()) throw CLI::ValidationError(e.text());
                                         })
        ->type_name(option.value)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  try {
    // CallForHelp also derives from ParseError, so its handler has to come first, or a request for
    // help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    fwu::print_out(std::string(kUsage) + kHelp);
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  // Checked after the parse, so a bad option next to --version still gives status 2.
  if (version) {
    fwu::print_out(std::string("updater_harness ") + fwu::kVersion + "\n");
    return 0;
  }
  return fwu::run_update(in);
}
