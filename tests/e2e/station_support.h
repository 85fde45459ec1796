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

}  // namespace fwu::testing
