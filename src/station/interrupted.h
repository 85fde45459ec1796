#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "station/console/view.h"
#include "station/journal.h"
#include "station/report.h"

namespace fwu {

/// The units that the report's last station left in the middle of their update (it was killed,
/// or the power went): each gets its record with result "interrupted", once (none when the
/// report at `report_path` already has it), and is named on `view` with what to do. `written`,
/// if given, gets each record written (its row with its seq, and its time): the status page
/// lists them among the failures. Returns how many of them the report shows updated: their
/// station died before the journal counted them.
size_t record_interrupted(
    Journal& journal, Report& report, const std::string& report_path, StationView& view,
    const std::function<void(const DeviceRow&, std::time_t)>& written = nullptr);

}  // namespace fwu
