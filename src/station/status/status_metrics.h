#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwu {

/// A Prometheus histogram: counts at or under each bound, their sum and count.
struct Histogram {
  explicit Histogram(std::vector<double> bounds);
  void observe(double value);

  std::vector<double> bounds;
  std::vector<uint64_t> counts;  ///< one a bound, not cumulative; the last beyond them all
  double sum = 0;
  uint64_t count = 0;
};

/// What GET /metrics tells: the station's records since it started, by result (those it wrote
/// at its start for units an earlier station left among them), and its units now.
struct StationMetrics {
  uint64_t updated = 0, failed = 0, interrupted = 0, skipped = 0;
  uint64_t working = 0;
  Histogram update_seconds{{1, 2, 5, 10, 20, 30, 60, 120, 300, 600}};
  Histogram restart_seconds{{0.5, 1, 2, 3, 5, 10, 20, 30, 60}};
  double start_time = 0;  ///< seconds since the Unix epoch
};

/// `m` in the Prometheus text format 0.0.4, names under firmware_station_.
std::string metrics_text(const StationMetrics& m);

}  // namespace fwu
