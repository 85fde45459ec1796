#include "base/console.h"

#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/files.h"

namespace fwu {
namespace {

std::string hex_escape(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
}

// The length of the UTF-8 sequence at the start of `s` when it is well formed (no overlong
// form, no surrogate, at most U+10FFFF), else 0.
size_t utf8_length(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  if ((c == 0xE0 && byte(1) < 0xA0) || (c == 0xED && byte(1) >= 0xA0) ||
      (c == 0xF0 && byte(1) < 0x90) || (c == 0xF4 && byte(1) >= 0x90)) {
    return 0;
  }
  return n;
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return {};
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(size));
  return text;
}

}  // namespace

bool write_fully(int fd, std::string_view text) { return write_all(fd, text).ok(); }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void ignore_hangups() { ::signal(SIGHUP, SIG_IGN); }

namespace {

// The code point of the UTF-8 sequence of `n` bytes at the start of `text`.
uint32_t code_point(std::string_view text, size_t n) {
  if (n == 1) return static_cast<unsigned char>(text[0]);
  uint32_t cp = static_cast<unsigned char>(text[0]) & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

// The marks and embeddings, overrides and isolates of bidirectional text: they reorder what
// follows them on the line.
bool bidi_control(uint32_t cp) {
  return cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    size_t n = c < 0x80 ? 1 : utf8_length(text);
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    if (n == 3 && bidi_control(code_point(text, n))) {
      for (size_t i = 0; i < n; ++i) shown += hex_escape(static_cast<unsigned char>(text[i]));
    } else if (c < 0x20 || c == 0x7F || n == 0 || c1) {
      shown += hex_escape(c);
      if (c1) shown += hex_escape(static_cast<unsigned char>(text[1]));
      n = c1 ? 2 : 1;
    } else {
      shown.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return shown;
}

// Nowhere is left to report a broken console: its writes are dropped.
void print_out(std::string_view text) { (void)write_fully(STDOUT_FILENO, text); }
void print_err(std::string_view text) { (void)write_fully(STDERR_FILENO, text); }

void printf_out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  print_out(text);
}

void printf_err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  print_err(text);
}

}  // namespace fwu
