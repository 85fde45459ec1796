// Support of the station's end-to-end tests: the station as a process and its report's lines.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e_support.h"
#include "serial_link/port_list.h"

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
struct RunningStation {
  Subprocess proc;
  std::string out, err;
  RunningStation(const TempDir& dir, std::vector<std::string> args,
                 const std::string& name = "station")
      : out(dir / (name + ".out")), err(dir / (name + ".err")) {
    args.insert(args.begin(), STATION_BINARY);
    const Error e = proc.start(args, out, err);
    EXPECT_TRUE(e.ok()) << e.text();
  }
};

/// A station case's rig: the simulator on the small image, and where the report goes.
struct StationRig : Rig {
  std::string report = dir / "report.jsonl";
};
using StationCase = WithRig<StationRig>;

// The time stamp that starts each line of the station's plain output, and its space.
inline const std::regex kLineStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d )");

// Whether every line of `text` starts with a time stamp (and `text` ends in a line feed).
inline bool every_line_stamped(const std::string& text) {
  if (!text.empty() && text.back() != '\n') return false;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    if (!std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(at),
                           text.begin() + static_cast<std::ptrdiff_t>(end), kLineStamp,
                           std::regex_constants::match_continuous)) {
      return false;
    }
  }
  return true;
}

// `text` with the time stamp at the start of each line taken off.
inline std::string without_stamps(const std::string& text) {
  std::string lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::smatch stamp;
    std::string line = text.substr(at, end + 1 - at);
    if (std::regex_search(line, stamp, kLineStamp, std::regex_constants::match_continuous)) {
      line.erase(0, stamp.length());
    }
    lines += line;
  }
  return lines;
}

// The station's port list, copied from the simulator's every 20 ms by a thread of the test's,
// with `shape` applied: the test plays the USB host (a unit listed elsewhere, serials alike) and
// can take the file away for a while.
class Relay {
 public:
  using Shape = std::function<void(std::vector<PortInfo>&)>;
  Relay(std::string from, std::string to, Shape shape)
      : from_(std::move(from)), to_(std::move(to)), shape_(std::move(shape)) {
    copy();
    thread_ = std::thread([this] {
      while (!stop_) {
        copy();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  // Takes the file away (the listing fails) or brings it back.
  void set_missing(bool missing) {
    std::lock_guard lock(mutex_);
    missing_ = missing;
    if (missing) ::unlink(to_.c_str());
  }
  const std::string& file() const { return to_; }

 private:
  void copy() {
    std::lock_guard lock(mutex_);
    if (missing_) return;
    std::vector<PortInfo> ports;
    if (!list_ports_from_file(from_, ports).ok()) return;
    shape_(ports);
    (void)write_port_list_file(to_, ports);
  }

  std::string from_, to_;
  Shape shape_;
  std::mutex mutex_;
  bool missing_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace fwu::testing
