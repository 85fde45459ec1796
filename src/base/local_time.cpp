#include "base/local_time.h"

#include <cstdio>

namespace fwu {

std::string iso_local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  // strftime's %z gives +0100; ISO 8601's extended form wants +01:00.
  std::string stamp = text;
  if (stamp.size() >= 5) stamp.insert(stamp.size() - 2, ":");
  return stamp;
}

std::time_t parse_iso_time(const std::string& text) {
  int y, mo, d, h, mi, s, oh, om;
  char sign;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &s, &sign,
                  &oh, &om) != 9 ||
      (sign != '+' && sign != '-')) {
    return -1;
  }
  std::tm utc{};
  utc.tm_year = y - 1900;
  utc.tm_mon = mo - 1;
  utc.tm_mday = d;
  utc.tm_hour = h;
  utc.tm_min = mi;
  utc.tm_sec = s;
  const std::time_t local = ::timegm(&utc);
  const std::time_t offset = (oh * 3600 + om * 60) * (sign == '+' ? 1 : -1);
  return local - offset;
}

}  // namespace fwu
