// Bounds of a column measured from its rows, and struct fields narrowed to
// some of their children.
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/column_bounds.h"

namespace kestrum::iceberg {
namespace {

// Feeds small columns through column_bound_bytes and compares both bounds byte for byte. Each case
// names a type and its rows as text; the type is parsed, wrapped in a nullable field and converted
// to an Arrow type, from which the JSON rows build the array under test. Integer and timestamp
// expectations come from a helper that spells a value as eight bytes, lowest first.
std::string le64(int64_t v) {
  std::string out(8, '\0');
  // Shifting the unsigned form keeps a negative value's bit pattern: -3 gives FD and then seven FF
  // bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
  return out;
}

TEST(IcebergColumnBounds, SmallestAndLargestNonNullValue) {
  struct Case {
    const char* type;
    const char* rows;  // Arrow JSON of the column
    // Absent means that no value bounds the column, as with all nulls or no rows.
    std::optional<std::string> lower, upper;
  };
  // Nulls and NaN count for neither bound, so the float64 rows run from -0.5 to 1.5. Text compares
  // by unsigned bytes, which puts C3 A9 after the p of pear. Byte strings that contain zeros carry
  // an explicit length, since a plain literal would end at the first zero.
  const Case cases[] = {
      {"int64", "[5, null, -3, 9, null]", le64(-3), le64(9)},
      {"int64", "[null, 4, null]", le64(4), le64(4)},  // one value bounds both ways
      {"int64", "[null, null, null]", std::nullopt, std::nullopt},
      {"int64", "[]", std::nullopt, std::nullopt},
      {"boolean", "[true, null, false]", std::string(1, '\0'), std::string(1, '\1')},
      {"utf8", "[\"pear\", \"apple\", null, \"\\u00e9t\\u00e9\"]", "apple", "\xC3\xA9t\xC3\xA9"},
      // Decimals: the unscaled value in the fewest big-endian bytes
      // (-225 is FF 1F, 150 is 00 96), at every width.
      {"decimal128(10,2)", "[\"1.50\", \"-2.25\", null]", std::string("\xFF\x1F", 2), std::string("\x00\x96", 2)},
      {"decimal32(9,2)", "[\"1.27\", \"-1.28\", null]", std::string("\x80", 1), std::string("\x7F", 1)},
      {"decimal64(18,0)", "[\"0\", \"-1\"]", std::string("\xFF", 1), std::string("\x00", 1)},
      {"fixed_binary(2)", "[\"bb\", \"ab\", null, \"ba\"]", "ab", "bb"},
      {"datetime64(ns, naive)", "[5, -1, null]", le64(-1), le64(5)},
      {"float64", "[1.5, NaN, -0.5, null]", std::string("\x00\x00\x00\x00\x00\x00\xE0\xBF", 8),
       std::string("\x00\x00\x00\x00\x00\x00\xF8\x3F", 8)},
  };
  for (const Case& c : cases) {
    Result<DataType> dtype = datatype::parse_datatype(c.type);
    ASSERT_TRUE(dtype) << c.type;
    const Field field = field::new_field("c", *dtype, true);
    auto arrow_type = datatype::datatype_to_arrow(*dtype);
    ASSERT_TRUE(arrow_type) << c.type;
    auto array = arrow::json::ArrayFromJSONString(*arrow_type, c.rows);
    ASSERT_TRUE(array.ok()) << c.type << ": " << array.status().ToString();
    // The last argument picks the side: false for the lower bound, true for the upper.
    Result<std::optional<std::string>> lower = column_bound_bytes(**array, field, false);
    Result<std::optional<std::string>> upper = column_bound_bytes(**array, field, true);
    ASSERT_TRUE(lower) << c.type << " " << c.rows << ": " << lower.error().message();
    ASSERT_TRUE(upper) << c.type << " " << c.rows << ": " << upper.error().message();
    EXPECT_EQ(*lower, c.lower) << c.type << " " << c.rows;
    EXPECT_EQ(*upper, c.upper) << c.type << " " << c.rows;
  }
}

}  // namespace
}  // namespace kestrum::iceberg
