/*
 * Checks what two datatypes, or two fields, become when merged. Small builders make the inputs,
 * merged() turns the outcome into text, and check() runs a pair twice, once widening and once
 * narrowing. Refusals are compared by their full message, which names the left type before the
 * right one. Nested types, wrappers, field metadata and the string leaf codes have tests of their
 * own. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/merge.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/field/field.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;
DataType of(Tag t) { return DataType::of(t); }
// Fields are nullable unless the caller passes false, so a test that is about nullability has to
// state it.
Field f(const char* name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}
// The default branch takes every tag other than the three named ones, so a non-decimal tag passed
// here would build a decimal256 rather than fail.
DataType dec(Tag t, uint8_t p, int8_t s) {
  switch (t) {
    case Tag::Decimal32: return must(decimal32_datatype(p, s));
    case Tag::Decimal64: return must(decimal64_datatype(p, s));
    case Tag::Decimal128: return must(decimal128_datatype(p, s));
    default: return must(decimal256_datatype(p, s));
  }
}
// The width stays 0 for plain, large and view layouts; rows with a Fixed or Sized layout pass a
// byte width.
DataType bin(Layout l, uint32_t w = 0) { return must(binary_datatype(l, w)); }
DataType str(Charset c, Layout l, uint32_t w = 0) { return must(string_datatype(c, l, w)); }
DataType serie(Tag t, DataType item) { return serie_datatype(t, f("item", std::move(item))); }

// Success and refusal share one string, so a single EXPECT_EQ covers both. The "error: " prefix
// keeps a refusal from being read as a type name.
std::string merged(const DataType& a, const DataType& b, bool upscale, bool strict = false) {
  auto r = merge_datatypes(a, b, upscale, strict);
  return r ? r->to_string() : "error: " + r.error().message();
}

// wide is the result expected with upscale true, narrow the one with upscale false. Left and right
// are merged in that order only; the swapped pair needs a row of its own.
struct Case {
  DataType left;
  DataType right;
  DataType wide;
  DataType narrow;
};

// Types are compared by their printed form, which keeps failures readable; a property counts here
// only if to_string() prints it.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.to_string() + " with " + c.right.to_string());
    EXPECT_EQ(merged(c.left, c.right, true), c.wide.to_string());
    EXPECT_EQ(merged(c.left, c.right, false), c.narrow.to_string());
  }
}

// Decimal results are worked out from integer digits and scale. For (5,2) with (7,3) the integer
// digits are 3 and 4: wide takes 4 plus the larger scale 3, giving (7,3), and narrow takes 4 plus
// the smaller scale 2, giving (6,2). An int32 counts as (10,0), hence (12,2) and (10,0). Precision
// stops at 76: (76,40) with (76,0) would need 116 digits, so wide keeps scale 40 and gives up
// integer digits. A narrow merge picks the smallest class that holds the precision.
TEST(DatatypeMerge, Numbers) {
  check({
      {of(Tag::Int8), of(Tag::UInt8), of(Tag::UInt8), of(Tag::Int8)},
      {of(Tag::Int16), of(Tag::UInt8), of(Tag::Int16), of(Tag::UInt8)},
      {of(Tag::UInt64), of(Tag::Int8), of(Tag::UInt64), of(Tag::Int8)},
      {of(Tag::Float16), of(Tag::Int32), of(Tag::Float16), of(Tag::Float16)},
      {of(Tag::Int64), of(Tag::Float32), of(Tag::Float32), of(Tag::Float32)},
      {of(Tag::Float32), of(Tag::Float64), of(Tag::Float64), of(Tag::Float32)},
      {dec(Tag::Decimal32, 5, 2), dec(Tag::Decimal32, 7, 3), dec(Tag::Decimal32, 7, 3), dec(Tag::Decimal32, 6, 2)},
      {dec(Tag::Decimal64, 18, 4), dec(Tag::Decimal32, 5, 5), dec(Tag::Decimal128, 19, 5),
       dec(Tag::Decimal64, 18, 4)},
      {of(Tag::Int32), dec(Tag::Decimal32, 5, 2), dec(Tag::Decimal64, 12, 2), dec(Tag::Decimal64, 10, 0)},
      {dec(Tag::Decimal256, 76, 40), dec(Tag::Decimal256, 76, 0), dec(Tag::Decimal256, 76, 40),
       dec(Tag::Decimal256, 76, 0)},
      // A wide merge keeps the widest decimal class of its inputs.
      {dec(Tag::Decimal128, 5, 0), dec(Tag::Decimal32, 3, 1), dec(Tag::Decimal128, 6, 1),
       dec(Tag::Decimal32, 5, 0)},
  });
}

// The unit follows the direction: the finer one when widening, the coarser one when narrowing. The
// zone does not: a zoned side wins over a naive one, and UTC wins over Paris, both ways. Storage
// can stay wide while the unit gets coarser, as when days in 32 bits and milliseconds in 64 bits
// narrow to days in 64 bits.
TEST(DatatypeMerge, Temporals) {
  DataType naive = must(datetime64_datatype(TimeUnit::Second, kNaiveZoneId));
  DataType utc_ns = must(datetime64_datatype(TimeUnit::Nanosecond, kUtcZoneId));
  DataType utc_s = must(datetime64_datatype(TimeUnit::Second, kUtcZoneId));
  DataType naive_ns = must(datetime64_datatype(TimeUnit::Nanosecond, kNaiveZoneId));
  DataType paris = must(datetime64_datatype(TimeUnit::Second, *lookup_named_timezone("Europe/Paris")));
  check({
      {of(Tag::Date32), of(Tag::Date64), of(Tag::Date64), of(Tag::Date64)},
      {must(time32_datatype(TimeUnit::Second)), must(time64_datatype(TimeUnit::Nanosecond)),
       must(time64_datatype(TimeUnit::Nanosecond)), must(time32_datatype(TimeUnit::Second))},
      {naive, utc_ns, utc_ns, utc_s},
      {utc_s, paris, utc_s, utc_s},
      {naive_ns, naive, naive_ns, naive},
      {must(duration32_datatype(TimeUnit::Day)), must(duration64_datatype(TimeUnit::Millisecond)),
       must(duration64_datatype(TimeUnit::Millisecond)), must(duration64_datatype(TimeUnit::Day))},
  });
  // A date and a datetime do not merge, even when the datetime has no zone. The message also shows
  // that a naive datetime prints its unit alone.
  EXPECT_EQ(merged(of(Tag::Date32), naive, true),
            "error: invalid DataType datatype: expected a datatype that merges with date32, got datetime64(s)");
}

TEST(DatatypeMerge, BytesAndStrings) {
  using L = Layout;
  // A view layout survives widening only if both sides are views, so plain with large view becomes
  // large. Two fixed widths widen to a bound: 8 and 4 give sized 8, since values of either length
  // must fit, and narrow to fixed 4. Codes act as short ASCII strings: Ccy holds 3 bytes and
  // Country 2, so they merge to sized 3 or sized 2. In the last rows binary or string meets an
  // unrelated type and absorbs it, with the same result in both directions.
  check({
      {bin(L::Plain), bin(L::LargeView), bin(L::Large), bin(L::Plain)},
      {bin(L::View), bin(L::LargeView), bin(L::LargeView), bin(L::View)},
      {bin(L::Sized, 3), bin(L::View), bin(L::Plain), bin(L::Sized, 3)},
      {bin(L::Fixed, 8), bin(L::Sized, 5), bin(L::Sized, 5), bin(L::Fixed, 8)},
      {bin(L::Fixed, 8), bin(L::Fixed, 4), bin(L::Sized, 8), bin(L::Fixed, 4)},
      {bin(L::Fixed, 8), bin(L::Large), bin(L::Large), bin(L::Fixed, 8)},
      {str(Charset::Utf8, L::Fixed, 8), str(Charset::Utf8, L::Sized, 4), str(Charset::Utf8, L::Sized, 8),
       str(Charset::Utf8, L::Fixed, 4)},
      {of(Tag::AsciiString), of(Tag::Cp1252String), of(Tag::Utf8String), of(Tag::AsciiString)},
      {of(Tag::Utf8String), of(Tag::Cp1252String), of(Tag::Utf8String), of(Tag::Cp1252String)},
      {of(Tag::Ccy), of(Tag::Utf8String), of(Tag::Utf8String), of(Tag::Ccy)},
      {of(Tag::Ccy), of(Tag::Country), str(Charset::UsAscii, L::Sized, 3), str(Charset::UsAscii, L::Sized, 2)},
      // A code names a string only when the string's bound holds the code.
      {of(Tag::IsinCode), str(Charset::Utf8, L::Sized, 4), str(Charset::Utf8, L::Sized, 12),
       str(Charset::UsAscii, L::Sized, 4)},
      {of(Tag::IsinCode), str(Charset::Utf8, L::Fixed, 12), str(Charset::Utf8, L::Sized, 12), of(Tag::IsinCode)},
      {bin(L::Fixed, 16), of(Tag::Uuid), bin(L::Fixed, 16), of(Tag::Uuid)},
      {bin(L::Fixed, 4), str(Charset::Utf8, L::Fixed, 4), bin(L::Fixed, 4), str(Charset::Utf8, L::Fixed, 4)},
      {bin(L::Plain), of(Tag::Int32), bin(L::Plain), bin(L::Plain)},
      {bin(L::Fixed, 4), of(Tag::Int32), bin(L::Plain), bin(L::Plain)},
      {bin(L::Sized, 9), of(Tag::Utf8String), bin(L::Sized, 9), bin(L::Sized, 9)},
      {of(Tag::LargeAsciiString), of(Tag::Float64), of(Tag::LargeUtf8String), of(Tag::LargeUtf8String)},
      {of(Tag::Ccy), of(Tag::Int8), of(Tag::Utf8String), of(Tag::Utf8String)},
  });
}

TEST(DatatypeMerge, StrictAndNestedPairsDoNotApply) {
  // Two of these rows are refused only because strict is true: binary with int32 and large_ascii
  // with float64 both merge in the bytes and strings table, where strict is false. The struct row
  // shows that a failing child is reported by its own pair of types, int32 and boolean, not by the
  // enclosing structs.
  struct Refusal {
    DataType left;
    DataType right;
    bool strict;
    const char* message;
  } cases[] = {
      {of(Tag::Int32), of(Tag::Boolean), false,
       "invalid DataType datatype: expected a datatype that merges with int32, got boolean"},
      {of(Tag::Float64), dec(Tag::Decimal32, 5, 2), false,
       "invalid DataType datatype: expected a datatype that merges with float64, got decimal32(5,2)"},
      {of(Tag::Binary), of(Tag::Int32), true,
       "invalid DataType datatype: expected a datatype that merges with binary, got int32"},
      {of(Tag::LargeAsciiString), of(Tag::Float64), true,
       "invalid DataType datatype: expected a datatype that merges with large_ascii, got float64"},
      {of(Tag::Utf8String), serie(Tag::Serie, of(Tag::Int8)), false,
       "invalid DataType datatype: expected a datatype that merges with utf8, got serie(field(\"item\",int8,nullable=true,metadata={}))"},
      {of(Tag::Version), of(Tag::Utf8String), false,
       "invalid DataType datatype: expected a datatype that merges with version, got utf8"},
      {struct_datatype({f("a", of(Tag::Int32))}), struct_datatype({f("a", of(Tag::Boolean))}), false,
       "invalid DataType datatype: expected a datatype that merges with int32, got boolean"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = merge_datatypes(c.left, c.right, true, c.strict);
    // Reading error() makes sense only after a refusal, so an unexpected success ends the test
    // here and later rows do not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(DatatypeMerge, StructsMatchChildrenByName) {
  // Child "a" exists on the left alone and "c" on the right alone, so both turn nullable, because
  // rows from the other side have no value for them. "b" is on both sides and stays non-null. Left
  // children come first, then those found only on the right.
  DataType left = struct_datatype({f("a", of(Tag::Int32), false), f("b", of(Tag::Utf8String), false)});
  DataType right = struct_datatype({f("b", of(Tag::LargeUtf8String), false), f("c", of(Tag::Boolean), false)});
  DataType want = struct_datatype({f("a", of(Tag::Int32), true), f("b", of(Tag::LargeUtf8String), false),
                                   f("c", of(Tag::Boolean), true)});
  EXPECT_EQ(merged(left, right, true), want.to_string());
}

TEST(DatatypeMerge, SeriesMapsAndUnions) {
  DataType i32 = of(Tag::Int32);
  DataType fixed3 = must(fixed_size_serie_datatype(f("item", i32), 3));
  DataType fixed4 = must(fixed_size_serie_datatype(f("item", i32), 4));
  // A fixed-size serie survives only when both sizes match. Sizes 3 and 4 fall back to a serie
  // view in both directions, and so does a fixed size with a plain serie. The item types are
  // merged in the same direction as the containers.
  check({
      {fixed3, fixed3, fixed3, fixed3},
      {fixed3, fixed4, serie(Tag::SerieView, i32), serie(Tag::SerieView, i32)},
      {serie(Tag::Serie, i32), serie(Tag::SerieView, i32), serie(Tag::SerieView, i32), serie(Tag::Serie, i32)},
      {fixed3, serie(Tag::Serie, i32), serie(Tag::SerieView, i32), serie(Tag::SerieView, i32)},
      {fixed3, serie(Tag::LargeSerie, i32), serie(Tag::LargeSerie, i32), serie(Tag::SerieView, i32)},
      {serie(Tag::Serie, of(Tag::Int8)), serie(Tag::LargeSerie, of(Tag::Int64)), serie(Tag::LargeSerie, of(Tag::Int64)),
       serie(Tag::Serie, of(Tag::Int8))},
  });
  DataType map = must(map_entries_field(of(Tag::Utf8String), of(Tag::Int32), false));
  DataType sorted = must(map_entries_field(of(Tag::Utf8String), of(Tag::Int64), true));
  // The values widen from int32 to int64, while the sorted flag is kept only if both maps have it;
  // here one does not, so the result is unsorted.
  auto m = merge_datatypes(map, sorted, true, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tag(), Tag::Map);
  EXPECT_EQ(*m, must(map_entries_field(of(Tag::Utf8String), of(Tag::Int64), false)));

  DataType sparse = must(union_datatype({{0, f("a", of(Tag::Int8))}, {1, f("b", of(Tag::Utf8String))}}, UnionMode::Sparse));
  DataType dense = must(union_datatype({{1, f("b", of(Tag::Utf8String))}, {3, f("c", of(Tag::Boolean), false)}}, UnionMode::Dense));
  // Members are matched by type id: {0, 1} with {1, 3} gives {0, 1, 3}, with id 1 merged once. A
  // sparse and a dense union give a sparse one.
  auto u = merge_datatypes(sparse, dense, true, false);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->union_mode(), UnionMode::Sparse);
  EXPECT_EQ(u->union_type_ids(), (std::vector<int8_t>{0, 1, 3}));
  EXPECT_FALSE(u->union_members()[2].field.nullable());  // one-sided members keep their nullability

  // Two members that end up with one name break the union rules.
  DataType clash = must(union_datatype({{5, f("a", of(Tag::Int8))}}, UnionMode::Dense));
  // Ids 0 and 5 differ, so both members are kept although each is named "a"; the duplicate name is
  // then refused when the union is built.
  auto bad = merge_datatypes(sparse, clash, true, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid Union datatype: duplicate field name \"a\"");
}

TEST(DatatypeMerge, EntryPointSettlesNullAndWrappers) {
  DataType dict = must(dictionary_datatype(of(Tag::Int8), of(Tag::Utf8String)));
  DataType dict2 = must(dictionary_datatype(of(Tag::Int32), of(Tag::LargeUtf8String)));
  // Null gives way to the other type. Two dictionaries merge index with index and value with
  // value. A dictionary or run-end type facing a plain type drops its wrapper and merges just the
  // values, so int16 runs with int64 give int64.
  EXPECT_EQ(merged(of(Tag::Null), of(Tag::Int8), true), "int8");
  EXPECT_EQ(merged(dict, dict2, true), must(dictionary_datatype(of(Tag::Int32), of(Tag::LargeUtf8String))).to_string());
  EXPECT_EQ(merged(dict, of(Tag::LargeUtf8String), true), "large_utf8");
  DataType ree = must(run_end_datatype(f("r", of(Tag::Int32), false), f("v", of(Tag::Int16))));
  EXPECT_EQ(merged(ree, of(Tag::Int64), true), "int64");
}

TEST(DatatypeMerge, FieldsCombineNullabilityAndMetadata) {
  field::MetadataEntries lm{{Text::from_static("k"), Text::from_static("left")}};
  field::MetadataEntries rm{{Text::from_static("a"), Text::from_static("1")},
                            {Text::from_static("k"), Text::from_static("right")}};
  Field left(Text::from_static("x"), of(Tag::Int8), false, Arc<field::MetadataEntries>::make(lm));
  Field right(Text::from_static("y"), of(Tag::Int16), true, Arc<field::MetadataEntries>::make(rm));
  // The left field supplies the name, and the result is nullable if either side is. Metadata is
  // the union of both sides; for the shared key "k" the left value wins, and "a", found only on
  // the right, comes before it.
  auto r = merge_fields(left, right, true, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name().view(), "x");
  EXPECT_TRUE(r->nullable());
  EXPECT_EQ(r->dtype(), of(Tag::Int16));
  // The size must hold before the next lines dereference the first and second entries, so this one
  // is an ASSERT.
  ASSERT_EQ(r->metadata().size(), 2u);
  EXPECT_EQ(r->metadata().begin()->first.view(), "a");
  EXPECT_EQ(std::next(r->metadata().begin())->second.view(), "left");
}

TEST(DatatypeMerge, StringLeafOfCodes) {
  // The pair is a leaf code and a byte width, with the same codes that string_datatype_by_leaf
  // takes: 11 is sized ASCII and 16 fixed cp1252. A Ccy thus counts as sized ASCII of width 3,
  // while a Uuid has no string leaf at all.
  EXPECT_EQ(string_leaf_of(of(Tag::Ccy)), (std::optional<std::pair<uint8_t, uint32_t>>({11, 3})));
  EXPECT_EQ(string_leaf_of(str(Charset::Windows1252, Layout::Fixed, 7)),
            (std::optional<std::pair<uint8_t, uint32_t>>({16, 7})));
  EXPECT_FALSE(string_leaf_of(of(Tag::Uuid)));
}

}  // namespace
