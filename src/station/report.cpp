#include "station/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/local_time.h"

namespace fwu {
namespace {

nlohmann::ordered_json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

// How much of a report's end is read for the records of the last station's last units: far
// more than the lines of the few seconds in which such a record can be written.
constexpr std::streamoff kReportTail = 1 << 20;

std::string text_of(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Seconds rounded to the millisecond: finer says nothing about a unit.
double seconds_to_the_ms(double seconds) { return std::round(seconds * 1000) / 1000; }

// Counted, not a flag, so that each report answers every request once, whenever it appends.
std::atomic<unsigned> reopen_requests{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "a signal handler increments it");

// `file` opened for appending (created when missing), or the error; anything but a regular file
// is refused untouched.
Error open_for_append(const std::string& file, UniqueFd& out) {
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
  out = std::move(fd);
  return Error();
}

// Writes `line` whole at the end of the file behind `fd`; on failure, cuts off what of it was
// written. O_APPEND puts each piece at the end as it is then, and a copytruncate may cut the
// file back between two lines or two pieces: where a piece went is asked of the descriptor
// after it was written, never assumed from an earlier end.
Error append_whole(int fd, std::string_view line) {
  off_t start = -1;  // where the part of the line still in the file begins
  off_t next = -1;   // where its next piece lands unless the file was cut back
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error failed(errno_text(errno));
      struct stat st {};
      // A full disk may have taken part of the line: cut it off, so that the next line starts
      // on its own. Never beyond the end, which would fill the gap with zeros.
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
      {"seconds", seconds_to_the_ms(row.seconds)},
      {"passes", row.passes},
      {"image", {{"md5", context.image_md5}, {"bytes", context.image_bytes}}},
      {"restart_seconds", nlohmann::ordered_json::array()},
      {"ack_seconds", nullptr},
  };
  for (double r : row.restarts) line["restart_seconds"].push_back(seconds_to_the_ms(r));
  if (row.acks) {
    line["ack_seconds"] = {{"median", seconds_to_the_ms(row.acks->median)},
                           {"max", seconds_to_the_ms(row.acks->max)}};
  }
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string station_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

void reopen_reports() { reopen_requests.fetch_add(1, std::memory_order_relaxed); }

Error Report::open(const std::string& file) {
  file_ = file;
  reopens_seen_ = reopen_requests.load(std::memory_order_relaxed);
  return open_for_append(file, fd_);
}

// Rotation renames or removes the file and may create the next one before or after this looks:
// the path decides, by device and inode, not the name the open descriptor once had.
Error Report::follow_path() {
  const unsigned requests = reopen_requests.load(std::memory_order_relaxed);
  bool reopen = requests != reopens_seen_;
  if (!reopen) {
    struct stat at {};
    struct stat held {};
    reopen = ::stat(file_.c_str(), &at) != 0 || ::fstat(fd_.get(), &held) != 0 ||
             at.st_dev != held.st_dev || at.st_ino != held.st_ino;
  }
  if (!reopen) return Error();
  if (Error e = open_for_append(file_, fd_); !e.ok()) return e;
  reopens_seen_ = requests;
  return Error();
}

Error Report::append(const DeviceRow& row, std::time_t when) {
  const std::string line = report_line(row, when, context_);
  std::lock_guard lock(mutex_);
  if (fd_.get() < 0) return Error();
  if (Error e = follow_path(); !e.ok()) return e;
  if (Error e = append_whole(fd_.get(), line); !e.ok()) {
    return Error("cannot write report " + file_ + ": " + e.text());
  }
  return Error();
}

bool has_record_since(const std::string& report, const std::string& location,
                      const std::string& serial, std::time_t since) {
  std::ifstream in(report, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(size > kReportTail ? size - kReportTail : 0);
  std::string text;
  if (size > kReportTail) std::getline(in, text);  // most likely the end of a line
  while (std::getline(in, text)) {
    const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object()) continue;
    if (text_of(line, "location") != location || text_of(line, "serial") != serial) continue;
    if (parse_iso_time(text_of(line, "time")) >= since) return true;
  }
  return false;
}

}  // namespace fwu
