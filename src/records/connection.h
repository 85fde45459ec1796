#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace fwu::records {

/// Why a connection could not be made.
enum class ConnectFailure {
  kNone,
  kRefused,      ///< the server answered and refused: login, password, database, or a bad URL
  kUnreachable,  ///< no server answered (down, restarting, or the network away): worth a retry
};

/// The rows of a query, as texts (a NULL as nullopt).
struct Rows {
  std::vector<std::vector<std::optional<std::string>>> rows;
};

/// One connection to the database, closed when it goes. Every error text leaves out the
/// password of the URL it was made with.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  /// Connects to `url` (a time-out of 10 s unless the URL sets its own); `failure` says of what
  /// kind a failure is.
  Error open(const std::string& url, ConnectFailure& failure);
  bool is_open() const { return conn_ != nullptr; }
  /// Whether the server is still there as far as the last call saw.
  bool broken() const;

  /// Runs one statement with `params` ($1, $2 ...; nullopt is NULL), always through
  /// PQexecParams: no value is ever put into the SQL text. `rows`, if given, gets its result.
  Error exec(const std::string& sql, const std::vector<std::optional<std::string>>& params = {},
             Rows* rows = nullptr);

  /// Runs a fixed script of several statements, which takes no parameters (so no input).
  Error exec_script(const char* sql);

  /// Sends a query whose rows come one at a time to `row` (for an export of any size).
  Error each_row(const std::string& sql, const std::vector<std::optional<std::string>>& params,
                 const std::function<Error(const std::vector<std::optional<std::string>>&)>& row);

 private:
  Error failed(const std::string& what, PGresult* result) const;

  PGconn* conn_ = nullptr;
  std::string url_;
};

}  // namespace fwu::records
