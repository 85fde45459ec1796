#pragma once

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace fwu {

/// One station per port source: an advisory lock on a file named for the source, held for as
/// long as the station runs (the system drops it when the process dies, however it dies).
class StationLock {
 public:
  /// Takes the lock of `ports_file` (empty: the system's ports) in `folder` (empty: the system's
  /// lock folder). When another station holds it, the error names that station's process id and
  /// held() is true; a lock file that cannot be had at all gives an error that names it.
  Error take(const std::string& ports_file, const std::string& folder = "");
  bool held() const { return held_; }
  /// The lock file's path (for messages and tests).
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool held_ = false;
  UniqueFd fd_;
};

/// The lock file of a port source: one name per source, the same for every station that names
/// it, however the path is spelled (a ports file is taken by its real path).
std::string station_lock_path(const std::string& ports_file, const std::string& folder);

/// Takes an exclusive advisory lock on `fd` without waiting; false when another holds it.
bool try_lock_file(int fd);

}  // namespace fwu
