#include "tools/devsim/hook.h"

#include "base/child_process.h"

namespace fwu::devsim {

Error run_hook(const std::string& cmd, const std::vector<std::string>& extra_env) {
  // Its output is the simulator's: a hook that says what it did shows in the simulator's log.
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", cmd};
  spec.extra_env = extra_env;
  ChildProcess hook;
  if (Error e = hook.start(spec); !e.ok()) return e;
  if (hook.wait() == 0) return Error();
  return Error(hook.ending());
}

}  // namespace fwu::devsim
