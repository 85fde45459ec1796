// Rows of units for the views' tests.
#pragma once

#include <string>
#include <vector>

#include "station/unit.h"

namespace fwu::test_rows {

inline DeviceRow device(std::string location, std::string serial, UnitResult result,
                        std::string error, double seconds) {
  DeviceRow r;
  r.location = std::move(location);
  r.serial = std::move(serial);
  r.result = std::move(result);
  r.error = std::move(error);
  r.seconds = seconds;
  return r;
}

// `n` units at work in their updater, at 3-n down to 3-1.
inline std::vector<DeviceRow> working_units(int n) {
  std::vector<DeviceRow> rows;
  for (int k = n; k >= 1; --k) {
    DeviceRow r = device("3-" + std::to_string(k), "DEVSIM" + std::to_string(1000 + k),
                         UnitResult::kWorking, "", 0);
    r.id = static_cast<size_t>(k);
    r.mode = kUpdater;
    r.section = &section(SectionId::kMainCode);
    r.percent = 40;
    rows.push_back(r);
  }
  return rows;
}

}  // namespace fwu::test_rows
