// The device's answers: the normal bytes, or what a fault that hits the answer makes of them,
// written at the pace of the prompt's style.

#include <optional>

#include "tools/devsim/device.h"

namespace fwu::devsim {

Task<Device::Flow> Device::answer(Point p, std::optional<Section> s, int nth, ByteView normal) {
  const double gap = p == Point::kPrompt && config_.prompt.kind == PromptStyle::Kind::kSlow
                         ? config_.prompt.gap
                         : 0.0;
  // A busy program: the first line feed of a connection waits, and whatever arrives meanwhile
  // waits behind it.
  if (p == Point::kPrompt && ++connection_prompts_ == 1 &&
      config_.prompt.kind == PromptStyle::Kind::kLate && !co_await pause(config_.prompt.late)) {
    co_return Flow::kStop;
  }
  const Fault* f = faults_.find(p, s, nth);
  if (!f) co_return co_await send(normal, gap);
  log("fault " + describe(*f) + " fired");
  if (p != Point::kPrompt && f->stops_host()) faults_.fired(*f);
  switch (f->action) {
    case Action::kNone:
      co_return Flow::kOn;
    case Action::kWrong:
      co_return co_await send(f->wrong, gap);
    case Action::kDelay:
      if (!co_await pause(f->delay)) co_return Flow::kStop;
      co_return co_await send(normal, gap);
    case Action::kVanish:
    case Action::kVanishHalf:
      co_return Flow::kVanish;
  }
  co_return Flow::kOn;
}

Task<Device::Flow> Device::send(ByteView bytes, double gap) {
  if (config_.silent) co_return Flow::kOn;
  if (gap <= 0) {
    const Io io = co_await ep_->write_all(*loop_, bytes);
    co_return io == Io::kStop ? Flow::kStop : Flow::kOn;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && !co_await pause(gap)) co_return Flow::kStop;
    if (co_await ep_->write_all(*loop_, bytes.subspan(i, 1)) == Io::kStop) co_return Flow::kStop;
  }
  co_return Flow::kOn;
}

}  // namespace fwu::devsim
