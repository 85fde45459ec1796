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
    ASSERT_TRUE(j.stage(0, {UnitStage::Kind::kSending, &section(SectionId::kMainCode)}).ok());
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
  EXPECT_EQ(stage_words(open[0].stage), "sending main code");
  EXPECT_EQ(open[0].ports, std::vector<std::string>{"/dev/ttyACM0"});
  EXPECT_EQ(open[0].pid, std::to_string(::getpid()));
  EXPECT_EQ(open[1].location, "1-3");
  EXPECT_EQ(stage_words(open[1].stage), "waiting for its first answer");
  ASSERT_TRUE(next.restart().ok());
  EXPECT_TRUE(next.left_open().empty());
}

// A journal left by an earlier station, which kept its process id as "station" and each stage in
// words, is read as one of today's.
TEST(Journal, ReadsTheJournalOfAnEarlierStation) {
  TempDir dir("journal");
  const std::string report = dir.path() + "/report.jsonl";
  write_text(report + ".journal",
             "{\"station\":\"4242\"}\n"
             "{\"unit\":0,\"start\":100,\"location\":\"1-1\",\"serial\":\"A\"}\n"
             "{\"unit\":0,\"stage\":\"sending fpga core\",\"time\":103}\n"
             "{\"unit\":1,\"start\":100,\"location\":\"1-2\",\"serial\":\"\"}\n"
             "{\"unit\":1,\"stage\":\"restarting into its updater\",\"time\":104}\n");
  Journal j;
  ASSERT_TRUE(j.open(report).ok());
  const std::vector<Journal::Unit> open = j.left_open();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].pid, "4242");
  EXPECT_EQ(open[0].stage, (UnitStage{UnitStage::Kind::kSending, &section(SectionId::kFpgaCore)}));
  EXPECT_EQ(open[0].last, 103);
  EXPECT_EQ(open[1].stage, UnitStage{UnitStage::Kind::kRestartingIntoUpdater});
  EXPECT_EQ(stage_words(open[1].stage), "restarting into its updater");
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
    ASSERT_TRUE(j.stage(id, {UnitStage::Kind::kSending, &section(SectionId::kFpgaCore)}).ok());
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

}  // namespace
}  // namespace fwu
