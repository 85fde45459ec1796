#include "station/console/view_text.h"

#include <gtest/gtest.h>

#include "station/console/view_test_kit.h"

namespace fwu {
namespace {

using namespace test_rows;

TEST(SummaryTable, ShowsEachDeviceInColumnsAndTheTotals) {
  const std::vector<DeviceRow> rows = {
      device("1-1", "DEVSIM0001", UnitResult::kUpdated, "", 4.21),
      device("1-10", "", UnitResult::kFailed, "Serial communcation error (received no answer) !!!",
             1.05),
      device("", "\x1b[2J", UnitResult::kFailed, "location unknown: cannot be followed", 0)};
  StationTally tally;
  tally.updated = 1;
  tally.failed = 2;
  EXPECT_EQ(summary_table(rows, tally),
            "LOCATION  SERIAL      RESULT   SECONDS  ERROR\n"
            "-         \\x1b[2J     failed   0.0      location unknown: cannot be followed\n"
            "1-1       DEVSIM0001  updated  4.2      -\n"
            "1-10      -           failed   1.1      Serial communcation error (received no "
            "answer) !!!\n"
            "3 devices: 1 updated, 2 failed\n");
  // A shift's summary lists its failed units only, and counts them all.
  tally.updated = 497;
  EXPECT_EQ(
      summary_table({rows[1]}, tally),
      "LOCATION  SERIAL  RESULT  SECONDS  ERROR\n"
      "1-10      -       failed  1.1      Serial communcation error (received no answer) !!!\n"
      "499 devices: 497 updated, 2 failed\n");
  EXPECT_EQ(summary_table({}, StationTally{}), "0 devices: 0 updated, 0 failed\n");
  // Skipped units are counted apart; a quota's count follows.
  tally.skipped = 3;
  tally.quota = StationTally::Quota{100, 497};
  EXPECT_EQ(summary_table({}, tally),
            "502 devices: 497 updated, 2 failed, 3 skipped\n"
            "497 of 100: 397 units were already at work\n");
}

TEST(QuotaText, SaysWhatIsLeftOrHowFarBeyondItWent) {
  const struct {
    size_t of, updated;
    const char* text;
  } cases[] = {
      {100, 0, "0 of 100 updated, 100 to go"},
      {100, 37, "37 of 100 updated, 63 to go"},
      {100, 100, "100 of 100 updated, 0 to go"},
      {100, 101, "101 of 100: 1 unit was already at work"},
      {10, 16, "16 of 10: 6 units were already at work"},
  };
  for (const auto& c : cases) EXPECT_EQ(quota_text({c.of, c.updated}), c.text);
}

// As the live part shows them: 1-2 before 1-10; two units at one place (a swap) in the order
// they were taken up.
TEST(SummaryTable, ListsTheUnitsInNaturalOrderOfLocation) {
  std::vector<DeviceRow> rows;
  const struct {
    const char* location;
    const char* serial;
    size_t id;
  } units[] = {{"1-1", "A", 0}, {"1-10", "B", 1}, {"1-2", "D", 4},
               {"1-2", "C", 2}, {"2-1", "E", 3},  {"1-1.3", "F", 5}};
  for (const auto& u : units) {
    rows.push_back(device(u.location, u.serial, UnitResult::kUpdated, "", 1));
    rows.back().id = u.id;
  }
  std::istringstream table(summary_table(rows, StationTally{}));
  std::string line, order;
  std::getline(table, line);  // the header
  while (std::getline(table, line) && line.find(" updated ") != std::string::npos) {
    std::istringstream cells(line);
    std::string location, serial;
    cells >> location >> serial;
    order += location + " " + serial + ", ";
  }
  EXPECT_EQ(order, "1-1 A, 1-1.3 F, 1-2 C, 1-2 D, 1-10 B, 2-1 E, ");
}

TEST(SummaryTable, CountsTheRecordsThatWereLost) {
  StationTally tally;
  tally.updated = 4;
  const struct {
    size_t lost;
    std::string last;  // the summary's last lines
  } cases[] = {
      {0, "4 devices: 4 updated, 0 failed\n"},
      {1, "4 devices: 4 updated, 0 failed\n1 record of the report was lost: see standard error\n"},
      {3,
       "4 devices: 4 updated, 0 failed\n3 records of the report were lost: see standard error\n"},
  };
  for (const auto& c : cases) {
    tally.lost = c.lost;
    const std::string table =
        summary_table({device("1-1", "X", UnitResult::kUpdated, "", 1)}, tally);
    ASSERT_GE(table.size(), c.last.size());
    EXPECT_EQ(table.substr(table.size() - c.last.size()), c.last) << c.lost;
    if (c.lost == 0) {
      EXPECT_EQ(table.find("lost"), std::string::npos) << table;
    }
  }
}

TEST(NaturalOrder, ComparesRunsOfDigitsAsNumbers) {
  const std::vector<std::string> sorted = {"",     "1-1",  "1-1.2", "1-1.10", "3-2", "3-02.1",
                                           "3-10", "10-1", "a",     "a2",     "a10", "b"};
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_FALSE(natural_less(sorted[i], sorted[i])) << sorted[i];
    for (size_t j = i + 1; j < sorted.size(); ++j) {
      EXPECT_TRUE(natural_less(sorted[i], sorted[j])) << sorted[i] << " < " << sorted[j];
      EXPECT_FALSE(natural_less(sorted[j], sorted[i])) << sorted[j] << " > " << sorted[i];
    }
  }
}

// The live part never takes more lines than the terminal has, nor a line wider than it.
TEST(LiveLines, FitTheTerminalAndSayWhatIsNotShown) {
  StationTally tally;
  tally.updated = 7;
  tally.failed = 1;
  const auto now = tally.started + std::chrono::seconds(3600 + 62);
  const struct {
    int units, width, height;
    size_t lines;
    std::string last;  // the last line, when not a unit's
  } cases[] = {
      {30, 80, 24, 23, "... and 10 more units working, not shown"},
      {64, 80, 24, 23, "... and 44 more units working, not shown"},
      {21, 80, 24, 23, ""},  // exactly fits: status, header and 21 units
      {22, 80, 24, 23, "... and 2 more units working, not shown"},
      {3, 80, 24, 5, ""},
      {0, 80, 24, 1, ""},
      {1, 80, 24, 3, ""},
      {64, 20, 5, 4, "... and 63 more uni"},
      {64, 80, 2, 1, ""},
      {64, 80, 3, 2, "... and 64 more units working, not shown"},
      {5, 80, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.units) + " units at " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    const std::vector<std::string> lines =
        live_lines(working_units(c.units), tally, now, c.width, c.height);
    EXPECT_EQ(lines.size(), c.lines);
    for (const std::string& l : lines) EXPECT_LT(l.size(), static_cast<size_t>(c.width)) << l;
    if (lines.empty()) continue;
    EXPECT_EQ(lines[0].substr(0, std::min<size_t>(lines[0].size(), 40)),
              std::string("working " + std::to_string(c.units) +
                          "  updated 7  failed 1  8 units/h  1:01:02")
                  .substr(0, std::min<size_t>(c.width - 1, 40)));
    if (!c.last.empty()) {
      EXPECT_EQ(lines.back(), c.last);
    }
  }
  // No rate in the first minute.
  EXPECT_EQ(live_lines({}, tally, tally.started + std::chrono::seconds(59), 80, 24)[0],
            "working 0  updated 7  failed 1  - units/h  0:00:59");
  StationTally counted = tally;
  counted.skipped = 2;
  counted.quota = StationTally::Quota{100, 37};
  EXPECT_EQ(live_lines({}, counted, counted.started + std::chrono::seconds(59), 100, 24)[0],
            "working 0  updated 7  failed 1  skipped 2  - units/h  0:00:59  37 of 100 updated, "
            "63 to go");
  // The units in natural order of location, under one header.
  const std::vector<std::string> lines = live_lines(working_units(12), tally, now, 100, 40);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[1], "LOCATION  SERIAL      MODE     SECTION    PERCENT  RESULT");
  EXPECT_EQ(lines[2], "3-1       DEVSIM1001  updater  main code  40%      working");
  EXPECT_EQ(lines[3].substr(0, 4), "3-2 ");
  EXPECT_EQ(lines[11].substr(0, 5), "3-10 ");
  EXPECT_EQ(lines[13].substr(0, 5), "3-12 ");
}

TEST(FinishedLine, NamesTheUnitItsResultAndWhy) {
  EXPECT_EQ(finished_line(device("1-3", "DEVSIM0003", UnitResult::kUpdated, "", 3.24)),
            "[1-3] DEVSIM0003 updated in 3.2 s");
  EXPECT_EQ(finished_line(device("", "", UnitResult::kFailed, "boom\x1b[2J", 0.06)),
            "[-] - failed in 0.1 s: boom\\x1b[2J");
  // Cut by characters, never inside one.
  EXPECT_EQ(cut_to_width("\xc3\xa9\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(cut_to_width("abc", 80), "abc");
}

// A device's text in the view: printable, and no longer than the terminal can bear.
TEST(ShownText, EscapesAndCutsToItsLength) {
  EXPECT_EQ(shown_text("DEVSIM0001"), "DEVSIM0001");
  EXPECT_EQ(shown_text("A\xe2\x80\xae"
                       "B"),
            "A\\xe2\\x80\\xaeB");
  EXPECT_EQ(shown_text(std::string(kShownLength, 'x')), std::string(kShownLength, 'x'));
  const std::string cut = shown_text(std::string(1000000, 'x'));
  EXPECT_EQ(cut, std::string(kShownLength - 3, 'x') + "...");
  // Characters, not bytes: a two-byte letter counts once and is never split.
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += "\xc3\xa9";
  const std::string shown = shown_text(letters);
  EXPECT_EQ(shown, letters.substr(0, (kShownLength - 3) * 2) + "...");
}

}  // namespace
}  // namespace fwu
