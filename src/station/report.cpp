#include "station/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "base/errno_text.h"
#include "base/local_time.h"
#include "station/whole_lines.h"

namespace fwu {
namespace {

nlohmann::ordered_json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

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
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
  if (fd.get() < 0) return Error("cannot open report " + file + ": " + errno_text(errno));
  if (::fstat(fd.get(), &st) != 0) {
    return Error("cannot open report " + file + ": " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return Error("report " + file + " is not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  out = std::move(fd);
  return Error();
}

// The lines of the report's last part: far more than the lines of the few seconds in which a
// record of the last station's last units can have been written.
std::vector<std::string> tail_lines(const std::string& report) {
  std::vector<std::string> lines;
  std::ifstream in(report, std::ios::binary);
  if (!in) return lines;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(size > kReportTail ? size - kReportTail : 0);
  std::string text;
  if (size > kReportTail) std::getline(in, text);  // most likely the end of a line
  while (std::getline(in, text)) lines.push_back(std::move(text));
  return lines;
}

}  // namespace

std::string report_line(const DeviceRow& row, std::time_t when, const ReportContext& context,
                        uint64_t seq) {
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
      {"id", text_or_null(row.attempt)},
      {"seq", seq},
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

Error Report::open(const std::string& file, std::string& found) {
  file_ = file;
  reopens_seen_ = reopen_requests.load(std::memory_order_relaxed);
  if (Error e = open_for_append(file, fd_); !e.ok()) return e;
  if (Error e = end_on_a_whole_line(fd_.get(), file, "report", found); !e.ok()) {
    return Error("cannot read report " + file + ": " + e.text());
  }
  for (const std::string& text : tail_lines(file)) {
    const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    const auto seq = line.is_object() ? line.find("seq") : line.end();
    if (line.is_object() && seq != line.end() && seq->is_number_unsigned()) {
      last_seq_ = std::max(last_seq_, seq->get<uint64_t>());
    }
  }
  return Error();
}

void Report::continue_after(uint64_t seq) {
  std::lock_guard lock(mutex_);
  last_seq_ = std::max(last_seq_, seq);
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

Error Report::append(const DeviceRow& row, std::time_t when, uint64_t* seq) {
  std::lock_guard lock(mutex_);
  if (fd_.get() < 0) return Error();
  if (Error e = follow_path(); !e.ok()) return e;
  const std::string line = report_line(row, when, context_, last_seq_ + 1);
  if (Error e = append_whole(fd_.get(), line); !e.ok()) {
    return Error("cannot write report " + file_ + ": " + e.text());
  }
  // On the disk before the journal says the unit has its record: a power cut then loses
  // neither.
  if (Error e = sync_data(fd_.get()); !e.ok()) {
    return Error("cannot write report " + file_ + ": " + e.text());
  }
  ++last_seq_;
  if (seq) *seq = last_seq_;
  return Error();
}

uint64_t Report::last_seq() const {
  std::lock_guard lock(mutex_);
  return last_seq_;
}

std::map<std::string, std::string> recorded_attempts(const std::string& report) {
  std::map<std::string, std::string> ids;
  // And the report rotated away last: a rotation may fall between a record and its journal end.
  for (const std::string& file : {report, report + ".1"}) {
    for (const std::string& text : tail_lines(file)) {
      const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
      if (!line.is_object()) continue;
      if (std::string id = text_of(line, "id"); !id.empty()) ids[id] = text_of(line, "result");
    }
  }
  return ids;
}

std::string clock_of(const std::string& time) {
  return time.size() >= 16 && time[10] == 'T' ? time.substr(11, 5) : time;
}

std::map<std::string, PlaceRecord> last_records(const std::string& report) {
  std::map<std::string, PlaceRecord> places;
  for (const std::string& text : tail_lines(report)) {
    const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object()) continue;
    PlaceRecord& p = places[text_of(line, "location")];
    p.result = text_of(line, "result");
    p.error = text_of(line, "error");
    if (p.result == "interrupted") p.interrupted_at = clock_of(text_of(line, "time"));
  }
  places.erase("");
  return places;
}

bool has_record_since(const std::string& report, const std::string& location,
                      const std::string& serial, std::time_t since) {
  for (const std::string& text : tail_lines(report)) {
    const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object()) continue;
    if (text_of(line, "location") != location || text_of(line, "serial") != serial) continue;
    if (parse_iso_time(text_of(line, "time")) >= since) return true;
  }
  return false;
}

}  // namespace fwu
