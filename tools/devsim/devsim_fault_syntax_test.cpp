// The fault, vanish and prompt-style texts: what is taken, and how each reads written back.

#include <gtest/gtest.h>

#include <string>

#include "tools/devsim/devsim_test_support.h"
#include "tools/devsim/fault.h"

namespace fwu::devsim::test {
namespace {

// The prompt style written back in the syntax parse_prompt takes.
std::string described(const PromptStyle& s) {
  // Having no default case lets compilers warn when a new kind is not handled here.
  switch (s.kind) {
    case PromptStyle::Kind::kNormal:
      return "normal";
    case PromptStyle::Kind::kUpper:
      return "upper";
    case PromptStyle::Kind::kEchoLf:
      return "echo-lf";
    case PromptStyle::Kind::kPartial:
      return "partial:" + std::to_string(s.partial);
    case PromptStyle::Kind::kSlow:
      // The parser takes seconds, but this writes whole milliseconds: 0.25 becomes "250ms". The
      // cast cuts off any fraction of a millisecond, so a test value needs to be a whole number of
      // them.
      return "slow:" + std::to_string(static_cast<int>(s.gap * 1000)) + "ms";
    case PromptStyle::Kind::kExtra:
      return "extra";
    case PromptStyle::Kind::kLate:
      return "late:" + std::to_string(static_cast<int>(s.late * 1000)) + "ms";
  }
  // Reached only if the kind holds a value outside the enumerators above.
  return "?";
}

TEST(FaultSyntax, ParsesWhatTheHelpShowsAndRejectsTheRest) {
  // Picks the parser for a case. The vanish grammar is a selector with an optional ":half" and no
  // action, so "block=none" is refused there.
  enum Grammar { kFault, kVanish, kPrompt };
  struct Case {
    Grammar grammar;
    const char* text;
    // The expected text is the normal form, which can differ from the input: "block" becomes
    // "block-ack", "2.0" becomes "2", and hex bytes lose their spaces and capitals. A bare
    // "partial" reads as 7.
    const char* described;  // empty: rejected
  };
  for (const Case& c : {
           Case{kFault, "block-ack:3=none", "block-ack:3=none"},
           Case{kFault, "start-ack:maincode=wrong:07", "start-ack:maincode=wrong:07"},
           Case{kFault, "echo=delay:2.0", "echo=delay:2"},
           Case{kFault, "block:fpgacore:2=vanish-half", "block-ack:fpgacore:2=vanish-half"},
           Case{kFault, "reply=wrong:AA 55 ff", "reply=wrong:aa55ff"},
           Case{kFault, "prompt:2=wrong:0d0a", "prompt:2=wrong:0d0a"},
           Case{kFault, "tag-ack:fwupdater=vanish", "tag-ack:fwupdater=vanish"},
           Case{kFault, "echo=vanish-half", ""},
           Case{kFault, "echo:maincode=none", ""},
           Case{kFault, "block-ack:3", ""},
           Case{kFault, "tag-ack=wrong:", ""},
           Case{kFault, "tag-ack=wrong", ""},
           Case{kFault, "tag-ack=wrong:ABC", ""},
           Case{kFault, "end-ack=delay:-1", ""},
           Case{kFault, "end-ack=none:1", ""},
           Case{kFault, "block-ack:1:2=none", ""},
           Case{kFault, "ack=none", ""},
           Case{kVanish, "block:3:half", "block-ack:3=vanish-half"},
           Case{kVanish, "tag-ack:maincode", "tag-ack:maincode=vanish"},
           Case{kVanish, "prompt:1", "prompt:1=vanish"},
           Case{kVanish, "echo:half", ""},
           Case{kVanish, "block:0:half", ""},
           Case{kVanish, "block:2:half:half", ""},
           Case{kVanish, ":half", ""},
           Case{kVanish, "block=none", ""},
           Case{kPrompt, "upper", "upper"},
           Case{kPrompt, "partial", "partial:7"},
           Case{kPrompt, "partial:3", "partial:3"},
           Case{kPrompt, "slow:0.25", "slow:250ms"},
           Case{kPrompt, "late:0.9", "late:900ms"},
           Case{kPrompt, "late", ""},
           Case{kPrompt, "late:-1", ""},
           Case{kPrompt, "partial:8", ""},
           Case{kPrompt, "partial:", ""},
           Case{kPrompt, "slow", ""},
           Case{kPrompt, "upper:1", ""},
           Case{kPrompt, "lower", ""},
       }) {
    // Made anew for each case, so a value left by an earlier parse cannot pass for this one's
    // result.
    Fault f;
    PromptStyle style;
    const Error e = c.grammar == kFault    ? parse_fault(c.text, f)
                    : c.grammar == kVanish ? parse_vanish(c.text, f)
                                           : parse_prompt(c.text, style);
    // The first character is zero just when the expected text is empty, so one check covers both
    // the accepted and the rejected cases.
    EXPECT_EQ(e.ok(), *c.described != 0) << c.text << ": " << e.text();
    if (e.ok()) {
      // Fault and vanish texts both fill a Fault, so describe serves the two, and "block:3:half"
      // comes back in the longer fault syntax as "block-ack:3=vanish-half".
      EXPECT_EQ(c.grammar == kPrompt ? described(style) : describe(f), c.described) << c.text;
    } else {
      // The command line prints this text as its reason for refusing, so it must not be empty.
      EXPECT_FALSE(e.text().empty()) << c.text;
    }
  }
}

}  // namespace
}  // namespace fwu::devsim::test
