#include "records/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace fwu::records {
namespace {

const std::string kLine =
    R"j({"time":"2027-01-03T10:12:07+01:00","station":"line-pc-1","location":"1-1.2",)j"
    R"j("serial":"=SUM(A1)","ports":["/dev/ttyACM0","/dev/ttyACM1"],"result":"updated",)j"
    R"j("error":null,"seconds":12.50,"passes":2,"image":{"md5":"00ff","bytes":211240},)j"
    R"j("restart_seconds":[1.1,0.9],"ack_seconds":{"median":0.012,"max":0.25},)j"
    R"j("id":"0123456789abcdef0123456789abcdef","seq":42})j";

TEST(Record, ALineOfTheReportGivesEveryColumnAndTheLineAsItStands) {
  Record r;
  ASSERT_TRUE(parse_record(kLine, r).ok());
  EXPECT_EQ(r.id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r.seq, 42);
  EXPECT_EQ(r.station, "line-pc-1");
  const nlohmann::json row = nlohmann::json::parse(r.row);
  EXPECT_EQ(row["serial"], "=SUM(A1)");
  EXPECT_EQ(row["ports"], nlohmann::json::parse(R"j(["/dev/ttyACM0","/dev/ttyACM1"])j"));
  EXPECT_EQ(row["image_md5"], "00ff");
  EXPECT_EQ(row["image_bytes"], 211240);
  EXPECT_EQ(row["ack_median"], 0.012);
  EXPECT_EQ(row["ack_max"], 0.25);
  EXPECT_EQ(row["passes"], 2);
  EXPECT_EQ(row["line"], nlohmann::json::parse(kLine));
  // The line's own text, not a copy: "12.50" keeps its digits.
  EXPECT_NE(r.row.find(kLine), std::string::npos);
}

TEST(Record, NullsWhereTheReportHasNone) {
  std::string line = kLine;
  line.replace(line.find(R"j("serial":"=SUM(A1)")j"), 19, R"j("serial":null)j");
  line.replace(line.find(R"j({"median":0.012,"max":0.25})j"), 27, "null");
  Record r;
  ASSERT_TRUE(parse_record(line, r).ok());
  const nlohmann::json row = nlohmann::json::parse(r.row);
  EXPECT_TRUE(row["serial"].is_null());
  EXPECT_TRUE(row["ack_median"].is_null());
  EXPECT_TRUE(row["ack_max"].is_null());
}

// Each a change of the good line, and what the refusal says.
struct Bad {
  std::string from, to, why;
};

class RecordRefuses : public ::testing::TestWithParam<Bad> {};

TEST_P(RecordRefuses, ALineThatIsNoRecord) {
  std::string line = kLine;
  const Bad& bad = GetParam();
  if (bad.from.empty()) {
    line = bad.to;
  } else {
    ASSERT_NE(line.find(bad.from), std::string::npos) << bad.from;
    line.replace(line.find(bad.from), bad.from.size(), bad.to);
  }
  Record r;
  const Error e = parse_record(line, r);
  ASSERT_FALSE(e.ok()) << line;
  EXPECT_NE(e.text().find(bad.why), std::string::npos) << e.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRefuses,
    ::testing::Values(
        Bad{"", R"j({"time":"2027-01-03T10:12:07+01:00","station":"a","result":"upd)j", "not JSON"},
        Bad{"", "[1,2]", "not a JSON object"},
        // The station's previous version: no id and seq.
        Bad{R"j(,"id":"0123456789abcdef0123456789abcdef","seq":42)j", "", "no `id` and `seq`"},
        Bad{"0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF", "`id`"},
        Bad{"0123456789abcdef0123456789abcdef", "0123", "`id`"},
        Bad{R"j("seq":42)j", R"j("seq":"42")j", "`seq`"},
        Bad{R"j("seq":42)j", R"j("seq":4.5)j", "`seq`"},
        Bad{R"j("seq":42)j", R"j("seq":-1)j", "`seq`"}, Bad{"+01:00", "", "`time`"},
        Bad{R"j("station":"line-pc-1")j", R"j("station":7)j", "`station`"},
        Bad{R"j("passes":2)j", R"j("passes":2.5)j", "`passes`"},
        Bad{R"j("ports":["/dev/ttyACM0","/dev/ttyACM1"])j", R"j("ports":[1])j", "`ports`"},
        Bad{R"j("max":0.25)j", R"j("max":"x")j", "`ack_seconds.max`"},
        Bad{R"j("image":{"md5":"00ff","bytes":211240})j", R"j("image":"x")j", "`image`"},
        Bad{R"j("location":"1-1.2")j", R"j("location":"1-\u0000")j", "\\u0000"}));

}  // namespace
}  // namespace fwu::records
