#include "station/whole_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/unique_fd.h"

namespace fwu {

// O_APPEND puts each piece at the end as it is then, and a copytruncate may cut the file back
// between two lines or two pieces: where a piece went is asked of the descriptor after it was
// written, never assumed from an earlier end.
Error append_whole(int fd, std::string_view line) {
  off_t start = -1;  // where the part of the line still in the file begins
  off_t next = -1;   // where its next piece lands unless the file was cut back
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error failed(errno_text(errno));
      struct stat st {};
      // A full disk may have taken part of the line. Never cut beyond the end, which would
      // fill the gap with zeros.
      if (start >= 0 && ::fstat(fd, &st) == 0 && st.st_size > start) {
        (void)!::ftruncate(fd, start);
      }
      return failed;
    }
    const off_t after = ::lseek(fd, 0, SEEK_CUR);
    if (after >= 0 && (start < 0 || after - n != next)) start = after - n;
    next = after;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error sync_data(int fd) {
#if defined(__APPLE__)
  if (::fsync(fd) != 0) return Error(errno_text(errno));
#else
  if (::fdatasync(fd) != 0) return Error(errno_text(errno));
#endif
  return Error();
}

namespace {

// The bytes of `fd` from `from` to `to`.
Error read_range(int fd, off_t from, off_t to, std::string& out) {
  out.resize(static_cast<size_t>(to - from));
  for (size_t got = 0; got < out.size();) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(n < 0 ? errno_text(errno) : "the file grew shorter");
    got += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

Error end_on_a_whole_line(int fd, const std::string& path, const std::string& what,
                          std::string& found) {
  found.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(errno_text(errno));
  const off_t size = st.st_size;
  // Where the last whole line ends: the search goes back a piece at a time, so that a report
  // of millions of lines is not read for its last few bytes.
  off_t cut = size;
  constexpr off_t kPiece = 64 * 1024;
  std::string piece;
  for (off_t end = size; end > 0 && cut == size;) {
    const off_t from = std::max<off_t>(0, end - kPiece);
    if (Error e = read_range(fd, from, end, piece); !e.ok()) return e;
    const size_t feed = piece.rfind('\n');
    if (feed != std::string::npos) {
      cut = from + off_t(feed) + 1;
    } else if (from == 0) {
      cut = 0;
    }
    end = from;
  }
  if (cut == size) return Error();
  std::string torn;
  if (Error e = read_range(fd, cut, size, torn); !e.ok()) return e;
  const bool zeros = torn.find_first_not_of('\0') == std::string::npos;
  const std::string bytes = std::to_string(torn.size()) + (torn.size() == 1 ? " byte" : " bytes");
  found = "the " + what + " ended in " +
          (zeros ? bytes + " of zeros, left by a crash of the system"
                 : "a torn line of " + bytes + ", left by a station that stopped while writing");
  // Kept, not thrown away: it is what is left of a record.
  const std::string keep = path + ".torn";
  UniqueFd kept(::open(keep.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (kept.get() >= 0 && write_all(kept.get(), torn + "\n").ok() && ::ftruncate(fd, cut) == 0) {
    found += ": moved to " + keep;
    return Error();
  }
  // It cannot be cut: the next line at least starts on its own.
  if (Error e = write_all(fd, "\n"); !e.ok()) return e;
  found += ": closed with a line feed";
  return Error();
}

}  // namespace fwu
