#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace fwu {

/// The largest image file the tools read: 64 MiB. The format could state three sections of
/// almost 4 GiB each, but the device's flash holds a few MiB and the sample image is 211 KB; the
/// cap leaves room for any image this device could take, while reading one whole stays cheap.
inline constexpr size_t kMaxImageFileSize = size_t{64} << 20;

/// Why a file was not read: the system would not give it (missing, no permission, an I/O error),
/// or the reader refused it (a directory, more bytes than the limit).
enum class ReadFailure { kNone, kUnreadable, kRefused };

/// Reads `path` whole into `data` when it holds at most `limit` bytes: a regular file is refused
/// by its size before any of it is read, a stream (pipe, device) once it goes past `limit`. The
/// error names the file; `failure`, when given, says which kind it was.
Error read_file_bounded(const std::string& path, size_t limit, Bytes& data,
                        ReadFailure* failure = nullptr);

/// `read_file_bounded` with the image limit, kMaxImageFileSize.
Error read_image_file(const std::string& path, Bytes& image, ReadFailure* failure = nullptr);

}  // namespace fwu
