#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "tools/devsim/fault.h"
#include "tools/devsim/fault_book.h"
#include "tools/devsim/model.h"
#include "tools/devsim/wire.h"

namespace fwu::devsim {

/// How long a short block's last 1 to 3 bytes may lag behind its words: a block whose word
/// count leaves them unstated is answered only after this much silence. They are part of the
/// host's one write of the block, so they come with the words or a USB packet later; the window
/// is paid once per section, by its last block.
constexpr auto kTailWindow = std::chrono::milliseconds(20);

/// An answer the program gives at a fault point; the device's FaultBook decides whether the
/// normal bytes go out as they are.
struct Answer {
  Point point = Point::kPrompt;
  std::optional<Section> section{};
  int nth = 0;  ///< the block's number in its section at block points, else the point's count
  Bytes normal{};
};

/// A change to the record of the section being taken.
struct SectionChange {
  enum class Kind {
    kStarted,  ///< its start code came: the record begins afresh
    kData,     ///< a block ended: `bytes` are appended
    kTagged,   ///< its tag came: `bytes` are the tag, the section is complete
  };
  Section section = Section::kFwupdater;
  Kind kind = Kind::kStarted;
  Bytes bytes{};
};

/// What the device must do after one byte or a passed deadline, in the order of the fields.
struct Outcome {
  enum class End {
    kNone,
    kRestart,     ///< the exchange ended: restart into the next program
    kSwitch,      ///< the switch frame: done (finished if all sections are here), then restart
    kVanishHalf,  ///< `fault` fired halfway through a block: vanish for good
  };
  size_t ignored = 0;  ///< bytes that fitted no step of the program and were dropped
  std::optional<SectionChange> change{};
  std::optional<Answer> answer{};
  End end = End::kNone;
  const Fault* fault = nullptr;  ///< kVanishHalf: the fault that fired
};

/// One of the device's two programs for the life of one connection, fed byte by byte or in runs. It
/// keeps where it is in the exchange and says what the device must do; reading, writing, waiting
/// and the records are the device's.
class DeviceProgram {
 public:
  using Clock = std::chrono::steady_clock;

  /// `faults` numbers the answers and tells which block is cut off halfway (it must outlive the
  /// program); `now` is asked when a short block's announced data has ended.
  DeviceProgram(Program which, const PromptStyle& prompt, FaultBook& faults,
                std::function<Clock::time_point()> now = Clock::now);

  /// The next byte from the host. Once an outcome ends the connection, nothing more is fed.
  Outcome feed(uint8_t b);
  /// The next bytes from the host, fed in order until one gives an outcome that is not empty or
  /// the run ends; `used` tells how many were taken. The outcomes are those of one call a byte.
  Outcome feed(ByteView run, size_t& used);
  /// Until when the device waits for the next byte before calling deadline_passed; none: for
  /// ever. Bytes that are already there are fed even when it passed.
  std::optional<Clock::time_point> deadline() const;
  /// The deadline passed without a byte.
  Outcome deadline_passed();

 private:
  enum class Stage {
    kLine,        // main application: a command line
    kAwaitStart,  // main application's session: the updater section's start code next
    kAwaitEnd,    // main application's session: the section is here, the end code next
    kFrames,      // updater: frames, line feeds and codes
    kSection,     // a section: block markers and its tag code
    kWords,       // a block's word count next
    kData,        // a block's announced data
    kTail,        // a short block's last 1 to 3 bytes
    kTag,         // a section's tag
  };

  Outcome main_line(uint8_t b);
  Outcome updater(uint8_t b);
  Outcome frame_byte(uint8_t b);
  Outcome section_byte(uint8_t b);
  Outcome start_section(Section s);
  Outcome data_ended();
  Outcome end_block();
  Answer counted(Point p, std::optional<Section> s, Bytes normal);

  const Program which_;
  const Bytes prompt_;
  FaultBook& faults_;
  const std::function<Clock::time_point()> now_;

  Stage stage_;
  std::string line_;
  bool session_ = false;  // the updater answered its command
  Bytes frame_;
  Section section_ = Section::kFwupdater;
  int block_ = 0;                // blocks of the section so far
  uint8_t words_ = 0;            // the block's word count
  size_t wanted_ = 0;            // its bytes before the tail: the announced ones, or half of them
  const Fault* half_ = nullptr;  // the fault that cuts the block off halfway
  Bytes taken_;                  // the block's or the tag's bytes so far
  Clock::time_point tail_deadline_{};
};

}  // namespace fwu::devsim
