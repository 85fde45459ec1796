#include "station/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "station/station_lock.h"
#include "tests/support/files.h"

namespace fwu {
namespace {

using namespace fwu::testing;
using testing::FileSizeLimit;

const std::string kAttempt = "00000000000000000000000000000001";

TEST(Journal, LeavesOpenTheUnitsWithoutAnEndWithTheirAttemptLastStageAndPorts) {
  TempDir dir("journal");
  const std::string report = dir.path() + "/report.jsonl";
  std::string found;
  {
    Journal j;
    ASSERT_TRUE(j.open(report, found).ok());
    ASSERT_TRUE(j.restart().ok());
    ASSERT_TRUE(j.started({{0, "1-1", "A", kAttempt}}).ok());
    // Units found together are written together.
    ASSERT_TRUE(j.started({{1, "1-2", "", "b"}, {2, "1-3", "C", "c"}}).ok());
    ASSERT_TRUE(j.port(0, "/dev/ttyACM0").ok());
    ASSERT_TRUE(j.stage(0, {UnitStage::Kind::kSending, &section(SectionId::kMainCode)}).ok());
    ASSERT_TRUE(j.ended(1, 7).ok());
    // A power cut in the middle of a line leaves a piece of it.
    write_text(j.path(), read_text(j.path()) + "{\"unit\":2,\"sta");
  }
  Journal next;
  ASSERT_TRUE(next.open(report, found).ok());
  EXPECT_NE(found.find("the journal ended in a torn line of 14 bytes"), std::string::npos) << found;
  EXPECT_EQ(next.last_seq(), 7u);
  const std::vector<Journal::Unit> open = next.left_open();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].location, "1-1");
  EXPECT_EQ(open[0].serial, "A");
  EXPECT_EQ(open[0].attempt, kAttempt);
  EXPECT_EQ(stage_words(open[0].stage), "sending main code");
  EXPECT_EQ(open[0].ports, std::vector<std::string>{"/dev/ttyACM0"});
  EXPECT_EQ(open[0].pid, std::to_string(::getpid()));
  EXPECT_EQ(open[1].location, "1-3");
  EXPECT_EQ(stage_words(open[1].stage), "waiting for its first answer");
  ASSERT_TRUE(next.restart().ok());
  EXPECT_EQ(next.last_seq(), 7u) << "the record numbers outlive the units";
  Journal third;
  ASSERT_TRUE(third.open(report, found).ok());
  EXPECT_TRUE(third.left_open().empty());
  EXPECT_EQ(third.last_seq(), 7u);
  EXPECT_EQ(found, "");
}

// A journal left by an earlier station, which kept its process id as "station" and each stage in
// words, is read as one of today's; lines that are no journal's are counted, once.
TEST(Journal, ReadsTheJournalOfAnEarlierStation) {
  TempDir dir("journal");
  const std::string report = dir.path() + "/report.jsonl";
  write_text(report + ".journal",
             "{\"station\":\"4242\"}\n"
             "{\"unit\":0,\"start\":100,\"location\":\"1-1\",\"serial\":\"A\"}\n"
             "{\"unit\":0,\"stage\":\"sending fpga core\",\"time\":103}\n"
             "\x01\x02 garbage\n"
             "{\"unit\":1,\"start\":100,\"location\":\"1-2\",\"serial\":\"\"}\n"
             "{\"unit\":1,\"stage\":\"restarting into its updater\",\"time\":104}\n");
  Journal j;
  std::string found;
  ASSERT_TRUE(j.open(report, found).ok());
  EXPECT_EQ(found, "the journal had 1 line that it could not read, dropped");
  const std::vector<Journal::Unit> open = j.left_open();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].pid, "4242");
  EXPECT_EQ(open[0].attempt, "");
  EXPECT_EQ(open[0].stage, (UnitStage{UnitStage::Kind::kSending, &section(SectionId::kFpgaCore)}));
  EXPECT_EQ(open[0].last, 103);
  EXPECT_EQ(open[1].stage, UnitStage{UnitStage::Kind::kRestartingIntoUpdater});
  EXPECT_EQ(stage_words(open[1].stage), "restarting into its updater");
}

// Once no unit is open, and under work that never stops, the journal stays small.
TEST(Journal, StaysSmallWhenNoUnitIsOpenAndUnderContinuousWork) {
  TempDir dir("journal");
  Journal j;
  std::string found;
  ASSERT_TRUE(j.open(dir.path() + "/r", found).ok());
  ASSERT_TRUE(j.restart().ok());
  const size_t empty = read_text(j.path()).size();
  const UnitStage fpga{UnitStage::Kind::kSending, &section(SectionId::kFpgaCore)};
  for (size_t id = 0; id < 100; ++id) {
    ASSERT_TRUE(j.started({{id, "1-1", "S", kAttempt}}).ok());
    ASSERT_TRUE(j.stage(id, fpga).ok());
    ASSERT_TRUE(j.ended(id, 1).ok());
  }
  EXPECT_LE(read_text(j.path()).size(), empty + 2);  // the seq's digit
  // A unit always at work: the others come and go beside it for a week's worth of lines.
  ASSERT_TRUE(j.started({{1000, "2-1", "KEPT", kAttempt}}).ok());
  size_t largest = 0;
  for (size_t id = 1001; id < 4000; ++id) {
    ASSERT_TRUE(j.started({{id, "1-1", "S", kAttempt}}).ok());
    ASSERT_TRUE(j.stage(id, fpga).ok());
    ASSERT_TRUE(j.ended(id, id).ok());
    largest = std::max(largest, read_text(j.path()).size());
  }
  EXPECT_LT(largest, kJournalCompactBytes + 1024);
  Journal next;
  ASSERT_TRUE(next.open(dir.path() + "/r", found).ok());
  ASSERT_EQ(next.left_open().size(), 1u);
  EXPECT_EQ(next.left_open()[0].serial, "KEPT");
  EXPECT_EQ(next.last_seq(), 3999u);
}

// A journal removed under the station is written again at once, with the units open, and said;
// a write that fails halfway leaves no part of its line.
TEST(Journal, ARemovedJournalIsWrittenAgainAndAFailedWriteIsCutBack) {
  TempDir dir("journal");
  Journal j;
  std::string found;
  ASSERT_TRUE(j.open(dir.path() + "/r", found).ok());
  ASSERT_TRUE(j.restart().ok());
  ASSERT_TRUE(j.started({{0, "1-1", "A", kAttempt}}).ok());
  ASSERT_EQ(::unlink(j.path().c_str()), 0);
  ASSERT_TRUE(j.stage(0, {UnitStage::Kind::kInUpdater}).ok());
  EXPECT_EQ(j.news(),
            "the journal " + j.path() + " was removed while the station ran: written again");
  EXPECT_EQ(j.news(), "");
  {
    Journal reader;
    std::string unused;
    ASSERT_TRUE(reader.open(dir.path() + "/r", unused).ok());
    ASSERT_EQ(reader.left_open().size(), 1u);
    EXPECT_EQ(reader.left_open()[0].attempt, kAttempt);
  }
  const std::string before = read_text(j.path());
  {
    FileSizeLimit limit(before.size() + 10);
    ASSERT_TRUE(limit.ok());
    EXPECT_FALSE(j.stage(0, {UnitStage::Kind::kSending, &section(SectionId::kMainCode)}).ok());
  }
  EXPECT_EQ(read_text(j.path()), before);
  ASSERT_TRUE(j.stage(0, {UnitStage::Kind::kInMainApp}).ok());
  Journal reader;
  ASSERT_TRUE(reader.open(dir.path() + "/r", found).ok());
  EXPECT_EQ(found, "");
  EXPECT_EQ(reader.left_open()[0].stage, UnitStage{UnitStage::Kind::kInMainApp});
}

// Two stations on one report, or on one port source: the second is refused and told the
// first's process id (a child holds the locks, as another station would). The report's lock is
// in the lock folder: removing the journal does not free the report.
TEST(StationLock, ASecondHolderIsRefusedWithTheFirstsPid) {
  TempDir dir("journal");
  Journal first;
  std::string found;
  ASSERT_TRUE(first.open(dir.path() + "/r", found).ok());
  ASSERT_TRUE(first.restart().ok());
  ASSERT_EQ(::unlink(first.path().c_str()), 0);
  ASSERT_TRUE(write_text(dir.path() + "/ports", ""));
  StationLock lock, report_lock;
  ASSERT_TRUE(lock.take(dir.path() + "/ports", dir.path()).ok());
  ASSERT_TRUE(report_lock.take_report(dir.path() + "/r", dir.path()).ok());
  const pid_t child = ::fork();
  if (child == 0) {
    // flock belongs to the open file: the child's own opens meet the parent's locks.
    StationLock second, other;
    const Error j = second.take_report(dir.path() + "/./r", dir.path());
    const Error l = other.take(dir.path() + "/./ports", dir.path());
    const std::string pid = "(pid " + std::to_string(::getppid()) + ")";
    const bool ok = second.held() && other.held() && j.text().find(pid) != std::string::npos &&
                    j.text().find("in use by another station") != std::string::npos &&
                    l.text().find(pid) != std::string::npos &&
                    l.text().find("another station") != std::string::npos;
    if (!ok) std::fprintf(stderr, "%s\n%s\n", j.text().c_str(), l.text().c_str());
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The quota's count outlives a killed station, in an end line while units are open and in the
// header once the journal is written anew; once met and ended, a next station counts anew.
TEST(Journal, KeepsTheQuotasCountUntilItIsMet) {
  TempDir dir("journal");
  const std::string report = dir.path() + "/report.jsonl";
  std::string found;
  const auto reopened = [&] {
    Journal j;
    EXPECT_TRUE(j.open(report, found).ok());
    return j.quota();
  };
  using Quota = StationTally::Quota;
  {
    Journal j;
    ASSERT_TRUE(j.open(report, found).ok());
    EXPECT_EQ(j.quota(), std::nullopt);
    ASSERT_TRUE(j.restart(Quota{10, 3}).ok());
    ASSERT_TRUE(j.started({{0, "1-1", "A", "a"}, {1, "1-2", "B", "b"}}).ok());
    ASSERT_TRUE(j.ended(0, 1, Quota{10, 4}).ok());  // 1-2 still open: an end line
  }
  std::optional<Quota> q = reopened();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->of, 10u);
  EXPECT_EQ(q->updated, 4u);
  {
    Journal j;
    ASSERT_TRUE(j.open(report, found).ok());
    ASSERT_TRUE(j.restart(Quota{10, 4}).ok());
    ASSERT_TRUE(j.started({{0, "1-1", "C", "c"}, {1, "1-2", "D", "d"}}).ok());
    // Two workers' counts handed in out of order; none open after: the header.
    ASSERT_TRUE(j.ended(1, 3, Quota{10, 6}).ok());
    ASSERT_TRUE(j.ended(0, 2, Quota{10, 5}).ok());
  }
  q = reopened();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->updated, 6u);
  {
    Journal j;
    ASSERT_TRUE(j.open(report, found).ok());
    ASSERT_TRUE(j.restart(Quota{10, 10}).ok());
    ASSERT_TRUE(j.quota_met().ok());
  }
  EXPECT_EQ(reopened(), std::nullopt);
}

}  // namespace
}  // namespace fwu
