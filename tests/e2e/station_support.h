// Support of the station's end-to-end tests: the station as a process and its report's lines.
#pragma once

#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace fwu::testing {

inline HarnessRun run_station(std::vector<std::string> args) {
  args.insert(args.begin(), STATION_BINARY);
  return run_program(std::move(args));
}

// The report's lines, each parsed (a line that is no valid JSON throws).
inline std::vector<nlohmann::json> report_lines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  const std::string text = read_text(path);
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(nlohmann::json::parse(text.substr(at, end - at)));
  }
  return lines;
}

// Waits up to `limit` until `file` holds `text`.
inline bool wait_for_text(const std::string& file, const std::string& text,
                          std::chrono::milliseconds limit = 30s) {
  const auto end = Clock::now() + limit;
  while (read_text(file).find(text) == std::string::npos) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The station in the background, its output in DIR/NAME.out and DIR/NAME.err.
struct Station {
  Subprocess proc;
  std::string out, err;
  Station(const TempDir& dir, std::vector<std::string> args, const std::string& name = "station")
      : out(dir / (name + ".out")), err(dir / (name + ".err")) {
    args.insert(args.begin(), STATION_BINARY);
    const Error e = proc.start(args, out, err);
    EXPECT_TRUE(e.ok()) << e.text();
  }
};

}  // namespace fwu::testing
