#include "records/export.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "records/csv.h"

namespace fwu::records {
namespace {

using nlohmann::ordered_json;

// The CSV's columns: the report's fields with image and ack_seconds in two each.
constexpr const char* kColumns[] = {"time",       "station",   "location",    "serial",
                                    "ports",      "result",    "error",       "seconds",
                                    "passes",     "image_md5", "image_bytes", "restart_seconds",
                                    "ack_median", "ack_max",   "id",          "seq"};

// A value as a CSV cell: a text as it is, null as nothing, anything else as JSON.
std::string cell(const ordered_json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string cell_of(const ordered_json& line, const char* field, const char* key = nullptr) {
  auto it = line.find(field);
  if (it == line.end()) return "";
  if (!key) return cell(*it);
  if (!it->is_object()) return "";
  auto inner = it->find(key);
  return inner == it->end() ? "" : cell(*inner);
}

std::string csv_line(const ordered_json& line) {
  std::vector<std::string> fields;
  for (const char* f :
       {"time", "station", "location", "serial", "ports", "result", "error", "seconds", "passes"}) {
    fields.push_back(cell_of(line, f));
  }
  fields.push_back(cell_of(line, "image", "md5"));
  fields.push_back(cell_of(line, "image", "bytes"));
  fields.push_back(cell_of(line, "restart_seconds"));
  fields.push_back(cell_of(line, "ack_seconds", "median"));
  fields.push_back(cell_of(line, "ack_seconds", "max"));
  fields.push_back(cell_of(line, "id"));
  fields.push_back(cell_of(line, "seq"));
  return csv_row(fields);
}

// `stored` with `keys` first in their order, then any other key as it stands.
ordered_json in_order(const ordered_json& stored, std::initializer_list<const char*> keys) {
  if (!stored.is_object()) return stored;
  ordered_json object = ordered_json::object();
  for (const char* k : keys) {
    if (auto it = stored.find(k); it != stored.end()) object[k] = *it;
  }
  for (const auto& [key, value] : stored.items()) {
    if (!object.contains(key)) object[key] = value;
  }
  return object;
}

// jsonb keeps its keys in an order of its own; the report's is put back, also inside image and
// ack_seconds.
std::string jsonl_line(const ordered_json& stored) {
  ordered_json line = in_order(
      stored, {"time", "station", "location", "serial", "ports", "result", "error", "seconds",
               "passes", "image", "restart_seconds", "ack_seconds", "id", "seq"});
  if (line.contains("image")) line["image"] = in_order(line["image"], {"md5", "bytes"});
  if (line.contains("ack_seconds")) {
    line["ack_seconds"] = in_order(line["ack_seconds"], {"median", "max"});
  }
  return line.dump() + "\n";
}

}  // namespace

Error export_records(Connection& db, const ExportFilter& filter, ExportFormat format,
                     const std::function<Error(std::string_view)>& out) {
  if (format == ExportFormat::kCsv) {
    std::vector<std::string> header(std::begin(kColumns), std::end(kColumns));
    if (Error e = out(csv_row(header)); !e.ok()) return e;
  }
  return db.each_row(
      "SELECT line::text FROM records "
      "WHERE ($1::timestamptz IS NULL OR \"time\" >= $1::timestamptz) "
      "AND ($2::text IS NULL OR serial = $2::text) "
      "AND ($3::text IS NULL OR station = $3::text) "
      "ORDER BY \"time\", station, seq",
      {filter.since, filter.serial, filter.station},
      [&](const std::vector<std::optional<std::string>>& row) {
        const ordered_json line = ordered_json::parse(row.at(0).value_or("null"), nullptr, false);
        if (line.is_discarded() || !line.is_object()) return Error("a stored line is not JSON");
        return out(format == ExportFormat::kCsv ? csv_line(line) : jsonl_line(line));
      });
}

}  // namespace fwu::records
