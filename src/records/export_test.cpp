// export: what the shipper stored, as CSV and as JSON lines, with its filters.
#include <nlohmann/json.hpp>

#include "records/records_fixture.h"

namespace fwu::records::testing {
namespace {

using nlohmann::ordered_json;

class ExportTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    init();
    ASSERT_TRUE(writer.append(40).ok());
    fwu::testing::Subprocess shipper;
    start_shipper(shipper, writer.path(), dir / "ship.err");
    ASSERT_TRUE(wait_rows(40)) << fwu::testing::read_text(dir / "ship.err");
  }

  ReportWriter writer{dir / "report.jsonl", "line-pc-7", 3};
};

// RFC 4180 as a reader sees it: fields split at commas outside quotes, "" inside them a quote,
// rows ended by CRLF.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.emplace_back(1);
      ++i;
    } else {
      rows.back().back() += c;
    }
  }
  rows.pop_back();  // after the last CRLF
  return rows;
}

std::string unguarded(const std::string& cell) {
  return cell.size() > 1 && cell[0] == '\'' &&
                 std::string("=+-@").find(cell[1]) != std::string::npos
             ? cell.substr(1)
             : cell;
}

TEST_F(ExportTest, JsonLinesAreTheReportsLinesFieldForField) {
  std::string out, err;
  ASSERT_EQ(run({"export", "--database", url, "--format", "jsonl"}, &err, &out), 0) << err;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), writer.lines().size());
  // By time; the writer's lines are all on different days or seconds, in seq order within one.
  std::vector<std::string> want = writer.lines();
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return ordered_json::parse(a)["time"] < ordered_json::parse(b)["time"];
  });
  for (size_t i = 0; i < lines.size(); ++i) {
    // The report's order of fields comes back too.
    EXPECT_EQ(ordered_json::parse(lines[i]), ordered_json::parse(want[i])) << i;
  }
}

TEST_F(ExportTest, CsvHasAHeaderEveryRecordAndNoFormula) {
  std::string out, err;
  ASSERT_EQ(run({"export", "--database", url, "--format", "csv"}, &err, &out), 0) << err;
  const auto rows = parse_csv(out);
  ASSERT_EQ(rows.size(), writer.lines().size() + 1);
  const std::vector<std::string> header = {
      "time",       "station", "location", "serial",    "ports",       "result",
      "error",      "seconds", "passes",   "image_md5", "image_bytes", "restart_seconds",
      "ack_median", "ack_max", "id",       "seq"};
  EXPECT_EQ(rows[0], header);
  std::map<std::string, ordered_json> by_id;
  for (const std::string& line : writer.lines()) {
    ordered_json j = ordered_json::parse(line);
    by_id[j["id"].get<std::string>()] = j;
  }
  int guarded = 0;
  for (size_t r = 1; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), header.size()) << r;
    for (const std::string& cell : rows[r]) {
      ASSERT_FALSE(!cell.empty() && std::string("=+-@").find(cell[0]) != std::string::npos) << cell;
    }
    const ordered_json& line = by_id.at(rows[r][14]);
    const std::string serial = line["serial"].is_null() ? "" : line["serial"].get<std::string>();
    EXPECT_EQ(unguarded(rows[r][3]), serial);
    guarded += rows[r][3] != serial;
    EXPECT_EQ(rows[r][1], "line-pc-7");
    EXPECT_EQ(rows[r][0], line["time"]);
    EXPECT_EQ(rows[r][15], std::to_string(line["seq"].get<int64_t>()));
    EXPECT_EQ(ordered_json::parse(rows[r][4]), line["ports"]);
  }
  EXPECT_GT(guarded, 0) << "the writer's serials include formulas";
}

TEST_F(ExportTest, FiltersTakeOnlyWhatTheyName) {
  const ordered_json first = ordered_json::parse(writer.lines()[4]);
  const std::string serial =
      first["serial"].is_null()
          ? ordered_json::parse(writer.lines()[5])["serial"].get<std::string>()
          : first["serial"].get<std::string>();
  struct Case {
    std::vector<std::string> filter;
    size_t expected;
  };
  size_t since = 0;
  for (const std::string& line : writer.lines()) {
    since += ordered_json::parse(line)["time"].get<std::string>() >= "2027-01-20T00:00:00+01:00";
  }
  for (const Case& c : {Case{{"--serial", serial}, 1}, Case{{"--station", "line-pc-7"}, 40},
                        Case{{"--station", "other' OR '1'='1"}, 0},
                        Case{{"--since", "2027-01-20T00:00:00+01:00"}, since},
                        Case{{"--serial", "'; DROP TABLE records; --"}, 0}}) {
    std::vector<std::string> args = {"export", "--database", url, "--format", "jsonl"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    std::string out, err;
    ASSERT_EQ(run(args, &err, &out), 0) << err;
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), c.expected)
        << c.filter[0] << " " << c.filter[1];
  }
  EXPECT_EQ(rows(), 40);
  std::string err;
  EXPECT_NE(run({"export", "--database", url, "--format", "jsonl", "--since", "not a time"}, &err),
            0);
}

}  // namespace
}  // namespace fwu::records::testing
