// Data types inferred from values: leaves, widened sequence items, maps,
// records, decimals and the refusals.
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/text.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/serie/infer.h"

namespace kestrum::serie {
namespace {

using scalar::Run;
using scalar::Scalar;
using scalar::ScalarKind;

// The kind decides the inferred type as much as the items do: two int64 items give serie(item:
// int64 not null) by default, but fixed_size_serie(item: int64 not null, 2) under FixedSizeSerie.
Scalar seq(std::vector<Scalar> items, ScalarKind kind = ScalarKind::Serie) {
  return Scalar::serie_of(kind, Arc<Run>::make(std::move(items)));
}

// A failure is turned into text as well, so a comparison against an expected type prints the
// reason instead of dereferencing an empty result.
std::string text_of(const Result<datatype::DataType>& t) {
  if (!t) return "error: " + std::string(t.error().message());
  std::string out;
  datatype::write_datatype_text(out, *t);
  return out;
}

// Parses the expected grammar and writes it out again, so both sides of a comparison come from the
// same writer and spacing or alternate spellings in the table do not matter.
std::string expected_text(std::string_view grammar) {
  Result<datatype::DataType> t = datatype::parse_datatype(grammar);
  EXPECT_TRUE(t) << grammar;
  return text_of(t);
}

// One row of the parameterised suites below. The name becomes part of the test's name, so it must
// be unique within its suite and hold only letters, digits and underscores.
struct Case {
  const char* name;
  Scalar value;
  const char* expected;  // grammar text, "?" for any type, or "!" and a piece of the error
};

class InferTest : public ::testing::TestWithParam<Case> {};

// Both value tables below run through this one body; the first character of the expected text
// selects the check.
TEST_P(InferTest, InfersOrRefuses) {
  const Case& c = GetParam();
  Result<datatype::DataType> t = infer_field_from_value(c.value);
  std::string_view want = c.expected;
  // Only success matters here, as for the 63-level value, whose type text would be too long to
  // spell out in the table.
  if (want == "?") {
    EXPECT_TRUE(t) << t.error().message();
  } else if (want.starts_with('!')) {
    // This must be an ASSERT, because the next line reads the error, which exists only when
    // inference failed. On a surprise success the inferred type is printed.
    ASSERT_FALSE(t) << text_of(t);
    // The leading exclamation mark is dropped, and the rest needs only to occur somewhere in the
    // message.
    EXPECT_NE(std::string(t.error().message()).find(want.substr(1)), std::string::npos) << t.error().message();
  } else {
    EXPECT_EQ(text_of(t), expected_text(want));
  }
}

// Each pass wraps the value in one more sequence, so nested(2) is [[1]]. The table uses it on both
// sides of the nesting limit: 63 levels infer a type and 64 are refused.
Scalar nested(int levels) {
  Scalar v = Scalar::i64(1);
  for (int i = 0; i < levels; ++i) v = seq({v});
  return v;
}

// Decimal precision comes from the value's digits: -9 has one digit and gives precision 1, while 5
// at scale 3 is 0.005 and needs precision 3 to cover its scale. The largest u128 has 39 digits,
// one more than decimal128 can hold, so it moves up to decimal256. Ten digits in a d32 are
// refused, since that width stops at nine. In sequences a null item makes the item type nullable,
// and items without a common type are refused with both type names.
INSTANTIATE_TEST_SUITE_P(
    Values, InferTest,
    ::testing::Values(
        Case{"null", Scalar::null(), "null"}, Case{"i8", Scalar::i8(1), "int8"}, Case{"u64", Scalar::u64(1), "uint64"},
        Case{"i128_zero", Scalar::i128(0), "decimal32(1, 0)"},
        Case{"i128_minus_nine", Scalar::i128(-9), "decimal32(1, 0)"},
        Case{"u128_max", Scalar::u128(~static_cast<int256::uint128>(0)), "decimal256(39, 0)"},
        Case{"d64_scale3", Scalar::d64(5, 3), "decimal64(3, 3)"},
        Case{"d64_negative_scale", Scalar::d64(5, -2), "decimal64(1, -2)"},
        Case{"d32_ten_digits", Scalar::d32(1234567890, 0), "!precision"},
        Case{"ints_with_null", seq({Scalar::i64(1), Scalar::null(), Scalar::i64(2)}), "serie(item: int64)"},
        Case{"empty", seq({}), "serie(item: null)"},
        Case{"widened", seq({Scalar::i8(1), Scalar::i64(2)}), "serie(item: int64 not null)"},
        Case{"no_common", seq({Scalar::i64(1), Scalar::string(Text::from_static("x"))}), "!every sequence item must name one datatype, got int64 and utf8"},
        Case{"fixed_size", seq({Scalar::i64(1), Scalar::i64(2)}, ScalarKind::FixedSizeSerie), "fixed_size_serie(item: int64 not null, 2)"},
        Case{"depth_63", nested(63), "?"}, Case{"depth_64", nested(64), "!value nesting exceeds the hard limit of 64"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Builds a record value from name and value pairs. Rows made this way may differ in their members,
// which the cases below use to check that members are matched by name and that a member missing
// from some row becomes nullable.
Scalar rec(std::vector<std::pair<const char*, Scalar>> members) {
  std::vector<scalar::OwnedNamedValue> named;
  for (auto& [name, value] : members) named.push_back({Text::copy_unchecked(name), std::move(value)});
  Result<Scalar> record = scalar::record_scalar_from_fields(std::move(named));
  EXPECT_TRUE(record);
  return *record;
}

// Wraps the pairs as a Map value in the order given, with no check for repeated keys here.
Scalar pairs_of(std::vector<std::pair<Scalar, Scalar>> pairs) {
  return Scalar::mapping_of(ScalarKind::Map, Arc<scalar::Pairs>::make(std::move(pairs)));
}

// The largest int64, kept unsigned so that adding one gives 9223372036854775808 without overflow,
// the first u64 that no int64 can hold. Mixed with a negative value, u64 items up to this constant
// still infer int64. One past it needs a decimal of 19 digits, and UINT64_MAX one of 20. Without a
// negative value the i64 items fit uint64, so no decimal is needed.
constexpr uint64_t kI64Max = 9223372036854775807u;

// Documents read non-negative whole numbers as u64 and negative ones as i64;
// a place holding both must infer a type that holds both.
INSTANTIATE_TEST_SUITE_P(
    MixedSigns, InferTest,
    ::testing::Values(
        Case{"u64_only", seq({Scalar::u64(1), Scalar::u64(kI64Max + 1)}), "serie(item: uint64 not null)"},
        Case{"i64_first", seq({Scalar::i64(-1), Scalar::u64(2)}), "serie(item: int64 not null)"},
        Case{"u64_first", seq({Scalar::u64(2), Scalar::null(), Scalar::i64(-1)}), "serie(item: int64)"},
        Case{"u64_at_i64_max", seq({Scalar::u64(kI64Max), Scalar::i64(INT64_MIN)}), "serie(item: int64 not null)"},
        Case{"u64_past_i64_max", seq({Scalar::i64(-1), Scalar::u64(kI64Max + 1)}), "serie(item: decimal128(19, 0) not null)"},
        Case{"u64_max", seq({Scalar::u64(UINT64_MAX), Scalar::i64(-1)}), "serie(item: decimal128(20, 0) not null)"},
        Case{"nonneg_i64_with_u64", seq({Scalar::i64(1), Scalar::u64(UINT64_MAX)}), "serie(item: uint64 not null)"},
        Case{"i8_with_u8", seq({Scalar::i8(-1), Scalar::u8(200)}), "serie(item: int16 not null)"},
        Case{"i16_with_u32", seq({Scalar::i16(-1), Scalar::u32(7)}), "serie(item: int64 not null)"},
        Case{"float_wins", seq({Scalar::i64(-1), Scalar::u64(2), Scalar::f64(0.5)}), "serie(item: float64 not null)"},
        Case{"record_columns",
             seq({rec({{"a", Scalar::u64(2)}, {"b", Scalar::u64(3)}}), rec({{"a", Scalar::i64(-1)}, {"b", Scalar::u64(4)}})}),
             "serie(item: struct(a: int64 not null, b: uint64 not null) not null)"},
        Case{"record_member_missing", seq({rec({{"a", Scalar::u64(2)}}), rec({{"b", Scalar::i64(-1)}}), rec({{"a", Scalar::null()}})}),
             "serie(item: struct(a: uint64, b: int64) not null)"},
        Case{"nested_items", seq({rec({{"a", seq({Scalar::u64(1)})}}), rec({{"a", seq({Scalar::i64(-5), Scalar::u64(3)})}})}),
             "serie(item: struct(a: serie(item: int64 not null) not null) not null)"},
        Case{"map_values", pairs_of({{Scalar::string(Text::from_static("k")), Scalar::u64(1)},
                                     {Scalar::string(Text::from_static("j")), Scalar::i64(-1)}}),
             "map(utf8, int64)"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Covers the two entry points that return a Field rather than a bare type: one for a table of
// rows, one for the items of an array.
TEST(InferTest, RecordsAndRoots) {
  std::vector<scalar::OwnedNamedValue> members;
  members.push_back({Text::from_static("a"), Scalar::i64(1)});
  members.push_back({Text::from_static("b"), Scalar::null()});
  Result<Scalar> record = scalar::record_scalar_from_fields(std::move(members));
  ASSERT_TRUE(record);
  // The same record stands for two rows. Their members merge by name, so the root has two children
  // and not four, and b is nullable because its value is null in both rows.
  Result<Field> root = infer_struct_field(seq({*record, *record}));
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->name(), "row");
  EXPECT_FALSE(root->nullable());
  EXPECT_EQ(root->dtype().struct_fields().size(), 2u);
  EXPECT_TRUE(root->dtype().struct_fields()[1].nullable());
  // A bare integer as a row carries no member names, so there is nothing to name the columns after
  // and the inference is refused.
  Result<Field> positional = infer_struct_field(seq({Scalar::i64(1)}));
  ASSERT_FALSE(positional);
  EXPECT_NE(std::string(positional.error().message()).find("positional Sequence rows cannot infer field names"), std::string::npos);
  // An empty sequence is a valid value for infer_field_from_value, which gives it null items, but
  // this entry point refuses it and asks the caller for a Field.
  Result<Field> empty = infer_array_item_field(seq({}));
  ASSERT_FALSE(empty);
  EXPECT_NE(std::string(empty.error().message()).find("cannot infer an array item Field from an empty Sequence; pass a Field"),
            std::string::npos);
  Result<Field> item = infer_array_item_field(seq({Scalar::i64(1)}));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name(), "item");
  // The only item was present, so the item field does not allow nulls.
  EXPECT_FALSE(item->nullable());
}

// A null among the mapped values does not disturb the value type: int64 next to null still gives
// int64. The wanted type is built through map_entries_field and compared as text.
TEST(InferTest, MappingsInferOneMapOfTheirKeyAndValueTypes) {
  scalar::Pairs pairs;
  pairs.emplace_back(Scalar::string(Text::from_static("a")), Scalar::i64(1));
  pairs.emplace_back(Scalar::string(Text::from_static("b")), Scalar::null());
  Result<datatype::DataType> t = infer_field_from_value(Scalar::mapping_of(ScalarKind::Map, Arc<scalar::Pairs>::make(pairs)));
  ASSERT_TRUE(t) << t.error().message();
  Result<datatype::DataType> want =
      datatype::map_entries_field(datatype::DataType::of(datatype::DataTypeKindTag::Utf8String),
                                  datatype::DataType::of(datatype::DataTypeKindTag::Int64), false);
  ASSERT_TRUE(want);
  EXPECT_EQ(text_of(t), text_of(want));
}

// The check compares the kind of each scalar with the kind the field stores, not whether the value
// would fit. A false answer means the rows still need coercion or must be refused.
TEST(InferTest, RowsAlreadyCanonicalForALeafField) {
  auto field = [](datatype::DataTypeKindTag tag, bool nullable) {
    return field::new_field("item", datatype::DataType::of(tag), nullable);
  };
  using T = datatype::DataTypeKindTag;
  const std::vector<Scalar> ints{Scalar::i64(1), Scalar::null(), Scalar::i64(2)};
  EXPECT_TRUE(rows_canonical_for(field(T::Int64, true), ints));
  EXPECT_FALSE(rows_canonical_for(field(T::Int64, false), ints));  // a null the field refuses
  EXPECT_FALSE(rows_canonical_for(field(T::Int32, true), ints));   // another width needs a coercion
  EXPECT_TRUE(rows_canonical_for(field(T::Float64, true), std::vector<Scalar>{Scalar::f64(1.0)}));
  // A NaN is restated as the one quiet NaN.
  EXPECT_FALSE(rows_canonical_for(field(T::Float64, true), std::vector<Scalar>{Scalar::f64(std::nan(""))}));
  EXPECT_TRUE(rows_canonical_for(field(T::Utf8String, false), std::vector<Scalar>{Scalar::string(Text::from_static("a"))}));
  // A single row of another kind is enough for a no, even though an int8 of 1 fits an int64 column
  // by value.
  EXPECT_FALSE(rows_canonical_for(field(T::Int64, true), std::vector<Scalar>{Scalar::i64(1), Scalar::i8(1)}));
}


// Rows of struct and sequence fields: each member is held to its own child's
// kind and nullability, at every level.
TEST(InferTest, RowsAlreadyCanonicalForNestedFields) {
  // Struct rows are written as plain sequences of their members in declared order, so these
  // helpers and seq are enough to build each nested row below.
  auto i = [](int64_t v) { return Scalar::i64(v); };
  auto f = [](double v) { return Scalar::f64(v); };
  auto s = [](std::string_view v) { return Scalar::string(Text::copy_unchecked(v)); };
  struct Row {
    const char* name;
    const char* type;
    bool nullable;
    std::vector<Scalar> rows;
    bool canonical;
  };
  // The cases pass flat.data() as a C string, which works because the view covers a whole literal
  // and so ends in a zero byte. A view of part of a literal would break this. Only member a
  // refuses nulls.
  const std::string_view flat = "struct<a: int64 not null, b: utf8, c: float64>";
  // Most refusals change one thing about an accepted row: a null, a kind, a NaN, or the member
  // count. The case where only the last row differs makes sure the check does not stop after the
  // first row, and the large sequence must match the field's own sequence kind.
  const std::vector<Row> cases = {
      {"flat rows", flat.data(), false, {seq({i(1), s("x"), f(0.5)}), seq({i(2), Scalar::null(), f(1.0)})}, true},
      {"a null row of a nullable struct", flat.data(), true, {Scalar::null(), seq({i(1), s("x"), f(0.5)})}, true},
      {"a null row the struct refuses", flat.data(), false, {Scalar::null()}, false},
      {"a null in a member that refuses it", flat.data(), false, {seq({Scalar::null(), s("x"), f(0.5)})}, false},
      {"a member of another kind", flat.data(), false, {seq({i(1), i(2), f(0.5)})}, false},
      {"a NaN member", flat.data(), false, {seq({i(1), s("x"), f(std::nan(""))})}, false},
      {"too few members", flat.data(), false, {seq({i(1), s("x")})}, false},
      {"too many members", flat.data(), false, {seq({i(1), s("x"), f(0.5), f(0.5)})}, false},
      {"a leaf where a row belongs", flat.data(), false, {i(1)}, false},
      {"the last row differs", flat.data(), false, {seq({i(1), s("x"), f(0.5)}), seq({i(1), s("x"), i(3)})}, false},
      {"sequence items", "serie<int64>", false, {seq({i(1), i(2)}), seq({})}, true},
      {"a sequence item of another kind", "serie<int64>", false, {seq({i(1), f(2.0)})}, false},
      {"a large sequence under a sequence", "serie<int64>", false, {seq({i(1)}, ScalarKind::LargeSerie)}, false},
      {"a large sequence", "large_serie<int64>", false, {seq({i(1)}, ScalarKind::LargeSerie)}, true},
      {"structs in a sequence", "serie<struct<a: int64, b: serie<float64>>>", false,
       {seq({seq({i(1), seq({f(1.0), Scalar::null()})}), seq({Scalar::null(), seq({})})})}, true},
      {"a NaN two levels down", "serie<struct<a: int64, b: serie<float64>>>", false,
       {seq({seq({i(1), seq({f(std::nan(""))})})})}, false},
      {"a type laid out with coercion", "struct<a: int32>", false, {seq({i(1)})}, false},
  };
  for (const Row& c : cases) {
    Result<datatype::DataType> type = datatype::parse_datatype(c.type);
    // Fatal, because the type is moved out of the result on the next line.
    ASSERT_TRUE(type) << c.name;
    Field field = field::new_field("row", std::move(*type), c.nullable);
    EXPECT_EQ(rows_canonical_for(field, c.rows), c.canonical) << c.name;
  }
}

}  // namespace
}  // namespace kestrum::serie
