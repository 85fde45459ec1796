// The device's answers: the normal bytes, or what a fault that hits the answer makes of them,
// written at the pace of the prompt's style.

#include <chrono>
#include <optional>

#include "tools/devsim/device.h"

namespace fwu::devsim {

Device::Flow Device::answer(Point p, std::optional<Section> s, int nth, ByteView normal) {
  const double gap = p == Point::kPrompt && config_.prompt.kind == PromptStyle::Kind::kSlow
                         ? config_.prompt.gap
                         : 0.0;
  // A busy program: the first line feed of a connection waits, and whatever arrives meanwhile
  // waits behind it.
  if (p == Point::kPrompt && ++connection_prompts_ == 1 &&
      config_.prompt.kind == PromptStyle::Kind::kLate &&
      !sleep_unless_stopped(std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(config_.prompt.late)),
                            stop_fd_)) {
    return Flow::kStop;
  }
  const Fault* f = faults_.find(p, s, nth);
  if (!f) return send(normal, gap);
  log("fault " + describe(*f) + " fired");
  if (p != Point::kPrompt && f->stops_host()) faults_.fired(*f);
  switch (f->action) {
    case Action::kNone:
      return Flow::kOn;
    case Action::kWrong:
      return send(f->wrong, gap);
    case Action::kDelay:
      if (!sleep_unless_stopped(
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(f->delay)),
              stop_fd_)) {
        return Flow::kStop;
      }
      return send(normal, gap);
    case Action::kVanish:
    case Action::kVanishHalf:
      return Flow::kVanish;
  }
  return Flow::kOn;
}

Device::Flow Device::send(ByteView bytes, double gap) {
  if (config_.silent) return Flow::kOn;
  if (gap <= 0) return ep_->write_all(bytes, stop_fd_) == Io::kStop ? Flow::kStop : Flow::kOn;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && !sleep_unless_stopped(std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(gap)),
                                       stop_fd_)) {
      return Flow::kStop;
    }
    if (ep_->write_all(bytes.subspan(i, 1), stop_fd_) == Io::kStop) return Flow::kStop;
  }
  return Flow::kOn;
}

}  // namespace fwu::devsim
