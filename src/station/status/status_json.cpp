/*
 * Builds JSON for the station's status: a working unit's object, with null for what is unknown,
 * and a "shown" object for texts whose display form differs from the raw one.
 */
#include "station/status/status_json.h"

namespace fwu {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

std::string dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json shown_json(const std::string& location, const std::string& serial, const std::string& error) {
  // Null turns into an object at the first key assigned, so if only the serial is shown
  // differently the result holds "serial" alone.
  Json shown = nullptr;
  for (const auto& [name, text] :
       {std::pair{"location", &location}, {"serial", &serial}, {"error", &error}}) {
    if (std::string s = shown_text(*text); s != *text) shown[name] = std::move(s);
  }
  return shown;
}

Json unit_json(const DeviceRow& r, std::chrono::steady_clock::time_point now) {
  // percent depends on section: without one it is null, not 0.
  Json unit = {{"id", r.id},
               {"location", text_or_null(r.location)},
               {"serial", text_or_null(r.serial)},
               {"mode", r.mode == kMainApp   ? Json("main app")
                        : r.mode == kUpdater ? Json("updater")
                                             : Json(nullptr)},
               {"section", r.section ? Json(std::string(r.section->name)) : Json(nullptr)},
               {"percent", r.section ? Json(r.percent) : Json(nullptr)},
               {"state", r.missing_since ? "waiting" : "working"}};
  if (Json shown = shown_json(r.location, r.serial); !shown.is_null()) {
    unit["shown"] = std::move(shown);
  }
  // Whole seconds, cut and not rounded: 2.9 gives 2. The number is fixed at `now` and does not
  // grow in a stored object.
  if (r.missing_since) {
    unit["waiting_seconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(now - *r.missing_since).count();
  }
  return unit;
}

}  // namespace fwu
