/*
 * Exercises helpers that sit beneath scalar conversion: reading integers and interval components,
 * the rule for map entries, projecting unions to Arrow, ordering time zones, and handing out
 * ready-made "value" fields. Most tests fill a table and compare either a result or the exact
 * refusal text, so a change of wording counts as a change of behaviour. The integer tests render
 * success and failure into one string to fit both in a single column. The last two tests are
 * linked: a type without parameters must get the very field held in the id table, while
 * parameterised leaves get one shared field per distinct type.
 */
#include <gtest/gtest.h>

#include <arrow/type.h>

#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/params.h"
#include "kestrum/int256/int256.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/timezone/registry.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/value/default_value_field.h"
#include "kestrum/value/integer_components.h"

namespace kestrum::value {
namespace {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;

// The bounds are 128 bits wide because the range check takes its limits in that type, which also
// lets it compare wide inputs without narrowing them first.
constexpr int128 kI32Min = -2147483648LL;
constexpr int128 kI32Max = 2147483647LL;

Text txt(std::string_view s) { return Text::copy_unchecked(s); }
// Fields are nullable unless a caller says otherwise, so the rows about non-null keys and entries
// pass the flag explicitly.
Field fld(std::string_view name, DataType type, bool nullable = true) { return Field(txt(name), std::move(type), nullable); }
Scalar run(std::vector<Scalar> items) { return scalar::serie_scalar_from_values(std::move(items)); }

// A refusal as "$path: reason", or the values joined by commas.
template <class T>
std::string outcome(const std::expected<T, PathError>& r) {
  // A refusal of the value itself has no steps and prints as "$", while a refusal of one element
  // prints its index, as in "$[1]".
  if (!r) return path_text(r.error().steps) + ": " + r.error().reason;
  // The branches must be chosen at compile time, because the held value is a vector in one
  // instantiation and a plain integer in the others, and the unused branches would not compile.
  if constexpr (std::is_same_v<T, std::vector<int128>>) {
    std::string out;
    for (int128 v : *r) {
      if (!out.empty()) out += ",";
      out += int256::i256_text(int256::I256::from_i128(v));
    }
    return out;
  } else if constexpr (std::is_same_v<T, uint128>) {
    // Unsigned values need their own conversion: anything from 2^127 upwards would turn negative
    // if read as a signed 128-bit integer.
    return int256::i256_text(int256::I256::from_u128(*r));
  } else {
    return int256::i256_text(int256::I256::from_i128(*r));
  }
}

// Acceptance depends on the number and not on the width it arrives in: a u32 holding 2147483647
// passes the 32-bit limits and one holding 2147483648 does not. Text, floats and null are refused
// without any attempt to convert them, and the refusal names the kind found.
TEST(IntegerComponents, SingleIntegersInRange) {
  // One more than the largest signed 128-bit integer, so the smallest unsigned value without a
  // signed reading.
  const uint128 two_to_127 = uint128{1} << 127;
  // The outcome is computed while the table is being built, so all the calls have run before the
  // first comparison.
  struct Case {
    std::string name;
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {"i8 in the signed 32-bit range",
       outcome(integer_in_range(Scalar::i8(-5), kI32Min, kI32Max, "interval year_month")), "-5"},
      {"u128 at 2^127 has no signed reading",
       outcome(integer_in_range(Scalar::u128(two_to_127), int128{0}, int128{1}, "interval year_month")),
       "$: expected interval year_month, got u128"},
      {"i64 beyond 32 bits names the kind, not the value",
       outcome(integer_in_range(Scalar::i64(3'000'000'000), kI32Min, kI32Max, "interval year_month")),
       "$: expected interval year_month, got i64"},
      {"text is not parsed",
       outcome(integer_in_range(Scalar::string(txt("12")), kI32Min, kI32Max, "interval year_month")),
       "$: expected interval year_month, got string"},
      {"null", outcome(integer_in_range(Scalar::null(), kI32Min, kI32Max, "date32")), "$: expected date32, got null"},
      {"float", outcome(integer_in_range(Scalar::f64(1.0), kI32Min, kI32Max, "date32")), "$: expected date32, got f64"},
      {"both ends included (min)", outcome(integer_in_range(Scalar::i32(INT32_MIN), kI32Min, kI32Max, "date32")),
       "-2147483648"},
      {"both ends included (max)", outcome(integer_in_range(Scalar::u32(INT32_MAX), kI32Min, kI32Max, "date32")),
       "2147483647"},
      {"one past max", outcome(integer_in_range(Scalar::u32(2147483648u), kI32Min, kI32Max, "date32")),
       "$: expected date32, got u32"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

// The number of widths fixes how many components are required, and each width limits the component
// at its position. A wrong count is reported at "$", a bad component at its own index.
TEST(IntegerComponents, ComponentLists) {
  const std::string mdn = "interval month_day_nano";
  // The span does not own its widths, so a row must point at storage that outlives the table, as
  // the width constants do.
  struct Case {
    std::string name;
    Scalar value;
    std::span<const int> widths;
    std::string expected;
  };
  // The value 3000000000 passes as the third month_day_nano component but is refused as the first,
  // which shows that the limit belongs to the position. In the day_time row, 1 shifted left by 31
  // is 2147483648, the first value past the signed 32-bit range.
  const Case cases[] = {
      {"month_day_nano fits", run({Scalar::i8(1), Scalar::u16(2), Scalar::i64(3'000'000'000)}), kMonthDayNanoWidths,
       "1,2,3000000000"},
      {"first component beyond 32 bits", run({Scalar::i64(3'000'000'000), Scalar::i8(2), Scalar::i8(3)}),
       kMonthDayNanoWidths, "$[0]: expected interval month_day_nano, got i64"},
      {"last component is a text", run({Scalar::i8(1), Scalar::i8(2), Scalar::string(txt("3"))}), kMonthDayNanoWidths,
       "$[2]: expected interval month_day_nano, got string"},
      {"first refusal wins", run({Scalar::i8(1), Scalar::null(), Scalar::null()}), kMonthDayNanoWidths,
       "$[1]: expected interval month_day_nano, got null"},
      {"too few components", run({Scalar::i8(1), Scalar::i8(2)}), kMonthDayNanoWidths,
       "$: interval month_day_nano requires 3 integer components, got 2"},
      {"not a sequence", Scalar::i64(1), kMonthDayNanoWidths, "$: expected interval month_day_nano, got i64"},
      {"large_serie counts as a sequence",
       Scalar::serie_of(ScalarKind::LargeSerie, Arc<scalar::Run>::make(scalar::Run{Scalar::i32(-1), Scalar::i32(0)})),
       kDayTimeWidths, "-1,0"},
      {"day_time second component beyond 32 bits", run({Scalar::i8(0), Scalar::i64(1LL << 31)}), kDayTimeWidths,
       "$[1]: expected interval day_time, got i64"},
      {"empty sequence", run({}), kDayTimeWidths, "$: interval day_time requires 2 integer components, got 0"},
  };
  for (const Case& c : cases) {
    // The label is derived from the number of widths, three for month_day_nano and otherwise
    // day_time. A row for another interval shape would need its own label.
    std::string what = c.widths.size() == 3 ? mdn : "interval day_time";
    EXPECT_EQ(outcome(integer_components(c.value, c.widths, what)), c.expected) << c.name;
  }
}

TEST(MapEntries, TheSharedRule) {
  // Nullability is a separate argument because the rule looks at the entries field itself as well
  // as at its children.
  auto entries_of = [](std::vector<Field> children, bool nullable) {
    return fld("entries", datatype::struct_datatype(std::move(children)), nullable);
  };
  Field key = fld("key", DataType::of(DataTypeKindTag::Utf8String), false);
  Field nullable_key = fld("key", DataType::of(DataTypeKindTag::Utf8String), true);
  Field value = fld("value", DataType::of(DataTypeKindTag::Int64), true);
  struct Case {
    std::string name;
    Field entries;
    std::string expected;  // empty: passes
  };
  // The row with both faults fixes the order of the checks: nullable entries are reported before
  // the nullable key. A field that is not a record gets the same text as one with the wrong number
  // of children.
  const Case cases[] = {
      {"key and nullable value", entries_of({key, value}, false), ""},
      {"nullable entries before a nullable key", entries_of({nullable_key, value}, true),
       "invalid Map datatype: entries field must be non-null"},
      {"one child", entries_of({key}, false), "invalid Map datatype: entries field must contain a key and a value"},
      {"three children", entries_of({key, value, fld("extra", DataType::of(DataTypeKindTag::Int8))}, false),
       "invalid Map datatype: entries field must contain a key and a value"},
      {"not a record", fld("entries", DataType::of(DataTypeKindTag::Int8), false),
       "invalid Map datatype: entries field must contain a key and a value"},
      {"nullable key", entries_of({nullable_key, value}, false), "invalid Map datatype: key field must be non-null"},
  };
  for (const Case& c : cases) {
    Status s = datatype::check_map_entries(c.entries);
    // The error is read only when the status is a failure; a pass becomes the empty text used in
    // the table.
    EXPECT_EQ(s ? std::string() : s.error().message(), c.expected) << c.name;
  }
  // The map builder keeps its own words for the shape and leaves the key to
  // the shared rule.
  Result<DataType> built = datatype::map_datatype(entries_of({key}, false), false);
  ASSERT_FALSE(built);
  // The lower-case "map" and the verb "hold" tell the builder's own message from the shared rule's
  // "invalid Map datatype".
  EXPECT_EQ(built.error().message(), "invalid map datatype: entries field must hold a key and a value");
  built = datatype::map_datatype(entries_of({nullable_key, value}, false), true);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "invalid Map datatype: key field must be non-null");
}

TEST(UnionArrowType, KeepsTypeIdsAndModeInMemberOrder) {
  // The ids are deliberately out of numeric order, so a projection that sorted members by id would
  // yield 0, 5 and fail below.
  std::vector<datatype::UnionMember> members = {{5, fld("s", DataType::of(DataTypeKindTag::Utf8String))},
                                                {0, fld("n", DataType::of(DataTypeKindTag::Int64), false)}};
  for (UnionMode mode : {UnionMode::Sparse, UnionMode::Dense}) {
    Result<std::shared_ptr<arrow::DataType>> t = datatype::union_arrow_type(members, mode);
    ASSERT_TRUE(t) << t.error().message();
    // The unchecked downcast relies on the projection returning a union type; the assertion above
    // only establishes that it succeeded.
    const auto& u = static_cast<const arrow::UnionType&>(**t);
    EXPECT_EQ(u.mode(), mode == UnionMode::Dense ? arrow::UnionMode::DENSE : arrow::UnionMode::SPARSE);
    EXPECT_EQ(u.type_codes(), (std::vector<int8_t>{5, 0}));
    ASSERT_EQ(u.num_fields(), 2);
    EXPECT_EQ(u.field(0)->name(), "s");
    EXPECT_EQ(u.field(1)->name(), "n");
    // Nullability has to survive the projection along with the name, so the second member is
    // declared non-null.
    EXPECT_FALSE(u.field(1)->nullable());
  }
  // A member whose field does not project fails with that field's error.
  datatype::DataType::Raw bad(DataTypeKindTag::Decimal32, 10, 0);
  // The raw route lets the type carry precision 10, above the decimal32 limit of 9, so the refusal
  // appears only when the member is projected.
  std::vector<datatype::UnionMember> broken = {{1, fld("d", DataType::from_raw(std::move(bad)))}};
  Result<std::shared_ptr<arrow::DataType>> t = datatype::union_arrow_type(broken, UnionMode::Sparse);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "invalid Decimal32 datatype: precision must be between 1 and 9: 10");
  // Arrow's own refusal of the union fields is the Arrow error.
  std::vector<datatype::UnionMember> negative = {{-1, fld("x", DataType::of(DataTypeKindTag::Int8))}};
  t = datatype::union_arrow_type(negative, UnionMode::Dense);
  ASSERT_FALSE(t);
  // A reverse search limited to position 0 is a prefix test. The remaining text comes from Arrow
  // and is not pinned.
  EXPECT_EQ(t.error().message().rfind("Arrow schema error: ", 0), 0u) << t.error().message();
}

TEST(TimezoneOrder, ByNameBytes) {
  // Zones are compared through numeric handles, but the expected order is that of the names behind
  // them, so the handle values say nothing about the results.
  const uint32_t new_york = *timezone::retain_zone_name("America/New_York");
  const uint32_t prefix = *timezone::retain_zone_name("Test/Scalar/Zone");
  const uint32_t longer = *timezone::retain_zone_name("Test/Scalar/Zone/Longer");
  struct Case {
    std::string name;
    uint32_t a;
    uint32_t b;
    int expected;
  };
  // Bytes decide the order: 'A' precedes 'U', and '+' (0x2B) precedes both. When one name is the
  // start of the other, the shorter comes first.
  const Case cases[] = {
      {"UTC after America/New_York", timezone::UTC.id(), new_york, 1},
      {"America/New_York before UTC", new_york, timezone::UTC.id(), -1},
      {"same zone", new_york, new_york, 0},
      {"a prefix comes first", prefix, longer, -1},
      {"the longer name after its prefix", longer, prefix, 1},
      {"'+' sorts before letters", timezone::kFixedOffsetZeroHandle + 60, timezone::UTC.id(), -1},
  };
  // The comparison expects exactly -1, 0 or 1, not merely a value of the right sign.
  for (const Case& c : cases) EXPECT_EQ(scalar::timezone_order(c.a, c.b), c.expected) << c.name;
}

// Spot checks on chosen ids come first, then a sweep over the whole table that catches misplaced
// or unexpected entries.
TEST(DefaultValueField, OnlyCompleteKinds) {
  struct Case {
    int id;
    std::optional<DataTypeKindTag> tag;  // nothing: no field
  };
  const Case cases[] = {
      {9, DataTypeKindTag::Boolean},  {0, DataTypeKindTag::Null},        {20, DataTypeKindTag::Int64},
      {50, DataTypeKindTag::Date32},  {87, DataTypeKindTag::AsciiString}, {156, DataTypeKindTag::Variant},
      {129, DataTypeKindTag::Uuid},   {41, std::nullopt},                 {49, std::nullopt},
      {69, std::nullopt},             {145, std::nullopt},                {177, std::nullopt},
      {200, std::nullopt},            {1, std::nullopt},
      // int128 and uint128 name no data type of their own: their names do
      // not read back.
      {21, std::nullopt},             {29, std::nullopt},
  };
  for (const Case& c : cases) {
    // The result is held by reference because the function hands out its stored slot, whose
    // address is compared at the end of the test.
    const std::optional<Field>& f = default_value_field(static_cast<DataTypeId>(c.id));
    if (!c.tag) {
      EXPECT_FALSE(f.has_value()) << c.id;
      // An empty slot has no field to inspect, so the row ends before the dereferences below.
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.id;
    EXPECT_EQ(f->name().view(), "value");
    EXPECT_TRUE(f->nullable());
    EXPECT_EQ(f->dtype().tag(), *c.tag) << c.id;
  }
  // Every filled slot holds a field of its own id, and only the kinds
  // complete without parameters have one.
  int filled = 0;
  // The sweep takes in ids that name no kind as well; those must come back empty instead of
  // failing.
  for (int id = 0; id < 256; ++id) {
    const std::optional<Field>& f = default_value_field(static_cast<DataTypeId>(id));
    if (!f) continue;
    ++filled;
    // Checking the id against the slot would reveal a table that is shifted or has two entries
    // swapped.
    EXPECT_EQ(static_cast<int>(f->dtype().id()), id);
    EXPECT_FALSE(f->dtype().is_parameterized()) << id;
  }
  // The 54 parameter-free ids less int128 and uint128.
  EXPECT_EQ(filled, 52);
  // One shared table: the same field object every time.
  EXPECT_EQ(&default_value_field(static_cast<DataTypeId>(9)), &default_value_field(static_cast<DataTypeId>(9)));
}

// One shared "value" field per data type: the id's table for the kinds
// without parameters, the map for the parameterised leaves, nothing for the
// other kinds.
TEST(SharedValueField, OnePerDataTypeAcrossThreads) {
  // The parse result is dereferenced without a check, so the texts used in this test must be valid
  // in the type grammar.
  auto type = [](std::string_view text) { return *datatype::parse_datatype(text); };
  auto shared = [&](std::string_view text) { return shared_value_field(type(text)); };
  const DataType decimal = type("decimal128(20,4)");
  // The first request is made before any thread starts, and its field is the reference the
  // concurrent results are compared with.
  std::optional<Field> first = shared_value_field(decimal);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name().view(), "value");
  EXPECT_TRUE(first->nullable());
  EXPECT_TRUE(first->dtype() == decimal);
  // The vector gets its full size up front, so the elements do not move while threads hold
  // references to them. Each thread writes only its own slot, which is why no lock is needed.
  std::vector<std::optional<Field>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot, &decimal] { slot = shared_value_field(decimal); });
  // All threads must be joined before the slots are read, and before the captured slots and type
  // go out of scope.
  for (std::thread& t : threads) t.join();
  for (const auto& f : seen) {
    ASSERT_TRUE(f.has_value());
    // This asks for the same underlying representation; an equal field built separately would not
    // be enough.
    EXPECT_TRUE(f->shares_rep(*first));
  }
  // Other parameters, another field.
  std::optional<Field> other = shared("decimal128(20,5)");
  ASSERT_TRUE(other.has_value());
  // The types differ only in scale, 4 against 5, which must be enough to give separate fields.
  EXPECT_FALSE(other->shares_rep(*first));
  for (std::string_view text : {"datetime64(ms, UTC)", "time32(s)", "duration64(ns)", "fixed_ascii(4)",
                                "sized_utf8(10)", "fixed_binary(16)", "decimal32(5,2)", "interval(month_day_nano)"}) {
    std::optional<Field> a = shared(text);
    ASSERT_TRUE(a.has_value()) << text;
    // Each call parses the text again, so sharing has to come from looking up an equal type and
    // not from reusing one type object.
    EXPECT_TRUE(a->shares_rep(*shared(text))) << text;
    EXPECT_TRUE(a->dtype() == type(text)) << text;
  }
  // The kinds without parameters answer the id's table.
  std::optional<Field> boolean = shared("boolean");
  ASSERT_TRUE(boolean.has_value());
  // For a type without parameters, both functions must lead to the same stored field, not to two
  // equal copies.
  EXPECT_TRUE(boolean->shares_rep(*default_value_field(DataTypeId::Boolean)));
  // Nested types, the dictionary and geometry get no shared field, so a caller must be ready for
  // an empty answer.
  for (std::string_view text : {"struct<a: int64>", "serie<int64>", "dictionary<int8, utf8>", "geometry"}) {
    EXPECT_FALSE(shared(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kestrum::value
