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
#include "kestrum/typed/validity.h"

namespace {

using namespace kestrum;
using kestrum::typed::splice_validity;
using kestrum::typed::Validity;

// ---- Validity splicing ------------------------------------------------------------------

// A validity from a text of '1' (present) and '0' (null) rows; "" or "-" for none.
std::optional<Validity> validity_of(std::string_view rows, int64_t offset = 0) {
  if (rows == "-") return std::nullopt;
  auto n = static_cast<int64_t>(rows.size());
  auto buffer = *arrow::AllocateEmptyBitmap(n + offset);
  int64_t nulls = 0;
  for (int64_t i = 0; i < n; ++i) {
    arrow::bit_util::SetBitTo(buffer->mutable_data(), offset + i, rows[i] == '1');
    nulls += rows[i] == '0';
  }
  return Validity{buffer, offset, n, nulls};
}

std::string rows_of(const std::optional<Validity>& v) {
  if (!v) return "-";
  std::string out;
  for (int64_t i = 0; i < v->length; ++i) {
    out += arrow::bit_util::GetBit(v->bitmap->data(), v->offset + i) ? '1' : '0';
  }
  return out;
}

TEST(ValiditySplice, RowsKeepTheirBitsAndNoBitmapWithoutANull) {
  struct Case {
    std::string old;
    uint64_t old_len, start, end;
    std::vector<bool> flags;
    std::string expected;  // "-": no bitmap
    int64_t offset = 0;
  } cases[] = {
      {"-", 4, 1, 3, {true, true, true}, "-"},
      {"-", 4, 4, 4, {false}, "11110"},
      {"1001", 4, 1, 3, {}, "-"},                 // every null removed
      {"1001", 4, 1, 3, {true, true}, "-"},       // every null overwritten
      {"0111", 4, 2, 3, {true, true}, "01111"},   // a null before start keeps its row
      {"1101", 4, 0, 1, {true, true, true}, "111101"},
      {"1111", 4, 1, 2, {true}, "-"},             // a bitmap without a cleared bit
      {"101", 3, 3, 3, {true, false}, "10110", 3},  // not on a byte boundary
      {"0101", 4, 0, 4, {}, "-"},                 // nothing left
      {"10", 2, 0, 0, {false}, "010"},
  };
  for (const Case& c : cases) {
    auto old = validity_of(c.old == "-" ? "-" : c.old, c.offset);
    auto result = splice_validity(old, c.old_len, c.start, c.end, c.flags);
    EXPECT_EQ(rows_of(result), c.expected) << c.old << " " << c.start << ".." << c.end;
    if (result) {
      EXPECT_EQ(result->offset, 0);
      EXPECT_EQ(result->null_count, static_cast<int64_t>(std::count(c.expected.begin(), c.expected.end(), '0')));
      EXPECT_GT(result->null_count, 0);
    }
  }
}

TEST(ValiditySplice, TheOldBitmapIsNeverWritten) {
  auto array = *arrow::json::ArrayFromJSONString(arrow::int32(), "[1, null, 3]");
  Validity shared{array->data()->buffers[0], 0, 3, 1};
  auto result = splice_validity(shared, 3, 0, 3, std::vector<bool>{false, false, false});
  ASSERT_TRUE(result);
  EXPECT_NE(result->bitmap, array->data()->buffers[0]);
  EXPECT_TRUE(array->IsValid(0));
  EXPECT_TRUE(array->IsNull(1));
  EXPECT_TRUE(array->IsValid(2));
}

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
  auto absent = typed::write_optional_values(ends, 2, 2, std::vector<std::optional<int32_t>>{5, std::nullopt, 9});
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message().find("run_ends is not null, got an absent value at 1 of the 3 written"),
            std::string::npos)
      << absent.error().message();
  EXPECT_EQ(serie::serie_len(ends), 2u);

  // The range is checked before the values.
  auto backwards = typed::write_optional_values(ends, 2, 1, std::vector<std::optional<int32_t>>{std::nullopt});
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().message().find("absent"), std::string::npos) << backwards.error().message();
  EXPECT_EQ(serie::serie_len(ends), 2u);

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
    auto shared = serie::serie_as_arrow(column);
    Status written;
    if (c.name == "int16") {
      written = typed::write_optional_values(column, 1, 2, std::vector<std::optional<int16_t>>{5, std::nullopt, 9});
    } else if (c.name == "int32") {
      written = typed::write_optional_values(column, 1, 2, std::vector<std::optional<int32_t>>{5, std::nullopt, 9});
    } else {
      written = typed::write_optional_values(column, 1, 2, std::vector<std::optional<int64_t>>{5, std::nullopt, 9});
    }
    ASSERT_TRUE(written) << c.name;
    EXPECT_TRUE(serie::serie_as_arrow(column)->Equals(
        *arrow::json::ArrayFromJSONString(c.type, "[1, 5, null, 9, 3]").ValueOrDie()))
        << c.name << ": " << serie::serie_as_arrow(column)->ToString();
    EXPECT_TRUE(shared->Equals(*arrow::json::ArrayFromJSONString(c.type, "[1, 2, 3]").ValueOrDie()))
        << "an array handed out earlier keeps its rows";
  }
}

}  // namespace
