#include "records/csv.h"

#include <gtest/gtest.h>

namespace fwu::records {
namespace {

struct Field {
  std::string text, csv;
};

class CsvField : public ::testing::TestWithParam<Field> {};

TEST_P(CsvField, QuotedAsRfc4180AndNeverAFormula) {
  EXPECT_EQ(csv_field(GetParam().text), GetParam().csv);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvField,
    ::testing::Values(Field{"DEV0001", "DEV0001"}, Field{"", ""}, Field{"a,b", "\"a,b\""},
                      Field{"say \"hi\"", "\"say \"\"hi\"\"\""},
                      Field{"two\nlines", "\"two\nlines\""}, Field{"cr\r", "\"cr\r\""},
                      Field{"=SUM(A1)", "'=SUM(A1)"}, Field{"+1", "'+1"}, Field{"-1", "'-1"},
                      Field{"@x", "'@x"},
                      Field{"=HYPERLINK(\"a\",\"b\")", "\"'=HYPERLINK(\"\"a\"\",\"\"b\"\")\""},
                      Field{"a=b", "a=b"}, Field{"Ünit", "Ünit"}));

TEST(CsvRow, CommasBetweenAndCrlfAtTheEnd) {
  EXPECT_EQ(csv_row({"a", "b,c", ""}), "a,\"b,c\",\r\n");
}

}  // namespace
}  // namespace fwu::records
