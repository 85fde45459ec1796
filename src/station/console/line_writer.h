#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace fwu {

/// One descriptor's log lines, written by a thread of its own, so that whoever hands a line over
/// never waits on the descriptor. Lines wait in a PendingLines of `bound` bytes.
class LineWriter {
 public:
  /// `dropped(n)` is the line (its stamp included, no line feed) written in place of `n`
  /// dropped lines. Throws std::system_error when no thread can be had.
  LineWriter(int fd, size_t bound, std::function<std::string(size_t)> dropped);
  /// Lets the lines added so far go out for up to a second; a thread still held by its write
  /// then (an output nobody reads) is left to end with the process.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// A line to write (without its line feed).
  void add(std::string line);
  /// Waits until every line added so far has been written (or dropped), or until `deadline`;
  /// false at the deadline.
  bool flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace fwu
