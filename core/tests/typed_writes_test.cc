/*
 * Checks replacing a range of rows in an integer column with optional values. Each test builds a
 * column from JSON text, calls write_optional_values with a start, an end and the new values, and
 * then looks at the column and the returned status. A refused write must leave the length alone,
 * and a successful one must not alter arrays handed out earlier.
 */
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/json/from_string.h>
#include <arrow/util/bit_util.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrum/datatype/grammar.h"
#include "kestrum/serie/serie.h"
#include "kestrum/typed/integers.h"

namespace {

using namespace kestrum;

// ---- Optional integer writes ----------------------------------------------------------------

Serie int_column(std::string_view name, std::string_view type, bool nullable, std::string_view rows,
                 const std::shared_ptr<arrow::DataType>& arrow_type) {
  auto dtype = datatype::parse_datatype(type);
  EXPECT_TRUE(dtype);
  auto column = serie::serie_from_arrow(field::new_field(name, std::move(*dtype), nullable),
                                        *arrow::json::ArrayFromJSONString(arrow_type, rows));
  EXPECT_TRUE(column) << column.error().message();
  return *column;
}

TEST(OptionalIntegerWrites, ChecksComeBeforeAnyChange) {
  Serie ends = int_column("run_ends", "int32", false, "[1, 2]", arrow::int32());
  // Start and end are both 2, the column's length, so this would append. The error position counts
  // within the written values: the nullopt is at 1 of 3, not at row 3.
  auto absent = typed::write_optional_values(ends, 2, 2, std::vector<std::optional<int32_t>>{5, std::nullopt, 9});
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message().find("run_ends is not null, got an absent value at 1 of the 3 written"),
            std::string::npos)
      << absent.error().message();
  EXPECT_EQ(serie::serie_len(ends), 2u);

  // The range is checked before the values.
  auto backwards = typed::write_optional_values(ends, 2, 1, std::vector<std::optional<int32_t>>{std::nullopt});
  // This call breaks two rules, a start after its end and a null for a non-null column. An error
  // without the word absent shows which check ran first.
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().message().find("absent"), std::string::npos) << backwards.error().message();
  EXPECT_EQ(serie::serie_len(ends), 2u);

  // An empty range with no values is a valid write that changes nothing, even on a non-null
  // column.
  ASSERT_TRUE(typed::write_optional_values(ends, 2, 2, std::vector<std::optional<int32_t>>{}));
  EXPECT_EQ(serie::serie_len(ends), 2u);
}

TEST(OptionalIntegerWrites, EachWidthWritesValuesAndNulls) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string name;
  } cases[] = {{arrow::int16(), "int16"}, {arrow::int32(), "int32"}, {arrow::int64(), "int64"}};
  for (const Case& c : cases) {
    Serie column = int_column("k", c.name, true, "[1, 2, 3]", c.type);
    // Taken before the write, so the last check can tell a replaced array from one modified in
    // place.
    auto shared = serie::serie_as_arrow(column);
    Status written;
    // The optional's element type is fixed at compile time and has to match the column's width,
    // hence one branch per width.
    if (c.name == "int16") {
      written = typed::write_optional_values(column, 1, 2, std::vector<std::optional<int16_t>>{5, std::nullopt, 9});
    } else if (c.name == "int32") {
      written = typed::write_optional_values(column, 1, 2, std::vector<std::optional<int32_t>>{5, std::nullopt, 9});
    } else {
      written = typed::write_optional_values(column, 1, 2, std::vector<std::optional<int64_t>>{5, std::nullopt, 9});
    }
    ASSERT_TRUE(written) << c.name;
    // Range 1 to 2 covers just the value 2. Three values take its place, so the column grows from
    // 3 rows to 5 and the 3 moves to the end.
    EXPECT_TRUE(serie::serie_as_arrow(column)->Equals(
        *arrow::json::ArrayFromJSONString(c.type, "[1, 5, null, 9, 3]").ValueOrDie()))
        << c.name << ": " << serie::serie_as_arrow(column)->ToString();
    EXPECT_TRUE(shared->Equals(*arrow::json::ArrayFromJSONString(c.type, "[1, 2, 3]").ValueOrDie()))
        << "an array handed out earlier keeps its rows";
  }
}

}  // namespace
