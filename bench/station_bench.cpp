// The station against eight simulated devices at once, beside the same station against one, in
// turns within the same benchmark run: a station earns its keep when eight whole updates take
// about the time of one. Its peak memory and CPU time, per device, come with it.
#include <signal.h>

#include <algorithm>

#include "base/console.h"
#include "bench/bench.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace fwu::bench {
namespace {

using testing::make_temp_dir;
using testing::read_text;
using testing::remove_tree;
using testing::Subprocess;
using testing::wait_for_lines;
using namespace std::chrono_literals;

constexpr int kMany = 8;
constexpr const char* kRestartDelay = "1.5";  // as the whole-update benchmark's
constexpr double kRatioGoal = 1.15;

// One station run against `devices` devices, all waiting in their main application when it
// starts; devsim ends once each of them has received its switch frame.
ProgramRun run_station(const Setup& setup, int devices) {
  ProgramRun r;
  const std::string dir = make_temp_dir("fwu-bench");
  if (dir.empty()) {
    r.problem = "no temporary folder";
    return r;
  }
  const std::string ports = dir + "/ports";
  const std::string count = std::to_string(devices);
  {
    Subprocess devsim, station;
    Error e = devsim.start({setup.devsim, "--ports", ports, "--image", setup.image, "--devices",
                            count, "--restart-delay", kRestartDelay, "--until-all-done",
                            "--max-seconds", "120"},
                           dir + "/devsim.out", dir + "/devsim.err");
    if (e.ok() && !wait_for_lines(ports, devices, 10s)) {
      e = Error("devsim did not publish its ports");
    }
    if (e.ok()) {
      e = station.start({setup.rusage_run, dir + "/usage", setup.station, "--ports", ports,
                         "--pause-scale", "1", "--expect", count},
                        dir + "/out", dir + "/err");
    }
    if (e.ok() && station.wait(120s) < 0) e = Error("the station did not end within 120 s");
    if (e.ok()) e = read_usage(dir + "/usage", 0, "the station", r);
    const std::string out = read_text(dir + "/out");
    if (e.ok() && out.find(count + " devices: " + count + " updated") == std::string::npos) {
      e = Error("the station's summary is not as expected:\n" + out + read_text(dir + "/err"));
    }
    if (e.ok() && devsim.wait(10s) < 0) e = Error("devsim did not end after the update");
    const std::string summary = read_text(dir + "/devsim.out");
    if (e.ok() && (devsim.status() != 0 || count_of(summary, "matches image") != 3 * devices)) {
      e = Error("devsim reports status " + std::to_string(devsim.status()) + ":\n" + summary);
    }
    devsim.stop(SIGTERM, 5s);
    station.stop(SIGTERM, 5s);
    r.ok = e.ok();
    r.problem = e.text();
  }
  remove_tree(dir);
  return r;
}

}  // namespace

bool station_bench(const Setup& setup, std::vector<Figure>& figures) {
  printf_out(
      "station: %d devsim devices against 1 (devsim --restart-delay %s, --pause-scale 1), %d runs "
      "each, in turns\n",
      kMany, kRestartDelay, setup.update_reps);
  bool all_ok = true;
  std::vector<double> one_wall, many_wall, one_cpu, many_cpu;
  long one_rss = 0, many_rss = 0;
  for (int k = 0; k < setup.update_reps; ++k) {
    for (const int devices : {1, kMany}) {
      const ProgramRun r = run_station(setup, devices);
      if (!r.ok) {
        printf_out("  run %d with %d device(s) FAILED: %s\n", k + 1, devices, r.problem.c_str());
        all_ok = false;
        continue;
      }
      printf_out("  run %d, %d device(s): wall %.3f s, CPU %.1f ms, peak RSS %.2f MiB\n", k + 1,
                 devices, r.wall, r.cpu * 1e3, static_cast<double>(r.rss_kib) / 1024.0);
      (devices == 1 ? one_wall : many_wall).push_back(r.wall);
      (devices == 1 ? one_cpu : many_cpu).push_back(r.cpu);
      long& rss = devices == 1 ? one_rss : many_rss;
      rss = std::max(rss, r.rss_kib);
    }
  }
  if (one_wall.empty() || many_wall.empty()) {
    figures.push_back({"station, 8 devices against 1", "failed", "", "", "<= 1.15", false});
    return false;
  }
  const Stats one = stats_of(one_wall), many = stats_of(many_wall);
  const double ratio = many.median / one.median;
  printf_out("  wall median: 1 device %.3f s, %d devices %.3f s [%.3f .. %.3f]: ratio %.3f\n",
             one.median, kMany, many.median, many.min, many.max, ratio);
  const double cpu_one = stats_of(one_cpu).median, cpu_many = stats_of(many_cpu).median;
  printf_out(
      "  station CPU time median: 1 device %.1f ms, %d devices %.1f ms (%.1f ms a device); peak "
      "RSS %.2f MiB and %.2f MiB\n",
      cpu_one * 1e3, kMany, cpu_many * 1e3, cpu_many * 1e3 / kMany,
      static_cast<double>(one_rss) / 1024.0, static_cast<double>(many_rss) / 1024.0);
  figures.push_back({"station, 8 devices against 1 (wall)", text("%.3f s", many.median),
                     text("%.3f s for 1", one.median), text("%.3f", ratio), "<= 1.15",
                     ratio <= kRatioGoal});
  figures.push_back({"peak RSS, station with 8 devices", mib(many_rss),
                     mib(one_rss) + " for 1", "", "", true});
  figures.push_back({"CPU time a device, station with 8", text("%.1f ms", cpu_many * 1e3 / kMany),
                     text("%.1f ms for 1", cpu_one * 1e3), "", "", true});
  return all_ok;
}

}  // namespace fwu::bench
