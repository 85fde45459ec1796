#include "station/console/pending_lines.h"

namespace fwu {

void PendingLines::push(std::string text, bool error) {
  Line& line = lines_.emplace_back(Line{std::move(text), error});
  bytes_ += cost(line);
  // The newest line stays even when it alone is over the bound: it is the one most worth
  // seeing once the output moves.
  while (bytes_ > bound_ && lines_.size() > 1) {
    bytes_ -= cost(lines_.front());
    lines_.pop_front();
    ++unsaid_;
    ++dropped_total_;
  }
}

std::vector<PendingLines::Line> PendingLines::take() {
  std::vector<Line> taken;
  taken.reserve(lines_.size() + 1);
  if (unsaid_ > 0) taken.push_back({dropped_(unsaid_), false});
  unsaid_ = 0;
  for (Line& l : lines_) taken.push_back(std::move(l));
  lines_.clear();
  bytes_ = 0;
  return taken;
}

std::string dropped_lines_text(size_t n, const std::string& what, bool reported) {
  std::string text = n == 1 ? "1 line of output was dropped while "
                            : std::to_string(n) + " lines of output were dropped while ";
  text += what + " was not read";
  if (reported) text += "; the report has every record";
  return text;
}

}  // namespace fwu
