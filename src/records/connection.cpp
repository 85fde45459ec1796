#include "records/connection.h"

#include <libpq-fe.h>

#include <utility>

#include "records/database_url.h"

namespace fwu::records {
namespace {

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<const char*> values_of(const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  return values;
}

}  // namespace

Connection::Connection() = default;
Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}
Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), url_(std::move(other.url_)) {}
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (conn_) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    url_ = std::move(other.url_);
  }
  return *this;
}

Error Connection::open(const std::string& url, ConnectFailure& failure) {
  failure = ConnectFailure::kNone;
  if (conn_) PQfinish(std::exchange(conn_, nullptr));
  url_ = url;
  if (Error e = check_database_url(url); !e.ok()) {
    failure = ConnectFailure::kRefused;
    return e;
  }
  // Keywords before the URL are defaults that the URL's own parameters override. Keep-alives, so
  // that a server that vanished without a word is noticed within a minute.
  const char* keywords[] = {"connect_timeout",
                            "keepalives_idle",
                            "keepalives_interval",
                            "keepalives_count",
                            "application_name",
                            "dbname",
                            nullptr};
  const char* values[] = {"10", "30", "10", "3", "firmware_records", url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn && PQstatus(conn) == CONNECTION_OK) {
    conn_ = conn;
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    return Error();
  }
  const std::string why = conn ? trimmed(PQerrorMessage(conn)) : "out of memory";
  // A server that answered sends its refusal as a FATAL message (a login, a password, a database
  // that does not exist); a missing server never gets that far.
  const bool answered = why.find("FATAL") != std::string::npos ||
                        why.find("password") != std::string::npos ||
                        (conn && PQconnectionNeedsPassword(conn));
  failure = answered ? ConnectFailure::kRefused : ConnectFailure::kUnreachable;
  if (conn) PQfinish(conn);
  return Error("cannot connect to " + url_without_password(url) + ": " + hide_password(why, url));
}

bool Connection::broken() const { return !conn_ || PQstatus(conn_) != CONNECTION_OK; }

Error Connection::failed(const std::string& what, PGresult* result) const {
  std::string why = trimmed(result ? PQresultErrorMessage(result) : nullptr);
  if (why.empty()) why = trimmed(conn_ ? PQerrorMessage(conn_) : "not connected");
  if (result) PQclear(result);
  return Error(what + ": " + hide_password(why, url_));
}

Error Connection::exec(const std::string& sql,
                       const std::vector<std::optional<std::string>>& params, Rows* rows) {
  if (!conn_) return Error("not connected");
  const std::vector<const char*> values = values_of(params);
  PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return failed("query failed", result);
  if (rows) {
    rows->rows.clear();
    const int n = PQntuples(result), columns = PQnfields(result);
    for (int r = 0; r < n; ++r) {
      auto& row = rows->rows.emplace_back();
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result, r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(result, r, c), PQgetlength(result, r, c)));
        }
      }
    }
  }
  PQclear(result);
  return Error();
}

Error Connection::exec_script(const char* sql) {
  if (!conn_) return Error("not connected");
  PGresult* result = PQexec(conn_, sql);
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Error e = failed("query failed", result);
    // A failed script leaves its transaction open.
    PQclear(PQexec(conn_, "ROLLBACK"));
    return e;
  }
  PQclear(result);
  return Error();
}

Error Connection::each_row(
    const std::string& sql, const std::vector<std::optional<std::string>>& params,
    const std::function<Error(const std::vector<std::optional<std::string>>&)>& row) {
  if (!conn_) return Error("not connected");
  const std::vector<const char*> values = values_of(params);
  if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, 0) ||
      !PQsetSingleRowMode(conn_)) {
    return failed("query failed", nullptr);
  }
  Error first;
  std::vector<std::optional<std::string>> fields;
  // Every result is read, also after a failure, so that the connection is ready again.
  while (PGresult* result = PQgetResult(conn_)) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_SINGLE_TUPLE && first.ok()) {
      fields.clear();
      for (int c = 0; c < PQnfields(result); ++c) {
        if (PQgetisnull(result, 0, c)) {
          fields.emplace_back(std::nullopt);
        } else {
          fields.emplace_back(std::string(PQgetvalue(result, 0, c), PQgetlength(result, 0, c)));
        }
      }
      first = row(fields);
    } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && first.ok()) {
      first = failed("query failed", result);
      continue;
    }
    PQclear(result);
  }
  return first;
}

}  // namespace fwu::records
