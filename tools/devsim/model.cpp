/*
 * Looks up a section's payload and tag in a firmware image, compares them with what a device
 * received, and forms unit serials and printable log text. The functions keep no state.
 */
#include "tools/devsim/model.h"

#include <algorithm>

namespace fwu::devsim {

const char* program_name(Program p) {
  return p == Program::kMainApp ? "main application" : "updater";
}

ByteView section_data(const FirmWare& fw, Section s) {
  switch (s) {
    case Section::kFwupdater:
      return fw.fwupdater_data;
    case Section::kMaincode:
      return fw.maincode_data;
    case Section::kFpgacore:
      return fw.fpgacore_data;
  }
  return {};
}

ByteView section_tag(const FirmWare& fw, Section s) {
  switch (s) {
    case Section::kFwupdater:
      return fw.fwupdater_hmac;
    case Section::kMaincode:
      return fw.maincode_hmac;
    case Section::kFpgacore:
      return fw.fpgacore_hmac;
  }
  return {};
}

bool section_matches(const SectionRecord& rec, const FirmWare& fw, Section s) {
  const ByteView data = section_data(fw, s), tag = section_tag(fw, s);
  return rec.complete && std::ranges::equal(rec.data, data) && std::ranges::equal(rec.tag, tag);
}

bool section_matches(const SectionBrief& brief, const FirmWare& fw, Section s) {
  // An incomplete record is settled first, which spares hashing the payload.
  return brief.complete && brief.digest == md5(section_data(fw, s)) &&
         std::ranges::equal(brief.tag, section_tag(fw, s));
}

std::string unit_serial(std::string_view first, int unit, size_t step) {
  if (first.empty() || unit <= 1) return std::string(first);
  // Ends up as the index where the trailing digits begin.
  size_t digits = first.size();
  while (digits > 0 && first[digits - 1] >= '0' && first[digits - 1] <= '9') --digits;
  if (digits == first.size()) return std::string(first) + "-" + std::to_string(unit);
  // At most 18 digits are read, so that the sum stays inside 64 bits; the rest is kept as text.
  if (first.size() - digits > 18) digits = first.size() - 18;
  // For "DEVSIM0001", unit 2 and a step of 16, number is "0001", the sum is 17, and two zeros in
  // front restore the width: "DEVSIM0017". A sum with more digits than number makes the serial
  // longer.
  const std::string_view number = first.substr(digits);
  unsigned long long n = 0;
  for (const char c : number) n = n * 10 + static_cast<unsigned long long>(c - '0');
  n += static_cast<unsigned long long>(unit - 1) * step;
  std::string text = std::to_string(n);
  if (text.size() < number.size()) text.insert(0, number.size() - text.size(), '0');
  return std::string(first.substr(0, digits)) + text;
}

std::string escaped(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 would be negative, and so would the table index taken
    // from it. A line feed comes out as \x0a.
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(ch);
    } else {
      out.append("\\x").push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    }
  }
  return out;
}

}  // namespace fwu::devsim
