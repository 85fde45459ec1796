#include "records/records_table.h"

#include <set>
#include <vector>

namespace fwu::records {
namespace {

struct Column {
  const char* name;
  const char* type;  // as pg_catalog.format_type writes it
  bool not_null;
};

// A column for each field of the report, in its order (image and ack_seconds split in two),
// then the whole line.
constexpr Column kColumns[] = {
    {"time", "timestamp with time zone", true},
    {"station", "text", true},
    {"location", "text", false},
    {"serial", "text", false},
    {"ports", "text[]", false},
    {"result", "text", false},
    {"error", "text", false},
    {"seconds", "double precision", false},
    {"passes", "bigint", false},
    {"image_md5", "text", false},
    {"image_bytes", "bigint", false},
    {"restart_seconds", "double precision[]", false},
    {"ack_median", "double precision", false},
    {"ack_max", "double precision", false},
    {"id", "text", true},
    {"seq", "bigint", true},
    {"line", "jsonb", true},
};

struct Index {
  const char* name;
  const char* columns;  // comma-separated
  bool unique;
};

// id: exactly once; (station, seq): the shipper's resume point; serial and time: the export's
// filters.
constexpr Index kIndexes[] = {
    {"records_id_key", "id", true},
    {"records_station_seq", "station,seq", false},
    {"records_serial", "serial", false},
    {"records_time", "time", false},
};

std::string create_sql() {
  std::string sql = "CREATE TABLE records (";
  bool first = true;
  for (const Column& c : kColumns) {
    if (!first) sql += ", ";
    first = false;
    sql += std::string("\"") + c.name + "\" " + c.type + (c.not_null ? " NOT NULL" : "");
  }
  return sql + ", CONSTRAINT records_id_key UNIQUE (id))";
}

Error exists(Connection& db, bool& there) {
  Rows rows;
  if (Error e = db.exec("SELECT to_regclass($1) IS NOT NULL", {kTable}, &rows); !e.ok()) return e;
  there = !rows.rows.empty() && rows.rows[0][0] == "t";
  return Error();
}

}  // namespace

Error create_records_table(Connection& db) {
  bool there = false;
  if (Error e = exists(db, there); !e.ok()) return e;
  if (!there) {
    // One transaction: a second init at the same time waits for it, then finds the table.
    std::string sql = "BEGIN; " + create_sql() + ";";
    for (const Index& i : kIndexes) {
      if (i.unique) continue;
      sql += std::string(" CREATE INDEX ") + i.name + " ON records (" + i.columns + ");";
    }
    sql += " COMMIT;";
    // A statement of several parts cannot take parameters, and this one has none.
    if (Error e = db.exec_script(sql.c_str()); !e.ok()) {
      bool now = false;
      if (!exists(db, now).ok() || !now) return Error("cannot create the table: " + e.text());
    }
  }
  return check_records_table(db);
}

Error check_records_table(Connection& db) {
  bool there = false;
  if (Error e = exists(db, there); !e.ok()) return e;
  if (!there) return Error("the database has no table `records` (firmware_records init makes it)");
  Rows rows;
  Error e = db.exec(
      "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull "
      "FROM pg_catalog.pg_attribute a WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 "
      "AND NOT a.attisdropped ORDER BY a.attnum",
      {kTable}, &rows);
  if (!e.ok()) return e;
  std::vector<std::string> differences;
  std::set<std::string> seen;
  for (const auto& row : rows.rows) {
    const std::string name = row[0].value_or(""), type = row[1].value_or("");
    const bool not_null = row[2] == "t";
    seen.insert(name);
    const Column* want = nullptr;
    for (const Column& c : kColumns) {
      if (name == c.name) want = &c;
    }
    if (!want) {
      differences.push_back("column " + name + " (" + type + ") is not one of the records'");
    } else if (type != want->type) {
      differences.push_back("column " + name + " is " + type + ", not " + want->type);
    } else if (not_null != want->not_null) {
      differences.push_back("column " + name + (not_null ? " is NOT NULL" : " allows NULL"));
    }
  }
  for (const Column& c : kColumns) {
    if (!seen.contains(c.name)) {
      differences.push_back(std::string("no column ") + c.name + " (" + c.type + ")");
    }
  }
  Rows indexes;
  e = db.exec(
      "SELECT i.indisunique, string_agg(a.attname, ',' ORDER BY k.n) "
      "FROM pg_catalog.pg_index i "
      "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, n) "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
      "WHERE i.indrelid = to_regclass($1) AND i.indpred IS NULL GROUP BY i.indexrelid, "
      "i.indisunique",
      {kTable}, &indexes);
  if (!e.ok()) return e;
  for (const Index& want : kIndexes) {
    bool found = false;
    for (const auto& row : indexes.rows) {
      const bool unique = row[0] == "t";
      // Any index that leads with the columns serves a look-up; only a unique one on id alone
      // serves ON CONFLICT (id).
      if (want.unique ? unique && row[1] == want.columns
                      : row[1].value_or("").starts_with(want.columns)) {
        found = true;
      }
    }
    if (!found) {
      differences.push_back(std::string("no ") + (want.unique ? "unique " : "") + "index on (" +
                            want.columns + ")");
    }
  }
  if (differences.empty()) return Error();
  std::string text = "the table `records` is not of the records' shape:";
  for (const std::string& d : differences) text += "\n  " + d;
  return Error(text);
}

}  // namespace fwu::records
