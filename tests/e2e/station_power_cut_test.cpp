// firmware_station through power cuts and restart loops: every record a whole line, one record
// per unit-attempt whatever the clock does, a unit left half-written recorded once, and one
// station per report even when its journal is removed.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "station_support.h"

namespace fwu::testing {
namespace {

using Lines = std::vector<nlohmann::json>;

class StationPowerCut : public StationCase {
 protected:
  // `n` units, each held for 4 s by its updater at the start of the main code: a station
  // killed then leaves them in the middle of their update.
  void start_held_units(int n) {
    ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay, "--devices", std::to_string(n),
                                "--fault", "start-ack:maincode=delay:4"},
                               static_cast<size_t>(n)));
  }
};

// Every line is JSON, each record's id is its own, and the numbers run 1, 2, 3 ... without a gap.
::testing::AssertionResult records_are_whole(const std::string& report) {
  const std::string text = read_text(report);
  if (!text.empty() && text.back() != '\n') return ::testing::AssertionFailure() << "torn end";
  Lines lines;
  try {
    lines = report_lines(report);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what() << "\n" << text;
  }
  std::set<std::string> ids;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (lines[k]["seq"] != k + 1) return ::testing::AssertionFailure() << "seq of " << lines[k];
    if (!lines[k]["id"].is_string() || !ids.insert(lines[k]["id"].get<std::string>()).second) {
      return ::testing::AssertionFailure() << "id of " << lines[k];
    }
  }
  return ::testing::AssertionSuccess();
}

// A power cut left the report's last line torn (or a tail of zeros): it is moved to
// REPORT.torn and named before the next record, which stands on a line of its own.
TEST_F(StationPowerCut, ATornReportIsCutBackAndNamedBeforeTheNextRecord) {
  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay}));
  const std::string whole =
      "{\"time\":\"2027-01-03T06:01:27+00:00\",\"location\":\"1-9\",\"serial\":null,\"seq\":1,"
      "\"id\":\"00\"}\n";
  const std::string torn = "{\"time\":\"2027-01-03T06:01:28+00:00\",\"md5\":\"1e80ca5027737b7a3";
  write_text(report, whole + torn);
  const HarnessRun run = run_station(paced({"--report", report}));
  sim.finish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_text(report + ".torn"), torn + "\n");
  const Lines lines = report_lines(report);
  ASSERT_EQ(lines.size(), 2u) << read_text(report);
  EXPECT_EQ(lines[1]["result"], "updated");
  EXPECT_EQ(lines[1]["seq"], 2);
  EXPECT_NE(
      without_stamps(run.err).find(
          "firmware_station: the report ended in a torn line of " + std::to_string(torn.size()) +
          " bytes, left by a station that stopped while writing: moved to " + report + ".torn\n"),
      std::string::npos)
      << run.err;
  EXPECT_TRUE(every_line_stamped(run.err)) << run.err;
}

// What libfaketime's library is called here; "" when it is not installed.
std::string faketime_library() {
  for (const char* folder :
       {"/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime",
        "/usr/lib/faketime", "/usr/local/lib/faketime"}) {
    const std::string path = std::string(folder) + "/libfaketime.so.1";
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

// A restart loop, as systemd makes one: a station killed at a random moment of its units'
// updates and the next started at once, within the same second, eight times over (with the wall
// clock stepped back an hour for every other station, as a wrong RTC or NTP does), then one that
// is let finish. Every attempt that a journal held has exactly one record, none is doubled, and
// the report's numbers have no gap.
class StationRestartLoop : public WithRig<StationRig, ::testing::TestWithParam<bool>> {};

TEST_P(StationRestartLoop, EachAttemptHasExactlyOneRecord) {
  const bool clock_steps = GetParam();
  const std::string faketime = faketime_library();
  if (clock_steps && faketime.empty()) GTEST_SKIP() << "libfaketime is not installed";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's runtime must come first and hangs beside libfaketime's clocks: the plain
  // tree runs this case.
  if (clock_steps) GTEST_SKIP() << "libfaketime does not go with a sanitized station";
#endif
  ASSERT_TRUE(start_on_image(
      {"--restart-delay", kRestartDelay, "--devices", "4", "--fault", "start-ack:maincode=delay:1"},
      4));
  std::set<std::string> attempts;
  const auto station = [&](bool stepped) {
    auto proc = std::make_unique<ChildProcess>();
    ChildSpec spec;
    spec.argv = {STATION_BINARY};
    for (std::string& a : paced({"--watch", "--report", report})) spec.argv.push_back(std::move(a));
    if (stepped) {
      // The wall clock an hour back; the monotonic clock as it is, as NTP leaves it.
      spec.extra_env = {"LD_PRELOAD=" + faketime, "FAKETIME=-1h", "DONT_FAKE_MONOTONIC=1"};
    }
    spec.files = {"/dev/null", dir / "station.out", dir / "station.err"};
    spec.dies_with_starter = true;
    EXPECT_TRUE(proc->start(spec).ok());
    return proc;
  };
  // Stopped for the look at its journal, so that nothing is written between the look and the
  // kill.
  const auto kill_with_journal = [&](ChildProcess& proc) {
    proc.signal(SIGSTOP);
    const std::string journal = read_text(report + ".journal");
    for (size_t at = 0, end; (end = journal.find('\n', at)) != std::string::npos; at = end + 1) {
      const nlohmann::json line =
          nlohmann::json::parse(journal.substr(at, end - at), nullptr, false);
      if (line.is_object() && line.contains("start")) attempts.insert(line.value("attempt", ""));
    }
    proc.signal(SIGKILL);
    proc.wait(10s);
  };
  std::mt19937 random(42);
  for (int kill = 0; kill < 8; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    auto proc = station(clock_steps && kill % 2 == 1);
    ASSERT_TRUE(wait_for_text(dir / "station.out", "firmware leng", 10s));
    // At a random moment: its interrupted records, a unit's start, a section, a unit that does
    // not answer since the last kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1800));
    kill_with_journal(*proc);
  }
  EXPECT_EQ(attempts.count(""), 0u);
  auto last = station(false);
  ASSERT_TRUE(wait_for_text(dir / "station.out", "firmware leng"));
  std::this_thread::sleep_for(2s);
  last->signal(SIGINT);
  last->signal(SIGINT);
  EXPECT_GE(last->wait(20s), 0);
  sim.finish();
  EXPECT_TRUE(records_are_whole(report));
  std::map<std::string, int> records;
  for (const nlohmann::json& line : report_lines(report)) ++records[line["id"].get<std::string>()];
  EXPECT_GE(attempts.size(), 4u);
  for (const std::string& a : attempts) EXPECT_EQ(records[a], 1) << a << "\n" << read_text(report);
}

INSTANTIATE_TEST_SUITE_P(Station, StationRestartLoop, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "ClockSteppedBack" : "SameSecond";
                         });

// A unit left half-written by a station that died does not answer the next one: it is recorded
// once as waiting for a power cycle, not failed again at every restart, and its place waits.
TEST_F(StationPowerCut, AUnitLeftHalfWrittenIsRecordedOnceAndItsPlaceWaits) {
  ASSERT_TRUE(start_on_image(
      {"--restart-delay", kRestartDelay, "--fault", "block-ack:maincode:1=delay:4"}));
  RunningStation dying(dir, paced({"--report", report}), "dying");
  ASSERT_TRUE(wait_for_text(dying.out, "[1-1] Sending main code data\n")) << read_text(dying.out);
  std::this_thread::sleep_for(300ms);
  dying.proc.signal(SIGKILL);
  dying.proc.wait(10s);
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    RunningStation next(dir, paced({"--watch", "--report", report}), "next");
    const std::string waiting = "firmware_station: 1-1: waiting for the unit interrupted at ";
    ASSERT_TRUE(wait_for_text(next.out, waiting)) << read_text(next.out);
    next.proc.signal(SIGKILL);
    next.proc.wait(10s);
  }
  sim.finish();
  const Lines lines = report_lines(report);
  ASSERT_EQ(lines.size(), 2u) << read_text(report);
  EXPECT_EQ(lines[0]["result"], "interrupted");
  EXPECT_EQ(lines[1]["result"], "failed");
  EXPECT_NE(lines[1]["error"].get<std::string>().find("power-cycle it"), std::string::npos);
  EXPECT_TRUE(records_are_whole(report));
}

// The journal removed under a running station: a second one on the same report, with other
// ports, is still refused, and the first writes its journal again.
TEST_F(StationPowerCut, RemovingTheJournalLetsNoSecondStationOnTheReport) {
  start_held_units(2);
  RunningStation first(dir, paced({"--watch", "--report", report}));
  ASSERT_TRUE(wait_for_text(first.out, "[1-2] Sending main code data\n")) << read_text(first.out);
  std::filesystem::remove(report + ".journal");
  write_text(dir / "other-ports", "");
  const HarnessRun second = run_station(paced_on(dir / "other-ports", {"--report", report}));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("report " + report + " is in use by another station (pid " +
                            std::to_string(first.proc.pid()) + ")"),
            std::string::npos)
      << second.err;
  // Its units' next stage writes it again, with them in it.
  ASSERT_TRUE(wait_for_text(report + ".journal", "\"start\"", 15s));
  EXPECT_TRUE(wait_for_text(first.out, "was removed while the station ran: written again"));
  first.proc.signal(SIGINT);
  EXPECT_EQ(first.proc.wait(30s), 0);
  sim.finish();
  EXPECT_TRUE(records_are_whole(report));
}

}  // namespace
}  // namespace fwu::testing
