// --skip-updated's start-up cost: the index of updated serial numbers built from a report of
// RECORDS lines (default 1,000,000) as the station writes them, one unit in ten updated twice;
// the wall time and the memory it takes. It measures and prints, it asserts nothing.
//
//   skip_index_bench [RECORDS]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "station/report.h"
#include "station/updated_index.h"
#include "tests/support/files.h"

namespace {

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
#if defined(__APPLE__)
  return usage.ru_maxrss / 1024;  // bytes there
#else
  return usage.ru_maxrss;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  fwu::testing::TempDir dir("skip-index-bench");
  const std::string report = dir / "report.jsonl";
  const fwu::ReportContext context{"bench-3", "0123456789abcdef0123456789abcdef", 1'048'576};
  {
    std::FILE* out = std::fopen(report.c_str(), "w");
    if (!out) return 1;
    fwu::DeviceRow row;
    row.ports = {"/dev/ttyACM0", "/dev/ttyACM1"};
    row.restarts = {1.02, 0.98};
    row.acks = fwu::AckLatency{0.004, 0.012};
    row.passes = 2;
    row.seconds = 21.5;
    for (long k = 0; k < records; ++k) {
      // A tenth of the units come back for a second update; one record in twenty failed.
      const long unit = k % 10 == 9 ? k - 9 : k;
      row.serial = "SN" + std::to_string(100'000'000 + unit);
      row.location = "1-" + std::to_string(1 + k % 16);
      row.result = k % 20 == 7 ? fwu::UnitResult::kFailed : fwu::UnitResult::kUpdated;
      row.error = row.result == fwu::UnitResult::kFailed ? "Timeout waiting for device answer" : "";
      char id[33];
      std::snprintf(id, sizeof id, "%032lx", k);
      row.attempt = id;
      const std::string line =
          fwu::report_line(row, 1'800'000'000 + k, context, static_cast<uint64_t>(k + 1));
      std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fclose(out);
  }
  const long rss_before = max_rss_kib();
  fwu::UpdatedIndex index(context.image_md5);
  std::vector<std::string> problems;
  const auto start = std::chrono::steady_clock::now();
  index.build(report, problems);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "skip index: %ld report lines read in %.2f s (%.2f us a line), %zu serials, "
      "peak RSS +%.1f MiB, %zu problems\n",
      records, seconds, seconds * 1e6 / static_cast<double>(records), index.size(),
      static_cast<double>(max_rss_kib() - rss_before) / 1024.0, problems.size());
  return 0;
}
