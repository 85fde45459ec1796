#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "records/connection.h"
#include "records/report_writer.h"
#include "records/test_server.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace fwu::records::testing {

/// A test's own server, database and folder; the table made by `firmware_records init`.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    const Error e = server.start();
    ASSERT_TRUE(e.ok()) << e.text();
    ASSERT_TRUE(server.create_database("line").ok());
    url = server.url("line");
  }

  /// Runs firmware_records with `args` to its end: its status, its standard error in `err`.
  int run(const std::vector<std::string>& args, std::string* err = nullptr,
          std::string* out = nullptr) {
    fwu::testing::Subprocess p;
    std::vector<std::string> argv = {FIRMWARE_RECORDS};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out_path = dir / ("out" + std::to_string(runs)),
                      err_path = dir / ("err" + std::to_string(runs));
    ++runs;
    if (!p.start(argv, out_path, err_path).ok()) return -1;
    const int status = p.wait(std::chrono::seconds(60));
    if (err) *err = fwu::testing::read_text(err_path);
    if (out) *out = fwu::testing::read_text(out_path);
    return status;
  }

  void init() {
    std::string err;
    ASSERT_EQ(run({"init", "--database", url}, &err), 0) << err;
  }

  /// A shipper of `report` running in the background, its standard error in `err_path`.
  void start_shipper(fwu::testing::Subprocess& p, const std::string& report,
                     const std::string& err_path) {
    ASSERT_TRUE(
        p.start({FIRMWARE_RECORDS, "ship", "--report", report, "--database", url}, {}, err_path)
            .ok());
  }

  /// The rows of the table now; -1 when the database cannot be asked.
  int64_t rows() {
    Connection db;
    ConnectFailure failure;
    Rows r;
    if (!db.open(url, failure).ok() || !db.exec("SELECT count(*) FROM records", {}, &r).ok()) {
      return -1;
    }
    return std::stoll(*r.rows[0][0]);
  }

  /// Waits up to `limit` for the table to hold `n` rows or more.
  bool wait_rows(int64_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (rows() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  Error check(const std::vector<const ReportWriter*>& writers) {
    Connection db;
    ConnectFailure failure;
    if (Error e = db.open(url, failure); !e.ok()) return e;
    return check_shipped(db, writers);
  }

  fwu::testing::TempDir dir{"records-test"};
  TestServer server;
  std::string url;
  int runs = 0;
};

}  // namespace fwu::records::testing
