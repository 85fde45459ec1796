#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace fwu {

/// Which device locations the station should serve, from what the port list shows over time.
/// A location is served once; after its worker ended it is served again only when a device with
/// another serial number is listed there, or, where serial numbers are unknown (and after a
/// failure), once the location has been missing from the list for at least kAbsence.
class Watchlist {
 public:
  using Clock = std::chrono::steady_clock;
  /// Longer than a device's own restart (about 1 s), so that a restart is not a new device.
  static constexpr std::chrono::seconds kAbsence{3};

  /// The list as seen at `now`: known location -> serial number ("" when unknown). Returns the
  /// locations to serve now (each is then taken as started).
  std::vector<std::string> observe(Clock::time_point now,
                                   const std::map<std::string, std::string>& listed);
  /// The worker at `location` ended; `updated` tells how.
  void ended(const std::string& location, bool updated);

 private:
  struct Place {
    bool running = false;
    bool updated = false;
    std::string serial;    // of the device last served there
    bool missing = false;  // not listed since `missing_since`
    Clock::time_point missing_since{};
    bool was_absent = false;  // missing for kAbsence or more since its worker ended
  };
  std::map<std::string, Place> places_;
};

}  // namespace fwu
