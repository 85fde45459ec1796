#include "base/errno_text.h"

#include <cstring>

namespace fwu {
namespace {

// strerror_r is the GNU variant (returning the text, not always in `buf`) on glibc and the XSI
// one (returning a status, the text in `buf`) elsewhere; overloading lets both compile.
[[maybe_unused]] std::string strerror_result(const char* text, const char*, int) { return text; }
[[maybe_unused]] std::string strerror_result(int status, const char* buf, int err) {
  // macOS fills `buf` with its "Unknown error: N" even when it refuses the number.
  if (status == 0 || buf[0] != '\0') return buf;
  return "Unknown error " + std::to_string(err);
}

}  // namespace

std::string errno_text(int err) {
  char buf[256] = {};
  return strerror_result(strerror_r(err, buf, sizeof buf), buf, err);
}

}  // namespace fwu
