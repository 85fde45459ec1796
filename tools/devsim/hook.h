#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fwu::devsim {

/// Runs `cmd` through /bin/sh -c with the environment plus `extra_env` ("NAME=value" each) and
/// waits for it; an error tells why it could not start or how it ended when not with status 0.
/// The child starts as ChildProcess starts one: no signal blocked, the ending ones by default.
Error run_hook(const std::string& cmd, const std::vector<std::string>& extra_env);

}  // namespace fwu::devsim
