#include "records/shipper.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "base/descriptors.h"
#include "records/connection.h"
#include "records/database_url.h"
#include "records/file_watch.h"
#include "records/records_table.h"
#include "records/report_reader.h"

namespace fwu::records {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstRetry{500};
// A server back from a restart is found within this.
constexpr milliseconds kLongestRetry{5000};
// A look at the files even without a word from the watch, in case it missed one.
constexpr milliseconds kLookAnyway{2000};

constexpr const char* kInsert =
    "INSERT INTO records (\"time\", station, location, serial, ports, result, error, seconds, "
    "passes, image_md5, image_bytes, restart_seconds, ack_median, ack_max, id, seq, line) "
    "SELECT \"time\", station, location, serial, ports, result, error, seconds, passes, "
    "image_md5, image_bytes, restart_seconds, ack_median, ack_max, id, seq, line "
    "FROM jsonb_to_recordset($1::jsonb) AS r(\"time\" timestamptz, station text, location text, "
    "serial text, ports text[], result text, error text, seconds double precision, passes "
    "bigint, image_md5 text, image_bytes bigint, restart_seconds double precision[], ack_median "
    "double precision, ack_max double precision, id text, seq bigint, line jsonb) "
    "ON CONFLICT (id) DO NOTHING";

class Shipper {
 public:
  Shipper(const ShipOptions& options, const StopSignal& stop,
          const std::function<void(const std::string&)>& say)
      : options_(options), stop_(stop), say_(say), reader_(options.report, say) {}

  int run();

 private:
  // Connects and learns where to resume; false when stopped first. `fatal` is set for a
  // failure that retrying cannot mend (at the start only).
  bool connect(bool at_start, bool& fatal);
  Error resume();
  Error insert(const std::vector<Record>& batch);
  // A failure of the database: said once until it is back; then a pause before the retry.
  void lost(const Error& e);
  bool pause(milliseconds length) const;

  const ShipOptions& options_;
  const StopSignal& stop_;
  const std::function<void(const std::string&)>& say_;
  ReportReader reader_;
  FileWatch watch_;
  Connection db_;
  std::string station_;
  bool away_ = false;
  std::string refused_;  // the last refusal said, until a batch goes in
  milliseconds retry_ = kFirstRetry;
  uint64_t shipped_ = 0;
};

bool Shipper::pause(milliseconds length) const {
  wait_readable(stop_.fd, std::chrono::steady_clock::now() + length);
  return !stop_.requested();
}

void Shipper::lost(const Error& e) {
  if (db_.broken()) {
    if (!away_) say_(e.text() + "; trying again until the database is back");
    away_ = true;
  } else if (e.text() != refused_) {
    // The server is there and refuses the batch: named, and tried again, never passed over.
    say_(e.text() + "; trying again");
    refused_ = e.text();
  }
  db_ = Connection();
  pause(retry_);
  retry_ = std::min(retry_ * 2, kLongestRetry);
}

Error Shipper::resume() {
  if (Error e = check_records_table(db_); !e.ok()) return e;
  while (station_.empty()) {
    if (Error e = reader_.find_station(station_); !e.ok()) return e;
    if (!station_.empty()) break;
    // Nothing to resume from until the station writes its first record.
    watch_.wait(stop_.fd, kLookAnyway);
    if (stop_.requested()) return Error();
  }
  Rows rows;
  if (Error e = db_.exec("SELECT max(seq) FROM records WHERE station = $1", {station_}, &rows);
      !e.ok()) {
    return e;
  }
  const std::optional<std::string>& max = rows.rows.at(0).at(0);
  const int64_t last = max ? std::stoll(*max) : -1;
  if (away_) {
    say_("the database is back; shipping " + station_ + "'s records after seq " +
         std::to_string(last));
  }
  away_ = false;
  retry_ = kFirstRetry;
  return reader_.restart(last);
}

bool Shipper::connect(bool at_start, bool& fatal) {
  fatal = false;
  while (!stop_.requested()) {
    ConnectFailure failure;
    Error e = db_.open(options_.database, failure);
    if (e.ok()) e = resume();
    if (e.ok()) return !stop_.requested();
    // At the start, what a retry cannot mend ends the program: the URL, the login, the table.
    if (at_start && (failure == ConnectFailure::kRefused || (db_.is_open() && !db_.broken()))) {
      say_(e.text());
      fatal = true;
      return false;
    }
    lost(e);
  }
  return false;
}

Error Shipper::insert(const std::vector<Record>& batch) {
  std::string rows = "[";
  for (const Record& r : batch) {
    if (rows.size() > 1) rows += ',';
    rows += r.row;
  }
  rows += ']';
  // One statement: one transaction, all of the batch or none of it.
  Error e = db_.exec(kInsert, {rows});
  if (!e.ok()) {
    return Error("cannot insert records " + std::to_string(batch.front().seq) + " to " +
                 std::to_string(batch.back().seq) + " of " + options_.report + ": " + e.text());
  }
  shipped_ += batch.size();
  refused_.clear();
  return Error();
}

int Shipper::run() {
  if (Error e = check_database_url(options_.database); !e.ok()) {
    say_(e.text());
    return 2;
  }
  if (Error e = watch_.watch(options_.report); !e.ok()) say_(e.text() + "; looking every 200 ms");
  bool fatal = false;
  if (!connect(true, fatal)) return fatal ? 2 : 0;
  say_("shipping " + options_.report + " into " + url_without_password(options_.database));
  std::vector<Record> batch;
  while (!stop_.requested()) {
    batch.clear();
    ReportReader::Status status;
    Error e = reader_.read(batch, options_.batch, status);
    if (e.ok() && !batch.empty()) e = insert(batch);
    if (e.ok() && status == ReportReader::Status::kRotated) e = resume();
    if (!e.ok()) {
      lost(e);
      if (!connect(false, fatal)) break;
      continue;
    }
    if (status == ReportReader::Status::kIdle) watch_.wait(stop_.fd, kLookAnyway);
  }
  say_("stopped: " + std::to_string(shipped_) + " records shipped, " +
       std::to_string(reader_.skipped()) + " lines passed over");
  return 0;
}

}  // namespace

int ship(const ShipOptions& options, const StopSignal& stop,
         const std::function<void(const std::string&)>& say) {
  return Shipper(options, stop, say).run();
}

}  // namespace fwu::records
