/*
 * Turns unit results, quotas, device texts and stuck-unit errors into the wording shown to people,
 * makes attempt ids and orders locations. The functions keep no state between calls. stuck_text
 * and stuck_since are a pair: the second recovers from an error what the first put in, so both
 * build on the same two constants.
 */
#include "station/unit.h"

#include <sys/random.h>

#include <random>

#include "base/console.h"
#include "base/hex.h"

namespace fwu {

std::string_view result_text(UnitResult result) {
  switch (result) {
    case UnitResult::kUpdated:
      return "updated";
    case UnitResult::kFailed:
      return "failed";
    case UnitResult::kInterrupted:
      return "interrupted";
    case UnitResult::kSkipped:
      return "skipped";
    // A unit still at work has no result yet and gets the empty text.
    case UnitResult::kWorking:
      break;
  }
  return "";
}

std::string quota_text(const StationTally::Quota& quota) {
  const std::string counted = std::to_string(quota.updated) + " of " + std::to_string(quota.of);
  // Testing this first keeps both subtractions from going below zero: 37 of 100 leaves "63 to go",
  // while 102 of 100 reports 2 units beyond the quota.
  if (quota.updated <= quota.of) {
    return counted + " updated, " + std::to_string(quota.of - quota.updated) + " to go";
  }
  const size_t beyond = quota.updated - quota.of;
  return counted + ": " + std::to_string(beyond) +
         (beyond == 1 ? " unit was already at work" : " units were already at work");
}

std::string shown_text(const std::string& text) {
  const std::string p = printable(text);
  // printable() gives UTF-8: a character is a byte that does not continue a sequence.
  size_t chars = 0, cut = p.size();
  for (size_t i = 0; i < p.size(); ++i) {
    if ((static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) continue;
    // Remembers where the dots would go, but cuts only if more than kShownLength characters turn
    // up. A text of exactly that length stays whole, and a cut one is that long with its dots.
    if (chars == kShownLength - 3) cut = i;
    if (++chars > kShownLength) return p.substr(0, cut) + "...";
  }
  return p;
}

namespace {
constexpr std::string_view kStuckStart = "interrupted at ";
constexpr std::string_view kStuckEnd =
    " and not answering since: power-cycle it (unplug it, then plug it in again)";
}  // namespace

std::string stuck_text(const std::string& since) {
  return std::string(kStuckStart) + since + std::string(kStuckEnd);
}

std::string stuck_since(const std::string& error) {
  // The two constants can share the space between them, so a text may pass both tests and still be
  // too short; without the size check the length below would wrap around.
  if (!error.starts_with(kStuckStart) || !error.ends_with(kStuckEnd) ||
      error.size() <= kStuckStart.size() + kStuckEnd.size()) {
    return "";
  }
  return error.substr(kStuckStart.size(), error.size() - kStuckStart.size() - kStuckEnd.size());
}

std::string new_attempt_id() {
  // The system's entropy: ids from two stations, or from one restarted in the same second, do
  // not meet. getentropy, not std::random_device, whose RDSEED retries cost a virtual machine
  // tens of microseconds an id, milliseconds for a station taking up hundreds of units at once.
  uint8_t bytes[16];
  if (getentropy(bytes, sizeof bytes) != 0) {
    std::random_device device;
    for (size_t i = 0; i < sizeof bytes; i += 4) {
      const uint32_t word = device();
      for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
  }
  return hex_text(ByteView(bytes, sizeof bytes));
}

bool natural_less(std::string_view a, std::string_view b) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Runs of digits compare as numbers without conversion, so no length overflows: zeros in
      // front are dropped, then the longer run is larger. "1-2" comes before "1-10" because "2" is
      // shorter than "10".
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
  // At least one text is used up here, so a prefix sorts first; "01" and "1" tie, neither being
  // less.
  return a.size() - i < b.size() - j;
}

}  // namespace fwu
