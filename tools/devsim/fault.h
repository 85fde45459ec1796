#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "tools/devsim/wire.h"

namespace fwu::devsim {

/// The places where the device answers the host.
enum class Point {
  kPrompt,    ///< "\r\ncmd :>" / "\r\nupd :>" after a line feed
  kEcho,      ///< "fwupdater self\r\n" after the main-application command
  kReply,     ///< AA 55 FF 02 after the updater command
  kStartAck,  ///< a section's start acknowledgement (0x02, 0x04, 0x06)
  kBlockAck,  ///< 0x1E after a block frame
  kTagAck,    ///< a section's tag acknowledgement (0x12, 0x14, 0x16)
  kEndAck,    ///< 0x10 after the updater's end code
};

/// What the device does instead of its normal answer.
enum class Action {
  kNone,        ///< sends nothing
  kWrong,       ///< sends `Fault::wrong` instead
  kDelay,       ///< sends the normal answer after `Fault::delay` seconds
  kVanish,      ///< closes its port for good instead of answering
  kVanishHalf,  ///< block points only: closes its port after half of the block's data arrived
};

/// One fault: which answers it hits and what happens there. It hits every answer that matches.
struct Fault {
  Point point = Point::kPrompt;
  std::optional<Section> section{};  ///< none: any section
  /// 0: every occurrence. Otherwise the N-th (from 1): for block points the N-th block of each
  /// section transfer, for the other points the N-th time since the device started.
  int nth = 0;
  Action action = Action::kNone;
  Bytes wrong{};       ///< kWrong: the bytes sent instead (may be shorter or longer)
  double delay = 0.0;  ///< kDelay: seconds

  /// Whether the host cannot go on after this fault fires (no answer, wrong answer, vanish).
  bool stops_host() const { return action != Action::kDelay; }
};

/// How prompts are sent.
struct PromptStyle {
  enum class Kind {
    kNormal,   ///< the prompt as it is
    kUpper,    ///< "\r\nCMD :>"
    kEchoLf,   ///< the line feed echoed before the prompt
    kPartial,  ///< only the first `partial` bytes
    kSlow,     ///< one byte at a time, `gap` seconds apart
    kExtra,    ///< the prompt followed by more text
    kLate,     ///< the first prompt of each connection `late` seconds after its line feed
  };
  Kind kind = Kind::kNormal;
  double gap = 0.0;
  size_t partial = 7;
  double late = 0.0;
};

/// The bytes of a prompt ("\r\ncmd :>" or "\r\nupd :>") as `style` shapes them (kSlow, kLate:
/// unchanged).
Bytes styled_prompt(std::string_view prompt, const PromptStyle& style);

/// Parses "SELECTOR=ACTION": SELECTOR is POINT[:SECTION][:N] with POINT one of prompt, echo,
/// reply, start-ack, block-ack (or block), tag-ack, end-ack and SECTION one of fwupdater,
/// maincode, fpgacore; ACTION is none, wrong:HEX, delay:SECONDS, vanish or vanish-half.
Error parse_fault(std::string_view text, Fault& fault);
/// Parses the argument of --vanish, "SELECTOR[:half]", as a vanish fault.
Error parse_vanish(std::string_view text, Fault& fault);
/// Parses normal, upper, echo-lf, partial[:N], slow:SECONDS, extra or late:SECONDS.
Error parse_prompt(std::string_view text, PromptStyle& style);
/// Parses hexadecimal bytes ("AA55FF03", also "aa 55 ff 03"); an odd digit count fails.
Error parse_hex(std::string_view text, Bytes& out);

/// The fault written back in the syntax parse_fault takes.
std::string describe(const Fault& fault);

}  // namespace fwu::devsim
