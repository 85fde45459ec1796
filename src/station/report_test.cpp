#include "station/report.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "station/console/view_test_kit.h"
#include "tests/support/files.h"

namespace fwu {
namespace {

using testing::read_text;
using testing::write_text;

using testing::FileSizeLimit;
using testing::TempDir;
using namespace test_rows;

DeviceRow unit(const std::string& serial) {
  DeviceRow row;
  row.location = "1-1";
  row.serial = serial;
  row.result = UnitResult::kUpdated;
  return row;
}

// The serial numbers of the file's lines, in order; a line that is no JSON object throws.
std::vector<std::string> serials_in(const std::string& path) {
  std::vector<std::string> serials;
  const std::string text = read_text(path);
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    serials.push_back(nlohmann::json::parse(text.substr(at, end - at))["serial"]);
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "a partial line in " << path;
  return serials;
}

using Serials = std::vector<std::string>;

// What log rotation does to the file between two records, and where each record must be.
struct Rotation {
  const char* name;
  std::function<void(const std::string& path, const std::string& rotated)> rotate;
  Serials at_path, in_rotated;
};

TEST(Report, FollowsItsPathAcrossEachKindOfRotation) {
  const Rotation rotations[] = {
      {"renamed",
       [](const std::string& path, const std::string& rotated) {
         ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
       },
       {"U3", "U4"},
       {"U1", "U2"}},
      {"renamed, the next file created by the rotator",
       [](const std::string& path, const std::string& rotated) {
         ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
         ASSERT_TRUE(testing::write_text(path, ""));
       },
       {"U3", "U4"},
       {"U1", "U2"}},
      {"renamed and reopened",
       [](const std::string& path, const std::string& rotated) {
         ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
         reopen_reports();
       },
       {"U3", "U4"},
       {"U1", "U2"}},
      {"removed",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       {"U3", "U4"},
       {}},
      {"copied and truncated",
       [](const std::string& path, const std::string& rotated) {
         ASSERT_TRUE(testing::write_text(rotated, read_text(path)));
         ASSERT_EQ(::truncate(path.c_str(), 0), 0);
       },
       {"U3", "U4"},
       {"U1", "U2"}},
      {"reopened in place",
       [](const std::string&, const std::string&) { reopen_reports(); },
       {"U1", "U2", "U3", "U4"},
       {}},
  };
  for (const Rotation& r : rotations) {
    SCOPED_TRACE(r.name);
    TempDir dir("report");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "report.jsonl", rotated = dir / "report.jsonl.1";
    Report report;
    std::string found;
    ASSERT_TRUE(report.open(path, found).ok());
    for (const char* serial : {"U1", "U2"}) ASSERT_TRUE(report.append(unit(serial), 0).ok());
    r.rotate(path, rotated);
    for (const char* serial : {"U3", "U4"}) ASSERT_TRUE(report.append(unit(serial), 0).ok());
    EXPECT_EQ(serials_in(path), r.at_path);
    EXPECT_EQ(serials_in(rotated), r.in_rotated);
  }
}

// Something other than a regular file put at the path is refused, the record named as lost;
// once the path is free again, the next record starts a new file there.
TEST(Report, RefusesWhatIsNoRegularFileAtItsPathAndComesBackAfter) {
  TempDir dir("report");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "report.jsonl", rotated = dir / "report.jsonl.1";
  Report report;
  std::string found;
  ASSERT_TRUE(report.open(path, found).ok());
  ASSERT_TRUE(report.append(unit("U1"), 0).ok());
  ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(report.append(unit("U2"), 0).text(), "report " + path + " is not a regular file");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(report.append(unit("U3"), 0).ok());
  EXPECT_EQ(serials_in(path), Serials{"U3"});
  EXPECT_EQ(serials_in(rotated), Serials{"U1"});
}

// A write that fails halfway leaves nothing of its line: cut back to where the line began,
// also where a copytruncate cut the file back since the record before, and never past the end
// (no zeros where the old end was).
TEST(Report, AFailedWriteLeavesNoPartOfItsLineAlsoAfterATruncation) {
  for (const bool truncated : {false, true}) {
    SCOPED_TRACE(truncated ? "after a copytruncate" : "in place");
    TempDir dir("report");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "report.jsonl";
    Report report;
    std::string found;
    ASSERT_TRUE(report.open(path, found).ok());
    for (const char* serial : {"U1", "U2"}) ASSERT_TRUE(report.append(unit(serial), 0).ok());
    if (truncated) {
      ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    }
    const std::string before = read_text(path);
    {
      // Room for a few bytes of the next line, not for all of it.
      FileSizeLimit limit(before.size() + 10);
      ASSERT_TRUE(limit.ok());
      EXPECT_EQ(report.append(unit("U3"), 0).text(),
                "cannot write report " + path + ": " + errno_text(EFBIG));
    }
    EXPECT_EQ(read_text(path), before);
    ASSERT_TRUE(report.append(unit("U4"), 0).ok());
    const Serials kept = truncated ? Serials{"U4"} : Serials{"U1", "U2", "U4"};
    EXPECT_EQ(serials_in(path), kept);
    EXPECT_EQ(read_text(path).find('\0'), std::string::npos);
  }
}

// A station that died between a unit's record and its end in the journal: the record is found,
// so that the unit is not recorded twice; an older record of the same unit does not count.
TEST(Report, FindsARecordMadeSinceTheUnitStarted) {
  TempDir dir("journal");
  const std::string report = dir.path() + "/report.jsonl";
  write_text(report,
             "{\"time\":\"1970-01-01T00:01:40+00:00\",\"location\":\"1-1\",\"serial\":\"A\"}\n"
             "{\"time\":\"1970-01-01T00:03:20+00:00\",\"location\":\"1-2\",\"serial\":null}\n");
  EXPECT_TRUE(has_record_since(report, "1-1", "A", 100));
  EXPECT_FALSE(has_record_since(report, "1-1", "A", 101));
  EXPECT_TRUE(has_record_since(report, "1-2", "", 100));
  EXPECT_FALSE(has_record_since(report, "1-2", "B", 100));
}

TEST(ReportLine, IsOneValidJsonLineWhateverBytesTheDeviceChose) {
  setenv("TZ", "TST-1", 1);  // one hour east of UTC
  tzset();
  DeviceRow row = device("1-2", "A\x1b[31m\xff\xfe", UnitResult::kFailed, "boom", 1.23456);
  row.ports = {"/dev/pts/3", "/dev/pts/4"};
  row.passes = 7;
  row.restarts = {1.0234, 0.9876};
  row.acks = AckLatency{0.00123, 0.0456};
  row.attempt = "0123456789abcdef0123456789abcdef";
  const ReportContext context{"bench-3", "00112233445566778899aabbccddeeff", 211240};
  const std::string line = report_line(row, 1709622489, context, 12);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["time"], "2024-03-05T08:08:09+01:00");
  EXPECT_EQ(j["location"], "1-2");
  EXPECT_EQ(j["serial"], "A\x1b[31m\xef\xbf\xbd\xef\xbf\xbd");  // invalid bytes replaced
  EXPECT_EQ(j["ports"], nlohmann::json({"/dev/pts/3", "/dev/pts/4"}));
  EXPECT_EQ(j["result"], "failed");
  EXPECT_EQ(j["error"], "boom");
  EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 1.235);
  EXPECT_EQ(j["station"], "bench-3");
  EXPECT_EQ(j["passes"], 7);
  EXPECT_EQ(j["image"],
            nlohmann::json({{"md5", "00112233445566778899aabbccddeeff"}, {"bytes", 211240}}));
  // The fields in their documented order.
  std::vector<std::string> keys;
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(line);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(j["restart_seconds"], nlohmann::json({1.023, 0.988}));
  EXPECT_EQ(j["ack_seconds"], nlohmann::json({{"median", 0.001}, {"max", 0.046}}));
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "station", "location", "serial", "ports",
                                            "result", "error", "seconds", "passes", "image",
                                            "restart_seconds", "ack_seconds", "id", "seq"}));
  EXPECT_EQ(j["id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(j["seq"], 12);

  const nlohmann::json unknown = nlohmann::json::parse(
      report_line(device("", "", UnitResult::kUpdated, "", 2), 0, context, 1));
  EXPECT_TRUE(unknown["location"].is_null());
  EXPECT_EQ(unknown["restart_seconds"], nlohmann::json::array());
  EXPECT_TRUE(unknown["ack_seconds"].is_null());
  EXPECT_TRUE(unknown["serial"].is_null());
  EXPECT_TRUE(unknown["error"].is_null());
  EXPECT_TRUE(unknown["id"].is_null());
}

// Before the first append the report ends with a line feed: what a power cut or a kill left of
// a last line (or the zeros a crashed file system left) is moved to REPORT.torn and named, so
// that the next record is a line of its own; a report that ends well is left as it is.
TEST(Report, ATornLastLineIsMovedAwayBeforeTheNextRecord) {
  const std::string whole = "{\"serial\":\"U0\",\"seq\":4}\n";
  const struct {
    const char* name;
    std::string text;  // the report as the last station left it
    std::string kept;  // what stays of it
    std::string torn;  // what goes to REPORT.torn ("" none)
    const char* says;  // in what the station says ("" nothing)
  } cases[] = {
      {"a whole report", whole, whole, "", ""},
      {"an empty report", "", "", "", ""},
      {"a torn line", whole + "{\"time\":\"2027", whole, "{\"time\":\"2027",
       "the report ended in a torn line of 13 bytes, left by a station that stopped while "
       "writing: moved to "},
      {"zeros", whole + std::string(4096, '\0'), whole, std::string(4096, '\0'),
       "the report ended in 4096 bytes of zeros, left by a crash of the system: moved to "},
      {"no line feed at all", "{\"time", "", "{\"time", "a torn line of 6 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("report");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "report.jsonl";
    ASSERT_TRUE(testing::write_text(path, c.text));
    Report report;
    std::string found;
    ASSERT_TRUE(report.open(path, found).ok());
    EXPECT_EQ(read_text(path), c.kept);
    if (*c.says == '\0') {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_NE(found.find(c.says), std::string::npos) << found;
      EXPECT_EQ(read_text(path + ".torn"), c.torn + "\n");
    }
    uint64_t seq = 0;
    ASSERT_TRUE(report.append(unit("U1"), 0, &seq).ok());
    EXPECT_EQ(serials_in(path), c.kept.empty() ? Serials{"U1"} : (Serials{"U0", "U1"}));
    EXPECT_EQ(seq, c.kept.empty() ? 1u : 5u);
  }
}

// The records are numbered on, across a restart and a rotation: a gap shows a lost record.
TEST(Report, NumbersItsRecordsOnAcrossRestartsAndRotations) {
  TempDir dir("report");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "report.jsonl";
  std::string found;
  uint64_t seq = 0;
  {
    Report report;
    ASSERT_TRUE(report.open(path, found).ok());
    for (uint64_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(report.append(unit("U"), 0, &seq).ok());
      EXPECT_EQ(seq, n);
    }
  }
  Report again;
  ASSERT_TRUE(again.open(path, found).ok());
  EXPECT_EQ(again.last_seq(), 3u);
  ASSERT_TRUE(again.append(unit("U"), 0, &seq).ok());
  EXPECT_EQ(seq, 4u);
  // Rotated away: the journal tells where the numbers were.
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  Report rotated;
  ASSERT_TRUE(rotated.open(path, found).ok());
  EXPECT_EQ(rotated.last_seq(), 0u);
  rotated.continue_after(4);
  ASSERT_TRUE(rotated.append(unit("U"), 0, &seq).ok());
  EXPECT_EQ(seq, 5u);
  EXPECT_EQ(nlohmann::json::parse(read_text(path))["seq"], 5);
}

// The record of an attempt is found by its id, whatever the clock said when it was written.
TEST(Report, FindsTheRecordOfAnAttemptByItsId) {
  TempDir dir("report");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "report.jsonl";
  Report report;
  std::string found;
  ASSERT_TRUE(report.open(path, found).ok());
  DeviceRow row = unit("U1");
  row.attempt = new_attempt_id();
  ASSERT_EQ(row.attempt.size(), 32u);
  EXPECT_NE(row.attempt, new_attempt_id());
  EXPECT_FALSE(recorded_attempts(path).contains(row.attempt));
  ASSERT_TRUE(report.append(row, 0).ok());  // the epoch: a clock stepped far back
  EXPECT_TRUE(recorded_attempts(path).contains(row.attempt));
  EXPECT_EQ(recorded_attempts(path).size(), 1u);
  EXPECT_EQ(recorded_attempts(path).at(row.attempt), result_text(row.result));
  // Rotated away between the record and the journal's end for it: still found.
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  EXPECT_TRUE(recorded_attempts(path).contains(row.attempt));
}

}  // namespace
}  // namespace fwu
