#include "records/report_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "station/report.h"
#include "tests/support/files.h"

namespace fwu::records::testing {
namespace {

using nlohmann::ordered_json;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error gzip(const std::string& from, const std::string& to) {
  const std::string text = fwu::testing::read_text(from);
  gzFile gz = gzopen(to.c_str(), "wb");
  if (!gz) return Error("cannot write " + to);
  const bool ok = text.empty() || gzwrite(gz, text.data(), static_cast<unsigned>(text.size())) > 0;
  if (gzclose(gz) != Z_OK || !ok) return Error("cannot write " + to);
  if (::unlink(from.c_str()) != 0) return Error("cannot remove " + from);
  return Error();
}

}  // namespace

ReportWriter::ReportWriter(std::string path, std::string station, uint64_t seed)
    : path_(std::move(path)), station_(std::move(station)), random_(seed) {}

// Made by the station's own report code: the lines are the station's, but for a time of the
// writer's (one a line, at +01:00, so that the tests can order them as text).
std::string ReportWriter::next_line() {
  ++seq_;
  static const UnitResult kResults[] = {UnitResult::kUpdated, UnitResult::kFailed,
                                        UnitResult::kInterrupted};
  static const char* kSerials[] = {
      "DEV0001", "=HYPERLINK(\"x\")", "Ünit \"7\", lot 3", "-12+3", "@sum", "a\tb\nc"};
  const uint64_t r = random_();
  char id[33];
  snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random_()),
           static_cast<unsigned long long>(random_()));
  char time[64];
  snprintf(time, sizeof time, "2027-01-%02dT%02d:%02d:%02d+01:00", 1 + static_cast<int>(seq_ % 28),
           static_cast<int>(seq_ / 3600 % 24), static_cast<int>(seq_ / 60 % 60),
           static_cast<int>(seq_ % 60));
  DeviceRow row;
  row.location = "1-" + std::to_string(r % 16);
  if (r % 7 != 0) row.serial = std::string(kSerials[r % 6]) + std::to_string(seq_);
  row.ports = {"/dev/ttyACM" + std::to_string(r % 4), "/dev/ttyACM" + std::to_string(r % 5)};
  row.result = kResults[(r >> 8) % 3];
  if (row.result == UnitResult::kFailed) row.error = "received wrong answer, \"x\"";
  row.seconds = static_cast<double>(r % 10000) / 100.0;
  row.passes = 1 + static_cast<int>(r % 3);
  row.restarts = {1.25, static_cast<double>(r % 300) / 100.0};
  if (r % 5 != 0) row.acks = AckLatency{0.012, 0.25};
  row.attempt = id;
  const ReportContext context{station_, "0123456789abcdef0123456789abcdef", 211240};
  ordered_json line =
      ordered_json::parse(report_line(row, 0, context, static_cast<uint64_t>(seq_)));
  line["time"] = time;
  return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Error ReportWriter::append(int n) {
  for (int i = 0; i < n; ++i) {
    const std::string line = next_line();
    if (Error e = append_raw(line + "\n"); !e.ok()) return e;
    lines_.push_back(line);
  }
  return Error();
}

Error ReportWriter::append_raw(const std::string& bytes) {
  // Opened for each write, as the station follows its path across rotations.
  fwu::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Error("cannot open " + path_ + ": " + errno_text(errno));
  return write_all(fd.get(), bytes);
}

Error rotate(const std::string& report, bool copy) {
  int last = 0;
  while (exists(report + "." + std::to_string(last + 1)) ||
         exists(report + "." + std::to_string(last + 1) + ".gz")) {
    ++last;
  }
  for (int k = last; k >= 1; --k) {
    const std::string from = report + "." + std::to_string(k);
    const std::string to = report + "." + std::to_string(k + 1);
    if (exists(from + ".gz")) {
      if (::rename((from + ".gz").c_str(), (to + ".gz").c_str()) != 0) return Error("rename");
    } else if (Error e = gzip(from, to + ".gz"); !e.ok()) {
      // delaycompress: FILE.1 stays plain until it moves on.
      return e;
    }
  }
  if (copy) {
    if (!fwu::testing::write_text(report + ".1", fwu::testing::read_text(report))) {
      return Error("cannot copy " + report);
    }
    if (::truncate(report.c_str(), 0) != 0) return Error("cannot truncate " + report);
    return Error();
  }
  if (::rename(report.c_str(), (report + ".1").c_str()) != 0) return Error("rename " + report);
  fwu::UniqueFd created(::open(report.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  return created.get() < 0 ? Error("cannot create " + report) : Error();
}

Error check_shipped(Connection& db, const std::vector<const ReportWriter*>& writers) {
  std::map<std::string, ordered_json> written;
  for (const ReportWriter* w : writers) {
    for (const std::string& line : w->lines()) {
      ordered_json j = ordered_json::parse(line);
      written[j["id"].get<std::string>()] = j;
    }
  }
  Rows counts;
  if (Error e = db.exec("SELECT count(*), count(DISTINCT id) FROM records", {}, &counts); !e.ok()) {
    return e;
  }
  std::string faults;
  const std::string rows = counts.rows[0][0].value_or(""), ids = counts.rows[0][1].value_or("");
  if (rows != std::to_string(written.size()) || ids != rows) {
    faults += "\n  " + rows + " rows, " + ids + " distinct ids, " + std::to_string(written.size()) +
              " lines written";
  }
  Rows gaps;
  if (Error e = db.exec(
          "SELECT station, min(seq), max(seq), count(*) FROM records GROUP BY station", {}, &gaps);
      !e.ok()) {
    return e;
  }
  for (const auto& g : gaps.rows) {
    const int64_t low = std::stoll(*g[1]), high = std::stoll(*g[2]), n = std::stoll(*g[3]);
    if (low != 1 || high - low + 1 != n) {
      faults +=
          "\n  station " + *g[0] + ": seq " + *g[1] + " to " + *g[2] + " in " + *g[3] + " rows";
    }
  }
  size_t differ = 0;
  std::set<std::string> seen;
  Error e = db.each_row("SELECT id, line::text FROM records", {}, [&](const auto& row) {
    auto it = written.find(row[0].value_or(""));
    if (it == written.end() || ordered_json::parse(*row[1]) != it->second) {
      // jsonb orders its keys its own way: compared as objects, whatever their order.
      if (it == written.end() ||
          nlohmann::json::parse(*row[1]) != nlohmann::json::parse(it->second.dump())) {
        ++differ;
      }
    }
    seen.insert(row[0].value_or(""));
    return Error();
  });
  if (!e.ok()) return e;
  if (differ) faults += "\n  " + std::to_string(differ) + " rows differ from their lines";
  if (seen.size() != written.size()) {
    faults += "\n  " + std::to_string(written.size() - std::min(written.size(), seen.size())) +
              " lines have no row";
  }
  return faults.empty() ? Error() : Error("the table is not the reports:" + faults);
}

}  // namespace fwu::records::testing
