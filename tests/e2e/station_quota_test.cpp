// What a line counts: a quota of updated units that ends a shift and outlives a killed station,
// and units already updated with the image passed over.
#include <unistd.h>

#include <cstdio>

#include "station_support.h"

namespace fwu::testing {
namespace {

using StationQuota = StationCase;
using Lines = std::vector<nlohmann::json>;

size_t with_result(const Lines& lines, const std::string& result) {
  size_t n = 0;
  for (const nlohmann::json& l : lines) n += l["result"] == result;
  return n;
}

// Sixteen places and a quota of ten: the units at work when the tenth is updated finish and are
// counted beyond it, no later unit is taken up, and the station ends by itself with status 0.
TEST_F(StationQuota, EndsByItselfOnceMetAndFinishesTheUnitsAtWork) {
  ASSERT_TRUE(start_on_image(
      {"--restart-delay", kRestartDelay, "--devices", "16", "--units", "2", "--unit-gap", "0.5"},
      16));
  RunningStation station(dir, paced({"--watch", "--quota", "10", "--report", report}));
  EXPECT_EQ(station.proc.wait(60s), 0) << read_text(station.out);
  const Lines lines = report_lines(report);
  EXPECT_EQ(lines.size(), 16u) << read_text(report);
  EXPECT_EQ(with_result(lines, "updated"), 16u) << read_text(report);
  const std::string out = read_text(station.out);
  EXPECT_NE(out.find("firmware_station: 4 of 10 updated, 6 to go\n"), std::string::npos) << out;
  EXPECT_NE(out.find("firmware_station: the quota of 10 is met: no new unit is started"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("16 of 10: 6 units were already at work\n"), std::string::npos) << out;
  sim.finish();
}

// Killed at six of ten, the next station on the report goes on from six and updates four more.
// The kill falls between two units (the next one is listed a second after the last is done), so
// that no unit is left half-written, waiting for a power cycle that the test cannot give it.
TEST_F(StationQuota, AStationKilledHalfwayIsFollowedByOneThatGoesOnFromItsCount) {
  ASSERT_TRUE(
      start_on_image({"--restart-delay", kRestartDelay, "--units", "12", "--unit-gap", "1"}, 1));
  const std::vector<std::string> args = paced({"--watch", "--quota", "10", "--report", report});
  size_t before = 0;
  {
    RunningStation first(dir, args, "first");
    const auto limit = Clock::now() + 60s;
    while ((before = with_result(report_lines(report), "updated")) < 6 && Clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
    first.proc.signal(SIGKILL);
    first.proc.wait(10s);
  }
  ASSERT_GE(before, 6u);
  before = with_result(report_lines(report), "updated");
  RunningStation second(dir, args, "second");
  EXPECT_EQ(second.proc.wait(60s), 0) << read_text(second.out);
  const Lines lines = report_lines(report);
  EXPECT_EQ(with_result(lines, "updated"), 10u) << read_text(report);
  const std::string out = read_text(second.out);
  EXPECT_NE(out.find("the quota goes on from the last station's count: " + std::to_string(before) +
                     " of 10 updated, " + std::to_string(10 - before) + " to go"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("10 of 10 updated, 0 to go\n"), std::string::npos) << out;
}

// One unit plugged in twice at one place (its serial number the same each time): updated once,
// then skipped at once without a byte sent, its record naming when and where it was updated.
TEST_F(StationQuota, AUnitPluggedInAgainIsSkippedWithoutAByteSent) {
  ASSERT_TRUE(
      start_on_image({"--restart-delay", kRestartDelay, "--units", "2", "--unit-gap", "3.6"}));
  Relay relay(sim.ports_file(), dir / "station-ports", [](std::vector<PortInfo>& ports) {
    for (PortInfo& p : ports) p.serial = "TWICE";
  });
  RunningStation station(dir,
                         paced_on(relay.file(), {"--watch", "--skip-updated", "--report", report}));
  ASSERT_TRUE(wait_for_lines(report, 2, 40s)) << read_text(station.out);
  const int connections = sim.connections(1);
  EXPECT_EQ(station.proc.stop(SIGTERM, 30s), 0) << read_text(station.out);
  sim.finish();
  const Lines lines = report_lines(report);
  ASSERT_EQ(lines.size(), 2u) << read_text(report);
  EXPECT_EQ(lines[0]["result"], "updated");
  EXPECT_EQ(lines[1]["result"], "skipped");
  EXPECT_EQ(lines[1]["error"], "already updated with this image at " +
                                   lines[0]["time"].get<std::string>() + " on " +
                                   lines[0]["station"].get<std::string>() + ": unplug it");
  EXPECT_LT(lines[1]["seconds"].get<double>(), 1.0);
  EXPECT_EQ(sim.connections(1), connections) << "the second unit was never opened";
  const std::string out = read_text(station.out);
  EXPECT_NE(out.find("] skipped: already updated with this image at "), std::string::npos) << out;
  EXPECT_NE(out.find("2 devices: 1 updated, 0 failed, 1 skipped\n"), std::string::npos) << out;
}

// A batch whose units share one serial number, two places at a time: every unit is updated, and
// the station says once why none is skipped.
TEST_F(StationQuota, UnitsSharingASerialNumberAreNeverSkipped) {
  ASSERT_TRUE(start_on_image(
      {"--restart-delay", kRestartDelay, "--devices", "2", "--units", "2", "--unit-gap", "3.6"},
      2));
  Relay relay(sim.ports_file(), dir / "station-ports", [](std::vector<PortInfo>& ports) {
    for (PortInfo& p : ports) p.serial = "SAME";
  });
  RunningStation station(dir,
                         paced_on(relay.file(), {"--watch", "--skip-updated", "--report", report}));
  ASSERT_TRUE(wait_for_lines(report, 4, 60s)) << read_text(station.out);
  EXPECT_EQ(station.proc.stop(SIGTERM, 30s), 0) << read_text(station.out);
  sim.finish();
  const Lines lines = report_lines(report);
  EXPECT_EQ(with_result(lines, "updated"), 4u) << read_text(report);
  EXPECT_EQ(count(read_text(station.out),
                  "serial SAME was updated at more than one place: units "
                  "that share a serial number are never skipped"),
            1u)
      << read_text(station.out);
}

// The update is found in the report that rotation moved away; the unit is skipped and the
// station ends with status 0, a skipped unit being no failure.
TEST_F(StationQuota, AnUpdateInARotatedReportIsFound) {
  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay}));
  ASSERT_EQ(run_station(paced({"--report", report})).status, 0);
  sim.finish();
  ASSERT_EQ(std::rename(report.c_str(), (report + ".1").c_str()), 0);
  const TempDir other("station-skip");
  Sim again(other);
  ASSERT_TRUE(again.start({"--image", img.path, "--restart-delay", kRestartDelay}));
  const HarnessRun run =
      run_station(paced_on(again.ports_file(), {"--skip-updated", "--report", report}));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("1 serial number updated with this image known; such units are skipped"),
            std::string::npos)
      << run.out;
  const Lines lines = report_lines(report);
  ASSERT_EQ(lines.size(), 1u) << read_text(report);
  EXPECT_EQ(lines[0]["result"], "skipped");
  EXPECT_EQ(lines[0]["serial"], report_lines(report + ".1").at(0)["serial"]);
  EXPECT_EQ(again.connections(), 0);
  again.finish();
}

}  // namespace
}  // namespace fwu::testing
