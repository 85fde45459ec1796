#pragma once

#include <string>

#include "base/error.h"
#include "tests/support/files.h"

namespace fwu::records::testing {

/// A PostgreSQL server of a test's own: a new cluster (initdb) in a temporary folder, on a free
/// port of 127.0.0.1, stopped and removed when it goes. PostgreSQL refuses to run as root, so as
/// root the cluster belongs to `nobody` and its programs run as that user. Logins over TCP need
/// the password (scram-sha-256).
class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  /// Makes the cluster and starts the server; the error says what failed (no PostgreSQL
  /// installed, initdb's or pg_ctl's own output).
  Error start();
  /// pg_ctl stop -m fast: the server goes and its clients lose their connections.
  Error stop();
  /// Starts it again on the same port.
  Error resume();
  /// pg_ctl restart -m immediate: the server dies without a checkpoint and recovers from its WAL.
  Error crash_restart();

  /// The URL of a database of the test's own (made by create_database), with the password.
  std::string url(const std::string& database = "postgres") const;
  std::string password() const { return "s3cret-Pw"; }
  /// CREATE DATABASE `name`.
  Error create_database(const std::string& name);

 private:
  Error pg_ctl(const std::string& action, const std::string& mode);

  fwu::testing::TempDir dir_{"records-pg"};
  std::string bin_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace fwu::records::testing
