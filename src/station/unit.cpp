#include "station/unit.h"

#include "base/console.h"

namespace fwu {

std::string_view result_text(UnitResult result) {
  switch (result) {
    case UnitResult::kUpdated:
      return "updated";
    case UnitResult::kFailed:
      return "failed";
    case UnitResult::kInterrupted:
      return "interrupted";
    case UnitResult::kWorking:
      break;
  }
  return "";
}

std::string shown_text(const std::string& text) {
  const std::string p = printable(text);
  // printable() gives UTF-8: a character is a byte that does not continue a sequence.
  size_t chars = 0, cut = p.size();
  for (size_t i = 0; i < p.size(); ++i) {
    if ((static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) continue;
    if (chars == kShownLength - 3) cut = i;
    if (++chars > kShownLength) return p.substr(0, cut) + "...";
  }
  return p;
}

bool natural_less(std::string_view a, std::string_view b) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      std::string_view na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

}  // namespace fwu
