// init, and what every command says to a URL or a login that cannot be used.
#include "records/records_fixture.h"

namespace fwu::records::testing {
namespace {

using TableTest = RecordsTest;

TEST_F(TableTest, InitMakesTheTableAndAgainChangesNothing) {
  init();
  Connection db;
  ConnectFailure failure;
  ASSERT_TRUE(db.open(url, failure).ok());
  Rows before, after;
  // attnum > 0 leaves out PostgreSQL's system columns, and the fixed order lets the two results be
  // compared row by row.
  const std::string shape =
      "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
      "WHERE a.attrelid = 'records'::regclass AND a.attnum > 0 ORDER BY a.attnum";
  ASSERT_TRUE(db.exec(shape, {}, &before).ok());
  // These are as many columns as ship's INSERT names, from time to line.
  EXPECT_EQ(before.rows.size(), 17u);
  // This row is the witness for the second init(): it would be gone if init dropped or emptied the
  // table.
  ASSERT_TRUE(db.exec("INSERT INTO records (\"time\", station, id, seq, line) VALUES "
                      "(now(), 's', 'x', 1, '{}')")
                  .ok());
  init();
  ASSERT_TRUE(db.exec(shape, {}, &after).ok());
  EXPECT_EQ(before.rows, after.rows);
  EXPECT_EQ(rows(), 1);
  // id is unique: the second insert of an id is refused.
  EXPECT_FALSE(db.exec("INSERT INTO records (\"time\", station, id, seq, line) VALUES "
                       "(now(), 's', 'x', 2, '{}')")
                   .ok());
}

// The table differs in several ways at once, and a single run of init has to name each of them
// instead of ending at the first.
TEST_F(TableTest, ATableOfAnotherShapeIsRefusedWithWhatDiffers) {
  Connection db;
  ConnectFailure failure;
  ASSERT_TRUE(db.open(url, failure).ok());
  ASSERT_TRUE(db.exec_script("CREATE TABLE records (\"time\" text, station text NOT NULL, "
                             "id text, seq integer, extra int)")
                  .ok());
  std::string err;
  EXPECT_EQ(run({"init", "--database", url}, &err), 1);
  for (const char* difference :
       {"column time is text, not timestamp with time zone", "column seq is integer, not bigint",
        "column extra (integer) is not one of the records'", "no column line (jsonb)",
        "column id allows NULL", "no unique index on (id)", "no index on (serial)"}) {
    EXPECT_NE(err.find(difference), std::string::npos) << difference << " in:\n" << err;
  }
  // ship and export refuse it too, before they read or write anything.
  EXPECT_EQ(run({"ship", "--report", dir / "report.jsonl", "--database", url}, &err), 2);
  EXPECT_NE(err.find("column seq is integer"), std::string::npos) << err;
  EXPECT_EQ(run({"export", "--database", url, "--format", "csv"}, &err), 1);
}

// A URL or a login that cannot be used: status 2 at the start, a clear text, no password.
struct BadDatabase {
  std::string name;
  // A function and not a string, because the cases are set up before the server has its port; the
  // URL is built inside the test.
  std::string (*url)(const TestServer&);
  std::string says;
};

class BadDatabaseTest : public RecordsTest, public ::testing::WithParamInterface<BadDatabase> {};

TEST_P(BadDatabaseTest, EveryCommandEndsWithStatus2AndNoPassword) {
  const std::string bad = GetParam().url(server);
  ASSERT_TRUE(ReportWriter(dir / "report.jsonl", "pc", 1).append(3).ok());
  // The first list names its type because the range's element type is deduced from it; a bare
  // braced list gives none.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "--database", bad},
        {"ship", "--report", dir / "report.jsonl", "--database", bad},
        {"export", "--database", bad, "--format", "jsonl"}}) {
    std::string err, out;
    EXPECT_EQ(run(args, &err, &out), 2) << args[0] << ": " << err;
    EXPECT_NE(err.find(GetParam().says), std::string::npos) << args[0] << ": " << err;
    // Both passwords are looked for, since the WrongPassword URL carries the made-up one and the
    // other URLs the real one.
    for (const std::string& secret : {server.password(), std::string("Wr0ngPw")}) {
      EXPECT_EQ(err.find(secret), std::string::npos) << args[0] << ": " << err;
      EXPECT_EQ(out.find(secret), std::string::npos) << args[0] << ": " << out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDatabaseTest,
    ::testing::Values(
        BadDatabase{"WrongPassword",
                    [](const TestServer& s) {
                      std::string u = s.url("line");
                      // User, port and database stay right, so the password is all that can be
                      // refused. That works over TCP, where the server asks for one; its local
                      // socket trusts everybody.
                      return u.replace(u.find(s.password()), s.password().size(), "Wr0ngPw");
                    },
                    "password authentication failed"},
        BadDatabase{"NoSuchDatabase", [](const TestServer& s) { return s.url("nosuch"); },
                    "\"nosuch\" does not exist"},
        BadDatabase{"UnreadableUrl",
                    [](const TestServer& s) { return s.url("line") + "?nosuchparameter=1"; },
                    "bad database URL"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fwu::records::testing
