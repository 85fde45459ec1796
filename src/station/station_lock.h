#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace fwu {

/// One station per port source, and one per report: an advisory lock on a file in the lock
/// folder named for the source (or the report), held for as long as the station runs (the
/// system drops it when the process dies, however it dies). Nothing beside the report, which a
/// user may remove, holds it.
class StationLock {
 public:
  /// Takes the lock of `ports_file` (empty: the system's ports) in `folder` (empty: the system's
  /// lock folder). When another station holds it, the error names that station's process id and
  /// held() is true; a lock file that cannot be had at all gives an error that names it.
  Error take(const std::string& ports_file, const std::string& folder = "");
  /// The same for the report `report`: the error says it is in use by another station.
  Error take_report(const std::string& report, const std::string& folder = "");
  bool held() const { return held_; }
  /// The lock file's path (for messages and tests).
  const std::string& path() const { return path_; }

 private:
  // Takes the lock at `path`; `refused(pid)` is the error when another holds it.
  Error take_file(const std::string& path,
                  const std::function<std::string(const std::string& pid)>& refused);

  std::string path_;
  bool held_ = false;
  UniqueFd fd_;
};

/// The lock file of a port source: one name per source, the same for every station that names
/// it, however the path is spelled (a ports file is taken by its real path).
std::string station_lock_path(const std::string& ports_file, const std::string& folder);
/// The lock file of a report, by its real path (the report need not be there yet).
std::string report_lock_path(const std::string& report, const std::string& folder);

/// Takes an exclusive advisory lock on `fd` without waiting; false when another holds it.
bool try_lock_file(int fd);

}  // namespace fwu
