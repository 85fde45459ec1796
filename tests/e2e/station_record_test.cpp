// firmware_station's record when the line does not go as planned: a unit swapped for another,
// two at one place, one plugged in too soon, hang-ups and Ctrl-C, resources that run out, a
// report that cannot take its line, a device's hostile text.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#if defined(__linux__)
#include <sys/mount.h>
#endif

#include "base/errno_text.h"
#include "serial_link/port_list.h"
#include "serial_link/tty.h"
#include "station_support.h"

namespace fwu::testing {
namespace {

using StationRecord = StationCase;
using StationResources = StationCase;

// How many units failed; each failure's text must name `reason`.
int failures_naming(const std::vector<nlohmann::json>& lines, const std::string& reason) {
  int failed = 0;
  for (const nlohmann::json& l : lines) {
    if (l["result"] == "updated") continue;
    ++failed;
    EXPECT_NE(l["error"].get<std::string>().find(reason), std::string::npos) << l;
  }
  return failed;
}

// The operator swaps the unit while it restarts between its halves: the first is recorded as
// failed, by both serial numbers, and the new one is updated by a worker of its own.
TEST_F(StationRecord, AUnitSwappedDuringItsRestartIsFailedAndTheNewOneServedOnItsOwn) {
  ASSERT_TRUE(start_on_image({"--location", "4-1", "--serial", "AAAA", "--restart-delay", "60",
                              "--next-device", "--location", "4-1", "--serial", "BBBB",
                              "--appear-after", "2.5", "--restart-delay", kRestartDelay}));
  RunningStation station(dir, paced({"--watch", "--report", report}));
  ASSERT_TRUE(wait_for_text(station.out, "[4-1] updated\n")) << read_text(station.out);
  EXPECT_EQ(station.proc.stop(SIGTERM, 30s), 1);
  sim.finish();
  const std::string out = read_text(station.out);
  EXPECT_NE(out.find("2 devices: 1 updated, 1 failed\n"), std::string::npos) << out;

  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 2u) << read_text(report);
  EXPECT_EQ(lines[0]["serial"], "AAAA");
  EXPECT_EQ(lines[0]["result"], "failed");
  EXPECT_EQ(lines[0]["error"], "unit replaced before its update was complete (AAAA, then BBBB)");
  EXPECT_EQ(lines[1]["serial"], "BBBB");
  EXPECT_EQ(lines[1]["result"], "updated");
  // Each got what was meant for it: AAAA its first half, BBBB both.
  EXPECT_TRUE(sim.conn(1, 1) == main_exchange(img));
  EXPECT_EQ(sim.connections(1), 1);
  expect_sections(sim, img, true, true, 2);
  EXPECT_TRUE(sim.conn(1, 2) == main_exchange(img));
  EXPECT_TRUE(sim.conn(2, 2) == updater_exchange(img));
}

TEST_F(StationRecord, TwoUnitsListedAtOnePlaceAreBothNamedAndNeitherServed) {
  ASSERT_TRUE(start_on_image({"--location", "5-1", "--serial", "X", "--next-device", "--location",
                              "5-1", "--serial", "Y", "--next-device"},
                             2));
  const HarnessRun run = run_station(paced());
  sim.finish();
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("firmware_station: 5-1: 2 units are listed there at once (" +
                         sim.port(0, 1) + ", " + sim.port(0, 2) + "); none is served\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(sim.conn(1, 1).empty());
  EXPECT_TRUE(sim.conn(1, 2).empty());
  expect_sections(sim, img, true, true, 3);  // the unit elsewhere is updated as ever
}

// Where serial numbers cannot tell units apart, a location is served again only after 3 s
// without a unit; one plugged in sooner is not served, and the operator is told so. The test
// plays the operator on the station's own port list, moving the simulator's ports in and out.
TEST_F(StationRecord, AUnitPluggedInTooSoonAfterThePreviousOneIsNamed) {
  ASSERT_TRUE(start_on_image({"--location", "6-1", "--serial", "", "--restart-delay", kRestartDelay,
                              "--next-device", "--location", "7-1", "--serial", ""}));
  const std::string ports = dir / "station-ports";
  // What the station lists: the simulator's unit at `from`, shown at 6-1, or nothing.
  const auto show = [&](const std::string& from) {
    std::vector<PortInfo> all, shown;
    if (!from.empty() && list_ports_from_file(sim.ports_file(), all).ok()) {
      for (PortInfo& p : all) {
        if (p.location != from) continue;
        p.location = "6-1";
        shown.push_back(p);
      }
    }
    ASSERT_TRUE(write_port_list_file(ports, shown).ok());
  };
  show("6-1");
  RunningStation station(dir, paced_on(ports, {"--watch"}));
  const auto limit = Clock::now() + 30s;
  while (read_text(station.out).find("[6-1] updated\n") == std::string::npos &&
         Clock::now() < limit) {
    show("6-1");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(read_text(station.out).find("[6-1] updated\n"), std::string::npos)
      << read_text(station.out);
  // Back from its final restart and listed for a while; then taken out, and the next unit put
  // in 1.5 s later (well clear of the 3 s, also on a loaded machine).
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) {
    show("6-1");
    std::this_thread::sleep_for(20ms);
  }
  show("");
  std::this_thread::sleep_for(1500ms);
  show("7-1");
  EXPECT_TRUE(wait_for_text(station.out,
                            "firmware_station: plugged in too soon after the previous "
                            "unit at 6-1: unplug it for 3 s\n",
                            5s))
      << read_text(station.out);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(station.proc.stop(SIGTERM, 30s), 0) << read_text(station.err);
  sim.finish();
  EXPECT_TRUE(sim.conn(1, 2).empty()) << "the unit plugged in too soon was served";
  EXPECT_NE(read_text(station.out).find("1 device: 1 updated, 0 failed\n"), std::string::npos);
}

// A closed terminal does not stop an update: neither the updater nor the station.
TEST_F(StationRecord, AHangUpLetsTheUpdateGoOn) {
  for (const std::string program : {HARNESS_BINARY, STATION_BINARY}) {
    SCOPED_TRACE(program);
    Rig rig;  // one for each program
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(rig.start_on_image({"--restart-delay", kRestartDelay}));
    Subprocess p;
    ASSERT_TRUE(p.start(rig.command(program), rig.dir / "out", rig.dir / "err").ok());
    ASSERT_TRUE(wait_for_text(rig.dir / "out", "Sending fwupdater data\n"));
    p.signal(SIGHUP);
    EXPECT_EQ(p.wait(30s), 0) << read_text(rig.dir / "out");
    rig.sim.finish();
    expect_sections(rig.sim, rig.img, true, true);
  }
}

// The first Ctrl-C is answered at once and lets the exchange finish; the second abandons it
// and ends the station within 2 s, the unit recorded as failed.
TEST_F(StationRecord, ASecondCtrlCAbandonsTheExchangeAndRecordsIt) {
  // A slow answer to the main code's start (within its 5 s time-out) holds the exchange.
  ASSERT_TRUE(
      start_on_image({"--restart-delay", kRestartDelay, "--fault", "start-ack:maincode=delay:4"}));
  RunningStation station(dir, paced({"--report", report}));
  ASSERT_TRUE(wait_for_text(station.out, "[1-1] Sending main code data\n"))
      << read_text(station.out);
  station.proc.signal(SIGINT);
  EXPECT_TRUE(wait_for_text(station.out,
                            "stopping: 1 units are finishing their exchange; Ctrl-C again "
                            "abandons them\n",
                            2s))
      << read_text(station.out);
  const auto second = Clock::now();
  station.proc.signal(SIGINT);
  EXPECT_EQ(station.proc.wait(10s), 1);
  EXPECT_LT(Clock::now() - second, 3s);  // 2 s, and a margin for a loaded machine
  sim.finish();
  const std::string out = read_text(station.out);
  EXPECT_NE(out.find("1 device: 0 updated, 1 failed\n"), std::string::npos) << out;
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "abandoned in the middle of an exchange: update it again");
  EXPECT_FALSE(sim.has_record("maincode.tag"));  // the main code never completed
}

TEST_F(StationRecord, AReportPathThatIsNoRegularFileIsRefusedUntouched) {
  ASSERT_TRUE(start_on_image({}));
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const HarnessRun run = run_station(on_sim({"--report", fifo}));
  sim.finish();
  EXPECT_EQ(run.status, 1);
  EXPECT_LT(run.seconds, 10);
  EXPECT_EQ(run.out, "");
  // Plain lines, as every line of a station whose output is no terminal.
  EXPECT_TRUE(every_line_stamped(run.err)) << run.err;
  EXPECT_EQ(without_stamps(run.err),
            "firmware_station: report " + fifo + " is not a regular file\n");
  EXPECT_TRUE(sim.conn(1).empty());
}

// A serial number that would reorder the operator's screen (a right-to-left override), and a
// long one: escaped and cut in what the station prints, whole in the report.
TEST_F(StationRecord, AHostileSerialNumberIsEscapedAndCutOnTheScreen) {
  const std::string serial = "\xe2\x80\xae" + std::string(100000, 'x');
  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay, "--serial", serial}));
  const HarnessRun run = run_station(paced({"--report", report}));
  sim.finish();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_NE(run.out.find("\\xe2\\x80\\xae" + std::string(128 - 3 - 12, 'x') + "...  updated"),
            std::string::npos)
      << run.out.substr(0, 2000);
  for (size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_LT(end - at, 300u) << run.out.substr(at, 300);
  }
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["serial"], serial);
}

// ---- what runs out: these need root (a cgroup, a mount) and are skipped without it ----

// A cgroup whose task limit the station runs under (v1's pids controller or v2's), removed
// again when it goes.
class TaskLimit {
 public:
  explicit TaskLimit(int tasks) {
    for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      if (::access((root + "/cgroup.procs").c_str(), W_OK) != 0) continue;
      const std::string dir = root + "/fwu-e2e-" + std::to_string(::getpid());
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      std::ofstream(dir + "/pids.max") << tasks << "\n";
      if (read_text(dir + "/pids.max") == std::to_string(tasks) + "\n") {
        dir_ = dir;
        return;
      }
      ::rmdir(dir.c_str());
    }
  }
  ~TaskLimit() {
    // Its last task may take a moment to leave.
    const auto limit = Clock::now() + 10s;
    while (!dir_.empty() && ::rmdir(dir_.c_str()) != 0 && Clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
    }
  }
  bool ok() const { return !dir_.empty(); }
  // `argv` run inside the cgroup.
  std::vector<std::string> wrap(std::vector<std::string> argv) const {
    argv.insert(argv.begin(),
                {"/bin/sh", "-c", "echo $$ > " + dir_ + "/cgroup.procs && exec \"$@\"", "sh"});
    return argv;
  }

 private:
  std::string dir_;
};

// Another program (a terminal, a modem manager) holds a unit's port for exclusive use, as the
// serial layer takes it: the unit's record names that, the other unit is updated, and the
// updater's own lines stay those of a port that cannot be found.
TEST_F(StationRecord, AUnitWhosePortAnotherProgramHoldsIsRecordedSo) {
  ASSERT_TRUE(start_on_image(
      {"--restart-delay", kRestartDelay, "--next-device", "--restart-delay", kRestartDelay}, 2));
  const std::string port = sim.port(0, 1);
  auto [holder, err] = Tty::open(port, 115200);
  ASSERT_TRUE(holder) << err.text();
  const std::string held = "Port " + port + " is held by another program";

  const std::string alone = dir / "held-port";
  write_text(alone, port + "\t0483\t5740\t1-1\n");
  const HarnessRun updater = run_harness(paced_on(alone));
  EXPECT_EQ(updater.status, 1);
  EXPECT_EQ(updater.out, length_line(img.size) + "Found port: " + port +
                             "\ncan't find correct communication port\n");

  const HarnessRun run = run_station(paced({"--report", report}));
  sim.finish();
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("[1-1] failed: " + held + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 devices: 1 updated, 1 failed\n"), std::string::npos) << run.out;
  EXPECT_TRUE(sim.conn(1, 1).empty()) << "the held port was written to";
  expect_sections(sim, img, true, true, 2);
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  for (const nlohmann::json& l : lines) {
    if (l["location"] == "1-1") {
      EXPECT_EQ(l["result"], "failed");
      EXPECT_EQ(l["error"], held);
    } else {
      EXPECT_EQ(l["result"], "updated") << l;
    }
  }
}

TEST_F(StationResources, AThreadThatCannotStartFailsItsUnitAndNotTheStation) {
  TaskLimit limit(4);
  if (!limit.ok()) GTEST_SKIP() << "needs root and a cgroup with a task limit";
  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay, "--devices", "4"}, 4));
  const HarnessRun run =
      run_program(limit.wrap(command(STATION_BINARY, {"--max-passes", "20", "--report", report})));
  sim.finish();
  EXPECT_EQ(run.status, 1) << run.out << run.err;  // not 134: no abort
  EXPECT_NE(run.out.find("4 devices: "), std::string::npos) << run.out << run.err;
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_GT(failures_naming(lines, errno_text(EAGAIN)), 0);
}

// Too few descriptors for every unit's port (soft and hard limit alike, so that the station
// cannot raise its own): the units that cannot have one fail, each named as such.
TEST_F(StationResources, APortThatCannotBeOpenedForWantOfDescriptorsIsNamedAsSuch) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer's type checks need a pipe of their own to read memory: out of
  // descriptors, they report objects that are fine.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay, "--devices", "8"}, 8));
  // Room for the standard streams, the report, its journal, the station's lock and a file being
  // read, but not for a port (its device and its wake pipe): every unit is short of
  // descriptors, whichever ends first.
  const HarnessRun run =
      run_program({"/bin/sh", "-c", "ulimit -n 8 && exec \"$@\"", "sh", STATION_BINARY, "--image",
                   img.path, "--ports", sim.ports_file(), "--pause-scale", kScale, "--max-passes",
                   "20", "--report", report});
  sim.finish();
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 8u) << run.out << run.err;
  EXPECT_EQ(failures_naming(lines, errno_text(EMFILE)), 8) << run.out;
}

#if defined(__linux__)
// A report on a small tmpfs that is full: an earlier record that ends short of its page, and a
// filler that takes the other one. Needs root; `reason` says why when it cannot be had.
struct FullDisk {
  std::string path, report, earlier, reason;
  explicit FullDisk(const TempDir& dir) : path(dir / "disk"), report(path + "/report.jsonl") {
    if (::mkdir(path.c_str(), 0755) != 0 ||
        ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8k") != 0) {
      reason = "needs root to mount a small tmpfs: " + errno_text(errno);
      return;
    }
    earlier = "{\"earlier\":\"" + std::string(4000 - 15, 'e') + "\"}\n";
    write_text(report, earlier);
    std::ofstream(path + "/filler") << std::string(4096, 'f');
  }
  ~FullDisk() {
    if (reason.empty()) ::umount(path.c_str());
  }
  // The line that names the lost record of the unit at 1-1.
  std::string lost_line() const {
    return "firmware_station: the record of the unit at 1-1 (serial DEVSIM0001) was lost: cannot "
           "write report " +
           report + ": " + errno_text(ENOSPC);
  }
};
#endif

// A full disk: the report keeps no half line, the loss is named on standard error and counted
// in the summary, the status says it, and the update itself is not affected.
TEST_F(StationResources, AFullDiskLeavesNoHalfLineAndNamesTheLostRecord) {
#if !defined(__linux__)
  GTEST_SKIP() << "the small disk is a tmpfs, mounted the Linux way";
#else
  const FullDisk disk(dir);
  if (!disk.reason.empty()) GTEST_SKIP() << disk.reason;
  ASSERT_EQ(read_text(disk.report), disk.earlier);

  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay}));
  const HarnessRun run = run_station(paced({"--report", disk.report}));
  sim.finish();
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(without_stamps(run.out).ends_with(
      "\n1 device: 1 updated, 0 failed\n1 record of the report was lost: see standard error\n"))
      << run.out;
  EXPECT_TRUE(every_line_stamped(run.err)) << run.err;
  EXPECT_EQ(without_stamps(run.err), disk.lost_line() + "\n");
  EXPECT_EQ(read_text(disk.report), disk.earlier);
  expect_sections(sim, img, true, true);
#endif
}

// The same on the operator's terminal (tmux plays it): the lost record's line stands whole on a
// line of its own, never written into the live table, and the summary counts it.
TEST_F(StationResources, AFullDiskOnATerminalNamesTheLostRecordOnALineOfItsOwn) {
#if !defined(__linux__)
  GTEST_SKIP() << "the small disk is a tmpfs, mounted the Linux way";
#else
  if (run_program({"/bin/sh", "-c", "command -v tmux"}).status != 0) GTEST_SKIP() << "no tmux";
  const FullDisk disk(dir);
  if (!disk.reason.empty()) GTEST_SKIP() << disk.reason;
  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay}));
  // A width at which the line's last row is shorter than the live table's rows, so that a line
  // written over the table would keep their ends.
  const std::string lost = disk.lost_line();
  ASSERT_GT(lost.size(), 100u);
  const std::string width = std::to_string(lost.size() - 20);
  const std::string sock = dir / "tmux.sock";
  const auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", "-c", "exec tmux -S \"$0\" \"$@\"", sock});
    return run_program(args);
  };
  ASSERT_EQ(tmux({"new-session", "-d", "-x", width, "-y", "24",
                  "'" + std::string(STATION_BINARY) + "' --image '" + img.path + "' --ports '" +
                      sim.ports_file() + "' --pause-scale " + kScale + " --report '" + disk.report +
                      "'; echo status=$?; sleep 60"})
                .status,
            0);
  std::string history;
  for (const auto limit = Clock::now() + 60s; Clock::now() < limit;) {
    history = tmux({"capture-pane", "-p", "-J", "-S", "-"}).out;
    if (history.find("\nstatus=") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  tmux({"kill-server"});
  sim.finish();
  ASSERT_NE(history.find("\nstatus=1\n"), std::string::npos) << history;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = history.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = history.substr(at, end - at);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lost), 1) << history;
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "1 record of the report was lost: see standard error"),
      1)
      << history;
  EXPECT_EQ(history.find("LOCATION  SERIAL      MODE"), std::string::npos) << history;
  EXPECT_EQ(read_text(disk.report), disk.earlier);
#endif
}

}  // namespace
}  // namespace fwu::testing
