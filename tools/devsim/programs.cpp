#include "tools/devsim/programs.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace fwu::devsim {
namespace {

using namespace wire;

// A main application keeps at most this much of a line it cannot parse.
constexpr size_t kMaxLine = 256;
constexpr size_t kMaxTail = 3;

bool is_prefix(const Bytes& frame, ByteView of) {
  return frame.size() <= of.size() && std::equal(frame.begin(), frame.end(), of.begin());
}

bool equals(const Bytes& frame, ByteView of) {
  return frame.size() == of.size() && is_prefix(frame, of);
}

Outcome answering(Answer a) {
  Outcome o;
  o.answer = std::move(a);
  return o;
}

Outcome ignoring(size_t n) {
  Outcome o;
  o.ignored = n;
  return o;
}

Outcome ending(Outcome::End end) {
  Outcome o;
  o.end = end;
  return o;
}

bool empty(const Outcome& o) {
  return o.ignored == 0 && !o.change && !o.answer && o.end == Outcome::End::kNone;
}

}  // namespace

DeviceProgram::DeviceProgram(Program which, const PromptStyle& prompt, FaultBook& faults,
                             std::function<Clock::time_point()> now)
    : which_(which),
      prompt_(styled_prompt(which == Program::kMainApp ? kMainPrompt : kUpdaterPrompt, prompt)),
      faults_(faults),
      now_(std::move(now)),
      stage_(which == Program::kMainApp ? Stage::kLine : Stage::kFrames) {}

Outcome DeviceProgram::feed(uint8_t b) {
  switch (stage_) {
    case Stage::kLine:
      return main_line(b);
    case Stage::kAwaitStart:
      if (b == codes(Section::kFwupdater).start) return start_section(Section::kFwupdater);
      return ignoring(1);
    case Stage::kAwaitEnd:
      return b == kEndCode ? ending(Outcome::End::kRestart) : ignoring(1);
    case Stage::kFrames:
      return updater(b);
    case Stage::kSection:
      return section_byte(b);
    case Stage::kWords: {
      wanted_ = size_t{b} * 4;
      words_ = b;
      const Fault* f = faults_.find(Point::kBlockAck, section_, block_);
      half_ = f && f->action == Action::kVanishHalf ? f : nullptr;
      if (half_) wanted_ /= 2;
      taken_.clear();
      stage_ = Stage::kData;
      return taken_.size() < wanted_ ? Outcome() : data_ended();
    }
    case Stage::kData:
      taken_.push_back(b);
      return taken_.size() < wanted_ ? Outcome() : data_ended();
    case Stage::kTail:
      taken_.push_back(b);
      return taken_.size() < wanted_ + kMaxTail ? Outcome() : end_block();
    case Stage::kTag: {
      taken_.push_back(b);
      const SectionCodes& c = codes(section_);
      if (taken_.size() < c.tag_len) return Outcome();
      Outcome o = answering(counted(Point::kTagAck, section_, Bytes{c.tag_ack}));
      o.change = SectionChange{section_, SectionChange::Kind::kTagged, std::exchange(taken_, {})};
      stage_ = which_ == Program::kMainApp ? Stage::kAwaitEnd : Stage::kFrames;
      return o;
    }
  }
  return Outcome();
}

Outcome DeviceProgram::feed(ByteView run, size_t& used) {
  used = 0;
  while (used < run.size()) {
    if (stage_ == Stage::kData) {
      // A block's data is most of what arrives: it is taken in one go up to its announced end.
      const size_t n = std::min(wanted_ - taken_.size(), run.size() - used);
      taken_.insert(taken_.end(), run.begin() + static_cast<std::ptrdiff_t>(used),
                    run.begin() + static_cast<std::ptrdiff_t>(used + n));
      used += n;
      if (taken_.size() < wanted_) break;
      if (Outcome o = data_ended(); !empty(o)) return o;
      continue;
    }
    if (Outcome o = feed(run[used++]); !empty(o)) return o;
  }
  return Outcome();
}

std::optional<DeviceProgram::Clock::time_point> DeviceProgram::deadline() const {
  if (stage_ != Stage::kTail) return std::nullopt;
  return tail_deadline_;
}

Outcome DeviceProgram::deadline_passed() {
  return stage_ == Stage::kTail ? end_block() : Outcome();
}

// Input is a stream: bytes make up a line, and the line feed that ends the command is part of
// the command, not a request for a prompt.
Outcome DeviceProgram::main_line(uint8_t b) {
  if (b != '\n') {
    if (line_.size() < kMaxLine) line_.push_back(static_cast<char>(b));
    return Outcome();
  }
  const bool command = line_ == kMainCommand;
  line_.clear();
  if (!command) return answering(counted(Point::kPrompt, std::nullopt, prompt_));
  stage_ = Stage::kAwaitStart;
  return answering(counted(Point::kEcho, std::nullopt, bytes_of(kCommandEcho)));
}

Outcome DeviceProgram::updater(uint8_t b) {
  if (!frame_.empty() || b == kFrameStart) return frame_byte(b);
  if (b == '\n' && !session_) return answering(counted(Point::kPrompt, std::nullopt, prompt_));
  if (session_ && b == codes(Section::kMaincode).start) return start_section(Section::kMaincode);
  if (session_ && b == codes(Section::kFpgacore).start) return start_section(Section::kFpgacore);
  if (session_ && b == kEndCode) {
    return answering(counted(Point::kEndAck, std::nullopt, Bytes{kEndAck}));
  }
  return ignoring(1);
}

Outcome DeviceProgram::frame_byte(uint8_t b) {
  frame_.push_back(b);
  if (equals(frame_, kUpdaterCommand)) {
    frame_.clear();
    session_ = true;
    return answering(counted(Point::kReply, std::nullopt,
                             Bytes(std::begin(kUpdaterReply), std::end(kUpdaterReply))));
  }
  if (equals(frame_, kSwitchFrame)) {
    frame_.clear();
    return ending(Outcome::End::kSwitch);
  }
  if (is_prefix(frame_, kUpdaterCommand) || is_prefix(frame_, kSwitchFrame)) return Outcome();
  // Neither frame: what was gathered is dropped, but a new start byte may begin the next one.
  Outcome o = ignoring(frame_.size() - 1);
  frame_.clear();
  if (b == kFrameStart) {
    frame_.push_back(b);
  } else {
    ++o.ignored;
  }
  return o;
}

Outcome DeviceProgram::section_byte(uint8_t b) {
  if (b == kBlockMarker) {
    ++block_;
    stage_ = Stage::kWords;
    return Outcome();
  }
  if (b != codes(section_).tag_code) return ignoring(1);
  taken_.clear();
  stage_ = Stage::kTag;
  return Outcome();
}

Outcome DeviceProgram::start_section(Section s) {
  section_ = s;
  block_ = 0;
  stage_ = Stage::kSection;
  Outcome o = answering(counted(Point::kStartAck, s, Bytes{codes(s).start_ack}));
  o.change = SectionChange{s, SectionChange::Kind::kStarted, {}};
  return o;
}

// The word count is the block length divided by 4, rounded down, so a block whose length is no
// multiple of 4 carries 1 to 3 more bytes than it announces. Only a section's last block can be
// shorter than 512 bytes; the host writes a block's data in one go and then waits for the
// acknowledgement, so bytes that follow at once belong to the block.
Outcome DeviceProgram::data_ended() {
  if (half_ || words_ >= kFullBlockWords) return end_block();
  tail_deadline_ = now_() + kTailWindow;
  stage_ = Stage::kTail;
  return Outcome();
}

Outcome DeviceProgram::end_block() {
  Outcome o;
  o.change = SectionChange{section_, SectionChange::Kind::kData, std::exchange(taken_, {})};
  stage_ = Stage::kSection;
  if (half_) {
    o.end = Outcome::End::kVanishHalf;
    o.fault = half_;
  } else {
    o.answer = Answer{Point::kBlockAck, section_, block_, Bytes{kBlockAck}};
  }
  return o;
}

Answer DeviceProgram::counted(Point p, std::optional<Section> s, Bytes normal) {
  return Answer{p, s, faults_.count(p, s), std::move(normal)};
}

}  // namespace fwu::devsim
