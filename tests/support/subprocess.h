#pragma once

#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/error.h"

namespace fwu::testing {

/// A child process for the end-to-end tests, the benchmarks and the soak: standard input from
/// /dev/null, standard output and error into files (so that nothing blocks on a full pipe) or
/// discarded; on Linux it is killed when the thread that started it ends.
class Subprocess : public ChildProcess {
 public:
  /// Starts `argv` (argv[0] a path) with its output in `out_path` and `err_path`, created or
  /// truncated (empty: discarded).
  Error start(const std::vector<std::string>& argv, const std::string& out_path = {},
              const std::string& err_path = {}) {
    ChildSpec spec;
    spec.argv = argv;
    spec.files = {"/dev/null", out_path.empty() ? "/dev/null" : out_path,
                  err_path.empty() ? "/dev/null" : err_path};
    spec.dies_with_starter = true;
    return ChildProcess::start(spec);
  }
};

}  // namespace fwu::testing
