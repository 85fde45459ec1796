// make_completions: writes the bash completions of the shipped programs that take options, made
// from the same option tables as their command lines.
#include <string>
#include <vector>

#include "base/bash_completion.h"
#include "base/console.h"
#include "base/files.h"
#include "records/records_options.h"
#include "station/options.h"
#include "tools/devsim/devsim_options.h"
#include "tools/fwimage/fwimage_options.h"

namespace {

fwu::Error write(const std::string& folder, const fwu::ProgramSpec& program,
                 const std::vector<const fwu::OptionSpec*>& options) {
  const std::string text = fwu::bash_completion(program, options);
  const std::string path = folder + "/" + std::string(program.name);
  return fwu::replace_file(path, text, 0644);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fwu::print_err("usage: make_completions FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  for (const fwu::Error& e :
       {write(folder, fwu::station_program(), fwu::specs_of(fwu::station_options())),
        write(folder, fwu::devsim::devsim_program(), fwu::specs_of(fwu::devsim::devsim_options())),
        write(folder, fwu::fwimage_program(), fwu::specs_of(fwu::fwimage_options())),
        write(folder, fwu::records::records_program(),
              fwu::specs_of(fwu::records::records_options()))}) {
    if (!e.ok()) {
      fwu::print_err("make_completions: " + e.text() + "\n");
      return 1;
    }
  }
  return 0;
}
