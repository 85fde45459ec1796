#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

typedef struct gzFile_s* gzFile;

namespace fwu::records {

/// One file of a report (the live one, or a rotated one, plain or gzip-compressed), read line by
/// line from its start. A line is whole once its line feed is there; what follows the last line
/// feed waits for more.
class ReportFile {
 public:
  ReportFile() = default;
  ~ReportFile();
  ReportFile(ReportFile&&) noexcept;
  ReportFile& operator=(ReportFile&&) noexcept;

  /// Opens `path`; a name that ends in ".gz" is read through zlib.
  Error open(const std::string& path);
  bool is_open() const { return fd_.get() >= 0; }
  const std::string& path() const { return path_; }

  /// The next whole line, without its line feed, and its number in the file (from 1). `got` is
  /// false when no whole line is there yet.
  Error next_line(std::string_view& line, uint64_t& number, bool& got);
  /// How many whole lines were read.
  uint64_t lines() const { return lines_; }
  /// The bytes after the last whole line read (a line being written, or torn).
  std::string_view tail() const { return std::string_view(buffer_).substr(start_); }
  /// The file's first line (empty before it was read): the same text in every copy of the file,
  /// renamed, copied or compressed, so that a line is known again by it and its number.
  const std::string& first_line() const { return first_line_; }

  /// Whether `path` names this very file now (not another file put in its place, or none).
  bool is_at(const std::string& path) const;
  /// Whether the file is now shorter than what was read of it (cut back, or copied and
  /// truncated). Plain files only.
  bool shrunk() const;

 private:
  Error fill(bool& more);

  UniqueFd fd_;
  gzFile gz_ = nullptr;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string buffer_;
  size_t start_ = 0;    // of the bytes not yet given as lines
  size_t scanned_ = 0;  // where the search for the next line feed goes on
  off_t read_ = 0;      // bytes read from the file
  uint64_t lines_ = 0;
  std::string first_line_;
};

}  // namespace fwu::records
