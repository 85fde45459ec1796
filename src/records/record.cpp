#include "records/record.h"

#include <nlohmann/json.hpp>
#include <regex>

namespace fwu::records {
namespace {

using nlohmann::json;

bool is_id(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// PostgreSQL's timestamptz reads this form; anything else would fail the batch's INSERT.
bool is_time(const json& v) {
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?([+-]\d\d:\d\d|Z))");
  return v.is_string() && std::regex_match(v.get_ref<const std::string&>(), kTime);
}

// A field of the report's type, or null for one that is missing or null.
Error take(const json& line, const char* name, json::value_t type, json& row) {
  auto it = line.find(name);
  if (it == line.end() || it->is_null()) {
    row[name] = nullptr;
    return Error();
  }
  const bool fits = type == json::value_t::number_float     ? it->is_number()
                    : type == json::value_t::number_integer ? it->is_number_integer()
                                                            : it->type() == type;
  if (!fits) return Error(std::string("`") + name + "` is not of the report's type");
  row[name] = *it;
  return Error();
}

Error take_array(const json& line, const char* name, bool numbers, json& row) {
  auto it = line.find(name);
  if (it == line.end() || it->is_null()) {
    row[name] = nullptr;
    return Error();
  }
  bool fits = it->is_array();
  for (const json& e : fits ? *it : json::array())
    fits = fits && (numbers ? e.is_number() : e.is_string());
  if (!fits) return Error(std::string("`") + name + "` is not of the report's type");
  row[name] = *it;
  return Error();
}

// {"a": number, "b": number} into two columns; null as a whole or missing: both null.
Error take_pair(const json& line, const char* name, const char* a, const char* b,
                const char* column_a, const char* column_b, json& row) {
  row[column_a] = nullptr;
  row[column_b] = nullptr;
  auto it = line.find(name);
  if (it == line.end() || it->is_null()) return Error();
  if (!it->is_object()) return Error(std::string("`") + name + "` is not an object");
  for (auto [key, column] : {std::pair{a, column_a}, std::pair{b, column_b}}) {
    auto v = it->find(key);
    if (v == it->end() || v->is_null()) continue;
    if (!v->is_number()) return Error(std::string("`") + name + "." + key + "` is not a number");
    row[column] = *v;
  }
  return Error();
}

}  // namespace

Error parse_record(std::string_view text, Record& record) {
  // jsonb has no place for a NUL character, and the INSERT would fail for good.
  if (text.find("\\u0000") != std::string_view::npos) return Error("holds a \\u0000");
  json line = json::parse(text, nullptr, false);
  if (line.is_discarded()) return Error("not JSON");
  if (!line.is_object()) return Error("not a JSON object");
  if (!line.contains("id") || !line.contains("seq")) return Error("no `id` and `seq`");
  if (!is_id(line["id"])) return Error("`id` is not 32 lower-case hex digits");
  const json& seq = line["seq"];
  if (!seq.is_number_integer() || seq.get<int64_t>() < 0) {
    return Error("`seq` is not a whole number");
  }
  if (!line.contains("station") || !line["station"].is_string()) return Error("no `station`");
  if (!line.contains("time") || !is_time(line["time"])) {
    return Error("`time` is not an ISO 8601 time with its offset");
  }
  using enum json::value_t;
  json row = json::object();
  for (const auto& [name, type] : {std::pair{"time", string},
                                   {"station", string},
                                   {"location", string},
                                   {"serial", string},
                                   {"result", string},
                                   {"error", string},
                                   {"seconds", number_float},
                                   {"passes", number_integer},
                                   {"id", string},
                                   {"seq", number_integer}}) {
    if (Error e = take(line, name, type, row); !e.ok()) return e;
  }
  if (Error e = take_array(line, "ports", false, row); !e.ok()) return e;
  if (Error e = take_array(line, "restart_seconds", true, row); !e.ok()) return e;
  row["image_md5"] = nullptr;
  row["image_bytes"] = nullptr;
  if (auto image = line.find("image"); image != line.end() && !image->is_null()) {
    if (!image->is_object()) return Error("`image` is not an object");
    json md5, bytes;
    if (Error e = take(*image, "md5", string, md5); !e.ok()) return e;
    if (Error e = take(*image, "bytes", number_integer, bytes); !e.ok()) return e;
    row["image_md5"] = md5["md5"];
    row["image_bytes"] = bytes["bytes"];
  }
  if (Error e = take_pair(line, "ack_seconds", "median", "max", "ack_median", "ack_max", row);
      !e.ok()) {
    return e;
  }
  record.id = line["id"].get<std::string>();
  record.seq = seq.get<int64_t>();
  record.station = line["station"].get<std::string>();
  // The line itself, not a copy made from the parse: its texts and numbers as the station wrote
  // them.
  std::string columns = row.dump();
  columns.pop_back();
  record.row = columns + ",\"line\":" + std::string(text) + "}";
  return Error();
}

}  // namespace fwu::records
