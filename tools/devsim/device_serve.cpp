// Serving one connection: the host's bytes fed to the device's program, and what the program
// says carried out.

#include <optional>
#include <string>
#include <utility>

#include "tools/devsim/device.h"

namespace fwu::devsim {

// The bytes that arrive are fed to the program in runs, each outcome done with before the bytes
// behind it, until it ends the connection or the run stops.
Task<Device::Flow> Device::serve() {
  DeviceProgram running(state_.program(), config_.prompt, faults_);
  connection_prompts_ = 0;
  for (;;) {
    while (pending_pos_ < pending_.size()) {
      size_t used = 0;
      Outcome o = running.feed(ByteView(pending_).subspan(pending_pos_), used);
      pending_pos_ += used;
      if (const Flow f = co_await carry_out(std::move(o)); f != Flow::kOn) co_return f;
    }
    const std::optional<Clock::time_point> deadline = running.deadline();
    bool timed_out = false;
    const Flow f = co_await read_more(deadline.value_or(Clock::time_point::max()), timed_out);
    if (f != Flow::kOn) co_return f;
    if (!timed_out) continue;
    if (!deadline) co_return Flow::kStop;  // waiting for ever does not time out
    if (const Flow g = co_await carry_out(running.deadline_passed()); g != Flow::kOn) co_return g;
  }
}

Task<Device::Flow> Device::carry_out(Outcome o) {
  if (o.ignored > 0) state_.add_ignored(o.ignored);
  if (o.change) record(*o.change);
  if (o.answer) {
    const Flow f =
        co_await answer(o.answer->point, o.answer->section, o.answer->nth, o.answer->normal);
    if (f != Flow::kOn) co_return f;
  }
  switch (o.end) {
    case Outcome::End::kNone:
      co_return Flow::kOn;
    case Outcome::End::kRestart:
      co_return Flow::kRestart;
    case Outcome::End::kSwitch:
      state_.switched();
      co_return Flow::kRestart;
    case Outcome::End::kVanishHalf:
      faults_.fired(*o.fault);
      log("fault " + describe(*o.fault) + " fired");
      co_return Flow::kVanish;
  }
  co_return Flow::kOn;
}

void Device::record(SectionChange& c) {
  state_.apply(c);
  if (c.kind != SectionChange::Kind::kTagged) return;
  write_section_records(c.section);
  log("received " + std::string(section_key(c.section)));
}

Task<Device::Flow> Device::read_more(Clock::time_point deadline, bool& timed_out) {
  timed_out = false;
  pending_.clear();
  pending_pos_ = 0;
  while (pending_.empty()) {
    const Io io = co_await ep_->read_some(*loop_, pending_, deadline, flood_);
    switch (io) {
      case Io::kData:
        break;
      case Io::kTimeout:
        timed_out = true;
        co_return Flow::kOn;
      case Io::kStop:
        co_return Flow::kStop;
      case Io::kGone:
        if (!co_await reopen_tty()) co_return Flow::kStop;
        continue;
    }
    faults_.received(pending_.size());
    state_.received(pending_);
  }
  co_return Flow::kOn;
}

}  // namespace fwu::devsim
