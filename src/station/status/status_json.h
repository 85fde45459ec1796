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

/// The texts among these that the console would show otherwise (shown_text), as it shows them;
/// null when each is shown as it stands. The page shows these, never the raw ones.
nlohmann::ordered_json shown_json(const std::string& location, const std::string& serial,
                                  const std::string& error = {});

/// A working unit as the page and GET /status show it: id, location, serial, mode, section,
/// percent, state ("working" or "waiting"), and how long it has been waiting at `now`.
nlohmann::ordered_json unit_json(const DeviceRow& r, std::chrono::steady_clock::time_point now);

}  // namespace fwu
