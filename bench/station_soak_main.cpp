// station_soak: a whole shift through one `firmware_station --watch`: devsim brings units in
// turn to a number of places (each unit updated, unplugged, and after a gap a new unit with a new
// serial number at the same place), and the station serves them all. The station's memory,
// threads and descriptors are taken when its report holds 100, 250 and all the lines; the goal
// is memory flat within 1 MiB from the first figure to the last. Ends with SIGINT to the station
// and a look at its exit.
//
// The units at some of the places answer the first line feed of each probe late (0.2, 0.5 or
// 0.9 s, after the probe's second drain has begun); the tally counts the wrong answers over all
// units (goal: none).
//
// Exit status 1 when a unit failed, the station misbehaved (ended early, another exit status,
// a wrong report) or its memory, threads or descriptors clearly grow; 2 for a bad command line.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/console.h"
#include "bench/process_sample.h"
#include "protocol/transfer.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace fwu::bench {
namespace {

using Clock = std::chrono::steady_clock;
using testing::make_temp_dir;
using testing::read_text;
using testing::remove_tree;
using testing::Subprocess;
using testing::wait_for_lines;
using namespace std::chrono_literals;

constexpr const char* kRestartDelay = "0.5";
constexpr auto kLook = 100ms;
constexpr long kFlatKib = 1024;     // the goal
constexpr long kGrowingKib = 4096;  // past this from the first figure to the last: a failure
constexpr long kMoreTasks = 4;      // threads or descriptors beyond the first segment's peak
constexpr const char* kLateDelays[] = {"0.2", "0.5", "0.9"};  // by turns over the late places

constexpr const char* kUsage =
    "usage: station_soak [--units N] [--places P] [--late L] [--gap S] [--station PATH]\n"
    "                    [--devsim PATH] [--image FILE] [--keep]\n";

struct Options {
  int units = 500;
  int places = 16;
  int late = -1;  // places whose units answer late; -1: half of them
  std::string gap = "4";
  std::string station = FIRMWARE_STATION;
  std::string devsim = DEVSIM;
  std::string image = FIRMWARE_IMAGE;
  bool keep = false;
};

// What the station held when its report reached a number of lines, and the most threads and
// descriptors seen since the previous checkpoint (the running workers come and go).
struct Checkpoint {
  int lines = 0;
  bool taken = false;
  double at = 0;  // seconds into the run
  ProcessSample sample;
  long peak_threads = 0, peak_fds = 0;
};

bool parse_int(const char* text, int lo, int hi, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < lo || v > hi) return false;
  value = static_cast<int>(v);
  return true;
}

int count_lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The first place (from 0) whose units answer late: the last `late` places do.
int first_late(const Options& o) { return o.places - o.late; }

// The devsim command line: the units shared out over the places, the first places taking one
// more where they do not divide evenly; the last `late` places' units answer late.
std::vector<std::string> devsim_args(const Options& o, const std::string& ports) {
  const int base = o.units / o.places, extra = o.units % o.places;
  std::vector<std::string> args = {o.devsim, "--ports",          ports,           "--image",
                                   o.image,  "--until-all-done", "--max-seconds", "3600"};
  for (int k = 0; k < o.places; ++k) {
    const int units = base + (k < extra ? 1 : 0);
    if (units == 0) continue;
    if (k > 0) args.push_back("--next-device");
    for (const std::string& a :
         {std::string("--units"), std::to_string(units), std::string("--unit-gap"), o.gap,
          std::string("--after-done"), std::string("vanish"), std::string("--restart-delay"),
          std::string(kRestartDelay)}) {
      args.push_back(a);
    }
    if (k >= first_late(o)) {
      const size_t turn = static_cast<size_t>(k - first_late(o)) % std::size(kLateDelays);
      args.push_back("--prompt");
      args.push_back(std::string("late:") + kLateDelays[turn]);
    }
  }
  return args;
}

// The report's text of `field` ("field":"TEXT") in `line`; empty when it has none.
std::string field_of(const std::string& line, const std::string& field) {
  const std::string key = "\"" + field + "\":\"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return line.substr(from, line.find('"', from) - from);
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

int run(const Options& o) {
  const std::string dir = make_temp_dir("fwu-station-soak");
  if (dir.empty()) {
    print_err("station_soak: no temporary folder\n");
    return 1;
  }
  const std::string ports = dir + "/ports", report = dir + "/report";
  const int places = std::min(o.places, o.units);
  std::vector<std::string> problems;
  std::vector<Checkpoint> points;
  for (const int n : {100, 250, o.units}) {
    if (n <= o.units && (points.empty() || n > points.back().lines)) {
      Checkpoint p;
      p.lines = n;
      points.push_back(p);
    }
  }
  printf_out(
      "station soak: %d units at %d places (those at %d of them answering late), a new unit %s s "
      "after the last left; the station's memory at %d",
      o.units, places, std::max(0, places - first_late(o)), o.gap.c_str(), points.front().lines);
  for (size_t k = 1; k < points.size(); ++k) printf_out(", %d", points[k].lines);
  printf_out(" report lines (goal: flat within 1 MiB)\n");

  Subprocess devsim, station;
  Error e = devsim.start(devsim_args(o, ports), dir + "/devsim.out", dir + "/devsim.err");
  if (e.ok() && !wait_for_lines(ports, places, 10s)) e = Error("devsim did not publish its ports");
  if (e.ok()) {
    e = station.start({o.station, "--ports", ports, "--image", o.image, "--pause-scale", "1",
                       "--watch", "--report", report},
                      dir + "/out", dir + "/err");
  }
  if (!e.ok()) problems.push_back(e.text());
  const auto begun = Clock::now();
  // A round at every place takes an update, the gap and a scan; twice that, and a minute more.
  const auto limit = begun + std::chrono::seconds(60 + 2 * (o.units / places + 1) *
                                                           (5 + std::atoi(o.gap.c_str())));
  int lines = 0;
  size_t next = 0;
  long threads = 0, fds = 0;
  while (problems.empty() && next < points.size()) {
    std::this_thread::sleep_for(kLook);
    if (!station.running()) {
      problems.push_back("the station ended by itself (status " + std::to_string(station.status()) +
                         ")");
      break;
    }
    if (Clock::now() > limit) {
      problems.push_back("only " + std::to_string(lines) + " report lines in time");
      break;
    }
    ProcessSample s;
    if (!sample_process(station.pid(), s)) continue;
    threads = std::max(threads, s.threads);
    fds = std::max(fds, s.fds);
    const std::string text = read_text(report);
    if (text.find("\"result\":\"failed\"") != std::string::npos) {
      problems.push_back("a unit failed");
      break;
    }
    const int now = count_lines(text);
    if (now > lines) {
      const bool fifty_more = now / 50 != lines / 50;
      lines = now;
      if (fifty_more || lines == o.units) {
        printf_out("  %4d units, %5.0f s: RSS %.2f MiB, %ld threads, %ld fds\n", lines,
                   std::chrono::duration<double>(Clock::now() - begun).count(), mib(s.rss_kib),
                   s.threads, s.fds);
      }
    }
    while (next < points.size() && lines >= points[next].lines) {
      Checkpoint& p = points[next++];
      p.taken = true;
      p.at = std::chrono::duration<double>(Clock::now() - begun).count();
      p.sample = s;
      p.peak_threads = threads;
      p.peak_fds = fds;
      threads = fds = 0;
    }
  }
  // The last unit gone, devsim ends by itself; then the station is told to stop.
  if (problems.empty() && devsim.wait(30s) != 0) {
    problems.push_back("devsim ended with status " + std::to_string(devsim.status()) +
                       " (or did not end)");
  }
  const std::string summary = read_text(dir + "/devsim.out");
  if (problems.empty() && testing::read_text(dir + "/devsim.out").empty()) {
    problems.push_back("devsim printed no summary");
  }
  size_t matched = 0;
  for (size_t at = summary.find("matches image"); at != std::string::npos;
       at = summary.find("matches image", at + 1)) {
    ++matched;
  }
  if (problems.empty() && matched != 3 * static_cast<size_t>(o.units)) {
    problems.push_back("devsim saw " + std::to_string(matched) + " sections match, not " +
                       std::to_string(3 * o.units));
  }
  int status = -1;
  if (station.running()) {
    station.signal(SIGINT);
    status = station.wait(10s);
    if (status < 0) problems.push_back("the station did not end within 10 s of SIGINT");
  }
  const std::string out = read_text(dir + "/out");
  const std::string want =
      std::to_string(o.units) + " devices: " + std::to_string(o.units) + " updated";
  if (problems.empty() && status != 0) {
    problems.push_back("the station ended with status " + std::to_string(status) + ", not 0");
  }
  if (problems.empty() && out.find(want) == std::string::npos) {
    problems.push_back("the station's summary does not say \"" + want + "\"");
  }
  // Every line a unit of its own, all updated.
  const std::string text = read_text(report);
  std::set<std::string> serials, late_locations;
  for (int k = std::max(0, first_late(o)); k < places; ++k) {
    late_locations.insert("1-" + std::to_string(k + 1));
  }
  int updated = 0, wrong = 0, late = 0, late_updated = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    const bool ok = line.find("\"result\":\"updated\"") != std::string::npos;
    if (ok) ++updated;
    if (line.find(kWrongAnswerText) != std::string::npos) ++wrong;
    if (late_locations.count(field_of(line, "location")) != 0) {
      ++late;
      if (ok) ++late_updated;
    }
    const std::string serial = field_of(line, "serial");
    if (!serial.empty()) serials.insert(serial);
  }
  printf_out(
      "  \"received wrong answer\": %d of %d units (goal: none); %d units answered late, %d of "
      "them updated\n",
      wrong, count_lines(text), late, late_updated);
  if (problems.empty() && (updated != o.units || static_cast<int>(serials.size()) != o.units)) {
    problems.push_back("the report holds " + std::to_string(updated) + " updated units with " +
                       std::to_string(serials.size()) + " serial numbers, not " +
                       std::to_string(o.units));
  }

  printf_out("  %-12s  %7s  %9s  %8s  %13s  %9s\n", "report lines", "at", "RSS MiB", "threads",
             "(peak before)", "fds");
  for (const Checkpoint& p : points) {
    if (!p.taken) continue;
    printf_out("  %12d  %5.0f s  %9.2f  %8ld  %13ld  %4ld (%ld)\n", p.lines, p.at,
               mib(p.sample.rss_kib), p.sample.threads, p.peak_threads, p.sample.fds, p.peak_fds);
  }
  const Checkpoint& first = points.front();
  const Checkpoint& last = points.back();
  if (first.taken && last.taken && points.size() > 1) {
    const long grew = last.sample.rss_kib - first.sample.rss_kib;
    const double per_unit = static_cast<double>(grew) / (last.lines - first.lines);
    printf_out("  RSS from %d to %d lines: %+.2f MiB (%.1f KiB a unit): flat within 1 MiB: %s\n",
               first.lines, last.lines, mib(grew), per_unit, grew <= kFlatKib ? "yes" : "NO");
    printf_out("  station CPU: %.1f ms a unit over the last %d units\n",
               (last.sample.cpu - first.sample.cpu) * 1e3 / (last.lines - first.lines),
               last.lines - first.lines);
    if (grew > kGrowingKib) {
      problems.push_back("the station's memory grows: " + std::to_string(grew) + " KiB");
    }
    if (last.peak_threads > first.peak_threads + kMoreTasks ||
        last.peak_fds > first.peak_fds + kMoreTasks) {
      problems.push_back("the station's threads or descriptors grow");
    }
  }
  printf_out("  the station's exit after SIGINT: %d; its last lines:\n", status);
  const size_t tail = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  printf_out("    %s", out.substr(tail == std::string::npos ? 0 : tail + 1).c_str());
  devsim.stop(SIGTERM, 5s);
  station.stop(SIGKILL, 5s);
  for (const std::string& p : problems) printf_out("station soak: FAILED: %s\n", p.c_str());
  if (problems.empty()) printf_out("station soak: %d units updated, as expected\n", o.units);
  if (o.keep || !problems.empty()) {
    printf_out("  its files are kept in %s\n", dir.c_str());
  } else {
    remove_tree(dir);
  }
  return problems.empty() ? 0 : 1;
}

}  // namespace
}  // namespace fwu::bench

int main(int argc, char** argv) {
  using namespace fwu::bench;
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (opt == "--keep") {
      o.keep = true;
      continue;
    }
    if (i + 1 >= argc) {
      fwu::print_err(kUsage);
      return 2;
    }
    const char* value = argv[++i];
    bool ok = true;
    if (opt == "--units") {
      ok = parse_int(value, 1, 100000, o.units);
    } else if (opt == "--places") {
      ok = parse_int(value, 1, 100, o.places);
    } else if (opt == "--late") {
      ok = parse_int(value, 0, 100, o.late);
    } else if (opt == "--gap") {
      char* end = nullptr;
      const double g = std::strtod(value, &end);
      ok = *value != '\0' && *end == '\0' && g >= 0 && g <= 600;
      o.gap = value;
    } else if (opt == "--station") {
      o.station = value;
    } else if (opt == "--devsim") {
      o.devsim = value;
    } else if (opt == "--image") {
      o.image = value;
    } else {
      ok = false;
    }
    if (!ok) {
      fwu::print_err(kUsage);
      return 2;
    }
  }
  if (o.late < 0) o.late = o.places / 2;
  o.late = std::min(o.late, o.places);
  ::signal(SIGPIPE, SIG_IGN);
  return run(o);
}
