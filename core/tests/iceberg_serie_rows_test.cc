// Repeating one row of a column: typed columns by one take, schema-free runs
// by copies, and the refusals of a row the column does not have or that a
// take cannot index.
#include "kestrum/iceberg/serie_rows.h"

#include "serie_fixtures.h"

#include <gtest/gtest.h>

#include <arrow/array.h>

#include <string>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::serie;
using namespace kestrum::serie::fixtures;

// The repeated rows as text, or "error: " and the message.
std::string repeated(const Serie& column, uint64_t row, uint64_t count) {
  ArrowResult<Serie> out = iceberg::repeat_serie_row(column, row, count);
  if (!out) return "error: " + out.error().message();
  if (serie_len(*out) != count) return "wrong length";
  if (!column.is_run() && !(*serie_field(*out) == *serie_field(column))) return "another field";
  if (column.is_run() != out->is_run()) return "another variant";
  return rows_text(*out);
}

TEST(IcebergSerieRows, RepeatsOneRowOrRefuses) {
  struct Case {
    const char* name;
    const char* type;
    const char* json;
    uint64_t row, count;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"v", "utf8", R"(["a"])", 0, 4, R"("a", "a", "a", "a")"},
      {"v", "int32", "[null]", 0, 3, "null, null, null"},
      {"v", "int64", "[1, 2, 3]", 2, 2, "3, 3"},
      {"v", "int64", "[7]", 0, 0, ""},
      {"v", "struct<a: int32, b: utf8>", R"([{"a": 1, "b": "x"}, null])", 1, 2, "null, null"},
      {"v", "serie<int16>", "[[1, null]]", 0, 2, "[1, null], [1, null]"},
      {"px", "int64", "[1, 2, 3]", 5, 1,
       R"(error: incompatible Arrow record schema: column "px" has 3 rows, so row 5 cannot repeat)"},
      {"e", "int64", "[]", 0, 0, R"(error: incompatible Arrow record schema: column "e" has 0 rows, so row 0 cannot repeat)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repeated(column(c.name, c.type, c.json), c.row, c.count), c.expected) << c.type << " " << c.json;
  }
}

TEST(IcebergSerieRows, ARowPastWhatATakeIndexesIsRefusedAfterTheRowCheck) {
  // A null column holds no buffers, so it can have more rows than 32 bits count.
  const int64_t rows = int64_t{4294967296} + 2;
  Result<Serie> wide = serie_from_arrow(field_of("z", "null"), std::make_shared<arrow::NullArray>(rows));
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(repeated(*wide, 4294967296, 1),
            R"(error: incompatible Arrow record schema: column "z" row 4294967296 is past what one take can index)");
  EXPECT_EQ(repeated(*wide, 4294967295, 2), "null, null");
  EXPECT_EQ(repeated(*wide, uint64_t{4294967296} + 2, 1),
            R"(error: incompatible Arrow record schema: column "z" has 4294967298 rows, so row 4294967298 cannot repeat)");
}

TEST(IcebergSerieRows, ARunRepeatsAsARun) {
  scalar::Run values{Scalar::i64(4), Scalar::string(Text::from_static("x"))};
  Serie run = Serie::from_run(Arc<scalar::Run>::make(std::move(values)));
  EXPECT_EQ(repeated(run, 1, 3), R"("x", "x", "x")");
  EXPECT_EQ(repeated(run, 0, 0), "");
  EXPECT_NE(repeated(run, 2, 1).find("error: "), std::string::npos);
}

}  // namespace
