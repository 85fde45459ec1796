#include "station/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "station/station_lock.h"
#include "tests/support/files.h"

namespace fwu {
namespace {

using namespace fwu::testing;

TEST(Journal, LeavesOpenTheUnitsWithoutAnEndWithTheirLastStageAndPorts) {
  TempDir dir("journal");
  const std::string report = dir.path() + "/report.jsonl";
  {
    Journal j;
    ASSERT_TRUE(j.open(report).ok());
    ASSERT_TRUE(j.restart().ok());
    ASSERT_TRUE(j.started(0, "1-1", "A").ok());
    // Units found together are written together.
    ASSERT_TRUE(j.started({{1, "1-2", ""}, {2, "1-3", "C"}}).ok());
    ASSERT_TRUE(j.port(0, "/dev/ttyACM0").ok());
    ASSERT_TRUE(j.stage(0, "sending main code").ok());
    ASSERT_TRUE(j.ended(1).ok());
    // A power cut in the middle of a line leaves a piece of it.
    write_text(j.path(), read_text(j.path()) + "{\"unit\":2,\"sta");
  }
  Journal next;
  ASSERT_TRUE(next.open(report).ok());
  const std::vector<Journal::Unit> open = next.left_open();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].location, "1-1");
  EXPECT_EQ(open[0].serial, "A");
  EXPECT_EQ(open[0].stage, "sending main code");
  EXPECT_EQ(open[0].ports, std::vector<std::string>{"/dev/ttyACM0"});
  EXPECT_EQ(open[0].pid, std::to_string(::getpid()));
  EXPECT_EQ(open[1].location, "1-3");
  EXPECT_EQ(open[1].stage, "waiting for its first answer");
  ASSERT_TRUE(next.restart().ok());
  EXPECT_TRUE(next.left_open().empty());
}

// Once no unit is open the journal is emptied, so that a week of units leaves it small.
TEST(Journal, StaysSmallWhenNoUnitIsOpen) {
  TempDir dir("journal");
  Journal j;
  ASSERT_TRUE(j.open(dir.path() + "/r").ok());
  ASSERT_TRUE(j.restart().ok());
  const size_t empty = read_text(j.path()).size();
  for (size_t id = 0; id < 100; ++id) {
    ASSERT_TRUE(j.started(id, "1-1", "S").ok());
    ASSERT_TRUE(j.stage(id, "sending fpga core").ok());
    ASSERT_TRUE(j.ended(id).ok());
  }
  EXPECT_EQ(read_text(j.path()).size(), empty);
  EXPECT_TRUE(j.left_open().empty());
}

// Two stations on one report, or on one port source: the second is refused and told the
// first's process id (a child holds the locks, as another station would).
TEST(Journal, ASecondHolderIsRefusedWithTheFirstsPid) {
  TempDir dir("journal");
  Journal first;
  ASSERT_TRUE(first.open(dir.path() + "/r").ok());
  ASSERT_TRUE(first.restart().ok());
  ASSERT_TRUE(write_text(dir.path() + "/ports", ""));
  StationLock lock;
  ASSERT_TRUE(lock.take(dir.path() + "/ports", dir.path()).ok());
  const pid_t child = ::fork();
  if (child == 0) {
    // flock belongs to the open file: the child's own opens meet the parent's locks.
    Journal second;
    StationLock other;
    const Error j = second.open(dir.path() + "/r");
    const Error l = other.take(dir.path() + "/./ports", dir.path());
    const std::string pid = "(pid " + std::to_string(::getppid()) + ")";
    const bool ok = second.held() && other.held() && j.text().find(pid) != std::string::npos &&
                    l.text().find(pid) != std::string::npos &&
                    l.text().find("another station") != std::string::npos;
    if (!ok) std::fprintf(stderr, "%s\n%s\n", j.text().c_str(), l.text().c_str());
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Journal, ParsesTheReportsTimeWithItsOffset) {
  EXPECT_EQ(parse_iso_time("1970-01-01T01:00:05+01:00"), 5);
  EXPECT_EQ(parse_iso_time("2026-12-17T20:41:07-02:30"), 1797540067 + 2 * 3600 + 1800);
  EXPECT_EQ(parse_iso_time("2026-12-17 20:41:07"), -1);
  EXPECT_EQ(parse_iso_time(""), -1);
}

// A station that died between a unit's record and its end in the journal: the record is found,
// so that the unit is not recorded twice; an older record of the same unit does not count.
TEST(Journal, FindsARecordMadeSinceTheUnitStarted) {
  TempDir dir("journal");
  const std::string report = dir.path() + "/report.jsonl";
  write_text(report,
             "{\"time\":\"1970-01-01T00:01:40+00:00\",\"location\":\"1-1\",\"serial\":\"A\"}\n"
             "{\"time\":\"1970-01-01T00:03:20+00:00\",\"location\":\"1-2\",\"serial\":null}\n");
  Journal::Unit unit;
  unit.location = "1-1";
  unit.serial = "A";
  unit.started = 100;
  EXPECT_TRUE(has_record_since(report, unit));
  unit.started = 101;
  EXPECT_FALSE(has_record_since(report, unit));
  unit.location = "1-2";
  unit.serial = "";
  EXPECT_TRUE(has_record_since(report, unit));
  unit.serial = "B";
  EXPECT_FALSE(has_record_since(report, unit));
}

}  // namespace
}  // namespace fwu
