#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace fwu {

/// Writes `data` to file descriptor `fd` whole, resuming after EINTR and short writes; the
/// system's text (errno_text) when a write fails.
Error write_all(int fd, std::string_view data);
/// The same for bytes.
Error write_all(int fd, ByteView data);

/// Replaces `path` with a file that holds `data` and has permissions `mode` (the umask does not
/// apply): written to a temporary file in the same folder, flushed to the disk and renamed over
/// `path`, so that readers see the old file or the whole new one. On failure `path` is left as it
/// was, no temporary file stays, and the error is the system's text.
Error replace_file(const std::string& path, std::string_view data, mode_t mode);
/// The same for bytes.
Error replace_file(const std::string& path, ByteView data, mode_t mode);

/// The files that log rotation made of `path`, newest first: PATH.1, PATH.2 (or PATH.2.gz, as
/// rotation compresses all but the newest) ..., up to the first number missing.
std::vector<std::string> rotated_files(const std::string& path);

}  // namespace fwu
