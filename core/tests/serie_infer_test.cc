// Data types inferred from values: leaves, widened sequence items, maps,
// records, decimals and the refusals.
#include <cmath>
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

Scalar seq(std::vector<Scalar> items, ScalarKind kind = ScalarKind::Serie) {
  return Scalar::serie_of(kind, Arc<Run>::make(std::move(items)));
}

std::string text_of(const Result<datatype::DataType>& t) {
  if (!t) return "error: " + std::string(t.error().message());
  std::string out;
  datatype::write_datatype_text(out, *t);
  return out;
}

std::string expected_text(std::string_view grammar) {
  Result<datatype::DataType> t = datatype::parse_datatype(grammar);
  EXPECT_TRUE(t) << grammar;
  return text_of(t);
}

struct Case {
  const char* name;
  Scalar value;
  const char* expected;  // grammar text, "?" for any type, or "!" and a piece of the error
};

class InferTest : public ::testing::TestWithParam<Case> {};

TEST_P(InferTest, InfersOrRefuses) {
  const Case& c = GetParam();
  Result<datatype::DataType> t = infer_field_from_value(c.value);
  std::string_view want = c.expected;
  if (want == "?") {
    EXPECT_TRUE(t) << t.error().message();
  } else if (want.starts_with('!')) {
    ASSERT_FALSE(t) << text_of(t);
    EXPECT_NE(std::string(t.error().message()).find(want.substr(1)), std::string::npos) << t.error().message();
  } else {
    EXPECT_EQ(text_of(t), expected_text(want));
  }
}

Scalar nested(int levels) {
  Scalar v = Scalar::i64(1);
  for (int i = 0; i < levels; ++i) v = seq({v});
  return v;
}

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

TEST(InferTest, RecordsAndRoots) {
  std::vector<scalar::OwnedNamedValue> members;
  members.push_back({Text::from_static("a"), Scalar::i64(1)});
  members.push_back({Text::from_static("b"), Scalar::null()});
  Result<Scalar> record = scalar::record_scalar_from_fields(std::move(members));
  ASSERT_TRUE(record);
  Result<Field> root = infer_struct_field(seq({*record, *record}));
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->name(), "row");
  EXPECT_FALSE(root->nullable());
  EXPECT_EQ(root->dtype().struct_fields().size(), 2u);
  EXPECT_TRUE(root->dtype().struct_fields()[1].nullable());
  Result<Field> positional = infer_struct_field(seq({Scalar::i64(1)}));
  ASSERT_FALSE(positional);
  EXPECT_NE(std::string(positional.error().message()).find("positional Sequence rows cannot infer field names"), std::string::npos);
  Result<Field> empty = infer_array_item_field(seq({}));
  ASSERT_FALSE(empty);
  EXPECT_NE(std::string(empty.error().message()).find("cannot infer an array item Field from an empty Sequence; pass a Field"),
            std::string::npos);
  Result<Field> item = infer_array_item_field(seq({Scalar::i64(1)}));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name(), "item");
  EXPECT_FALSE(item->nullable());
}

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
  EXPECT_FALSE(rows_canonical_for(field(T::Int64, true), std::vector<Scalar>{Scalar::i64(1), Scalar::i8(1)}));
}

}  // namespace
}  // namespace kestrum::serie
