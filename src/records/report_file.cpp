#include "records/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <utility>

#include "base/errno_text.h"

namespace fwu::records {
namespace {

constexpr size_t kChunk = 64 * 1024;

}  // namespace

ReportFile::~ReportFile() {
  if (gz_) gzclose(gz_);
}

ReportFile::ReportFile(ReportFile&& o) noexcept { *this = std::move(o); }

ReportFile& ReportFile::operator=(ReportFile&& o) noexcept {
  if (this == &o) return *this;
  if (gz_) gzclose(gz_);
  fd_ = std::move(o.fd_);
  gz_ = std::exchange(o.gz_, nullptr);
  path_ = std::move(o.path_);
  dev_ = o.dev_;
  ino_ = o.ino_;
  buffer_ = std::move(o.buffer_);
  start_ = o.start_;
  scanned_ = o.scanned_;
  read_ = o.read_;
  lines_ = o.lines_;
  first_line_ = std::move(o.first_line_);
  return *this;
}

Error ReportFile::open(const std::string& path) {
  *this = ReportFile();
  path_ = path;
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd_.get() < 0) return Error("cannot open " + path + ": " + errno_text(errno));
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return Error("cannot read " + path + ": " + errno_text(errno));
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (path.ends_with(".gz")) {
    // zlib closes the descriptor it is given; ours stays for is_at().
    const int copy = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    gz_ = copy >= 0 ? gzdopen(copy, "rb") : nullptr;
    if (!gz_) {
      if (copy >= 0) ::close(copy);
      return Error("cannot read " + path + " with zlib");
    }
  }
  return Error();
}

Error ReportFile::fill(bool& more) {
  more = false;
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    scanned_ = start_ = 0;
  } else if (start_ > kChunk) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  const size_t at = buffer_.size();
  buffer_.resize(at + kChunk);
  ssize_t n = 0;
  if (gz_) {
    n = gzread(gz_, buffer_.data() + at, kChunk);
    if (n < 0) {
      int code = 0;
      const char* why = gzerror(gz_, &code);
      buffer_.resize(at);
      return Error("cannot read " + path_ + ": " + (why ? why : "zlib error"));
    }
  } else {
    do {
      n = ::read(fd_.get(), buffer_.data() + at, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      buffer_.resize(at);
      return Error("cannot read " + path_ + ": " + errno_text(errno));
    }
  }
  buffer_.resize(at + static_cast<size_t>(n));
  read_ += n;
  more = n > 0;
  return Error();
}

Error ReportFile::next_line(std::string_view& line, uint64_t& number, bool& got) {
  got = false;
  for (;;) {
    const size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      line = std::string_view(buffer_).substr(start_, end - start_);
      start_ = scanned_ = end + 1;
      number = ++lines_;
      if (number == 1) first_line_ = std::string(line);
      got = true;
      return Error();
    }
    scanned_ = buffer_.size();
    bool more = false;
    if (Error e = fill(more); !e.ok() || !more) return e;
  }
}

bool ReportFile::is_at(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

bool ReportFile::shrunk() const {
  struct stat st {};
  return !gz_ && fstat(fd_.get(), &st) == 0 && st.st_size < read_;
}

}  // namespace fwu::records
