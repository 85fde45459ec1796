#include "station/interrupted.h"

#include <algorithm>

namespace fwu {

// The units that the report's last station left in the middle of their update (it was killed,
// or the power went): each gets its record, once, and is named with what to do.
size_t record_interrupted(Journal& journal, Report& report, const std::string& report_path,
                          StationView& view,
                          const std::function<void(const DeviceRow&, std::time_t)>& written) {
  const std::vector<Journal::Unit> open = journal.left_open();
  const std::map<std::string, std::string> recorded =
      open.empty() ? std::map<std::string, std::string>() : recorded_attempts(report_path);
  size_t updated = 0;
  for (const Journal::Unit& u : open) {
    // By its attempt: a station restarted within the second, or after the clock stepped back,
    // neither misses nor doubles one. A journal of an earlier station has no attempts.
    if (const auto it = recorded.find(u.attempt); !u.attempt.empty() && it != recorded.end()) {
      updated += it->second == "updated";
      continue;
    }
    if (u.attempt.empty() && has_record_since(report_path, u.location, u.serial, u.started)) {
      continue;
    }
    DeviceRow row;
    row.location = u.location;
    row.serial = u.serial;
    row.ports = u.ports;
    row.attempt = u.attempt.empty() ? new_attempt_id() : u.attempt;
    row.result = UnitResult::kInterrupted;
    row.error = "the station" + (u.pid.empty() ? std::string() : " (pid " + u.pid + ")") +
                " ended while the unit was " + stage_words(u.stage) +
                ": power-cycle it and update it again";
    row.seconds = static_cast<double>(std::max<std::time_t>(u.last - u.started, 0));
    std::string name = "the unit at " + shown_text(u.location);
    if (!u.serial.empty()) name += " (serial " + shown_text(u.serial) + ")";
    view.note("firmware_station: " + name + " was interrupted: " + shown_text(row.error));
    // Its time is when the unit was last seen at work, not when this station found it.
    if (Error e = report.append(row, u.last, &row.seq); !e.ok()) {
      view.error("firmware_station: the record of " + name + " was lost: " + e.text());
    } else if (written) {
      written(row, u.last);
    }
  }
  return updated;
}

}  // namespace fwu
