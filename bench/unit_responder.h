#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/stop_and_wait.h"
#include "image/firmware.h"

namespace fwu::bench {

/// Where the units' ports are listed: each unit's path while it serves, none while it restarts.
/// Thread-safe.
class UnitBoard {
 public:
  /// `file` empty: listed in memory only (take()).
  UnitBoard(std::string file, size_t units);
  /// Lists unit `unit` at `path` (empty: not listed) and rewrites the file, if any.
  void set(size_t unit, const std::string& path);
  /// Waits until unit `unit` is listed for the `nth` time (from 1) or later, for at most `limit`;
  /// its path, or empty when it was not listed then. (A new pty may have the path of the last.)
  std::string take(size_t unit, int nth, std::chrono::milliseconds limit);

 private:
  const std::string file_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> paths_;
  std::vector<int> listings_;
};

/// The least a unit can do, on a thread of its own with blocking I/O: on a new pty it answers
/// each probe's line feed with its main application's prompt, then takes the main application's
/// exchange of `fw` frame by frame as the protocol sends it, restarts (the pty closed, a new one
/// `restart_delay` later) and does the same as its updater, then ends. Bytes other than the
/// expected ones end it with a problem. Its one wait is the simulator's: a short block is
/// answered 20 ms after its data, as devsim waits for the bytes that may trail it.
class UnitResponder {
 public:
  UnitResponder(size_t unit, const FirmWare& fw, std::chrono::milliseconds restart_delay,
                UnitBoard& board);
  /// Joins the thread.
  ~UnitResponder();
  UnitResponder(const UnitResponder&) = delete;
  UnitResponder& operator=(const UnitResponder&) = delete;

  /// Waits for the unit to end; empty when both exchanges came as expected.
  std::string finish();

 private:
  void run();
  // Serves one connection on `master`: prompts until the first frame, then the frames.
  std::string serve(int master, const std::vector<Frame>& frames, const Bytes& prompt);

  const size_t unit_;
  const std::vector<Frame> exchanges_[2];
  const std::chrono::milliseconds restart_delay_;
  UnitBoard& board_;
  std::string problem_;
  std::thread thread_;
};

}  // namespace fwu::bench
