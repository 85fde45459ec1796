#pragma once

#include <ctime>
#include <string>

#include "base/error.h"
#include "station/view.h"

namespace fwu {

/// The station's record of each device, one JSON object a line, appended.
class Report {
 public:
  /// No report: nothing is written.
  Report() = default;
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  /// Opens `file` for appending (created when missing); the error names the file and the reason.
  Error open(const std::string& file);
  /// Appends the line of `row`, ended at `when`, in one write, so that no half line is left
  /// behind. The error names the file and the reason.
  Error append(const DeviceRow& row, std::time_t when);

 private:
  std::string file_;
  int fd_ = -1;
};

/// The report's line for `row` (with its line feed): time (local, ISO 8601 with offset),
/// location, serial (null when unknown), ports, result, error (null when none), seconds. Bytes
/// that are not UTF-8 are replaced, so that the line is always valid JSON.
std::string report_line(const DeviceRow& row, std::time_t when);

}  // namespace fwu
