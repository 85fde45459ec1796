// firmware_records' speed: 100,000 records shipped into an empty table, and the CPU time of a
// shipper that follows a report nobody writes to. Against a PostgreSQL server of its own (the
// tests' kit); it measures and prints, it asserts nothing.
//
//   records_bench [RECORDS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/child_process.h"
#include "records/connection.h"
#include "records/records_table.h"
#include "records/report_writer.h"
#include "records/test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The CPU seconds (user and system) that process `pid` has used so far; -1 where /proc has none.
double cpu_seconds([[maybe_unused]] pid_t pid) {
#if defined(__linux__)
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return -1;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int k = 3; k < 14; ++k) fields >> skip;  // state .. cmajflt
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
#else
  return -1;
#endif
}

long long rows_in(fwu::records::Connection& db) {
  fwu::records::Rows rows;
  if (!db.exec("SELECT count(*) FROM records", {}, &rows).ok() || rows.rows.empty() ||
      !rows.rows[0][0]) {
    return -1;
  }
  return std::stoll(*rows.rows[0][0]);
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  fwu::records::testing::TestServer server;
  if (fwu::Error e = server.start(); !e.ok()) {
    std::fprintf(stderr, "records_bench: %s\n", e.text().c_str());
    return 1;
  }
  fwu::records::Connection db;
  fwu::records::ConnectFailure failure;
  if (fwu::Error e = db.open(server.url(), failure);
      !e.ok() || !(e = fwu::records::create_records_table(db)).ok()) {
    std::fprintf(stderr, "records_bench: %s\n", e.text().c_str());
    return 1;
  }
  fwu::testing::TempDir dir("records-bench");
  const std::string report = dir / "report.jsonl";
  fwu::records::testing::ReportWriter writer(report, "bench-1", 1);
  if (fwu::Error e = writer.append(records); !e.ok()) {
    std::fprintf(stderr, "records_bench: %s\n", e.text().c_str());
    return 1;
  }
  fwu::ChildProcess shipper;
  fwu::ChildSpec spec;
  spec.argv = {FIRMWARE_RECORDS, "ship", "--report", report, "--database", server.url()};
  spec.files = {"/dev/null", dir / "ship.out", dir / "ship.err"};
  const auto start = Clock::now();
  if (fwu::Error e = shipper.start(spec); !e.ok()) {
    std::fprintf(stderr, "records_bench: %s\n", e.text().c_str());
    return 1;
  }
  while (rows_in(db) < records && Clock::now() - start < 300s) std::this_thread::sleep_for(20ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long long shipped = rows_in(db);
  std::printf(
      "%lld of %d records shipped into an empty table in %.2f s (%.0f records/s; "
      "goal: under 20 s)\n",
      shipped, records, seconds, static_cast<double>(shipped) / seconds);
  // Idle: the report is no longer written to.
  std::this_thread::sleep_for(1s);
  const double before = cpu_seconds(shipper.pid());
  std::this_thread::sleep_for(10s);
  const double after = cpu_seconds(shipper.pid());
  if (before >= 0 && after >= 0) {
    std::printf("a shipper following an idle report: %.1f ms of CPU in 10 s (%.3f %%)\n",
                (after - before) * 1e3, (after - before) * 10.0);
  }
  shipper.stop(SIGTERM, 10s);
  return shipped == records ? 0 : 1;
}
