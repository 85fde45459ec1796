#include "station/watchlist.h"

namespace fwu {

std::vector<std::string> Watchlist::observe(Clock::time_point now,
                                            const std::map<std::string, std::string>& listed,
                                            std::vector<std::string>* too_soon) {
  for (auto& [location, place] : places_) {
    const bool there = listed.contains(location);
    if (there) {
      place.missing = false;
      if (!place.running) place.seen_since_end = true;
    } else if (!place.missing) {
      place.missing = true;
      place.missing_since = now;
      if (!place.running && place.seen_since_end) place.left_since_end = true;
    }
    if (!place.running && place.missing && now - place.missing_since >= kAbsence) {
      place.was_absent = true;
    }
  }
  std::vector<std::string> serve;
  for (const auto& [location, serial] : listed) {
    auto [it, is_new] = places_.try_emplace(location);
    Place& place = it->second;
    if (!is_new) {
      if (place.running) continue;
      const bool other_device = !serial.empty() && !place.serial.empty() && serial != place.serial;
      // A place empty for kAbsence is free again whatever the serials say: a batch whose units
      // share one serial number is served unit by unit.
      if (!other_device && !place.was_absent) {
        if (place.left_since_end && too_soon) too_soon->push_back(location);
        place.left_since_end = false;
        continue;
      }
    }
    place = Place{};
    place.running = true;
    place.serial = serial;
    serve.push_back(location);
  }
  return serve;
}

void Watchlist::ended(const std::string& location) {
  Place& place = places_[location];
  place.running = false;
  place.was_absent = false;
  place.seen_since_end = false;
  place.left_since_end = false;
  // Absence counts from the end of the worker: a restart while it ran is part of its update.
  place.missing = false;
}

}  // namespace fwu
