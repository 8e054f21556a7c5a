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
  auto of_field = serie_from_default(field_of("x", "int64", true));
  ASSERT_TRUE(of_field);
  EXPECT_EQ((*of_field)->null_count(), 1);
  auto strict = serie_from_default(field_of("x", "int64", false));
  ASSERT_TRUE(strict);
  EXPECT_EQ((*strict)->null_count(), 0);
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

}  // namespace
