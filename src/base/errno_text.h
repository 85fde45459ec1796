#pragma once

#include <string>

namespace fwu {

/// The system's description of error number `err`, as strerror gives it, but thread-safe: two
/// threads may ask at once.
std::string errno_text(int err);

}  // namespace fwu
