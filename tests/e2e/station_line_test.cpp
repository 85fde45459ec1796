// firmware_station left running on a line: a second station, a power cut, units that share a
// serial number, a port list that cannot be read for a moment, a unit that never comes back and
// one that comes back elsewhere.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "serial_link/port_list.h"
#include "station_support.h"

namespace fwu::testing {
namespace {

using StationLine = StationCase;

std::vector<nlohmann::json> with_result(const std::vector<nlohmann::json>& lines,
                                        const std::string& result) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& l : lines) {
    if (l["result"] == result) found.push_back(l);
  }
  return found;
}

// A second station on the same ports (and on the same report, or on another one) touches no
// device and no report, and names the first one's process id; the first goes on undisturbed.
TEST_F(StationLine, ASecondStationOnTheSamePortsTouchesNothingAndNamesTheFirst) {
  // A slow answer to the main code's start keeps the first station at work.
  ASSERT_TRUE(start_on_image(
      {"--restart-delay", kRestartDelay, "--devices", "2", "--fault", "start-ack:maincode=delay:3"},
      2));
  RunningStation first(dir, paced({"--watch", "--report", report}));
  ASSERT_TRUE(wait_for_text(first.out, "[1-2] Sending main code data\n")) << read_text(first.out);
  // Both units held at that answer, each having journaled its section (the screen's line comes
  // first): from here the journal stays as it is for 3 s.
  const auto both_held = Clock::now() + 10s;
  std::string journal;
  for (;;) {
    journal = read_text(report + ".journal");
    const std::string sending = "\"section\":\"maincode\",\"stage\":\"sending\"";
    if (count(journal, sending) >= 2) break;
    ASSERT_LT(Clock::now(), both_held) << journal;
    std::this_thread::sleep_for(20ms);
  }
  const std::string pid = "(pid " + std::to_string(first.proc.pid()) + ")";
  for (const std::string& second_report : {report, dir / "other.jsonl"}) {
    SCOPED_TRACE(second_report);
    const HarnessRun second = run_station(paced({"--report", second_report}));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("another station " + pid + " is running on the ports of " +
                              sim.ports_file()),
              std::string::npos)
        << second.err;
  }
  // The same report from a station on other ports: refused as well.
  write_text(dir / "no-ports", "");
  const HarnessRun third = run_station(paced_on(dir / "no-ports", {"--report", report}));
  EXPECT_EQ(third.status, 1);
  EXPECT_NE(third.err.find("report " + report + " is in use by another station " + pid),
            std::string::npos)
      << third.err;
  EXPECT_EQ(read_text(report), "");
  EXPECT_EQ(read_text(report + ".journal"), journal);
  EXPECT_FALSE(std::filesystem::exists(dir / "other.jsonl"));

  ASSERT_TRUE(wait_for_text(first.out, "1-1] updated\n"));
  ASSERT_TRUE(wait_for_text(first.out, "1-2] updated\n"));
  EXPECT_EQ(first.proc.stop(SIGTERM, 30s), 0) << read_text(first.out);
  sim.finish();
  const std::vector<nlohmann::json> lines = report_lines(report);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(with_result(lines, "updated").size(), 2u) << read_text(report);
  expect_sections(sim, img, true, true, 1);
  expect_sections(sim, img, true, true, 2);
}

// A power cut in the middle of four updates: the next station on the report records each unit
// once as interrupted, with the stage it had reached, and names it; a third has nothing to add.
TEST_F(StationLine, UnitsADeadStationWasServingAreRecordedInterruptedOnce) {
  ASSERT_TRUE(start_on_image(
      {"--restart-delay", kRestartDelay, "--devices", "4", "--fault", "start-ack:maincode=delay:4"},
      4));
  RunningStation dying(dir, paced({"--report", report}));
  for (const char* loc : {"1-1", "1-2", "1-3", "1-4"}) {
    ASSERT_TRUE(wait_for_text(dying.out, std::string("[") + loc + "] Sending main code data\n"))
        << read_text(dying.out);
  }
  dying.proc.signal(SIGKILL);
  dying.proc.wait(10s);
  sim.finish();
  EXPECT_EQ(read_text(report), "");

  write_text(dir / "no-ports", "");
  const std::vector<std::string> next = paced_on(dir / "no-ports", {"--report", report});
  const HarnessRun second = run_station(next);
  EXPECT_EQ(second.status, 1);  // and no device found
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 4u) << read_text(report);
  for (int k = 1; k <= 4; ++k) {
    const nlohmann::json& l = lines[static_cast<size_t>(k - 1)];
    const std::string loc = "1-" + std::to_string(k);
    EXPECT_EQ(l["location"], loc);
    EXPECT_EQ(l["serial"], "DEVSIM000" + std::to_string(k));
    EXPECT_EQ(l["result"], "interrupted");
    EXPECT_EQ(l["ports"][0], sim.port(0, k)) << l;  // and its updater's port
    const std::string error = l["error"];
    EXPECT_NE(error.find("(pid " + std::to_string(dying.proc.pid()) + ")"), std::string::npos);
    EXPECT_NE(error.find("sending main code"), std::string::npos) << error;
    EXPECT_NE(error.find("power-cycle it"), std::string::npos) << error;
    EXPECT_NE(second.out.find("firmware_station: the unit at " + loc + " (serial DEVSIM000" +
                              std::to_string(k) + ") was interrupted: "),
              std::string::npos)
        << second.out;
  }
  EXPECT_EQ(run_station(next).status, 1);
  EXPECT_EQ(report_lines(report).size(), 4u) << read_text(report);
}

// A batch whose units all report one serial number: each unit is served in its turn, a place
// empty for 3 s being free again.
TEST_F(StationLine, UnitsSharingOneSerialNumberAreServedUnitByUnit) {
  ASSERT_TRUE(
      start_on_image({"--restart-delay", kRestartDelay, "--units", "2", "--unit-gap", "3.6"}));
  Relay relay(sim.ports_file(), dir / "station-ports", [](std::vector<PortInfo>& ports) {
    for (PortInfo& p : ports) p.serial = "SAME";
  });
  RunningStation station(dir, paced_on(relay.file(), {"--watch", "--report", report}));
  const auto limit = Clock::now() + 40s;
  while (report_lines(report).size() < 2 && Clock::now() < limit) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(station.proc.stop(SIGTERM, 30s), 0) << read_text(station.out);
  sim.finish();
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 2u) << read_text(station.out);
  for (const nlohmann::json& l : lines) {
    EXPECT_EQ(l["serial"], "SAME");
    EXPECT_EQ(l["result"], "updated") << l;
  }
  EXPECT_NE(read_text(station.out).find("2 devices: 2 updated, 0 failed\n"), std::string::npos);
}

// The port list missing for a moment, while units restart between their halves and before the
// first scan: named once, tried again, and no unit fails for it.
TEST_F(StationLine, APortListThatCannotBeReadForAMomentEndsNothing) {
  ASSERT_TRUE(start_on_image({"--restart-delay", "1", "--devices", "2"}, 2));
  Relay relay(sim.ports_file(), dir / "station-ports", [](std::vector<PortInfo>&) {});
  RunningStation station(dir, paced_on(relay.file(), {"--watch", "--report", report}));
  ASSERT_TRUE(wait_for_text(station.out, "[1-2] Sending fwupdater hmac\n"))
      << read_text(station.out);
  relay.set_missing(true);
  std::this_thread::sleep_for(1500ms);
  relay.set_missing(false);
  ASSERT_TRUE(wait_for_text(station.out, "1-1] updated\n")) << read_text(station.out);
  ASSERT_TRUE(wait_for_text(station.out, "1-2] updated\n")) << read_text(station.out);
  EXPECT_TRUE(station.proc.running());
  EXPECT_EQ(station.proc.stop(SIGTERM, 30s), 0);
  const std::string out = read_text(station.out);
  EXPECT_EQ(count(out, "Error while enumerating serial ports: "), 1u) << out;
  EXPECT_EQ(count(out, "firmware_station: the serial ports can be listed again\n"), 1u) << out;
  EXPECT_EQ(with_result(report_lines(report), "updated").size(), 2u) << read_text(report);

  // Without --watch, a list missing when the station starts is waited for.
  relay.set_missing(true);
  RunningStation waiting(dir, paced_on(relay.file()), "waiting");
  std::this_thread::sleep_for(1s);
  relay.set_missing(false);
  EXPECT_EQ(waiting.proc.wait(60s), 0) << read_text(waiting.out);
  sim.finish();
}

// A unit that never comes back from its restart fails once the restart limit has passed, and
// its record says so.
TEST_F(StationLine, AUnitThatNeverComesBackFailsAtTheRestartLimit) {
  ASSERT_TRUE(start_on_image({"--restart-delay", "600"}));
  const HarnessRun run = run_station(paced({"--restart-limit", "2", "--report", report}));
  sim.finish();
  EXPECT_EQ(run.status, 1);
  EXPECT_LT(run.seconds, 15);  // the 2 s, a pass and the give-up pause, with a margin
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_EQ(lines[0]["result"], "failed");
  EXPECT_EQ(lines[0]["error"], "the unit did not come back within 2 s of leaving for a restart");
}

// A unit that comes back at another place after its restart: one record, at its new place,
// with every port it was served on, and counted once; its updater is not sent twice.
TEST_F(StationLine, AUnitBackAtAnotherPlaceIsRecordedOnce) {
  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay}));
  // Listed at 9-1 from its first restart on.
  bool seen = false, gone = false;
  Relay relay(sim.ports_file(), dir / "station-ports", [&](std::vector<PortInfo>& ports) {
    gone = gone || (seen && ports.empty());
    seen = seen || !ports.empty();
    for (PortInfo& p : ports) {
      if (gone) p.location = "9-1";
    }
  });
  RunningStation station(dir, paced_on(relay.file(), {"--watch", "--report", report}));
  ASSERT_TRUE(wait_for_text(station.out, "updated\n")) << read_text(station.out);
  std::this_thread::sleep_for(1s);  // time for a wrong record to show
  EXPECT_EQ(station.proc.stop(SIGTERM, 30s), 0) << read_text(station.out);
  sim.finish();
  const std::string out = read_text(station.out);
  EXPECT_NE(out.find("firmware_station: the unit at 1-1 (serial DEVSIM0001) came back at 9-1 "
                     "after its restart; its update goes on there\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("1 device: 1 updated, 0 failed\n"), std::string::npos) << out;
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 1u) << read_text(report);
  EXPECT_EQ(lines[0]["location"], "9-1");
  EXPECT_EQ(lines[0]["result"], "updated");
  std::vector<std::string> ports = {sim.port(0)};
  if (sim.port(1) != ports[0]) ports.push_back(sim.port(1));  // a pty's number may come back
  EXPECT_EQ(lines[0]["ports"], nlohmann::json(ports));
  // A third connection is its main application's after the final restart: nothing sent there.
  EXPECT_TRUE(sim.conn(3).empty()) << sim.summary();
  EXPECT_EQ(count(out, "[1-1] unable to update"), 0u) << out;
  EXPECT_TRUE(sim.conn(1) == main_exchange(img));
  EXPECT_TRUE(sim.conn(2) == updater_exchange(img));
}

}  // namespace
}  // namespace fwu::testing
