#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "records/connection.h"

namespace fwu::records::testing {

/// Writes report lines as the station does, until the station itself writes `id` and `seq`:
/// the report's fields in its order, each line in one append. The texts are a device's (quotes,
/// commas, line feeds, non-ASCII, a leading '=' now and then).
class ReportWriter {
 public:
  ReportWriter(std::string path, std::string station, uint64_t seed);

  /// The next record's line (seq one more than the last), without its line feed; not written.
  std::string next_line();
  /// Appends `n` lines, each with one write, and keeps them as written.
  Error append(int n);
  /// Appends bytes as they are (half a line, a line feed).
  Error append_raw(const std::string& bytes);
  /// The whole lines that are records, in the order written.
  const std::vector<std::string>& lines() const { return lines_; }
  /// Counts a line written by other means (the rest of a torn one) as written.
  void keep(const std::string& line) { lines_.push_back(line); }
  const std::string& path() const { return path_; }
  void set_path(std::string path) { path_ = std::move(path); }

 private:
  std::string path_;
  std::string station_;
  std::mt19937_64 random_;
  int64_t seq_ = 0;
  std::vector<std::string> lines_;
};

/// Checks the table against what the writers wrote: as many rows as distinct ids as lines; no
/// gap in any station's seq; each line equal (as JSON) to its row's `line`. The error lists
/// what is wrong.
Error check_shipped(Connection& db, const std::vector<const ReportWriter*>& writers);

/// Renames the report as logrotate does with create, compress and delaycompress: FILE.k(.gz)
/// to FILE.k+1.gz (the one that was FILE.1 compressed then), FILE to FILE.1, a new empty FILE.
/// With `copy`, copytruncate instead: FILE copied to FILE.1, then cut to nothing.
Error rotate(const std::string& report, bool copy = false);

}  // namespace fwu::records::testing
