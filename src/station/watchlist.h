#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace fwu {

/// Which device locations the station should serve, from what the port list shows over time.
/// A location is served once; after its worker ended it is served again when a device with
/// another serial number is listed there, or once the location has been missing from the list
/// for at least kAbsence, whatever the serial numbers (units may share one).
class Watchlist {
 public:
  using Clock = std::chrono::steady_clock;
  /// Longer than a device's own restart (about 1 s), so that a restart is not a new device.
  static constexpr std::chrono::seconds kAbsence{3};

  /// The list as seen at `now`: known location -> serial number ("" when unknown). Returns the
  /// locations to serve now (each is then taken as started). Into `too_soon` (when given) go,
  /// once each time, the locations where a device was plugged in less than kAbsence after the
  /// one there before had left, and that are therefore not served.
  std::vector<std::string> observe(Clock::time_point now,
                                   const std::map<std::string, std::string>& listed,
                                   std::vector<std::string>* too_soon = nullptr);
  /// The worker at `location` ended.
  void ended(const std::string& location);
  /// Forgets `location`: the next unit listed there is served as at a new place (a unit that
  /// was taken to have come back elsewhere may, where serials are shared, come back here).
  void forget(const std::string& location) { places_.erase(location); }

 private:
  struct Place {
    bool running = false;
    std::string serial;    // of the device last served there
    bool missing = false;  // not listed since `missing_since`
    Clock::time_point missing_since{};
    bool was_absent = false;      // missing for kAbsence or more since its worker ended
    bool seen_since_end = false;  // listed since its worker ended
    bool left_since_end = false;  // and then missing: a unit taken out, not a restart
  };
  std::map<std::string, Place> places_;
};

}  // namespace fwu
