/*
 * Checks the index against real report files in a temporary directory, with records made by
 * report_line so that the index's text search and the report's format are tested together. One
 * test follows serials through rotated files and then live additions; the other feeds unreadable
 * lines past the naming limit.
 */
#include "station/updated_index.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "station/report.h"
#include "tests/support/files.h"

namespace fwu {
namespace {

using testing::TempDir;
using testing::write_text;

const ReportContext kImage{"bench-3", "0123456789abcdef0123456789abcdef", 1000};
// Differs from kImage in the MD5 alone, so that nothing else can keep its records out of the
// index.
const ReportContext kOtherImage{"bench-3", "fedcba9876543210fedcba9876543210", 1000};

// A line as the station writes it: the index must find its own records.
std::string record(const std::string& serial, const std::string& location, UnitResult result,
                   std::time_t when, const ReportContext& context = kImage) {
  DeviceRow row;
  row.serial = serial;
  row.location = location;
  row.result = result;
  return report_line(row, when, context, 1);
}

class UpdatedIndexTest : public ::testing::Test {
 protected:
  // Declared before `report`, whose initializer uses it.
  TempDir dir{"updated-index"};
  std::string report = dir / "r.jsonl";
};

// Records across the current report and the files rotation made of it, one compressed: the
// last update of each serial number with this image, and the serials updated at two places.
TEST_F(UpdatedIndexTest, FindsTheLastUpdateWithThisImageAcrossTheRotatedReports) {
  const std::time_t t0 = 1'800'000'000;
  // D is at 1-1 here and at 1-2 in the current report, which makes it shared; A stays at 1-1 and
  // only gets a later time.
  write_text(report + ".2", record("A", "1-1", UnitResult::kUpdated, t0) +
                                record("D", "1-1", UnitResult::kUpdated, t0));
  // gzip replaces r.jsonl.2 with r.jsonl.2.gz, the compressed form that the index has to find.
  ASSERT_EQ(std::system(("gzip -n " + report + ".2").c_str()), 0);
  write_text(report + ".1", record("B", "1-2", UnitResult::kUpdated, t0, kOtherImage) +
                                "{\"time\": torn\n" +
                                record("C", "1-3", UnitResult::kFailed, t0 + 1));
  write_text(report, record("A", "1-1", UnitResult::kUpdated, t0 + 60) +
                         record("D", "1-2", UnitResult::kUpdated, t0 + 61) +
                         record("", "1-4", UnitResult::kUpdated, t0 + 62));
  UpdatedIndex index(kImage.image_md5);
  std::vector<std::string> problems;
  index.build(report, problems);
  EXPECT_EQ(problems,
            std::vector<std::string>{"report " + report + ".1 line 2 cannot be read: skipped"});

  UpdatedIndex::Update last;
  ASSERT_EQ(index.look_up("A", &last), UpdatedIndex::Answer::kUpdated);
  // The 9 characters skipped are {"time":" and the next 25 are the time, taken from a line written
  // for the same moment.
  EXPECT_EQ(last.time, report_line({}, t0 + 60, kImage, 1).substr(9, 25));
  EXPECT_EQ(last.station, "bench-3");
  EXPECT_EQ(last.location, "1-1");
  EXPECT_EQ(index.look_up("B", &last), UpdatedIndex::Answer::kNotUpdated);  // another image
  EXPECT_EQ(index.look_up("C", &last), UpdatedIndex::Answer::kNotUpdated);  // failed
  EXPECT_EQ(index.look_up("D", &last), UpdatedIndex::Answer::kShared);
  EXPECT_EQ(index.look_up("", &last), UpdatedIndex::Answer::kNotUpdated);
  // A and D: another image, a failure and an empty serial leave no entry.
  EXPECT_EQ(index.size(), 2u);

  // Kept current as the station writes: a second place makes a serial shared.
  index.add("E", {"t", "bench-3", "1-5"});
  EXPECT_EQ(index.look_up("E", &last), UpdatedIndex::Answer::kUpdated);
  index.add("E", {"t2", "bench-3", "1-5"});
  ASSERT_EQ(index.look_up("E", &last), UpdatedIndex::Answer::kUpdated);
  EXPECT_EQ(last.time, "t2");
  // A place is station and location together, so the same 1-5 on another station is a second
  // place.
  index.add("E", {"t3", "bench-4", "1-5"});
  EXPECT_EQ(index.look_up("E", &last), UpdatedIndex::Answer::kShared);
}

TEST_F(UpdatedIndexTest, NamesTheFirstUnreadableLinesAndCountsTheRest) {
  std::string text;
  // Five more than the limit of 10, so `problems` ends with ten named lines and one that counts 5.
  for (int k = 0; k < 15; ++k) text += "not json " + std::to_string(k) + "\n";
  write_text(report, text + record("A", "1-1", UnitResult::kUpdated, 1'800'000'000));
  UpdatedIndex index(kImage.image_md5);
  std::vector<std::string> problems;
  index.build(report, problems);
  ASSERT_EQ(problems.size(), UpdatedIndex::kNamedProblems + 1);
  EXPECT_EQ(problems.front(), "report " + report + " line 1 cannot be read: skipped");
  EXPECT_EQ(problems.back(), "5 more lines of the report could not be read: skipped");
  EXPECT_EQ(index.look_up("A", nullptr), UpdatedIndex::Answer::kUpdated);
}

}  // namespace
}  // namespace fwu
