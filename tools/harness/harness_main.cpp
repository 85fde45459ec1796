// updater_harness: the update driver with its inputs swapped for tests and the simulator.
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/version.h"
#include "updater/driver_options.h"

namespace {

constexpr const char* kUsage =
    "usage: updater_harness [--image FILE] [--ports FILE] [--max-passes N] [--pause-scale X]\n";

int usage_error(const std::string& why) {
  fwu::print_err("updater_harness: " + why + "\n");
  fwu::print_err(kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fwu::ignore_broken_pipes();
  fwu::ignore_hangups();
  fwu::DriverInputs in = fwu::program_inputs();
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--version") {
      fwu::print_out(std::string("updater_harness ") + fwu::kVersion + "\n");
      return 0;
    }
    if (!fwu::is_driver_option(option)) return usage_error("unknown option " + std::string(option));
    if (i + 1 >= argc) return usage_error(std::string(option) + " needs a value");
    if (fwu::Error e = fwu::apply_driver_option(option, argv[++i], in, "updater_harness");
        !e.ok()) {
      return usage_error(e.text());
    }
  }
  return fwu::run_update(in);
}
