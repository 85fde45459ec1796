#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fwu {

/// Writes `line` whole at the end of the file behind `fd` (opened with O_APPEND); on failure,
/// cuts off what of it was written, so that the next line starts on its own.
Error append_whole(int fd, std::string_view line);

/// Puts what was written to `fd` on the disk (fdatasync; fsync where there is none).
Error sync_data(int fd);

/// Makes the file behind `fd` (at `path`, `what` naming it: "report", "journal") end with a line
/// feed before anything is appended: a last line torn by a power cut or a kill (or a tail of NUL
/// bytes that a crashed file system left) is moved to PATH.torn and cut off, or, when it cannot
/// be cut, closed with a line feed. `found` says what was found and done ("" when the file ended
/// well).
Error end_on_a_whole_line(int fd, const std::string& path, const std::string& what,
                          std::string& found);

}  // namespace fwu
