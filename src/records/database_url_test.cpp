#include "records/database_url.h"

#include <gtest/gtest.h>

namespace fwu::records {
namespace {

struct Url {
  std::string url, shown;
};

class DatabaseUrl : public ::testing::TestWithParam<Url> {};

TEST_P(DatabaseUrl, ShownWithoutItsPassword) {
  EXPECT_EQ(url_without_password(GetParam().url), GetParam().shown);
  const std::string text = "could not connect with " + GetParam().url;
  EXPECT_EQ(hide_password(text, GetParam().url).find("Hunter2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseUrl,
    ::testing::Values(Url{"postgresql://line:Hunter2@db.example:5432/records",
                          "postgresql://line:***@db.example:5432/records"},
                      Url{"postgres://line:Hunter2@db/records?sslmode=require",
                          "postgres://line:***@db/records?sslmode=require"},
                      Url{"postgresql://line@db/records?password=Hunter2&sslmode=require",
                          "postgresql://line@db/records?password=***&sslmode=require"},
                      Url{"host=db user=line password=Hunter2 dbname=records",
                          "host=db user=line password=*** dbname=records"},
                      Url{"host=db password='Hunter2 x' dbname=records",
                          "host=db password=*** dbname=records"},
                      Url{"postgresql://line@db/records", "postgresql://line@db/records"}));

TEST(DatabaseUrl, AUrlThatLibpqCannotReadIsRefusedWithoutItsPassword) {
  const Error e = check_database_url("postgresql://line:Hunter2@db/records?nosuchparameter=1");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.text().find("Hunter2"), std::string::npos) << e.text();
  EXPECT_TRUE(check_database_url("postgresql://line:Hunter2@db:5432/records").ok());
  EXPECT_FALSE(check_database_url("host=db nosuchkeyword=1").ok());
}

}  // namespace
}  // namespace fwu::records
