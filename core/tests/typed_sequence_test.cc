/*
 * Checks the helpers for sequence-shaped columns: recognising a layout from its type, flattening
 * map rows into pairs, appending runs of scalars, and finding a default type from an id. Columns
 * are built from type expressions and JSON-like text by shared fixtures, and scalars are compared
 * through their short text. The tests share no state.
 */
#include "kestrum/typed/sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::typed;
using serie::fixtures::column;
using serie::fixtures::field_of;
using serie::fixtures::short_text;

TEST(SequenceLayouts, LayoutAndItem) {
  struct Case {
    const char* type;
    std::optional<SequenceShape> shape;
  };
  std::vector<Case> cases = {
      {"serie<int8>", SequenceShape::Serie},
      {"serie_view<utf8>", SequenceShape::SerieView},
      {"large_serie<int8>", SequenceShape::LargeSerie},
      {"large_serie_view<int8>", SequenceShape::LargeSerieView},
      {"int8", std::nullopt},
      {"map<utf8, int8>", std::nullopt},
  };
  for (const Case& c : cases) {
    auto layout = sequence_layout_of(field_of("x", c.type).dtype());
    // Presence is compared first and ends the test on a mismatch, so the shape of the case can be
    // read below whenever a layout was found.
    ASSERT_EQ(layout.has_value(), c.shape.has_value()) << c.type;
    if (layout) { EXPECT_EQ(layout->shape, *c.shape) << c.type; }
  }
  // The item has its own name and is not nullable, to show that the layout carries the given field
  // and not a default one.
  Field item = field::new_field("it", DataType::of(datatype::DataTypeKindTag::Int8), false);
  auto fixed = sequence_layout_of(*datatype::fixed_size_serie_datatype(item, 3));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->shape, SequenceShape::FixedSizeSerie);
  EXPECT_EQ(fixed->width, 3);
  EXPECT_EQ(fixed->item.name().view(), "it");
  EXPECT_FALSE(fixed->item.nullable());
  // A negative width is refused when the type is built, while 0 is a valid width.
  EXPECT_FALSE(datatype::fixed_size_serie_datatype(item, -1));
  EXPECT_TRUE(datatype::fixed_size_serie_datatype(item, 0));
}

TEST(MapRows, FlattenIntoPairs) {
  // The second type spells out the entries field and sets keys_sorted; neither changes how the
  // rows flatten.
  for (const char* type : {"map<utf8, int64>",
                           R"(map(field("entries",struct(field("key",utf8,nullable=false,metadata={}),field("value",int64,nullable=true,metadata={})),nullable=false,metadata={}),keys_sorted=true))"}) {
    serie::Serie maps = column("m", type, R"([[["a", 1], ["b", 2]], null, []])");
    Arc<scalar::Run> rows = serie::serie_scalars(maps);
    FlatMapRows flat = flatten_map_rows(*rows);
    // A null map and an empty one both count 0, so the counts alone cannot tell them apart. The
    // counts add up to the number of pairs: 2 + 0 + 0.
    EXPECT_EQ(flat.counts, (std::vector<uint64_t>{2, 0, 0})) << type;
    ASSERT_EQ(flat.pairs.size(), 2u) << type;
    EXPECT_EQ(short_text(flat.pairs[0]), "[\"a\", 1]") << type;
    EXPECT_EQ(short_text(flat.pairs[1]), "[\"b\", 2]") << type;
  }
}

TEST(ScalarRuns, AppendBorrowedAndOwned) {
  std::vector<Scalar> target = {Scalar::i64(1), Scalar::i64(2)};
  std::vector<Scalar> owned = {Scalar::i64(3), Scalar::i64(4), Scalar::i64(5)};
  append_scalar_run(target, std::move(owned));
  EXPECT_EQ(target.size(), 5u);
  // Moving the vector in must leave it without storage, not just without elements. The span form
  // below leaves its source as it was.
  EXPECT_EQ(owned.capacity(), 0u);
  const std::vector<Scalar> kept = {Scalar::i64(6)};
  append_scalar_run(target, std::span<const Scalar>(kept));
  EXPECT_EQ(kept.size(), 1u);
  std::string text;
  for (const Scalar& s : target) text += short_text(s);
  // The values are joined without separators, which checks the order across both appends as well
  // as the contents.
  EXPECT_EQ(text, "123456");
}

TEST(DefaultTypes, ByIdAlone) {
  using datatype::DataTypeId;
  std::optional<DataType> int32 = default_datatype_of_id(DataTypeId::Int32);
  ASSERT_TRUE(int32);
  EXPECT_EQ(int32->id(), DataTypeId::Int32);
  // A decimal needs a precision and a scale, which the id does not carry, so there is no default
  // to give.
  EXPECT_FALSE(default_datatype_of_id(DataTypeId::Decimal128));
  EXPECT_FALSE(default_datatype_of_id(DataTypeId::Int128));
  EXPECT_EQ(*int32, DataType::of(datatype::DataTypeKindTag::Int32));
}

}  // namespace
