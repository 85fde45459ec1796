/*
 * File helpers shared by tests: whole-file reading and writing, temporary folders and waiting for
 * output. Failures come back as an empty string or false, or are dropped. Waiting is built on
 * read_text(), so a file that does not exist yet counts as one without lines.
 */
#include "tests/support/files.h"

#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS (glibc has it in stdlib.h)

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fwu::testing {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

std::string make_temp_dir(const std::string& what) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so `path` then
  // holds the real name.
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + what + "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return "";
  return path;
}

void remove_tree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool wait_for_lines(const std::string& path, int lines, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::istringstream text(read_text(path));
    int n = 0;
    for (std::string line; std::getline(text, line);) n += line.empty() ? 0 : 1;
    // Tested before the deadline, so a limit of 0 still looks once.
    if (n >= lines) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace fwu::testing
