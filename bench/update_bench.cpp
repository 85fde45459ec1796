// Whole updates through the harness against the simulator's command line, both as processes,
// with real pauses: the wall time against the floor that the fixed waits set, and what the
// harness costs in memory and CPU time.
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "base/console.h"
#include "bench/bench.h"
#include "protocol/sections.h"
#include "serial_link/discovery.h"
#include "serial_link/serial_port.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"
#include "tools/devsim/programs.h"
#include "updater/driver.h"

namespace fwu::bench {
namespace {

using testing::make_temp_dir;
using testing::read_text;
using testing::remove_tree;
using testing::Subprocess;
using testing::wait_for_lines;
using testing::write_text;
using namespace std::chrono_literals;

// The fixed waits, in seconds, as the serial link, discovery, the driver and the simulator have
// them. None of them depends on the machine; everything else a whole update costs does. A drain
// ends after kDrainSilence, and every drain and read time-out reopens after kReopenPause; the
// probe's 8-byte read waits kProbeTimeout on a port that is silent; kPassPause follows every pass
// (--pause-scale 1).
constexpr double kReopenSeconds = std::chrono::duration<double>(kReopenPause).count();
// devsim answers a block under kMaxBlock bytes after this.
constexpr double kDevsimTailWindow = std::chrono::duration<double>(devsim::kTailWindow).count();
constexpr double kRestartDelay = 1.5;  // devsim --restart-delay: this benchmark's choice

struct Scenario {
  const char* name;
  bool start_updater;
  bool silent_first;  // a silent device with the same identifiers is listed before it
};

constexpr Scenario kScenarios[] = {
    {"device first in its main application", false, false},
    {"device first in its updater", true, false},
    {"behind a silent port listed first", false, true},
};

struct Floor {
  double drains = 0, probe_timeouts = 0, pauses = 0, tails = 0;
  int passes = 0, empty_passes = 0;
  double without_tails() const { return drains + probe_timeouts + pauses; }
  double total() const { return without_tails() + tails; }
};

double tail_wait(ByteView section) {
  return section.size() % kMaxBlock != 0 ? kDevsimTailWindow : 0.0;
}

// The least time a whole update can take: the driver's loop replayed with every transfer, open,
// close and process start taking no time, so that only the fixed waits remain.
// - A probe of a device that answers costs two drains: each waits for 0.1 s of silence (the
//   prompt to the first line feed comes at once) and then reopens after 100 ms. Its 8-byte read
//   is answered at once, so no read time-out occurs.
// - A probe of a silent port costs the same two drains, then the 1 s read time-out and the
//   reopen after it; the silent device is listed at a place of its own, so it is probed only
//   until the first exchange with the device.
// - Every pass ends with the 1 s pause, also the last one.
// - The device restarts at the end of each exchange and is listed again `kRestartDelay` later.
//   The driver fetches the port list once at the start of each pass, so passes that begin
//   before that find no device: the restart delay shows as whole empty passes. (1.5 s lies
//   midway between two looks, so that no measured run can land on the other side.)
// - devsim acknowledges a section's last block, when it is shorter than 512 bytes, only after
//   kDevsimTailWindow without further bytes: it cannot know whether 1 to 3 more bytes belong to
//   it.
Floor floor_of(const Scenario& s, const FirmWare& fw) {
  Floor f;
  double t = 0, back_at = 0;
  bool in_updater = s.start_updater;
  bool updater_updated = false, maindata_updated = false;
  int state = 0;
  const int max_passes = DriverInputs{}.max_passes;
  for (int i = 0; i < max_passes && (!updater_updated || !maindata_updated || state != 0); ++i) {
    ++f.passes;
    const bool listed = t >= back_at;
    const double drains = 2 * (kDrainSilence + kReopenSeconds);
    // Once a device has been served, a port at another place is passed over unopened.
    if (s.silent_first && !updater_updated && !maindata_updated) {
      f.drains += drains;
      f.probe_timeouts += kProbeTimeout + kReopenSeconds;
      t += drains + kProbeTimeout + kReopenSeconds;
    }
    if (listed) {
      f.drains += drains;
      t += drains;
      double tails = 0;
      if (!in_updater) {
        tails = tail_wait(fw.fwupdater_data);
        updater_updated = true;
        state = 1;
      } else {
        if (!maindata_updated) tails = tail_wait(fw.maincode_data) + tail_wait(fw.fpgacore_data);
        maindata_updated = true;
        state = 0;
      }
      f.tails += tails;
      t += tails;
      back_at = t + kRestartDelay;
      in_updater = !in_updater;
    } else {
      ++f.empty_passes;
    }
    f.pauses += kPassPause;
    t += kPassPause;
  }
  return f;
}

ProgramRun run_update(const Setup& setup, const Scenario& s) {
  ProgramRun r;
  const std::string dir = make_temp_dir("fwu-bench");
  if (dir.empty()) {
    r.problem = "no temporary folder";
    return r;
  }
  const std::string ports = dir + "/ports";
  const std::string delay = text("%g", kRestartDelay);
  // --until-done ends the simulator at the first switch frame, which a device that starts in
  // its updater gets in the first pass; that run ends with a signal after the harness instead.
  std::vector<std::string> sim_args = {setup.devsim, "--ports",       ports, "--image",
                                       setup.image,  "--max-seconds", "120"};
  if (!s.start_updater) sim_args.push_back("--until-done");
  if (s.silent_first) sim_args.insert(sim_args.end(), {"--silent", "--next-device"});
  sim_args.insert(sim_args.end(), {"--restart-delay", delay});
  if (s.start_updater) sim_args.insert(sim_args.end(), {"--start", "updater"});
  {
    Subprocess devsim, harness;
    Error e = devsim.start(sim_args, dir + "/devsim.out", dir + "/devsim.err");
    if (e.ok() && !wait_for_lines(ports, s.silent_first ? 2 : 1, 10s)) {
      e = Error("devsim did not publish its port");
    }
    if (e.ok()) {
      e = harness.start(
          {setup.rusage_run, dir + "/usage", setup.harness, "--ports", ports, "--pause-scale", "1"},
          dir + "/out", dir + "/err");
    }
    if (e.ok() && harness.wait(120s) < 0) e = Error("the harness did not end within 120 s");
    if (e.ok()) e = read_usage(dir + "/usage", 0, "the harness", r);
    if (s.start_updater) devsim.signal(SIGTERM);
    if (e.ok() && devsim.wait(10s) < 0) e = Error("devsim did not end after the update");
    const std::string summary = read_text(dir + "/devsim.out");
    if (e.ok() && (devsim.status() != 0 || count_of(summary, "matches image") != 3)) {
      e = Error("devsim reports status " + std::to_string(devsim.status()) + ":\n" + summary);
    }
    devsim.stop(SIGTERM, 5s);
    r.ok = e.ok();
    r.problem = e.text();
  }
  remove_tree(dir);
  return r;
}

// The harness with an empty port list and no pauses: the image load and one listing, alone.
ProgramRun run_load_alone(const Setup& setup) {
  ProgramRun r;
  const std::string dir = make_temp_dir("fwu-bench");
  const std::string ports = dir + "/ports";
  write_text(ports, "");
  {
    Subprocess harness;
    Error e = harness.start(
        {setup.rusage_run, dir + "/usage", setup.harness, "--ports", ports, "--pause-scale", "0"},
        dir + "/out", dir + "/err");
    if (e.ok() && harness.wait(30s) < 0) e = Error("the harness did not end within 30 s");
    // "can't find correct communication port": status 1.
    if (e.ok()) e = read_usage(dir + "/usage", 1, "the harness", r);
    r.ok = e.ok();
    r.problem = e.text();
  }
  remove_tree(dir);
  return r;
}

}  // namespace

bool update_bench(const Setup& setup, const FirmWare& fw, std::vector<Figure>& figures) {
  bool all_ok = true;
  long whole_rss = 0;
  std::vector<double> whole_cpu;
  for (const Scenario& s : kScenarios) {
    const Floor f = floor_of(s, fw);
    printf_out("whole update, %s (devsim --restart-delay %g, --pause-scale 1), %d runs\n", s.name,
               kRestartDelay, setup.update_reps);
    printf_out(
        "  floor %.3f s: drains %.3f + probe time-outs %.3f + pauses %.3f (%d passes, %d of them "
        "while devsim restarts) + devsim's short-block waits %.3f\n",
        f.total(), f.drains, f.probe_timeouts, f.pauses, f.passes, f.empty_passes, f.tails);
    std::vector<double> walls, cpus;
    long rss = 0;
    for (int k = 0; k < setup.update_reps; ++k) {
      const ProgramRun r = run_update(setup, s);
      if (!r.ok) {
        printf_out("  run %d FAILED: %s\n", k + 1, r.problem.c_str());
        all_ok = false;
        continue;
      }
      walls.push_back(r.wall);
      cpus.push_back(r.cpu);
      rss = std::max(rss, r.rss_kib);
    }
    if (walls.empty()) {
      figures.push_back(
          {std::string("whole update, ") + s.name, "failed", "", "", "<= 1.05", false});
      continue;
    }
    const Stats w = stats_of(walls), c = stats_of(cpus);
    const double ratio = w.median / f.total();
    printf_out(
        "  wall median %.3f s [%.3f .. %.3f]: ratio %.3f to the floor (target <= 1.05), %.3f to "
        "the floor without devsim's short-block waits\n",
        w.median, w.min, w.max, ratio, w.median / f.without_tails());
    printf_out("  harness: peak RSS %s (largest of the runs), CPU time median %.1f ms\n",
               mib(rss).c_str(), c.median * 1e3);
    figures.push_back({std::string("whole update, ") + s.name, text("%.3f s", w.median),
                       text("%.3f s floor", f.total()), text("%.3f", ratio), "<= 1.05",
                       ratio <= 1.05});
    if (&s == &kScenarios[0]) {
      whole_rss = rss;
      whole_cpu = cpus;
    }
  }
  if (!whole_cpu.empty()) {
    figures.push_back({"peak RSS, whole update (harness)", mib(whole_rss), "", "", "< 8 MiB",
                       whole_rss < 8 * 1024});
    figures.push_back({"CPU time, whole update (harness)",
                       text("%.1f ms", stats_of(whole_cpu).median * 1e3), "", "", "", true});
  }

  std::vector<double> cpus, walls;
  long rss = 0;
  for (int k = 0; k < setup.update_reps; ++k) {
    const ProgramRun r = run_load_alone(setup);
    if (!r.ok) {
      printf_out("image load alone FAILED: %s\n", r.problem.c_str());
      all_ok = false;
      continue;
    }
    cpus.push_back(r.cpu);
    walls.push_back(r.wall);
    rss = std::max(rss, r.rss_kib);
  }
  if (!cpus.empty()) {
    printf_out(
        "image load alone (harness, embedded image, empty port list, no pauses), %d runs: peak "
        "RSS %s, CPU time median %.1f ms, wall median %.1f ms\n",
        setup.update_reps, mib(rss).c_str(), stats_of(cpus).median * 1e3,
        stats_of(walls).median * 1e3);
    figures.push_back(
        {"peak RSS, image load alone (harness)", mib(rss), "", "", "< 8 MiB", rss < 8 * 1024});
    figures.push_back({"CPU time, image load alone (harness)",
                       text("%.1f ms", stats_of(cpus).median * 1e3), "", "", "", true});
  }
  return all_ok;
}

}  // namespace fwu::bench
