#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace fwu::testing {

/// The whole contents of `path`; empty when it cannot be read.
std::string read_text(const std::string& path);
/// Writes `text` to `path`, replacing it; false on failure.
bool write_text(const std::string& path, std::string_view text);
/// A new private folder under $TMPDIR (or /tmp) named after `what`; empty on failure.
std::string make_temp_dir(const std::string& what);
/// Removes `dir` and everything in it; nothing when it does not exist.
void remove_tree(const std::string& dir);
/// Polls every 2 ms until `path` holds at least `lines` non-empty lines; false after `limit`.
bool wait_for_lines(const std::string& path, int lines, std::chrono::milliseconds limit);

}  // namespace fwu::testing
