// The station's start-up: the lock on its port source, the report, the image, the journal, the
// status page and the console, before the scheduler takes over.
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/console.h"
#include "base/errno_text.h"
#include "base/hex.h"
#include "base/local_time.h"
#include "base/numbers.h"
#include "station/console/console.h"
#include "station/interrupted.h"
#include "station/journal.h"
#include "station/report.h"
#include "station/scheduler.h"
#include "station/station.h"
#include "station/station_lock.h"
#include "station/unit_book.h"
#include "station/updated_index.h"

namespace fwu {
namespace {

ConsoleOptions console_options(const StationOptions& options) {
  ConsoleOptions console;
  console.reported = !options.report.empty();
  // A smaller bound lets a test see lines dropped without a megabyte of output.
  if (const char* bound = std::getenv("FIRMWARE_STATION_PENDING_BYTES")) {
    uint64_t bytes = 0;
    if (parse_whole(bound, 1, uint64_t{1} << 40, bytes).ok()) console.pending_bytes = bytes;
  }
  return console;
}

std::unique_ptr<StationView> line_view(const ConsoleOptions& console) {
  return make_line_view(
      STDOUT_FILENO, STDERR_FILENO, [] { return std::time(nullptr); }, console);
}

// The view on standard output (and the status page beside it), behind the console's thread.
std::unique_ptr<StationView> console_view(bool live, std::unique_ptr<StationView> lines,
                                          std::unique_ptr<StatusPage> status,
                                          const StationOptions& options,
                                          const ConsoleOptions& console) {
  std::unique_ptr<StationView> view;
  if (live) {
    try {
      view = make_terminal_view(STDOUT_FILENO, STDERR_FILENO, console);
    } catch (const std::system_error&) {
      // No thread for the live table: the lines serve as well.
    }
  }
  view = view ? std::move(view) : lines ? std::move(lines) : line_view(console);
  if (status) {
    StatusAddress bound = *options.status;
    bound.port = status->port();
    view->note("firmware_station: status page at " + status_url(bound));
    view = make_tee_view(std::move(view), std::move(status));
  }
  // The workers and the scanner post to the console; only its thread meets the outputs.
  return make_console(std::move(view), console);
}

// A line of the start-up on standard error: stamped with the local time when the output is
// plain lines, as every other line then is.
void say(bool live, const std::string& text) {
  const std::string line = "firmware_station: " + text + "\n";
  print_err(live ? line : iso_local_time(std::time(nullptr)) + " " + line);
}

// The quota this station counts against: on from the count of the journal's last station when
// that counted against the same quota (and the units it updated and died before counting),
// anew otherwise, and said so.
std::optional<StationTally::Quota> quota_to_count(uint64_t of,
                                                  const std::optional<StationTally::Quota>& before,
                                                  size_t updated_uncounted, StationView& view) {
  if (of == 0) {
    if (before) {
      view.note("firmware_station: the last station counted " + std::to_string(before->updated) +
                " of a quota of " + std::to_string(before->of) +
                "; without --quota this one keeps no count");
    }
    return std::nullopt;
  }
  StationTally::Quota quota{static_cast<size_t>(of), 0};
  if (before && before->of == quota.of) {
    quota.updated = before->updated + updated_uncounted;
    view.note("firmware_station: the quota goes on from the last station's count: " +
              quota_text(quota));
  } else if (before) {
    view.note("firmware_station: the last station counted " + std::to_string(before->updated) +
              " of a quota of " + std::to_string(before->of) + "; the quota of " +
              std::to_string(quota.of) + " is counted from 0");
  }
  return quota;
}

int start(const StationOptions& options, const std::atomic<int>& signals) {
  const bool live = smart_terminal(STDOUT_FILENO, std::getenv("TERM"));
  // Before anything else is touched: a second station on the same ports would fight the first
  // for every unit, and one on the same report would cut the line the first is writing.
  StationLock lock, report_lock;
  if (Error e = lock.take(options.ports_file); !e.ok()) {
    say(live, e.text());
    // No folder for lock files (a read-only /tmp) is no reason to leave the line idle.
    if (lock.held()) return 1;
  }
  Report report;
  Journal journal;
  std::vector<std::string> found;  // what the report and the journal were found to end in
  if (!options.report.empty()) {
    if (Error e = report_lock.take_report(options.report); !e.ok()) {
      say(live, e.text());
      if (report_lock.held()) return 1;
    }
    std::string torn;
    if (Error e = report.open(options.report, torn); !e.ok()) {
      say(live, e.text());
      return 1;
    }
    if (!torn.empty()) found.push_back(torn);
  }
  const ConsoleOptions console = console_options(options);
  // In plain lines, the image's own lines are stamped as the view's; a live view starts later,
  // and they stand above it as the updater prints them.
  std::unique_ptr<StationView> lines = live ? nullptr : line_view(console);
  const std::optional<FirmWare> fw = options.inputs.load_image(
      live ? ImageLines(print_image_line) : [&lines](std::string_view line) { lines->note(line); });
  if (!fw) return 1;
  // After the image, whose reading takes descriptors of its own for a moment.
  if (!options.report.empty()) {
    std::string torn;
    if (Error e = journal.open(options.report, torn); !e.ok()) {
      // A journal that cannot be kept (a folder that takes no new file) costs only the
      // naming of units cut off by a power cut.
      say(live, e.text());
    }
    if (!torn.empty()) found.push_back(torn);
    // A report rotated away since the last record: the numbers go on after the journal's.
    report.continue_after(journal.last_seq());
  }
  const ByteView image = fw->image();
  const ReportContext context{station_name(), hex_text(image.subspan(image.size() - kDigestSize)),
                              image.size()};
  report.set_context(context);
  // Bound before any device is touched: a page that cannot be served is a station nobody sees.
  std::unique_ptr<StatusPage> status;
  if (options.status) {
    if (Error e = start_status_page(*options.status, context, status); !e.ok()) {
      say(live, e.text());
      return 1;
    }
  }
  // The page is the view's from here on; the records written before the first unit go to it
  // directly (the console only names them).
  StatusPage* const page = status.get();
  std::unique_ptr<StationView> view =
      console_view(live, std::move(lines), std::move(status), options, console);
  for (const std::string& text : found) view->error("firmware_station: " + text);
  const bool journaled = !options.report.empty() && journal.is_open();
  size_t updated_unjournaled = 0;
  if (journaled) {
    updated_unjournaled = record_interrupted(journal, report, options.report, *view,
                                             [page](const DeviceRow& row, std::time_t when) {
                                               if (page) page->unit_recorded(row, when);
                                             });
  }
  const std::optional<StationTally::Quota> quota = quota_to_count(
      options.quota, journaled ? journal.quota() : std::nullopt, updated_unjournaled, *view);
  if (journaled) {
    if (Error e = journal.restart(quota); !e.ok()) view->note("firmware_station: " + e.text());
  }
  UnitBook book(options.watch, *view, report, journaled ? &journal : nullptr);
  if (quota) book.count_against(*quota);
  std::optional<UpdatedIndex> index;
  if (options.skip_updated) {
    index.emplace(context.image_md5);
    if (!options.report.empty()) {
      std::vector<std::string> problems;
      index->build(options.report, problems);
      for (const std::string& p : problems) view->note("firmware_station: " + p);
    }
    view->note("firmware_station: " + std::to_string(index->size()) +
               (index->size() == 1 ? " serial number" : " serial numbers") +
               " updated with this image known; such units are skipped");
    book.keep_index(&*index, context.station);
  }
  // The places whose last unit was interrupted, by this station's records or an earlier one's.
  if (!options.report.empty()) {
    for (const auto& [location, last] : last_records(options.report)) {
      if (last.result == "interrupted") book.hold(location, {last.interrupted_at, false});
      const std::string since = stuck_since(last.error);
      if (last.result == "failed" && !since.empty()) book.hold(location, {since, true});
    }
  }
  Scheduler scheduler(options, *fw, *view, book);
  return scheduler.run(signals);
}

}  // namespace

int run_station(const StationOptions& options, const std::atomic<int>& signals) {
  try {
    return start(options, signals);
  } catch (const std::system_error& e) {
    // Only the console's threads are taken before any unit is: without them nothing is served.
    print_err("firmware_station: cannot start: " + errno_text(e.code().value()) + "\n");
    return 1;
  }
}

}  // namespace fwu
