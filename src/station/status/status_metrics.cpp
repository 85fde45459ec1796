/*
 * Counts values into histogram buckets and writes the station's metrics as Prometheus text. An
 * observation touches one bucket only; the running totals that the format asks for are made when
 * the text is written.
 */
#include "station/status/status_metrics.h"

#include <cstdio>

namespace fwu {

// The extra count is for values above the last bound. bounds must stay declared before counts,
// whose size is read from it after the move.
Histogram::Histogram(std::vector<double> b) : bounds(std::move(b)), counts(bounds.size() + 1) {}

void Histogram::observe(double value) {
  // The bounds must be in rising order. A value equal to a bound belongs to it: with bounds 1, 2,
  // 5, a 2 goes to index 1 and a 7 to index 3, the extra one.
  size_t i = 0;
  while (i < bounds.size() && value > bounds[i]) ++i;
  ++counts[i];
  sum += value;
  ++count;
}

namespace {

// Numbers as Prometheus reads them: no locale, no exponent for the counts.
std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.12g", v);
  return text;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP firmware_station_") + name + " " + help + "\n";
  out += std::string("# TYPE firmware_station_") + name + " " + type + "\n";
}

void histogram(std::string& out, const char* name, const char* help, const Histogram& h) {
  family(out, name, "histogram", help);
  const std::string base = std::string("firmware_station_") + name;
  // Each bucket line includes the ones before it: counts 3, 0, 2 are written as 3, 3, 5.
  uint64_t below = 0;
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    below += h.counts[i];
    out += base + "_bucket{le=\"" + number(h.bounds[i]) + "\"} " + std::to_string(below) + "\n";
  }
  // h.count already includes the values beyond the last bound, so +Inf and _count agree.
  out += base + "_bucket{le=\"+Inf\"} " + std::to_string(h.count) + "\n";
  out += base + "_sum " + number(h.sum) + "\n";
  out += base + "_count " + std::to_string(h.count) + "\n";
}

}  // namespace

std::string metrics_text(const StationMetrics& m) {
  std::string out;
  family(out, "units_total", "counter", "Units finished since the station started, by result.");
  // Each result gets its line even at 0, so its series exists before the first such unit.
  for (const auto& [result, n] : {std::pair{"updated", m.updated},
                                  {"failed", m.failed},
                                  {"interrupted", m.interrupted},
                                  {"skipped", m.skipped}}) {
    out += std::string("firmware_station_units_total{result=\"") + result + "\"} " +
           std::to_string(n) + "\n";
  }
  family(out, "units_working", "gauge", "Units being updated now.");
  out += "firmware_station_units_working " + std::to_string(m.working) + "\n";
  histogram(out, "unit_update_seconds",
            "A finished unit's time, from its worker's start to its end.", m.update_seconds);
  histogram(out, "restart_seconds", "A unit's restart, from its port gone to its port back.",
            m.restart_seconds);
  family(out, "start_time_seconds", "gauge",
         "When the station started, in seconds since the Unix epoch.");
  out += "firmware_station_start_time_seconds " + number(m.start_time) + "\n";
  return out;
}

}  // namespace fwu
