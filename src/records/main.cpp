// firmware_records: the line's records in one PostgreSQL database: makes its table, ships a
// station's report into it, exports what it holds.
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "base/console.h"
#include "base/descriptors.h"
#include "base/version.h"
#include "records/connection.h"
#include "records/database_url.h"
#include "records/export.h"
#include "records/records_options.h"
#include "records/records_table.h"
#include "records/shipper.h"

namespace fwu::records {
namespace {

std::atomic<bool> stop_requested{false};
int stop_write_end = -1;

extern "C" void on_stop_signal(int) {
  stop_requested = true;
  const char byte = 0;
  // Wakes the shipper's waits; a full pipe has woken them already.
  [[maybe_unused]] ssize_t n = ::write(stop_write_end, &byte, 1);
}

void say(const std::string& text) { print_err("firmware_records: " + text + "\n"); }

int usage_error(const std::string& why) {
  say(why);
  print_err(records_usage());
  return 2;
}

// Connects for init and export: any failure ends the program, with status 2.
bool connect(const std::string& url, Connection& db) {
  ConnectFailure failure;
  if (Error e = db.open(url, failure); !e.ok()) {
    say(e.text());
    return false;
  }
  return true;
}

int init(const RecordsArgs& a) {
  Connection db;
  if (!connect(a.database, db)) return 2;
  if (Error e = create_records_table(db); !e.ok()) {
    say(e.text());
    return 1;
  }
  say("the table `records` is ready in " + url_without_password(a.database));
  return 0;
}

int export_command(const RecordsArgs& a) {
  Connection db;
  if (!connect(a.database, db)) return 2;
  if (Error e = check_records_table(db); !e.ok()) {
    say(e.text());
    return 1;
  }
  ExportFilter filter{a.since, a.serial, a.station};
  const ExportFormat format = a.format == "csv" ? ExportFormat::kCsv : ExportFormat::kJsonl;
  std::string pending;
  auto flush = [&pending]() {
    if (!write_fully(STDOUT_FILENO, pending)) return Error("cannot write the output");
    pending.clear();
    return Error();
  };
  Error e = export_records(db, filter, format, [&](std::string_view text) {
    pending += text;
    return pending.size() < 64 * 1024 ? Error() : flush();
  });
  if (e.ok()) e = flush();
  if (!e.ok()) {
    say(e.text());
    return 1;
  }
  return 0;
}

int ship_command(const RecordsArgs& a) {
  UniqueFd read_end, write_end;
  if (Error e = make_pipe(read_end, write_end); !e.ok()) {
    say("cannot make a pipe: " + e.text());
    return 1;
  }
  stop_write_end = write_end.get();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  ShipOptions options{.report = a.report, .database = a.database};
  StopSignal stop{read_end.get(), [] { return stop_requested.load(); }};
  return ship(options, stop, say);
}

int run(int argc, char** argv) {
  ignore_broken_pipes();
  RecordsArgs a;
  Request request;
  std::string command;
  if (Error e =
          parse_options(records_program(), records_options(), a, argc, argv, request, command);
      !e.ok()) {
    return usage_error(e.text());
  }
  if (request == Request::kHelp) {
    print_out(records_help());
    return 0;
  }
  if (request == Request::kVersion) {
    print_out(std::string("firmware_records ") + kVersion + "\n");
    return 0;
  }
  if (command == "init") return init(a);
  if (command == "ship") return ship_command(a);
  if (command == "export") return export_command(a);
  return usage_error("no command");
}

}  // namespace
}  // namespace fwu::records

int main(int argc, char** argv) { return fwu::records::run(argc, argv); }
