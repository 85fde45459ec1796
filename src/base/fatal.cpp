#include "base/fatal.h"

#include <cstdlib>

#include "base/console.h"

namespace fwu {

std::string fatal_line(std::string_view text, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += text;
  if (line.back() != '\n') line += '\n';
  return line;
}

void fatal(std::string_view text) {
  print_err(fatal_line(text, std::time(nullptr)));
  // At once: no static destructors or atexit handlers run behind the line.
  std::_Exit(1);
}

}  // namespace fwu
