#include "tools/devsim/fault.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace fwu::devsim {
namespace {

// Built with append: GCC 12 at -O3 takes "'" + std::string(...) for an overlapping copy
// (-Wrestrict) and the build treats warnings as errors.
std::string quoted(std::string_view text) {
  std::string s = "'";
  s.append(text).append("'");
  return s;
}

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

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool parse_seconds(std::string_view text, double& value) {
  const std::string s(text);
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return false;
  value = v;
  return true;
}

bool parse_count(std::string_view text, int& value) {
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v == 0) return false;
  value = v;
  return true;
}

std::optional<Section> section_named(std::string_view name) {
  for (Section s : {Section::kFwupdater, Section::kMaincode, Section::kFpgacore}) {
    if (name == section_key(s)) return s;
  }
  return std::nullopt;
}

bool has_section(Point p) {
  return p == Point::kStartAck || p == Point::kBlockAck || p == Point::kTagAck;
}

Error parse_selector(std::string_view text, Fault& fault) {
  std::vector<std::string_view> parts = split(text, ':');
  bool known = false;
  for (const auto& [name, point] : kPoints) {
    if (parts[0] == name) fault.point = point, known = true;
  }
  if (!known) return Error("unknown answer point '" + std::string(parts[0]) + "'");
  size_t i = 1;
  if (i < parts.size() && has_section(fault.point)) {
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

Error parse_action(std::string_view text, Fault& fault) {
  const size_t colon = text.find(':');
  const std::string_view verb = text.substr(0, colon);
  const std::string_view arg = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  const bool has_arg = colon != std::string_view::npos;
  if (verb == "none" && !has_arg) {
    fault.action = Action::kNone;
  } else if (verb == "vanish" && !has_arg) {
    fault.action = Action::kVanish;
  } else if (verb == "vanish-half" && !has_arg) {
    if (fault.point != Point::kBlockAck) return Error("vanish-half is for block points only");
    fault.action = Action::kVanishHalf;
  } else if (verb == "wrong" && has_arg) {
    fault.action = Action::kWrong;
    if (Error e = parse_hex(arg, fault.wrong); !e.ok()) return e;
    if (fault.wrong.empty()) return Error("wrong: needs at least one byte (use none for silence)");
  } else if (verb == "delay" && has_arg) {
    fault.action = Action::kDelay;
    if (!parse_seconds(arg, fault.delay)) return Error("bad delay '" + std::string(arg) + "'");
  } else {
    return Error("unknown action '" + std::string(text) + "'");
  }
  return Error();
}

}  // namespace

std::string_view section_key(Section s) {
  switch (s) {
    case Section::kFwupdater:
      return "fwupdater";
    case Section::kMaincode:
      return "maincode";
    case Section::kFpgacore:
      return "fpgacore";
  }
  return "?";
}

Bytes styled_prompt(std::string_view prompt, const PromptStyle& style) {
  Bytes out = bytes_of(prompt);
  switch (style.kind) {
    case PromptStyle::Kind::kNormal:
    case PromptStyle::Kind::kSlow:
      break;
    case PromptStyle::Kind::kUpper:
      for (uint8_t& c : out) c = static_cast<uint8_t>(std::toupper(c));
      break;
    case PromptStyle::Kind::kEchoLf:
      out.insert(out.begin(), '\n');
      break;
    case PromptStyle::Kind::kPartial:
      out.resize(std::min(out.size(), style.partial));
      break;
    case PromptStyle::Kind::kExtra:
      out.insert(out.end(), kExtraText.begin(), kExtraText.end());
      break;
  }
  return out;
}

Error parse_fault(std::string_view text, Fault& fault) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return Error("a fault is SELECTOR=ACTION");
  Fault f;
  if (Error e = parse_selector(text.substr(0, eq), f); !e.ok()) return e;
  if (Error e = parse_action(text.substr(eq + 1), f); !e.ok()) return e;
  fault = std::move(f);
  return Error();
}

Error parse_vanish(std::string_view text, Fault& fault) {
  constexpr std::string_view kHalf = ":half";
  const bool half = text.size() > kHalf.size() && text.ends_with(kHalf);
  if (half) text.remove_suffix(kHalf.size());
  Fault f;
  if (Error e = parse_selector(text, f); !e.ok()) return e;
  if (Error e = parse_action(half ? "vanish-half" : "vanish", f); !e.ok()) return e;
  fault = std::move(f);
  return Error();
}

Error parse_prompt(std::string_view text, PromptStyle& style) {
  const size_t colon = text.find(':');
  const std::string_view kind = text.substr(0, colon);
  const std::string_view arg = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  const bool has_arg = colon != std::string_view::npos;
  PromptStyle s;
  if (kind == "normal" && !has_arg) {
    s.kind = PromptStyle::Kind::kNormal;
  } else if (kind == "upper" && !has_arg) {
    s.kind = PromptStyle::Kind::kUpper;
  } else if (kind == "echo-lf" && !has_arg) {
    s.kind = PromptStyle::Kind::kEchoLf;
  } else if (kind == "extra" && !has_arg) {
    s.kind = PromptStyle::Kind::kExtra;
  } else if (kind == "partial") {
    s.kind = PromptStyle::Kind::kPartial;
    int n = 7;
    if (has_arg && (!parse_count(arg, n) || n > 7)) return Error("partial:N needs N from 1 to 7");
    s.partial = static_cast<size_t>(n);
  } else if (kind == "slow" && has_arg) {
    s.kind = PromptStyle::Kind::kSlow;
    if (!parse_seconds(arg, s.gap)) return Error("bad gap '" + std::string(arg) + "'");
  } else {
    return Error("unknown prompt style '" + std::string(text) + "'");
  }
  style = s;
  return Error();
}

Error parse_hex(std::string_view text, Bytes& out) {
  Bytes bytes;
  int high = -1;
  for (char c : text) {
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
      bytes.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return Error(quoted(text).append(" has an odd number of digits"));
  out = std::move(bytes);
  return Error();
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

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
      return s + "=wrong:" + to_hex(fault.wrong);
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
