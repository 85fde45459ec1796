// The station against 16, 32, 64 and 128 simulated units at once (one devsim), beside the same
// station against one, in turns within the same benchmark run: a station earns its keep when
// many whole updates take about the time of one. Each unit's own time comes from the station's
// report; the station's and the simulator's CPU time a unit, the station's CPU time a block
// beside the minimal stop-and-wait host's in the same run (alone, and as many at once as the
// station has units), and what the station holds at its peak (memory, threads, descriptors),
// come with it; with --sse-clients N, that many events clients read the station's status page
// through each run.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <map>
#include <optional>
#include <thread>

#include "base/console.h"
#include "base/errno_text.h"
#include "base/stop.h"
#include "base/unique_fd.h"
#include "bench/bench.h"
#include "bench/floor_host.h"
#include "bench/process_sample.h"
#include "bench/stop_and_wait.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/subprocess.h"

namespace fwu::bench {
namespace {

using testing::make_temp_dir;
using testing::read_text;
using testing::remove_tree;
using testing::Subprocess;
using testing::wait_for_lines;
using namespace std::chrono_literals;

// Clear of the driver's 1 s pause after a pass: a unit that came back just as a pass looked
// would make the ratio jump by whole passes.
constexpr const char* kRestartDelay = "0.5";
constexpr double kCpuGoal = 10e-3;  // the station's seconds a unit, at 64 units
// The station's CPU time a block against the minimal host's: a stop-and-wait host cannot do
// with less than one write, one wait and one read a block.
constexpr double kBlockCpuGoal = 1.5;
constexpr int kFloorRuns = 5;

// The wall time against one unit's that each count aims at; 0: none.
double ratio_goal(int units) { return units == 64 ? 1.05 : units == 128 ? 1.10 : 0; }
// How often the bench looks whether the station ended, when it does not sample it.
constexpr int kIdleLook = 20;
constexpr auto kRunLimit = 120s;

struct StationRun {
  ProgramRun station, devsim;
  std::vector<double> unit_seconds;  // from the report
  ProcessSample peak;                // the station's, when it ran the most threads
  bool sampled = false;
  size_t event_bytes = 0;  // what the events clients read, all together
};

// Events clients of the station's status page, as open pages are: each reads its stream as it
// comes, on one thread for them all, until detached.
class EventClients {
 public:
  // Waits for the station to name its page in `out`, then connects `n` clients.
  Error attach(const std::string& out, int n) {
    int port = 0;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    static const std::string kAt = "status page at http://127.0.0.1:";
    while (port == 0 && std::chrono::steady_clock::now() < limit) {
      const std::string text = read_text(out);
      if (const size_t at = text.find(kAt); at != std::string::npos) {
        port = std::atoi(text.c_str() + at + kAt.size());
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (port == 0) return Error("the station named no status page");
    for (int i = 0; i < n; ++i) {
      UniqueFd fd = testing::loopback_socket(port);
      if (fd.get() < 0 ||
          !testing::send_all(fd.get(), "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
        return Error("an events client could not connect: " + errno_text(errno));
      }
      fds_.push_back(std::move(fd));
    }
    reader_.emplace([this](StopToken stop) { read(stop); });
    return Error();
  }
  // Stops reading; what they read, all together.
  size_t detach() {
    reader_.reset();
    fds_.clear();
    return bytes_;
  }

 private:
  void read(const StopToken& stop) {
    std::vector<pollfd> polled;
    for (const UniqueFd& fd : fds_) polled.push_back({fd.get(), POLLIN, 0});
    char buffer[65536];
    while (!stop.stop_requested()) {
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (pollfd& p : polled) {
        if (!(p.revents & POLLIN)) continue;
        const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
        if (n > 0) bytes_ += static_cast<size_t>(n);
        if (n == 0) p.fd = -1;  // the station has ended
      }
    }
  }
  std::vector<UniqueFd> fds_;
  size_t bytes_ = 0;
  std::optional<StopThread> reader_;
};

// The "seconds" of each line of the station's report.
std::vector<double> report_seconds(const std::string& report) {
  std::vector<double> seconds;
  static const std::string kKey = "\"seconds\":";
  for (size_t at = report.find(kKey); at != std::string::npos; at = report.find(kKey, at + 1)) {
    seconds.push_back(std::strtod(report.c_str() + at + kKey.size(), nullptr));
  }
  return seconds;
}

// What plays the units: devsim, or the least that a unit can be (bench/minimal_units_main.cpp).
enum class Units { kDevsim, kMinimal };

// One station run against `devices` units, all waiting in their main application when it
// starts; the units end once each of them has received its switch frame. Both run under
// rusage_run; the station is sampled while it runs, unless the setup says not to.
StationRun run_station(const Setup& setup, int devices, Units who) {
  StationRun r;
  const std::string dir = make_temp_dir("fwu-bench");
  if (dir.empty()) {
    r.station.problem = "no temporary folder";
    return r;
  }
  const std::string ports = dir + "/ports", report = dir + "/report";
  const std::string count = std::to_string(devices);
  {
    Subprocess devsim, station;
    std::vector<std::string> units = {setup.rusage_run, dir + "/devsim.usage"};
    if (who == Units::kDevsim) {
      units.insert(units.end(),
                   {setup.devsim, "--ports", ports, "--image", setup.image, "--devices", count,
                    "--restart-delay", kRestartDelay, "--until-all-done", "--max-seconds", "120"});
    } else {
      units.insert(units.end(), {setup.minimal_units, "--ports", ports, "--image", setup.image,
                                 "--devices", count, "--restart-delay", kRestartDelay});
    }
    Error e = devsim.start(units, dir + "/devsim.out", dir + "/devsim.err");
    if (e.ok() && !wait_for_lines(ports, devices, 10s)) {
      e = Error("the units did not publish their ports");
    }
    if (e.ok()) {
      std::vector<std::string> args = {
          setup.rusage_run, dir + "/usage", setup.station, "--ports", ports, "--pause-scale", "1",
          "--expect",       count,          "--report",    report};
      if (setup.sse_clients > 0) {
        args.push_back("--status");
        args.push_back("127.0.0.1:0");
      }
      e = station.start(args, dir + "/out", dir + "/err");
    }
    std::optional<EventClients> clients;
    if (e.ok() && setup.sse_clients > 0) {
      clients.emplace();
      e = clients->attach(dir + "/out", setup.sse_clients);
    }
    const auto limit = std::chrono::steady_clock::now() + kRunLimit;
    pid_t measured = -1;
    while (e.ok() && station.running()) {
      if (std::chrono::steady_clock::now() > limit) {
        e = Error("the station did not end within 120 s");
        break;
      }
      if (setup.sample_ms > 0) {
        if (measured < 0) measured = first_child(station.pid());
        ProcessSample s;
        if (measured > 0 && sample_process(measured, s) &&
            (!r.sampled || s.threads > r.peak.threads ||
             (s.threads == r.peak.threads && s.fds > r.peak.fds))) {
          r.peak = s;
          r.sampled = true;
        }
      }
      std::this_thread::sleep_for(
          std::chrono::milliseconds(setup.sample_ms > 0 ? setup.sample_ms : kIdleLook));
    }
    if (clients) r.event_bytes = clients->detach();
    if (e.ok()) e = read_usage(dir + "/usage", 0, "the station", r.station);
    const std::string out = read_text(dir + "/out");
    if (e.ok() && out.find((devices == 1 ? "1 device: " : count + " devices: ") + count +
                           " updated") == std::string::npos) {
      e = Error("the station's summary is not as expected:\n" + out + read_text(dir + "/err"));
    }
    if (e.ok() && devsim.wait(10s) < 0) e = Error("the units did not end after the update");
    const std::string summary = read_text(dir + "/devsim.out");
    const bool all = who == Units::kDevsim
                         ? count_of(summary, "matches image") == 3 * devices
                         : summary.find(count + " units updated, 0 failed") != std::string::npos;
    if (e.ok() && (devsim.status() != 0 || !all)) {
      e = Error("the units report status " + std::to_string(devsim.status()) + ":\n" + summary);
    }
    if (e.ok()) e = read_usage(dir + "/devsim.usage", 0, "the units", r.devsim);
    r.unit_seconds = report_seconds(read_text(report));
    if (e.ok() && r.unit_seconds.size() != static_cast<size_t>(devices)) {
      e = Error("the report holds " + std::to_string(r.unit_seconds.size()) + " lines, not " +
                count);
    }
    devsim.stop(SIGTERM, 5s);
    station.stop(SIGTERM, 5s);
    r.station.ok = e.ok();
    r.station.problem = e.text();
  }
  remove_tree(dir);
  return r;
}

// What the runs with one count of units gave.
struct Tally {
  std::vector<double> wall, station_cpu, devsim_cpu, unit_seconds;  // cpu: a unit
  std::vector<double> floor_wall, minimal_wall, minimal_cpu;        // the floor's, minimal units'

  long rss_kib = 0, threads = 0, fds = 0;
};

std::string ms(double seconds) { return text("%.1f ms", seconds * 1e3); }
std::string us(double seconds) { return text("%.1f us", seconds * 1e6); }

// The minimal stop-and-wait host (bench/stop_and_wait.h) over a whole update's frames (both
// exchanges), `units` of them at once, each against a minimal responder of its own on a pty.
// Alone, its CPU time a block is the floor of the station's figure. Many at once, it is what a
// block comes to when the machine carries that many stop-and-wait links together (the wake-ups,
// the tty's workers and the caches shared), and the longest of them shows what that many links
// lose to one another on this machine: with the leanest host, though a thread for each device
// where devsim serves many from one event loop.
struct Floor {
  double cpu_per_block = 0;  // all the hosts' CPU time over all their blocks
  double seconds = 0;        // the longest host's, both exchanges
};

Error minimal_hosts(const FirmWare& fw, int units, Floor& floor) {
  const std::vector<Frame> exchanges[] = {exchange_frames(fw, Exchange::kMainApp),
                                          exchange_frames(fw, Exchange::kUpdater)};
  const size_t blocks = block_count(exchanges[0]) + block_count(exchanges[1]);
  if (blocks == 0) return Error("the image has no blocks");
  const auto n = static_cast<size_t>(units);
  std::vector<double> cpu_runs, second_runs;
  for (int k = 0; k < kFloorRuns; ++k) {
    std::vector<double> cpu(n, 0), seconds(n, 0);
    std::vector<std::string> problems(n);
    std::latch ready(units);
    std::vector<std::thread> hosts;
    for (size_t i = 0; i < n; ++i) {
      hosts.emplace_back([&, i] {
        bool arrived = false;
        for (const std::vector<Frame>& frames : exchanges) {
          Pty pty;
          if (pty.slave_path().empty()) {
            problems[i] = "no pseudo-terminal";
            break;
          }
          MinimalResponder device(pty, frames);
          // The hosts start their first exchange together, as a rack of units would.
          if (!arrived) ready.arrive_and_wait();
          arrived = true;
          double secs = 0, c = 0;
          Error e = minimal_host(pty.slave_path(), frames, secs, &c);
          Error d = device.finish();
          cpu[i] += c;
          seconds[i] += secs;
          if (!e.ok() || !d.ok()) {
            problems[i] = (e.ok() ? d : e).text();
            break;
          }
        }
        if (!arrived) ready.count_down();
      });
    }
    for (std::thread& t : hosts) t.join();
    for (const std::string& p : problems) {
      if (!p.empty()) return Error(p);
    }
    double total = 0;
    for (const double c : cpu) total += c;
    cpu_runs.push_back(total / static_cast<double>(blocks * n));
    second_runs.push_back(*std::max_element(seconds.begin(), seconds.end()));
  }
  // The least of the runs: a floor, and on a shared machine the median moves with the load.
  floor = {stats_of(cpu_runs).min, stats_of(second_runs).min};
  return Error();
}

size_t update_blocks(const FirmWare& fw) {
  return block_count(exchange_frames(fw, Exchange::kMainApp)) +
         block_count(exchange_frames(fw, Exchange::kUpdater));
}

std::string units_text(int units) {
  return units == 1 ? std::string("1 unit") : text("%.0f units", units);
}

// Each count's wall time against one unit's, for the floor, the station against minimal units
// and the station against devsim (medians of the runs), and what devsim adds to the station's
// ratio over minimal units; also into the setup's ratio file, a line a count, for the plot.
void print_ratios(const Setup& setup, std::map<int, Tally>& tallies) {
  const Tally& one = tallies[1];
  if (one.floor_wall.empty() || one.minimal_wall.empty() || one.wall.empty()) return;
  const double floor1 = stats_of(one.floor_wall).median;
  const double minimal1 = stats_of(one.minimal_wall).median, devsim1 = stats_of(one.wall).median;
  std::string lines = "# units floor minimal devsim (wall time against one unit's, medians)\n";
  printf_out(
      "  wall time against one unit's (medians; one unit: floor %.3f s, station with minimal "
      "units %.3f s, with devsim %.3f s):\n"
      "  %5s  %7s  %15s  %14s  %21s  %14s\n",
      floor1, minimal1, devsim1, "units", "floor", "station+minimal", "station+devsim",
      "devsim over minimal", "minimal CPU a unit");
  for (const int units : setup.station_units) {
    const Tally& t = tallies[units];
    if (t.floor_wall.empty() || t.minimal_wall.empty() || t.wall.empty()) continue;
    const double floor = stats_of(t.floor_wall).median / floor1;
    const double minimal = stats_of(t.minimal_wall).median / minimal1;
    const double devsim = stats_of(t.wall).median / devsim1;
    printf_out("  %5d  %7.3f  %15.3f  %14.3f  %+11.2f %% (%+.3f)  %11.1f ms\n", units, floor,
               minimal, devsim, (devsim / minimal - 1) * 100, devsim - minimal,
               stats_of(t.minimal_cpu).median * 1e3);
    lines += text("%.0f", units) + text(" %.4f", floor) + text(" %.4f", minimal) +
             text(" %.4f\n", devsim);
  }
  if (!setup.ratio_file.empty() && !testing::write_text(setup.ratio_file, lines)) {
    printf_out("  cannot write %s\n", setup.ratio_file.c_str());
  }
}

}  // namespace

bool station_bench(const Setup& setup, const FirmWare& fw, std::vector<Figure>& figures) {
  std::string counts;
  for (const int units : setup.station_units) {
    counts += (counts.empty() ? "" : ", ") + std::to_string(units);
  }
  printf_out(
      "station: %s devsim units (devsim --restart-delay %s, --pause-scale 1), %d runs each, in "
      "turns, %d events clients on its status page\n"
      "  goals: 64 units within 1.05 and 128 within 1.10 of one unit's wall time; devsim's CPU a "
      "unit at most the station's; station CPU at most %.0f ms a unit and %.1f x the minimal "
      "stop-and-wait host's a block\n",
      counts.c_str(), kRestartDelay, setup.update_reps, setup.sse_clients, kCpuGoal * 1e3,
      kBlockCpuGoal);
  const double blocks = static_cast<double>(update_blocks(fw));
  // The minimal hosts alone and at each count of units, before the station's runs.
  std::map<int, Floor> floors;
  printf_out(
      "  minimal stop-and-wait hosts, each against a minimal responder on a pty, %.0f blocks an "
      "update, least of %d runs:\n",
      blocks, kFloorRuns);
  for (int units : setup.station_units) {
    for (const int n : {1, units}) {
      if (floors.count(n)) continue;
      if (Error e = minimal_hosts(fw, n, floors[n]); !e.ok()) {
        printf_out("  %d minimal host(s) at once FAILED: %s\n", n, e.text().c_str());
        figures.push_back(
            {text("minimal host CPU a block, %.0f at once", n), "failed", "", "", "", false});
        return false;
      }
      const Floor& f = floors[n];
      printf_out("    %3d at once: %s CPU a block; %.3f s for the longest update's transfer", n,
                 us(f.cpu_per_block).c_str(), f.seconds);
      if (n > 1) printf_out(", %+.3f s on one alone", f.seconds - floors[1].seconds);
      printf_out("\n");
    }
  }
  const double floor = floors[1].cpu_per_block;
  bool all_ok = true;
  std::map<int, Tally> tallies;
  const bool minimal = !setup.minimal_units.empty();
  for (int k = 0; k < setup.update_reps; ++k) {
    for (const int units : setup.station_units) {
      Tally& t = tallies[units];
      if (minimal) {
        // The floor and the station against minimal units, in the same turn as against devsim.
        double floor_seconds = 0;
        if (Error e = floor_run(fw, units, std::strtod(kRestartDelay, nullptr), floor_seconds);
            !e.ok()) {
          printf_out("  run %d, floor with %d unit(s) FAILED: %s\n", k + 1, units,
                     e.text().c_str());
          all_ok = false;
        } else {
          t.floor_wall.push_back(floor_seconds);
        }
        const StationRun m = run_station(setup, units, Units::kMinimal);
        if (!m.station.ok) {
          printf_out("  run %d with %d minimal unit(s) FAILED: %s\n", k + 1, units,
                     m.station.problem.c_str());
          all_ok = false;
        } else {
          t.minimal_wall.push_back(m.station.wall);
          t.minimal_cpu.push_back(m.devsim.cpu / units);
          printf_out(
              "  run %d, %3d unit(s): floor %.3f s; against minimal units: wall %.3f s, "
              "their CPU a unit %.1f ms, station %.1f ms\n",
              k + 1, units, floor_seconds, m.station.wall, m.devsim.cpu * 1e3 / units,
              m.station.cpu * 1e3 / units);
        }
      }
      const StationRun r = run_station(setup, units, Units::kDevsim);
      if (!r.station.ok) {
        printf_out("  run %d with %d unit(s) FAILED: %s\n", k + 1, units,
                   r.station.problem.c_str());
        all_ok = false;
        continue;
      }
      const Stats unit = stats_of(r.unit_seconds);
      printf_out(
          "  run %d, %2d unit(s): wall %.3f s; a unit %.3f s median, %.3f max; CPU a unit: "
          "station %.1f ms, devsim %.1f ms; station peak RSS %.2f MiB",
          k + 1, units, r.station.wall, unit.median, unit.max, r.station.cpu * 1e3 / units,
          r.devsim.cpu * 1e3 / units, static_cast<double>(r.station.rss_kib) / 1024.0);
      if (r.sampled) printf_out(", %ld threads, %ld fds", r.peak.threads, r.peak.fds);
      if (setup.sse_clients > 0) {
        printf_out("; %d events clients read %.0f KiB each", setup.sse_clients,
                   static_cast<double>(r.event_bytes) / 1024.0 / setup.sse_clients);
      }
      printf_out("\n");
      t.wall.push_back(r.station.wall);
      t.station_cpu.push_back(r.station.cpu / units);
      t.devsim_cpu.push_back(r.devsim.cpu / units);
      t.unit_seconds.insert(t.unit_seconds.end(), r.unit_seconds.begin(), r.unit_seconds.end());
      t.rss_kib = std::max(t.rss_kib, r.station.rss_kib);
      t.threads = std::max(t.threads, r.peak.threads);
      t.fds = std::max(t.fds, r.peak.fds);
    }
  }
  // Without a run of one unit, no ratio.
  const bool reference = std::find(setup.station_units.begin(), setup.station_units.end(), 1) !=
                         setup.station_units.end();
  if (reference && tallies[1].wall.empty()) {
    figures.push_back({"station, 1 unit", "failed", "", "", "", false});
    return false;
  }
  const double one = reference ? stats_of(tallies[1].wall).median : 0;
  const double one_unit = reference ? stats_of(tallies[1].unit_seconds).median : 0;
  // A block's CPU against the minimal host's alone and against as many minimal hosts at once.
  printf_out("  %5s  %8s  %6s  %-17s  %-13s  %-19s  %-8s  %-25s  %7s  %3s\n", "units", "wall",
             "ratio", "a unit: med, max", "x one's: med, max", "CPU a unit: station", "devsim",
             "a block: x alone, x as many", "RSS MiB", "threads fds");
  for (const int units : setup.station_units) {
    const Tally& t = tallies[units];
    if (t.wall.empty()) {
      figures.push_back({"station, " + units_text(units), "failed", "", "", "", false});
      continue;
    }
    const double wall = stats_of(t.wall).median, ratio = reference ? wall / one : 0;
    const Stats unit = stats_of(t.unit_seconds);
    const double cpu = stats_of(t.station_cpu).median, dcpu = stats_of(t.devsim_cpu).median;
    const double per_block = cpu / blocks;
    const double of_one = one_unit > 0 ? 1 / one_unit : 0;
    printf_out(
        "  %5d  %6.3f s  %6.3f  %6.3f s, %6.3f s  %5.3f, %5.3f  %16.1f ms  %5.1f ms  %8.1f us "
        "%5.2fx, %5.2fx  %7.2f  %3ld %3ld\n",
        units, wall, ratio, unit.median, unit.max, unit.median * of_one, unit.max * of_one,
        cpu * 1e3, dcpu * 1e3, per_block * 1e6, per_block / floor,
        per_block / floors.at(units).cpu_per_block, static_cast<double>(t.rss_kib) / 1024.0,
        t.threads, t.fds);
    const double goal = ratio_goal(units);
    if (units > 1 && reference) {
      figures.push_back({text("station, %.0f units against 1 (wall)", units), text("%.3f s", wall),
                         text("%.3f s for 1", one), text("%.3f", ratio),
                         goal > 0 ? text("<= %.2f", goal) : "", goal == 0 || ratio <= goal});
    }
    figures.push_back({"a unit's seconds in the report, " + units_text(units),
                       text("%.3f s", unit.median), text("%.3f s for 1", one_unit),
                       text("%.3f", unit.median * of_one), "", true});
    figures.push_back({"a unit's seconds in the report, max, " + units_text(units),
                       text("%.3f s", unit.max), text("%.3f s for 1", one_unit),
                       text("%.3f", unit.max * of_one), "", true});
    const bool cpu_goal = units == 64;
    figures.push_back({"station CPU a unit, " + units_text(units), ms(cpu), "", "",
                       cpu_goal ? text("<= %.0f ms", kCpuGoal * 1e3) : "",
                       !cpu_goal || cpu <= kCpuGoal});
    figures.push_back({"devsim CPU a unit, " + units_text(units), ms(dcpu), "station " + ms(cpu),
                       text("%.3f", dcpu / cpu), "<= 1", dcpu <= cpu});
    figures.push_back({"station CPU a block, " + units_text(units), us(per_block),
                       us(floor) + " minimal host", text("%.3f", per_block / floor),
                       text("<= %.1f", kBlockCpuGoal), per_block <= kBlockCpuGoal * floor});
    if (units > 1) {
      const Floor& f = floors.at(units);
      figures.push_back(
          {text("station CPU a block, %.0f units, against as many minimal hosts", units),
           us(per_block), us(f.cpu_per_block) + text(" %.0f at once", units),
           text("%.3f", per_block / f.cpu_per_block), "", true});
      if (reference) {
        // What the minimal hosts lose at this count, added to one unit's wall time: the ratio
        // that the minimal host would reach with this many units.
        const double theirs = (one + f.seconds - floors.at(1).seconds) / one;
        figures.push_back({text("wall ratio with as many minimal hosts' loss, %.0f units", units),
                           text("%.3f s", f.seconds), text("%.3f s alone", floors.at(1).seconds),
                           text("%.3f", theirs), "", true});
      }
    }
    figures.push_back({"station peak RSS, threads, fds, " + units_text(units), mib(t.rss_kib),
                       text("%.0f threads", static_cast<double>(t.threads)) +
                           text(", %.0f fds", static_cast<double>(t.fds)),
                       "", "", true});
  }
  if (minimal && reference) print_ratios(setup, tallies);
  return all_ok;
}

}  // namespace fwu::bench
