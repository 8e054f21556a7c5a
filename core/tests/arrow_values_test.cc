#include "kestrum/arrow/values.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/type.h>

#include <string>
#include <vector>

#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using serie::fixtures::column;
using serie::fixtures::field_of;
using serie::fixtures::rows_text;
using serie::fixtures::short_text;

TEST(ArraysFromValues, ValuesThroughTheFieldsRules) {
  Field f = field_of("n", "int32");
  std::vector<Scalar> values = {Scalar::i64(1), Scalar::null(), Scalar::i64(3)};
  auto built = arrow_array_from_scalars(f, values);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(rows_text(built->first), "1, null, 3");
  EXPECT_EQ(built->second->type_id(), arrow::Type::INT32);
  EXPECT_EQ(built->second->length(), 3);
  auto none = arrow_array_from_scalars(f, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->second->length(), 0);
  // A value the field refuses.
  Field strict = field_of("n", "int8", false);
  std::vector<Scalar> bad = {Scalar::i64(1), Scalar::null()};
  EXPECT_FALSE(held_serie_from_scalars(strict, bad));
  std::vector<Scalar> wide = {Scalar::i64(1000)};
  EXPECT_FALSE(held_serie_from_scalars(strict, wide));
}

TEST(ArraysFromValues, Defaults) {
  auto of_type = default_array_of_datatype(field_of("x", "utf8").dtype());
  ASSERT_TRUE(of_type) << of_type.error().message();
  ASSERT_EQ((*of_type)->length(), 1);
  EXPECT_TRUE((*of_type)->Equals(*serie::fixtures::json_array(field_of("x", "utf8"), R"([""])")));
  auto of_field = serie_from_default(field_of("x", "int64", true));
  ASSERT_TRUE(of_field);
  EXPECT_EQ((*of_field)->null_count(), 1);
  auto strict = serie_from_default(field_of("x", "int64", false));
  ASSERT_TRUE(strict);
  EXPECT_EQ((*strict)->null_count(), 0);
}

TEST(ArraysFromValues, EmptyArrays) {
  auto ints = empty_array_of_field(field_of("x", "serie<int64>"));
  ASSERT_TRUE(ints);
  EXPECT_EQ((*ints)->length(), 0);
  EXPECT_EQ((*ints)->type_id(), arrow::Type::LIST);
  DataType no_members = *datatype::union_datatype({}, datatype::UnionMode::Sparse);
  for (const Field& f : {field::new_field("u", no_members, true),
                         field::new_field("u", datatype::struct_datatype({field::new_field("in", no_members, true)}),
                                          true)}) {
    auto refused = empty_array_of_field(f);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("a union of no member lays out no column"), std::string::npos)
        << refused.error().message();
  }
}

TEST(ArraysFromValues, TableColumns) {
  Field root = field_of("row", "struct<n: int64>", false);
  serie::Serie numbers = column("n", "int64", "[1, 2]");
  auto one = table_serie_of(root, numbers);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(serie::serie_len(*one), 2u);
  serie::Serie records = column("n", "struct<n: int64>", R"([{"n": 5}, null])");
  auto refused = table_serie_of(root, records);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "incompatible Arrow record schema: record column n holds 1 absent rows, which a table cannot state");
  serie::Serie whole = column("n", "struct<n: int64>", R"([{"n": 5}, {"n": null}])");
  auto kept = table_serie_of(root, whole);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(serie::serie_len(*kept), 2u);
}

TEST(ArraysFromValues, UncheckedLayouts) {
  struct Case {
    const char* type;
    bool unchecked;
  };
  std::vector<Case> cases = {
      {"int64", true},          {"serie<int64>", true},   {"serie<ascii>", false},
      {"utf8", false},          {"struct<>", true},       {"struct<a: float64, b: date32>", true},
      {"struct<a: utf8>", false}, {"map<int32, int64>", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_unchecked_layout(field_of("x", c.type).dtype()), c.unchecked) << c.type;
  DataType dictionary = *datatype::dictionary_datatype(field_of("k", "int32").dtype(), field_of("v", "int64").dtype());
  EXPECT_FALSE(is_unchecked_layout(dictionary));
}

Scalar sequence(std::vector<Scalar> items) {
  return Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make(std::move(items)));
}

std::string panic_text(const Scalar& row) {
  try {
    (void)union_row_type_id(row);
  } catch (const Panic& p) {
    return p.message();
  }
  return "no panic";
}

TEST(UnionRows, TypeIdAndPayload) {
  Scalar row = sequence({Scalar::i64(-5), Scalar::i64(42)});
  auto [id, payload] = union_row_type_id(row);
  EXPECT_EQ(id, -5);
  EXPECT_EQ(short_text(*payload), "42");
  const std::string contract = "a canonical union row is [type id, payload]: the contract rewrote it";
  for (const Scalar& bad : {sequence({Scalar::i64(200), Scalar::i64(1)}), sequence({Scalar::i64(1)}),
                            Scalar::i64(3), sequence({Scalar::null(), Scalar::i64(1)})}) {
    EXPECT_EQ(panic_text(bad), contract);
  }
}

TEST(UnionRows, MemberArraysJoined) {
  Field member = field_of("m", "int64");
  auto empty = serie::fixtures::json_array(member, "[]");
  auto four = serie::fixtures::json_array(member, "[1, 2, 3, 4]");
  auto two = serie::fixtures::json_array(member, "[5, 6]");
  std::vector<std::shared_ptr<arrow::Array>> arrays = {empty, four, empty, two};
  auto joined = concat_member_arrays(member, arrays);
  EXPECT_TRUE(joined->Equals(*serie::fixtures::json_array(member, "[1, 2, 3, 4, 5, 6]")));
  std::vector<std::shared_ptr<arrow::Array>> none = {empty, empty};
  auto nothing = concat_member_arrays(member, none);
  EXPECT_EQ(nothing->length(), 0);
  EXPECT_EQ(nothing->type_id(), arrow::Type::INT64);
}

}  // namespace
