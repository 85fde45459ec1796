/*
 * Turns option texts into Fault and PromptStyle values, shapes the bytes of a prompt, and writes a
 * fault back as text. parse_fault and parse_vanish each cut their text into a selector and an
 * action and meet in parse_fault_parts, which reads the selector first and then looks the action
 * up in a word table. parse_prompt uses the same lookup with a table of its own. These parsers
 * fill a local value and hand it over once the whole text was accepted, so after an error the
 * caller's object still has its old content.
 */
#include "tools/devsim/fault.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/numbers.h"

namespace fwu::devsim {
namespace {

// Built with append: GCC 12 at -O3 takes "'" + std::string(...) for an overlapping copy
// (-Wrestrict) and the build treats warnings as errors.
std::string quoted(std::string_view text) {
  std::string s = "'";
  s.append(text).append("'");
  return s;
}

// Two names share kBlockAck. describe takes the first entry whose point matches, so "block-ack"
// has to stay ahead of "block" to be the name written back.
constexpr std::array<std::pair<std::string_view, Point>, 8> kPoints = {{
    {"prompt", Point::kPrompt},
    {"echo", Point::kEcho},
    {"reply", Point::kReply},
    {"start-ack", Point::kStartAck},
    {"block-ack", Point::kBlockAck},
    {"block", Point::kBlockAck},
    {"tag-ack", Point::kTagAck},
    {"end-ack", Point::kEndAck},
}};

// What a main application prints after its prompt when asked for "extra".
constexpr std::string_view kExtraText = " extra\r\n";

// Gives at least one part, even for empty text, so callers may read parts[0] unchecked. Empty
// parts are kept: "a::b" gives "a", "" and "b". The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The longest delay or gap: past any run, and far inside what the clocks' 64-bit nanoseconds
// hold (a delay is turned into them).
constexpr double kMaxSeconds = 1e6;

bool parse_seconds(std::string_view text, double& value) {
  return parse_decimal(text, kMaxSeconds, value).ok();
}

bool parse_count(std::string_view text, int& value) {
  uint64_t v = 0;
  // The upper bound fits a 32-bit int, so the cast below loses nothing; the lower bound keeps out
  // 0, which in Fault::nth means every occurrence.
  if (!parse_whole(text, 1, 999'999'999, v).ok()) return false;
  value = static_cast<int>(v);
  return true;
}

std::optional<Section> section_named(std::string_view name) {
  for (Section s : kSections) {
    if (name == section_key(s)) return s;
  }
  return std::nullopt;
}

// For the other points a section name in the selector is not looked up, so "prompt:maincode" fails
// as a bad count.
bool has_section(Point p) {
  return p == Point::kStartAck || p == Point::kBlockAck || p == Point::kTagAck;
}

// Reads the parts from left to right, with i at the next unread one. "block:maincode:3" sets the
// point to kBlockAck, the section to maincode and nth to 3; "block:3" leaves the section open. May
// leave `fault` half filled on an error.
Error parse_selector(std::string_view text, Fault& fault) {
  std::vector<std::string_view> parts = split(text, ':');
  bool known = false;
  for (const auto& [name, point] : kPoints) {
    if (parts[0] == name) fault.point = point, known = true;
  }
  if (!known) return Error("unknown answer point '" + std::string(parts[0]) + "'");
  size_t i = 1;
  if (i < parts.size() && has_section(fault.point)) {
    // i moves on only when the part names a section; otherwise the same part is tried as a count
    // below.
    if (auto s = section_named(parts[i])) fault.section = s, ++i;
  }
  if (i < parts.size()) {
    if (!parse_count(parts[i], fault.nth)) {
      return Error(quoted(parts[i]).append(" is neither a section nor a count from 1"));
    }
    ++i;
  }
  if (i < parts.size()) return Error(std::string("too many parts in ").append(quoted(text)));
  return Error();
}

// One word of a "WORD[:ARG]" grammar (fault actions, prompt styles) and what it does to the
// value being parsed. Text that fits no word, or gives or leaves out an argument against the
// word's kind, is unknown.
enum class Arg { kNone, kRequired, kOptional };
template <class T>
struct Word {
  std::string_view name;
  Arg arg;
  Error (*apply)(std::string_view arg, bool has_arg, T& out);
};

// Splits at the first colon, so an argument may itself contain colons. `what` names the kind of
// word in the error text.
template <class T, size_t N>
Error parse_word(std::string_view text, const std::array<Word<T>, N>& words, const char* what,
                 T& out) {
  const size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  // Kept apart from the argument's text, because "partial" and "partial:" both give an empty one.
  const bool has_arg = colon != std::string_view::npos;
  const std::string_view arg = has_arg ? text.substr(colon + 1) : "";
  for (const Word<T>& w : words) {
    if (w.name != name) continue;
    // Leaving the loop here leads to the same "unknown" error as a word that is not in the table.
    if ((w.arg == Arg::kNone && has_arg) || (w.arg == Arg::kRequired && !has_arg)) break;
    return w.apply(arg, has_arg, out);
  }
  return Error(std::string("unknown ").append(what).append(" ").append(quoted(text)));
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// Word.
const std::array<Word<Fault>, 5> kActions = {{
    {"none", Arg::kNone,
     [](std::string_view, bool, Fault& f) {
       f.action = Action::kNone;
       return Error();
     }},
    {"vanish", Arg::kNone,
     [](std::string_view, bool, Fault& f) {
       f.action = Action::kVanish;
       return Error();
     }},
    {"vanish-half", Arg::kNone,
     [](std::string_view, bool, Fault& f) {
       // Relies on the selector having been parsed into the same Fault before the action.
       if (f.point != Point::kBlockAck) return Error("vanish-half is for block points only");
       f.action = Action::kVanishHalf;
       return Error();
     }},
    {"wrong", Arg::kRequired,
     [](std::string_view arg, bool, Fault& f) {
       f.action = Action::kWrong;
       if (Error e = parse_hex(arg, f.wrong); !e.ok()) return e;
       // parse_hex accepts text without digits and gives no bytes, so an empty answer has to be
       // refused here.
       if (f.wrong.empty()) return Error("wrong: needs at least one byte (use none for silence)");
       return Error();
     }},
    {"delay", Arg::kRequired,
     [](std::string_view arg, bool, Fault& f) {
       f.action = Action::kDelay;
       if (!parse_seconds(arg, f.delay))
         return Error("bad delay '" + std::string(arg) + "' (0 to 1e6 seconds)");
       return Error();
     }},
}};

// The kind is a template argument so that each instance has the signature Word::apply asks for.
template <PromptStyle::Kind K>
Error plain_style(std::string_view, bool, PromptStyle& s) {
  s.kind = K;
  return Error();
}

const std::array<Word<PromptStyle>, 7> kPromptStyles = {{
    {"normal", Arg::kNone, plain_style<PromptStyle::Kind::kNormal>},
    {"upper", Arg::kNone, plain_style<PromptStyle::Kind::kUpper>},
    {"echo-lf", Arg::kNone, plain_style<PromptStyle::Kind::kEchoLf>},
    {"extra", Arg::kNone, plain_style<PromptStyle::Kind::kExtra>},
    {"partial", Arg::kOptional,
     [](std::string_view arg, bool has_arg, PromptStyle& s) {
       s.kind = PromptStyle::Kind::kPartial;
       // Without an argument 7 bytes are sent, which cuts just the final ">" off the 8-byte
       // "\r\ncmd :>". A count of 8 would be the whole prompt, hence the limit.
       int n = 7;
       if (has_arg && (!parse_count(arg, n) || n > 7))
         return Error("partial:N needs N from 1 to 7");
       s.partial = static_cast<size_t>(n);
       return Error();
     }},
    {"slow", Arg::kRequired,
     [](std::string_view arg, bool, PromptStyle& s) {
       s.kind = PromptStyle::Kind::kSlow;
       if (!parse_seconds(arg, s.gap))
         return Error("bad gap '" + std::string(arg) + "' (0 to 1e6 seconds)");
       return Error();
     }},
    {"late", Arg::kRequired,
     [](std::string_view arg, bool, PromptStyle& s) {
       s.kind = PromptStyle::Kind::kLate;
       if (!parse_seconds(arg, s.late))
         return Error("bad delay '" + std::string(arg) + "' (0 to 1e6 seconds)");
       return Error();
     }},
}};

// Both fault grammars, --fault's SELECTOR=ACTION and --vanish's SELECTOR[:half], end here.
Error parse_fault_parts(std::string_view selector, std::string_view action, Fault& fault) {
  Fault f;
  // The selector must come first: the vanish-half action checks the point it sets.
  if (Error e = parse_selector(selector, f); !e.ok()) return e;
  if (Error e = parse_word(action, kActions, "action", f); !e.ok()) return e;
  fault = std::move(f);
  return Error();
}

}  // namespace

Bytes styled_prompt(std::string_view prompt, const PromptStyle& style) {
  Bytes out = bytes_of(prompt);
  switch (style.kind) {
    // Slow and late change when the bytes go out, not which ones, so they are left as they are
    // here.
    case PromptStyle::Kind::kNormal:
    case PromptStyle::Kind::kSlow:
    case PromptStyle::Kind::kLate:
      break;
    case PromptStyle::Kind::kUpper:
      for (uint8_t& c : out) c = static_cast<uint8_t>(std::toupper(c));
      break;
    case PromptStyle::Kind::kEchoLf:
      out.insert(out.begin(), '\n');
      break;
    case PromptStyle::Kind::kPartial:
      // The minimum keeps resize from padding a shorter prompt with zero bytes.
      out.resize(std::min(out.size(), style.partial));
      break;
    case PromptStyle::Kind::kExtra:
      out.insert(out.end(), kExtraText.begin(), kExtraText.end());
      break;
  }
  return out;
}

Error parse_fault(std::string_view text, Fault& fault) {
  // The first "=" divides the text; a further one would end up in the action.
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return Error("a fault is SELECTOR=ACTION");
  return parse_fault_parts(text.substr(0, eq), text.substr(eq + 1), fault);
}

// "block:3:half" becomes the selector "block:3" with the action vanish-half. The suffix is removed
// before parsing, since parse_selector would take "half" for a bad count.
Error parse_vanish(std::string_view text, Fault& fault) {
  constexpr std::string_view kHalf = ":half";
  const bool half = text.size() > kHalf.size() && text.ends_with(kHalf);
  if (half) text.remove_suffix(kHalf.size());
  return parse_fault_parts(text, half ? "vanish-half" : "vanish", fault);
}

Error parse_prompt(std::string_view text, PromptStyle& style) {
  PromptStyle s;
  if (Error e = parse_word(text, kPromptStyles, "prompt style", s); !e.ok()) return e;
  style = s;
  return Error();
}

Error parse_hex(std::string_view text, Bytes& out) {
  Bytes bytes;
  // The first digit of a byte waits here for its second; -1 means none is waiting.
  int high = -1;
  for (char c : text) {
    // Spaces are skipped wherever they stand, even between the two digits of a byte: "a a" reads
    // as "aa".
    if (c == ' ') continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return Error(quoted(text).append(" is not hexadecimal"));
    }
    if (high < 0) {
      high = v;
    } else {
      // For "a5" the waiting digit is 10, so this gives 10 * 16 + 5 = 165.
      bytes.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return Error(quoted(text).append(" has an odd number of digits"));
  out = std::move(bytes);
  return Error();
}

// Section and count appear only when set: the third maincode block delayed by 2.5 seconds gives
// "block-ack:maincode:3=delay:2.5".
std::string describe(const Fault& fault) {
  std::string s;
  for (const auto& [name, point] : kPoints) {
    if (point == fault.point) {
      s = name;
      break;
    }
  }
  if (fault.section) s.append(":").append(section_key(*fault.section));
  if (fault.nth > 0) s.append(":").append(std::to_string(fault.nth));
  switch (fault.action) {
    case Action::kNone:
      return s + "=none";
    case Action::kWrong:
      return s + "=wrong:" + hex_text(fault.wrong);
    case Action::kDelay: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", fault.delay);
      return s + "=delay:" + buf;
    }
    case Action::kVanish:
      return s + "=vanish";
    case Action::kVanishHalf:
      return s + "=vanish-half";
  }
  return s;
}

}  // namespace fwu::devsim
