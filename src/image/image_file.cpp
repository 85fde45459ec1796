#include "image/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace fwu {
namespace {

std::string limit_text(size_t limit) {
  std::string text = std::to_string(limit) + " bytes";
  if (limit >= (size_t{1} << 20) && limit % (size_t{1} << 20) == 0) {
    text += " (" + std::to_string(limit >> 20) + " MiB)";
  }
  return text;
}

}  // namespace

Error read_file_bounded(const std::string& path, size_t limit, Bytes& data, ReadFailure* failure) {
  auto fail = [&](ReadFailure kind, std::string text) {
    if (failure) *failure = kind;
    data.clear();
    return Error(std::move(text));
  };
  auto unreadable = [&](int err) {
    return fail(ReadFailure::kUnreadable, "cannot read " + path + ": " + errno_text(err));
  };
  auto too_large = [&] {
    return fail(ReadFailure::kRefused, path + ": larger than the limit of " + limit_text(limit));
  };
  if (failure) *failure = ReadFailure::kNone;
  // Without O_NONBLOCK, opening a FIFO that no one writes, or a modem line without carrier,
  // would wait for ever; the reads below block again.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return unreadable(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(errno);
  if (S_ISDIR(st.st_mode)) {
    return fail(ReadFailure::kRefused, "cannot read " + path + ": " + errno_text(EISDIR));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unreadable(errno);
  data.clear();
  if (S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) return too_large();
    data.reserve(static_cast<size_t>(st.st_size));
  }
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) return Error();
    // A file that grows while it is read, or a stream, is cut off at the limit.
    if (static_cast<size_t>(n) > limit - data.size()) return too_large();
    data.insert(data.end(), buffer, buffer + n);
  }
}

Error read_image_file(const std::string& path, Bytes& image, ReadFailure* failure) {
  return read_file_bounded(path, kMaxImageFileSize, image, failure);
}

}  // namespace fwu
