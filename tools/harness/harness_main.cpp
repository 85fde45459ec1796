// updater_harness: the update driver with its inputs swapped for tests and the simulator.
#include <array>
#include <string>

#include "base/console.h"
#include "base/option_table.h"
#include "base/version.h"
#include "updater/driver_options.h"

namespace {

using fwu::DriverInput;
using fwu::OptionRole;

template <DriverInput input>
fwu::Error apply(const fwu::OptionSpec&, fwu::DriverInputs& in, const std::string& value) {
  return fwu::apply_driver_option(input, value, in, "updater_harness");
}

const fwu::ProgramSpec kProgram = {
    .name = "updater_harness",
    .usage_width = 90,
    .intro =
        "The update driver of firmware_updater with its inputs swapped, for tests and the "
        "simulator;\nwithout options it behaves exactly as firmware_updater.\n",
    .outro = "Exit status: as firmware_updater's; 2 for a bad command line.\n",
};

// The black-box suites' contract: the help names the driver's four options only.
const std::array<fwu::Option<fwu::DriverInputs>, 6> kOptions = {{
    {{.names = "-h,--help", .role = OptionRole::kHelp}},
    {{.names = "--version", .role = OptionRole::kVersion}},
    {fwu::driver_option_spec(DriverInput::kImage,
                             "the image from FILE instead of the embedded one\n"
                             "(one that cannot be read counts as an empty image)"),
     apply<DriverInput::kImage>},
    {fwu::driver_option_spec(DriverInput::kPorts,
                             "the port list from a port-list file, read at every pass"),
     apply<DriverInput::kPorts>},
    {fwu::driver_option_spec(DriverInput::kMaxPasses,
                             "the pass limit, {range} (default {default})"),
     apply<DriverInput::kMaxPasses>},
    {fwu::driver_option_spec(DriverInput::kPauseScale,
                             "factor on the driver's own pauses, {range} (default {default})"),
     apply<DriverInput::kPauseScale>},
}};

}  // namespace

int main(int argc, char** argv) {
  fwu::ignore_broken_pipes();
  fwu::ignore_hangups();
  fwu::DriverInputs in = fwu::program_inputs();
  const std::vector<const fwu::OptionSpec*> specs = fwu::specs_of<fwu::DriverInputs>(kOptions);
  fwu::Request request;
  std::string command;
  if (fwu::Error e = fwu::parse_options<fwu::DriverInputs>(kProgram, kOptions, in, argc, argv,
                                                           request, command);
      !e.ok()) {
    fwu::print_err("updater_harness: " + e.text() + "\n");
    fwu::print_err(fwu::usage_text(kProgram, specs));
    return 2;
  }
  if (request == fwu::Request::kHelp) {
    fwu::print_out(fwu::help_text(kProgram, specs));
    return 0;
  }
  if (request == fwu::Request::kVersion) {
    fwu::print_out(std::string("updater_harness ") + fwu::kVersion + "\n");
    return 0;
  }
  return fwu::run_update(in);
}
