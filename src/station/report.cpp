#include "station/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/files.h"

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

// Seconds to the millisecond: finer says nothing about a unit.
double milliseconds_exact(double seconds) { return std::round(seconds * 1000) / 1000; }

}  // namespace

std::string report_line(const DeviceRow& row, std::time_t when, const ReportContext& context) {
  nlohmann::ordered_json line = {
      {"time", iso_local_time(when)},
      {"station", context.station},
      {"location", text_or_null(row.location)},
      {"serial", text_or_null(row.serial)},
      {"ports", row.ports},
      {"result", result_text(row.result)},
      {"error", text_or_null(row.error)},
      {"seconds", milliseconds_exact(row.seconds)},
      {"passes", row.passes},
      {"image", {{"md5", context.image_md5}, {"bytes", context.image_bytes}}},
      {"restart_seconds", nlohmann::ordered_json::array()},
      {"ack_seconds", nullptr},
  };
  for (double r : row.restarts) line["restart_seconds"].push_back(milliseconds_exact(r));
  if (row.acks) {
    line["ack_seconds"] = {{"median", milliseconds_exact(row.acks->median)},
                           {"max", milliseconds_exact(row.acks->max)}};
  }
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string station_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

Error Report::open(const std::string& file) {
  file_ = file;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error("report " + file + " is not a regular file");
  }
  // Non-blocking, so that a FIFO without a reader cannot hang the open; refused below.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
  if (fd.get() < 0) return Error("cannot open report " + file + ": " + errno_text(errno));
  if (::fstat(fd.get(), &st) != 0) {
    return Error("cannot open report " + file + ": " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return Error("report " + file + " is not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  fd_.reset(fd.release());
  return Error();
}

Error Report::append(const DeviceRow& row, std::time_t when) {
  if (fd_.get() < 0) return Error();
  const std::string line = report_line(row, when, context_);
  std::lock_guard lock(mutex_);
  const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  const Error written = write_all(fd_.get(), line);
  if (written.ok()) return Error();
  const Error failed("cannot write report " + file_ + ": " + written.text());
  // A full disk may have taken part of the line: cut it off, so that the next line starts on
  // its own.
  if (end >= 0) (void)!::ftruncate(fd_.get(), end);
  return failed;
}

}  // namespace fwu
