/*
 * Checks the order given to rows of Arrow arrays, both by comparators that take row numbers and by
 * RowOrder, which takes positions in lists of named rows. Most arrays are parsed from JSON text,
 * while NaNs are built from raw bits so that sign and payload are exact. A RowOrder is made from a
 * type and two arrays, then prepared with the rows named on each side, and only then called. Its
 * answers are held against scalars read from the same rows.
 */
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/json/from_string.h>
#include <arrow/type.h>

#include <bit>
#include <compare>
#include <limits>
#include <string>

#include "kestrum/cast/row_order.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/serie/serie.h"

namespace {

using namespace kestrum;
using namespace kestrum::cast;
using std::strong_ordering;

// ASSERT cannot be used in a function that returns a value, so text that does not parse is
// recorded with its status before the result is dereferenced.
ArrayRef json(const std::shared_ptr<arrow::DataType>& type, std::string_view text) {
  auto array = arrow::json::ArrayFromJSONString(type, text);
  if (!array.ok()) ADD_FAILURE() << array.status().ToString();
  return *array;
}

// Comparing names instead of orderings lets a failed check print words such as less and greater.
const char* name_of(strong_ordering o) {
  if (o == strong_ordering::less) return "less";
  if (o == strong_ordering::greater) return "greater";
  return "equal";
}

// Row i of one array against row j of another of the same type.
struct Pair {
  std::string what;
  std::shared_ptr<arrow::DataType> type;
  const char* left;
  const char* right;
  // Row of the left array, as j is of the right. Cases with i = 1 catch a comparator that ignores
  // where a later row's items start.
  int64_t i;
  int64_t j;
  strong_ordering expected;
};

TEST(RowOrder, LayoutsOrderTheirValues) {
  auto sparse = arrow::sparse_union({arrow::field("i", arrow::int32()), arrow::field("s", arrow::utf8())}, {0, 1});
  // In the JSON a union row is [type code, value], with 0 for the int32 and 1 for the string. In
  // the dense case, row 1 of [[1, "z"], [0, 7]] is the first int32, so its child slot is 0, not 1.
  auto dense = arrow::dense_union({arrow::field("i", arrow::int32()), arrow::field("s", arrow::utf8())}, {0, 1});
  const Pair pairs[] = {
      {"-0 before +0", arrow::float64(), "[-0.0]", "[0.0]", 0, 0, strong_ordering::less},
      {"-0 before +0 (f32)", arrow::float32(), "[-0.0]", "[0.0]", 0, 0, strong_ordering::less},
      {"-0 before +0 (f16)", arrow::float16(), "[-0.0]", "[0.0]", 0, 0, strong_ordering::less},
      {"negative values reverse", arrow::float64(), "[-2.5]", "[-1.0]", 0, 0, strong_ordering::less},
      {"null before a value", arrow::int32(), "[null]", "[-100]", 0, 0, strong_ordering::less},
      {"two nulls are equal", arrow::utf8(), "[null]", "[null]", 0, 0, strong_ordering::equal},
      {"a value after null", arrow::int32(), "[1]", "[null]", 0, 0, strong_ordering::greater},
      {"unsigned beyond signed range", arrow::uint64(), "[18446744073709551615]", "[1]", 0, 0,
       strong_ordering::greater},
      {"bytes compare unsigned", arrow::binary(), R"(["\u00ff"])", R"(["a"])", 0, 0, strong_ordering::greater},
      {"a prefix first", arrow::utf8(), R"(["ab"])", R"(["abc"])", 0, 0, strong_ordering::less},
      {"decimal256 by number", arrow::decimal256(60, 2), R"(["-1.00"])", R"(["0.50"])", 0, 0, strong_ordering::less},
      {"decimal256 wide values", arrow::decimal256(60, 0), R"(["10000000000000000000000000000000000000000"])",
       R"(["9"])", 0, 0, strong_ordering::greater},
      {"decimal128 negative", arrow::decimal128(10, 0), R"(["-5"])", R"(["3"])", 0, 0, strong_ordering::less},
      {"[1, 2] before [1, 2, 0]", arrow::list(arrow::int32()), "[[1, 2]]", "[[1, 2, 0]]", 0, 0,
       strong_ordering::less},
      {"[1, 3] after [1, 2, 9]", arrow::list(arrow::int32()), "[[1, 3]]", "[[1, 2, 9]]", 0, 0,
       strong_ordering::greater},
      {"two empty lists", arrow::large_list(arrow::int32()), "[[]]", "[[]]", 0, 0, strong_ordering::equal},
      {"a null item first", arrow::list(arrow::int32()), "[[null]]", "[[0]]", 0, 0, strong_ordering::less},
      {"later rows of lists", arrow::list(arrow::utf8()), R"([["x"], ["a", "b"]])", R"([["a", "c"]])", 1, 0,
       strong_ordering::less},
      {"list views", arrow::list_view(arrow::int32()), "[[5], [1, 2]]", "[[1, 2]]", 1, 0, strong_ordering::equal},
      {"large list views", arrow::large_list_view(arrow::int32()), "[[1, 2]]", "[[1]]", 0, 0,
       strong_ordering::greater},
      {"fixed-size lists", arrow::fixed_size_list(arrow::int32(), 2), "[[1, 2]]", "[[1, 3]]", 0, 0,
       strong_ordering::less},
      {"fixed-size lists, second row", arrow::fixed_size_list(arrow::int32(), 2), "[[0, 0], [4, 4]]",
       "[[4, 4]]", 1, 0, strong_ordering::equal},
      {"fixed-size lists of size 0", arrow::fixed_size_list(arrow::int32(), 0), "[[]]", "[[]]", 0, 0,
       strong_ordering::equal},
      {"union: type id first", sparse, R"([[0, 99]])", R"([[1, "a"]])", 0, 0, strong_ordering::less},
      {"union: one member's values", sparse, R"([[1, "b"]])", R"([[1, "a"]])", 0, 0, strong_ordering::greater},
      {"dense union: by offsets", dense, R"([[1, "z"], [0, 7]])", R"([[0, 7]])", 1, 0, strong_ordering::equal},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.what);
    ArrayRef left = json(p.type, p.left);
    ArrayRef right = json(p.type, p.right);
    ArrowResult<RowComparator> compare = row_comparator(left, right);
    ASSERT_TRUE(compare) << compare.error().message();
    EXPECT_STREQ(name_of((*compare)(p.i, p.j)), name_of(p.expected));
  }
}

TEST(RowOrder, NaNsAreOneValueAfterInfinity) {
  // Payload and sign of a NaN play no part.
  const double quiet = std::numeric_limits<double>::quiet_NaN();
  // All exponent bits are set and the fraction is 0x123, not zero, which makes this a NaN with a
  // payload of its own. A bit cast sets those bits exactly.
  const double payload = std::bit_cast<double>(uint64_t{0x7FF0000000000123});
  const double negative = -quiet;
  arrow::DoubleBuilder b;
  ASSERT_TRUE(b.AppendValues({quiet, payload, negative, std::numeric_limits<double>::infinity()}).ok());
  ArrayRef values = b.Finish().ValueOrDie();
  RowComparator compare = compare_f64_rows(values, values);
  EXPECT_EQ(compare(0, 1), strong_ordering::equal);
  EXPECT_EQ(compare(0, 2), strong_ordering::equal);
  // Row 2 has its sign bit set yet still comes after +infinity; an order on raw sign and bits
  // would put it first.
  EXPECT_EQ(compare(2, 3), strong_ordering::greater);
  arrow::FloatBuilder f;
  ASSERT_TRUE(f.AppendValues({std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
                              std::bit_cast<float>(uint32_t{0xFF800001})})
                  .ok());
  ArrayRef floats = f.Finish().ValueOrDie();
  RowComparator compare32 = compare_f32_rows(floats, floats);
  EXPECT_EQ(compare32(1, 0), strong_ordering::less);
  EXPECT_EQ(compare32(2, 0), strong_ordering::equal);
  arrow::HalfFloatBuilder h;
  // Half floats are appended as raw bits: 0x7E00 is a NaN, 0xFE01 a NaN with the sign set and
  // another payload, and 0x7C00 is +infinity.
  ASSERT_TRUE(h.AppendValues({uint16_t{0x7E00}, uint16_t{0xFE01}, uint16_t{0x7C00}}).ok());
  ArrayRef halves = h.Finish().ValueOrDie();
  RowComparator compare16 = compare_f16_rows(halves, halves);
  EXPECT_EQ(compare16(0, 1), strong_ordering::equal);
  EXPECT_EQ(compare16(2, 0), strong_ordering::less);
}

TEST(RowOrder, RunEndRowsGoThroughTheirRuns) {
  // Runs end at 2, 5 and 7: rows 0-1 hold "a", 2-4 "b", 5-6 "c".
  auto ends = json(arrow::int32(), "[2, 5, 7]");
  auto values = json(arrow::utf8(), R"(["a", "b", "c"])");
  ArrayRef runs = arrow::RunEndEncodedArray::Make(7, ends, values).ValueOrDie();
  // The same rows written out without runs, as the expected answer for all 49 pairs.
  ArrayRef plain = json(arrow::utf8(), R"(["a", "a", "b", "b", "b", "c", "c"])");
  auto compare = row_comparator(runs, runs);
  ASSERT_TRUE(compare);
  for (int64_t i = 0; i < 7; ++i) {
    for (int64_t j = 0; j < 7; ++j) {
      auto expected = static_cast<const arrow::StringArray&>(*plain).GetView(i) <=>
                      static_cast<const arrow::StringArray&>(*plain).GetView(j);
      EXPECT_EQ((*compare)(i, j), expected) << i << " " << j;
    }
  }
  // With a logical offset of 3, row 0 lies in the second run.
  ArrayRef sliced = runs->Slice(3);
  // Slicing leaves the run ends as they were, so the offset must be added before the search. Row 0
  // becomes 3, and the first end above 3 is 5, giving "b", equal to row 2 of the whole array. Row
  // 2 becomes 5, which is "c" and comes after the "b" of row 4.
  auto shifted = row_comparator(sliced, runs);
  ASSERT_TRUE(shifted);
  EXPECT_EQ((*shifted)(0, 2), strong_ordering::equal);
  EXPECT_EQ((*shifted)(2, 4), strong_ordering::greater);
  // Other Arrow run-end widths map the same way.
  for (const auto& width : {arrow::int16(), arrow::int64()}) {
    ArrayRef other = arrow::RunEndEncodedArray::Make(7, json(width, "[2, 5, 7]"), values).ValueOrDie();
    auto c = row_comparator(other->Slice(3), other);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)(1, 4), strong_ordering::equal);
  }
}

TEST(RowOrder, LayoutsWithoutAnOrderAreRefused) {
  auto record = json(arrow::struct_({arrow::field("a", arrow::int32())}), R"([{"a": 1}])");
  EXPECT_FALSE(row_comparator(record, record));
  // Both hold 1, but the types differ, and that alone is enough for a refusal.
  EXPECT_FALSE(row_comparator(json(arrow::int32(), "[1]"), json(arrow::int64(), "[1]")));
}

// The kernels' order of named rows: a kind compared where its rows lie
// answers every pair exactly as its values read from those rows order, and a
// kind whose stored form does not order as its values is ordered by them.
struct Kind {
  const char* type;
  const char* rows;
};

TEST(RowOrder, NamedRowsOrderAsTheirValues) {
  const Kind kinds[] = {
      {"float64", R"([null, 1.5, -0.0, 0.0, NaN, -Inf, Inf, -2.5, null])"},
      {"float16", R"([0.5, -0.0, 0.0, null, -1.0])"},
      {"int64", "[3, null, -9223372036854775808, 9223372036854775807, 3]"},
      {"uint64", "[18446744073709551615, 0, null, 1]"},
      {"decimal128(12, 2)", R"(["-1.50", "0.25", null, "-10.00", "0.25"])"},
      {"decimal256(50, 0)", R"(["-2", "-1", "10", "9", null])"},
      {"utf8", R"(["b", "ab", "", null, "abc", "\u00e9", "b"])"},
      {"binary", R"(["\u00ff", "a", null, ""])"},
      {"serie<float64>", R"([[1.0, 2.0], [1.0, 2.0, 0.0], [], null, [null], [NaN], [1.0, 3.0]])"},
      {"version", R"(["1.10", "1.9", "1.2.3", null, "2"])"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.type);
    Result<DataType> type = datatype::parse_datatype(k.type);
    ASSERT_TRUE(type) << type.error().message();
    Result<std::shared_ptr<arrow::DataType>> arrow_type = datatype::datatype_to_arrow(*type);
    ASSERT_TRUE(arrow_type) << arrow_type.error().message();
    ArrayRef rows = json(*arrow_type, k.rows);
    std::vector<int64_t> named;
    std::vector<scalar::Scalar> values;
    // Position 0 names the last row, so taking a position for a row number would give wrong
    // answers.
    for (int64_t r = rows->length() - 1; r >= 0; --r) {  // named out of row order
      named.push_back(r);
      if (rows->IsNull(r)) {
        values.push_back(scalar::Scalar::null());
        continue;
      }
      Result<scalar::Scalar> value = serie::arrow_row_scalar(*type, *rows, r);
      ASSERT_TRUE(value) << value.error().message();
      values.push_back(std::move(*value));
    }
    RowOrder order = RowOrder::make(*type, rows, rows);
    // The same list is named on both sides, so the loops below compare each row with itself too,
    // where the answer must be equal.
    ASSERT_TRUE(order.prepare(named, named));
    for (std::size_t a = 0; a < named.size(); ++a) {
      for (std::size_t b = 0; b < named.size(); ++b) {
        EXPECT_STREQ(name_of(order(RowOrder::Side::First, a, RowOrder::Side::Second, b)),
                     name_of(scalar::compare_scalars(values[a], values[b]) <=> 0))
            << "rows " << named[a] << " and " << named[b];
      }
    }
  }
}

TEST(RowOrder, VersionsOrderByNumberNotByText) {
  Result<DataType> type = datatype::parse_datatype("version");
  ASSERT_TRUE(type);
  ArrayRef rows = json(arrow::utf8(), R"(["1.10", "1.9"])");
  RowOrder order = RowOrder::make(*type, rows, rows);
  const int64_t named[] = {0, 1};
  // The second side names no rows, since both operands below come from the first.
  ASSERT_TRUE(order.prepare(named, {}));
  // Position 1 is "1.9" and position 0 is "1.10". By number 9 is below 10, so 1.9 comes first; as
  // text "1.10" would, because "1" sorts before "9".
  EXPECT_EQ(order(RowOrder::Side::First, 1, RowOrder::Side::First, 0), strong_ordering::less);
}

}  // namespace
