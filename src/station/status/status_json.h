#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "station/unit.h"

namespace fwu {

/// `text`, or null when it is empty (unknown).
nlohmann::ordered_json text_or_null(const std::string& text);

/// `j` as one line of JSON; bytes that are not UTF-8 replaced.
std::string dumped(const nlohmann::ordered_json& j);

/// A working unit as the page and GET /status show it: id, location, serial, mode, section,
/// percent, state ("working" or "waiting"), and how long it has been waiting at `now`.
nlohmann::ordered_json unit_json(const DeviceRow& r, std::chrono::steady_clock::time_point now);

}  // namespace fwu
