#include "station/unit_book.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace fwu {
namespace {

// The station's own lines, as the operator reads them.
struct Notes : StationView {
  std::vector<std::string> lines;
  void unit_started(const DeviceRow&) override {}
  void unit_changed(const DeviceRow&) override {}
  void unit_step(std::string_view, const UnitStep&) override {}
  void unit_finished(const DeviceRow&, const StationTally&) override {}
  void note(std::string_view line) override { lines.emplace_back(line); }
  void error(std::string_view line) override { lines.emplace_back(line); }
  void finish(const std::vector<DeviceRow>&, const StationTally&) override {}
};

// A journal that cannot be written (a full disk) is named once when it starts failing, and once
// when it works again: between the two, a power cut would leave units unnamed.
TEST(UnitBook, NamesAJournalThatFailsAndAgainWhenItWorks) {
  testing::TempDir dir("book");
  ASSERT_TRUE(dir.ok());
  Report report;
  Journal journal;
  std::string found;
  ASSERT_TRUE(journal.open(dir / "report.jsonl", found).ok());
  ASSERT_TRUE(journal.restart().ok());
  Notes notes;
  UnitBook book(false, notes, report, &journal);
  book.journal_started({{0, "1-1", "A", "a"}});
  const size_t size = testing::read_text(journal.path()).size();
  {
    testing::FileSizeLimit limit(size + 4);
    ASSERT_TRUE(limit.ok());
    for (int k = 0; k < 3; ++k) book.journal_stage(0, {UnitStage::Kind::kInUpdater}, nullptr);
  }
  book.journal_stage(0, {UnitStage::Kind::kInMainApp}, nullptr);
  book.journal_stage(0, {UnitStage::Kind::kInUpdater}, nullptr);
  ASSERT_EQ(notes.lines.size(), 2u);
  EXPECT_NE(notes.lines[0].find("cannot write journal " + journal.path()), std::string::npos)
      << notes.lines[0];
  EXPECT_NE(notes.lines[0].find("units cut off by a crash or power cut will not be named"),
            std::string::npos);
  EXPECT_EQ(notes.lines[1],
            "firmware_station: the journal " + journal.path() + " can be written again");
}

}  // namespace
}  // namespace fwu
