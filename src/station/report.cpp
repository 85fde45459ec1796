#include "station/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "serial_link/tty.h"

namespace fwu {
namespace {

// strftime's %z gives +0100; ISO 8601's extended form wants +01:00.
std::string iso_local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string stamp = text;
  if (stamp.size() >= 5) stamp.insert(stamp.size() - 2, ":");
  return stamp;
}

nlohmann::ordered_json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace

std::string report_line(const DeviceRow& row, std::time_t when) {
  nlohmann::ordered_json line = {
      {"time", iso_local_time(when)},
      {"location", text_or_null(row.location)},
      {"serial", text_or_null(row.serial)},
      {"ports", row.ports},
      {"result", row.result},
      {"error", text_or_null(row.error)},
      {"seconds", std::round(row.seconds * 1000) / 1000},
  };
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Report::~Report() {
  if (fd_ >= 0) ::close(fd_);
}

Error Report::open(const std::string& file) {
  file_ = file;
  fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return Error("cannot open report " + file + ": " + errno_text(errno));
  return Error();
}

Error Report::append(const DeviceRow& row, std::time_t when) {
  if (fd_ < 0) return Error();
  // One write of the whole line to a file opened for appending: it lands whole or not at all.
  if (!write_fully(fd_, report_line(row, when))) {
    return Error("cannot write report " + file_ + ": " + errno_text(errno));
  }
  return Error();
}

}  // namespace fwu
