#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace fwu {

/// Log lines waiting for an output that may not be read (a stopped terminal, a pipe nobody
/// drains). At most a bound of bytes waits: beyond it the oldest lines are dropped and counted,
/// so that a stalled output costs no more memory than that and no worker ever waits for it.
/// Not thread-safe: its owner locks.
class PendingLines {
 public:
  struct Line {
    std::string text;    ///< without its line feed
    bool error = false;  ///< for standard error
  };
  /// `dropped(n)` is the line put in place of `n` dropped lines, once the output moves again.
  PendingLines(size_t bound, std::function<std::string(size_t)> dropped)
      : bound_(bound), dropped_(std::move(dropped)) {}

  void push(std::string text, bool error = false);
  bool empty() const { return lines_.empty() && unsaid_ == 0; }
  /// Every line waiting, in order; when lines were dropped since the last take, the line that
  /// says how many comes first.
  std::vector<Line> take();
  /// How many lines were dropped since the start.
  size_t dropped() const { return dropped_total_; }

 private:
  static size_t cost(const Line& l) { return l.text.size() + sizeof(Line); }

  size_t bound_;
  std::function<std::string(size_t)> dropped_;
  std::deque<Line> lines_;
  size_t bytes_ = 0;
  size_t unsaid_ = 0;  // dropped, not yet said
  size_t dropped_total_ = 0;
};

/// "N lines of output were dropped while standard output was not read; the report has every
/// record" (`what` names the output; without a report, the second half is left out).
std::string dropped_lines_text(size_t n, const std::string& what, bool reported);

}  // namespace fwu
