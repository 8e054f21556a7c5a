/*
 * Tests how a default value is worked out from a data type, and which field types are refused by
 * the kind checks. Small builders make types either through the library's factories or straight
 * from raw parts, the latter for types with parameters that the checks must refuse. A type goes
 * through a planner that counts nodes and bytes and notes whether the default is null. Entry
 * points add a schema limit walk before it, and the field form also runs a kind check. Most tests
 * are tables of cases run through one helper that turns a result or an error into text, so exact
 * messages and paths are pinned.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrum/budget/defaults.h"
#include "kestrum/value/defaults.h"
#include "kestrum/value/entry_points.h"
#include "kestrum/datatype/kind_checks.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/containers.h"

namespace kestrum::datatype {
namespace {

using scalar::ScalarKind;
using Tag = DataTypeKindTag;

DataType of(Tag tag) { return DataType::of(tag); }
// Nullable unless told otherwise, which matters for the tables: a nullable field takes null as its
// default, so cases that want a typed zero pass false.
Field field(std::string_view name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}
// Fills the descriptor directly instead of calling a factory, so a test can hold a type such as
// Time32 with a microsecond unit and see which check refuses it.
DataType raw(Tag tag, uint8_t byte = 0, uint32_t word = 0) { return DataType::from_raw({tag, byte, 0, word}); }
// The unit travels in the byte parameter of the raw descriptor, and the word stays zero.
DataType unit_type(Tag tag, TimeUnit unit) { return raw(tag, static_cast<uint8_t>(unit)); }
// The factory's result is dereferenced without a check, so callers pass only lengths it accepts.
// The negative length cases go through from_raw instead.
DataType fixed_size(DataType item, int32_t n, bool nullable = true, std::string_view name = "item") {
  return *fixed_size_serie_datatype(field(name, std::move(item), nullable), n);
}
DataType serie(DataType item, bool nullable = true) { return serie_datatype(Tag::Serie, field("item", std::move(item), nullable)); }
// The numbers given with the members are type ids, not positions, so they may have gaps, as with
// ids 0 and 3.
DataType union_of(std::vector<UnionMember> members) { return *union_datatype(std::move(members), UnionMode::Sparse); }
DataType dictionary(DataType value) { return *dictionary_datatype(of(Tag::Int8), std::move(value)); }
// The nullable flag applies to the values child alone. The run ends are a non-nullable Int32 field
// here, so a null can come only from the values.
DataType run_ends(DataType values, bool nullable) {
  return *run_end_datatype(field("run_ends", of(Tag::Int32), false), field("values", std::move(values), nullable));
}
DataType fixed_binary(uint32_t width) { return *binary_datatype(Layout::Fixed, width); }

// The outcome of a plan as text: the counts and null flag, or the located
// failure.
// The schema limits of the field's data type, then the per-kind check.
Status limits_then_kind(const Field& f) {
  // Returns early on a limit failure, so the kind check sees only types within the limits. An
  // oversized type that also breaks a kind rule therefore reports the limit.
  KS_TRY(check_datatype_schema_limits(f.dtype(), "Field"));
  return check_field_kind(f);
}

// Calls the planner directly, with no limit walk or kind check in front. On failure it returns the
// bare located text, without the "invalid DefaultValue datatype: " prefix that message() carries.
std::string plan_outcome(const DataType& t) {
  DefaultPath path;
  auto p = plan_default(t, path);
  // Checked before looking at the result, so the path must be restored after a refusal as well as
  // after a success.
  EXPECT_TRUE(path.empty()) << "the planner leaves the path as it found it";
  if (!p) return p.error().text;
  return fmt::format("nodes {} bytes {} null {}", p->nodes, p->bytes, p->null);
}

// Null, integers and sequences as the cases read them; other kinds by name.
std::string show(const Scalar& v) {
  // Null is tested first so that it prints the same way whatever the item is nested in.
  if (v.is_null()) return "null";
  if (scalar::is_integer_kind(v.kind())) return *scalar::scalar_payload_display(v);
  if (!scalar::is_serie_kind(v.kind())) return std::string(scalar::scalar_kind_name(v));
  std::string out = "[";
  for (const Scalar& item : v.serie_items()) {
    // A length above 1 means an item already follows the opening bracket, so the separator goes
    // between items only: 3 and 0 give "[3, 0]", and no items give "[]".
    if (out.size() > 1) out += ", ";
    out += show(item);
  }
  return out + "]";
}

// Uses the whole message(), prefix included, unlike plan_outcome, because the field entry point is
// what callers see.
std::string field_default_outcome(const Field& f) {
  auto r = default_scalar_of_field(f);
  if (!r) return r.error().message();
  return show(*r);
}

// The length is given explicitly because the data holds zero bytes. Built from the pointer alone,
// the string would end at the third byte.
const std::string kEmptyPoint("\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\xF8\x7F\x00\x00\x00\x00\x00\x00\xF8\x7F", 21);

// The authority text is the same for both uses, so the flag is what tells a file URL, which has an
// authority, from a urn, which has none.
scalar::UriParts uri(std::string_view scheme, std::string_view path, bool authority) {
  scalar::UriParts u;
  u.scheme = Text::copy_unchecked(scheme);
  u.path = Text::copy_unchecked(path);
  u.authority = Text::from_static("");
  u.has_authority = authority;
  return u;
}

// Pairs a type with the scalar its default must equal, in both kind and value.
struct KindCase {
  DataType type;
  Scalar expected;
};

// One type of every kind with the typed default it must give.
std::vector<KindCase> every_kind() {
  // A string tag's distance from Utf8String is its leaf, and the expected scalar kind is 27 plus
  // that same leaf. This holds only while the string tags and the string scalar kinds keep the
  // same order.
  auto str = [](Tag t, uint32_t width = 0) {
    auto leaf = static_cast<uint8_t>(static_cast<int>(t) - static_cast<int>(Tag::Utf8String));
    DataType d = *string_datatype_by_leaf(leaf, width);
    return KindCase{d, Scalar::string_of(static_cast<ScalarKind>(27 + leaf), Text::from_static(""), width)};
  };
  auto code = [](Tag t, ScalarKind k) { return KindCase{of(t), Scalar::code(k, Text::from_static(""))}; };
  // The item type has no effect on the expected value, since these layouts default to a run with
  // no items.
  auto empty_serie = [](Tag t, ScalarKind k) {
    return KindCase{serie_datatype(t, field("item", of(Tag::Int8))), Scalar::serie_of(k, scalar::empty_run())};
  };
  scalar::MediaTypeParts media;
  media.base = Text::from_static("application/octet-stream");
  // Parameters must survive into the default: DateTime64 keeps its unit and its zone 2, and the
  // intervals and durations keep their units. FixedBinary of width 4 expects four zero bytes,
  // while SizedBinary of width 8 expects no bytes but still carries the width.
  std::vector<KindCase> cases = {
      {of(Tag::Null), Scalar::null()},
      {of(Tag::Boolean), Scalar::boolean(false)},
      {of(Tag::Int8), Scalar::i8(0)},
      {of(Tag::Int16), Scalar::i16(0)},
      {of(Tag::Int32), Scalar::i32(0)},
      {of(Tag::Int64), Scalar::i64(0)},
      {of(Tag::UInt8), Scalar::u8(0)},
      {of(Tag::UInt16), Scalar::u16(0)},
      {of(Tag::UInt32), Scalar::u32(0)},
      {of(Tag::UInt64), Scalar::u64(0)},
      {of(Tag::Float16), Scalar::f16_bits(0)},
      {of(Tag::Float32), Scalar::f32(0.0f)},
      {of(Tag::Float64), Scalar::f64(0.0)},
      {*datetime64_datatype(TimeUnit::Millisecond, 2),
       Scalar::temporal(ScalarKind::DateTime64, 0, TimeUnit::Millisecond, 2)},
      {of(Tag::Date32), Scalar::temporal(ScalarKind::Date32, 0, TimeUnit::Day)},
      {of(Tag::Date64), Scalar::temporal(ScalarKind::Date64, 0, TimeUnit::Millisecond)},
      {*time32_datatype(TimeUnit::Second), Scalar::temporal(ScalarKind::Time32, 0, TimeUnit::Second)},
      {*time64_datatype(TimeUnit::Nanosecond), Scalar::temporal(ScalarKind::Time64, 0, TimeUnit::Nanosecond)},
      {*duration32_datatype(TimeUnit::Second), Scalar::temporal(ScalarKind::Duration32, 0, TimeUnit::Second)},
      {*duration64_datatype(TimeUnit::Day), Scalar::temporal(ScalarKind::Duration64, 0, TimeUnit::Day)},
      {*interval_datatype(TimeUnit::DayTime), Scalar::interval({0, 0, 0, TimeUnit::DayTime})},
      {of(Tag::Binary), Scalar::bytes_of(ScalarKind::Binary, "")},
      {of(Tag::LargeBinary), Scalar::bytes_of(ScalarKind::LargeBinary, "")},
      {of(Tag::BinaryView), Scalar::bytes_of(ScalarKind::BinaryView, "")},
      {of(Tag::LargeBinaryView), Scalar::bytes_of(ScalarKind::LargeBinaryView, "")},
      {fixed_binary(4), Scalar::bytes_of(ScalarKind::FixedBinary, std::string(4, '\0'), 4)},
      {*binary_datatype(Layout::Sized, 8), Scalar::bytes_of(ScalarKind::SizedBinary, "", 8)},
  };
  // The string tags repeat in groups of six layouts, and the last two of each group need a width.
  // An offset of 10 gives 10 % 6 = 4, so that tag gets width 5, while an offset of 6 gives 0 and
  // gets no width. Adding a layout or reordering the tags breaks this arithmetic.
  for (int t = static_cast<int>(Tag::Utf8String); t <= static_cast<int>(Tag::SizedCp1252String); ++t) {
    int layout = (t - static_cast<int>(Tag::Utf8String)) % 6;
    cases.push_back(str(static_cast<Tag>(t), layout >= 4 ? 5 : 0));
  }
  // A nullable struct field gives null and a non-nullable one its type's default, hence (0, null).
  // The union passes over member 0, whose only default is null, and takes member 1, giving (1, 0).
  // Dictionary and run-end types give the default of their values, with no wrapper around it.
  std::vector<KindCase> rest = {
      code(Tag::Country, ScalarKind::Country),
      code(Tag::Ccy, ScalarKind::Ccy),
      code(Tag::MicCode, ScalarKind::MicCode),
      code(Tag::CfiCode, ScalarKind::CfiCode),
      code(Tag::IsinCode, ScalarKind::IsinCode),
      // No side is spelled by the empty text: the side default stays text.
      {of(Tag::Side), Scalar::string(Text::from_static(""))},
      code(Tag::State, ScalarKind::State),
      code(Tag::TimeInForce, ScalarKind::TimeInForce),
      {of(Tag::Uuid), Scalar::uuid(uuid::UuidBytes{})},
      {of(Tag::Version), Scalar::version({})},
      {of(Tag::Url), Scalar::url(uri("file", "/", true))},
      {of(Tag::Urn), Scalar::urn(uri("urn", "nil:nil", false))},
      empty_serie(Tag::Serie, ScalarKind::Serie),
      empty_serie(Tag::SerieView, ScalarKind::SerieView),
      {fixed_size(of(Tag::Int16), 2, false),
       Scalar::serie_of(ScalarKind::FixedSizeSerie, Arc<scalar::Run>::make(std::size_t{2}, Scalar::i16(0)))},
      empty_serie(Tag::LargeSerie, ScalarKind::LargeSerie),
      empty_serie(Tag::LargeSerieView, ScalarKind::LargeSerieView),
      {struct_datatype({field("a", of(Tag::Int32), false), field("b", of(Tag::Utf8String))}),
       scalar::serie_scalar_from_pair(Scalar::i32(0), Scalar::null())},
      {union_of({{0, field("n", of(Tag::Null))}, {1, field("v", of(Tag::Int32), false)}}),
       scalar::serie_scalar_from_pair(Scalar::i64(1), Scalar::i32(0))},
      {dictionary(of(Tag::Utf8String)), Scalar::string(Text::from_static(""))},
      {*decimal32_datatype(9, 2), Scalar::d32(0, 2)},
      {*decimal64_datatype(18, 3), Scalar::d64(0, 3)},
      {*decimal128_datatype(38, 10), Scalar::d128(0, 10)},
      {*decimal256_datatype(76, 0), Scalar::d256(int256::I256{}, 0)},
      {*map_entries_field(of(Tag::Utf8String), of(Tag::Int8), false), Scalar::mapping_of(ScalarKind::Map, scalar::empty_pairs())},
      {*map_entries_field(of(Tag::Utf8String), of(Tag::Int8), true),
       Scalar::mapping_of(ScalarKind::SortedMap, scalar::empty_pairs())},
      {run_ends(of(Tag::Int64), false), Scalar::i64(0)},
      {of(Tag::Variant), Scalar::variant(std::string_view("\x11\x00\x00", 3), std::string_view("\x00", 1))},
      {*new_geometry_type(std::nullopt), Scalar::geometry(kEmptyPoint)},
      {*new_geography_type(std::nullopt, std::nullopt), Scalar::geography(kEmptyPoint)},
      {of(Tag::Timezone), Scalar::timezone(1)},
      {of(Tag::MimeType), Scalar::mime_type(Text::from_static("application/octet-stream"))},
      {of(Tag::MediaType), Scalar::media_type(media)},
      code(Tag::CusipCode, ScalarKind::CusipCode),
      code(Tag::SedolCode, ScalarKind::SedolCode),
      code(Tag::BloombergCode, ScalarKind::BloombergCode),
      code(Tag::FIGICode, ScalarKind::FIGICode),
      code(Tag::Unit, ScalarKind::Unit),
  };
  cases.insert(cases.end(), rest.begin(), rest.end());
  return cases;
}

// Checks each case through three routes that must agree: the entry point, the planner with its
// builder, and the budget module. The seen table then fails for a kind that has no case, so a new
// tag needs an entry in every_kind.
TEST(DatatypeDefaults, EveryKindHasItsTypedDefault) {
  std::vector<KindCase> cases = every_kind();
  // Indexed by the tag's numeric value, so it relies on the tags running from 0 to kKindCount - 1
  // without gaps.
  std::vector<bool> seen(kKindCount, false);
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.type.to_string());
    seen[static_cast<int>(c.type.tag())] = true;
    auto got = default_scalar_entry(c.type);
    // A failed assertion ends the whole test, so kinds later in the list are not tried. The trace
    // above names the type that stopped it.
    ASSERT_TRUE(got) << got.error().message();
    // The kind is compared separately, so the check does not depend on how compare_scalars treats
    // equal values of different kinds.
    EXPECT_EQ(got->kind(), c.expected.kind()) << scalar::scalar_kind_name(*got);
    EXPECT_EQ(scalar::compare_scalars(*got, c.expected), 0);
    // The typed default and the canonical value both pass the default test.
    auto typed_is_default = is_default_value_entry(c.type, *got);
    ASSERT_TRUE(typed_is_default);
    EXPECT_TRUE(*typed_is_default);
    DefaultPath path;
    auto plan = plan_default(c.type, path);
    ASSERT_TRUE(plan);
    // The plan is used twice, to build the canonical value and then to test it, so the builder and
    // the default test must read the same plan in the same way.
    auto canonical = build_default_value(*plan);
    ASSERT_TRUE(canonical);
    EXPECT_TRUE(is_default_for_datatype(*plan, *canonical));
    // A bare type has no nullability of its own, so only the Null kind plans a null here. Nulls
    // that come from a nullable field are covered in FieldDefaults.
    EXPECT_EQ(plan->null, c.type.tag() == Tag::Null);
    // The stand-in of the size charges agrees with the planner.
    auto is_null = budget::default_is_null(c.type);
    ASSERT_TRUE(is_null);
    EXPECT_EQ(*is_null, plan->null);
  }
  for (int t = 0; t < kKindCount; ++t) EXPECT_TRUE(seen[t]) << kind_name(static_cast<Tag>(t));
}

TEST(DatatypeDefaults, FloatDefaultIsPositiveZero) {
  auto d = default_scalar_entry(of(Tag::Float64));
  ASSERT_TRUE(d);
  // Compares the bits, because -0.0 == 0.0 holds for floating-point values and would let a
  // negative zero pass.
  EXPECT_EQ(std::bit_cast<uint64_t>(d->as_f64()), 0u);
}

// Pins both limits as inclusive: a total equal to the limit is accepted and one more is refused.
// Totals are computed from the type, so a small descriptor can stand for a very large default.
TEST(DatatypeDefaults, NodeAndByteLimitsAtTheEdge) {
  const std::string nodes = "$: default exceeds the 1000000 node safety limit";
  const std::string bytes = "$: default exceeds the 67108864 byte safety limit";
  struct Case {
    DataType type;
    std::string expected;
  };
  // Each child is within the byte limit on its own, but 40,000,000 + 40,000,000 = 80,000,000 is
  // not. The refusal therefore names the struct that adds them up, not field b.
  DataType two_big = struct_datatype({field("a", fixed_binary(40'000'000), false), field("b", fixed_binary(40'000'000), false)});
  // A fixed-size serie counts one node for itself plus its length times the item's nodes, so
  // 999,999 Int8 items give 1,000,000. Bytes multiply the same way: 1000 items of 67,108 bytes
  // make 67,108,000 and fit, while 67,109 each makes 67,109,000, over 67,108,864. In the union
  // case 1 row + 1 type id + (1 + 999,997) also reaches exactly 1,000,000.
  const std::vector<Case> cases = {
      {fixed_size(of(Tag::Int8), 999'999, false), "nodes 1000000 bytes 0 null false"},
      {fixed_size(of(Tag::Int8), 1'000'000, false), nodes},
      {fixed_binary(67'108'864), "nodes 1 bytes 67108864 null false"},
      {fixed_binary(67'108'865), bytes},
      // Counts are refused at the container whose totals grow, after the
      // child that made them grow.
      {struct_datatype({field("outer", two_big, false)}), "$.outer: default exceeds the 67108864 byte safety limit"},
      // 999 rows of 1001 nodes, plus the outer serie.
      {fixed_size(fixed_size(of(Tag::Int8), 1000, false), 999, false), "nodes 1000000 bytes 0 null false"},
      {fixed_size(fixed_size(of(Tag::Int8), 1000, false), 1000, false), nodes},
      // A union row adds its type id and the row to the member's nodes.
      {union_of({{0, field("v", fixed_size(of(Tag::Int8), 999'997, false), false)}}), "nodes 1000000 bytes 0 null false"},
      {union_of({{0, field("v", fixed_size(of(Tag::Int8), 999'998, false), false)}}), nodes},
      // Nullable items are one null node each.
      {fixed_size(fixed_binary(1000), 1000, true), "nodes 1001 bytes 0 null false"},
      {fixed_size(fixed_binary(67'109), 1000, false), bytes},
      {fixed_size(fixed_binary(67'108), 1000, false), "nodes 1001 bytes 67108000 null false"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_outcome(c.type), c.expected) << c.type.to_string();

  // The entry point keeps the planner's text and only adds the prefix that names the default
  // value.
  auto refused = default_scalar_entry(fixed_size(of(Tag::Int8), 1'000'000, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid DefaultValue datatype: " + nodes);
}

// Pins the path in each refusal as well as the reason, so a change in where the planner decides
// shows up here even if the reason stays the same.
TEST(DatatypeDefaults, PlannerRefusalsLocatedWhereDecided) {
  struct Case {
    DataType type;
    std::string expected;
  };
  // The single member is a non-nullable Null field, which has no valid default, so this union can
  // give neither a value nor a null.
  DataType no_member = union_of({{0, field("n", of(Tag::Null), false)}});
  // These types reach the planner without the earlier checks, so its own guards answer: the bad
  // interval unit reads differently here than through the entry point. Field names of up to 32
  // plain characters are written after a dot, while a 33-character name or one with a space is
  // quoted in brackets. Unions and run-end types have no null of their own, so a nullable field
  // needs a nullable member or nullable values to hold one.
  const std::vector<Case> cases = {
      {unit_type(Tag::Interval, TimeUnit::Second), "$: invalid interval layout"},
      {DataType::from_raw({Tag::FixedSizeSerie, 0, 0, 0xFFFFFFFFu,
                           Arc<ParamBlock>::make(ParamBlock{field("item", of(Tag::Int8))})}),
       "$: fixed-size-serie length is negative"},
      {struct_datatype({field("a", of(Tag::Int8)), field("b c", of(Tag::Null), false)}),
       "$[\"b c\"]: non-nullable field has only a logical-null default"},
      {struct_datatype({field(std::string(33, 'a'), of(Tag::Null), false)}),
       "$[\"" + std::string(33, 'a') + "\"]: non-nullable field has only a logical-null default"},
      {struct_datatype({field(std::string(32, 'a'), of(Tag::Null), false)}),
       "$." + std::string(32, 'a') + ": non-nullable field has only a logical-null default"},
      {struct_datatype({field("u", no_member, true)}), "$.u: nullable physical layout cannot represent logical null"},
      {struct_datatype({field("r", run_ends(of(Tag::Int8), false), true)}),
       "$.r: nullable physical layout cannot represent logical null"},
      {no_member, "$: union has no constructible member default"},
      {run_ends(of(Tag::Null), false), "$: run-end values have no constructible logical default"},
      {dictionary(struct_datatype({field("x", of(Tag::Null), false)})),
       "$.dictionary_value.x: non-nullable field has only a logical-null default"},
      {fixed_size(of(Tag::Null), 2, false, "it em"), "$[][\"it em\"]: non-nullable field has only a logical-null default"},
      // A union member's refusal is located inside the member.
      {union_of({{5, field("v", struct_datatype({field("b", fixed_binary(67'108'865), false)}), false)}}),
       "$.union[5].b: default exceeds the 67108864 byte safety limit"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_outcome(c.type), c.expected) << c.type.to_string();
}

TEST(DatatypeDefaults, PathRendering) {
  // The text is used by field names and the number by union members, where it is the type id and
  // may be negative. "9x" starts with a digit, so it is quoted in brackets instead of following a
  // dot.
  DefaultPath path = {{DefaultPathSegment::Kind::FieldName, "u", 0},
                      {DefaultPathSegment::Kind::UnionMember, {}, -3},
                      {DefaultPathSegment::Kind::RunEndValues, {}, 0},
                      {DefaultPathSegment::Kind::FieldName, "9x", 0},
                      {DefaultPathSegment::Kind::SerieItem, {}, 0},
                      {DefaultPathSegment::Kind::FieldName, "item", 0}};
  EXPECT_EQ(render_default_path(path), "$.u.union[-3].run_end_values[\"9x\"][].item");
  // With no segments only the root is written, which is how a refusal at the type itself is
  // located.
  EXPECT_EQ(render_default_path({}), "$");
}

TEST(DatatypeDefaults, FieldDefaults) {
  struct Case {
    Field f;
    std::string expected;
  };
  // Neither member is nullable. A non-nullable field skips member 0, which has only a null
  // default, and gives [3, 0]; a nullable field finds no member that can hold its null and is
  // refused.
  DataType null_then_int = union_of({{0, field("n", of(Tag::Null), false)}, {3, field("v", of(Tag::Int32), false)}});
  // The nullable member comes second, so the case shows that the search for a null passes over
  // member 1 even though that one has a typed default.
  DataType nullable_second = union_of({{1, field("v", of(Tag::Int32), false)}, {2, field("n", of(Tag::Utf8String))}});
  // Item types matter only when items are built: a fixed-size serie of non-nullable Null is fine
  // at length 0 and refused at length 3, and a plain serie defaults to [] even over a union that
  // has no default. A dictionary gets no such pass, since its default is a value of the value
  // type. Paths here start with the field's own name.
  const std::vector<Case> cases = {
      {field("f", of(Tag::Null), false), "invalid DefaultValue datatype: $.f: non-nullable field has only a logical-null default"},
      {field("f", of(Tag::Null), true), "null"},
      {field("f", of(Tag::Int32), true), "null"},
      {field("f", of(Tag::Int32), false), "0"},
      {field("u", null_then_int, false), "[3, 0]"},
      // A nullable union is null through its first nullable member.
      {field("u", nullable_second, true), "[2, null]"},
      {field("u", null_then_int, true), "invalid DefaultValue datatype: $.u: nullable physical layout cannot represent logical null"},
      {field("r", run_ends(of(Tag::Int32), true), true), "null"},
      {field("r", run_ends(of(Tag::Int32), false), true),
       "invalid DefaultValue datatype: $.r: nullable physical layout cannot represent logical null"},
      {field("xs", fixed_size(of(Tag::Null), 0, false), false), "[]"},
      {field("xs", fixed_size(of(Tag::Int8), 3, true), false), "[null, null, null]"},
      {field("xs", fixed_size(of(Tag::Int8), 3, false), false), "[0, 0, 0]"},
      {field("xs", fixed_size(of(Tag::Null), 3, false), false),
       "invalid DefaultValue datatype: $.xs[].item: non-nullable field has only a logical-null default"},
      {field("s", serie(union_of({{0, field("n", of(Tag::Null), false)}})), false), "[]"},
      {field("d", dictionary(struct_datatype({field("x", of(Tag::Null), false)})), false),
       "invalid DefaultValue datatype: $.d.dictionary_value.x: non-nullable field has only a logical-null default"},
      {field("a b", of(Tag::Null), false),
       "invalid DefaultValue datatype: $[\"a b\"]: non-nullable field has only a logical-null default"},
      // The field's own kind check runs before planning.
      {field("t", unit_type(Tag::Time32, TimeUnit::Microsecond), false),
       "invalid Time32 datatype: unit must be second or millisecond"},
  };
  for (const Case& c : cases) EXPECT_EQ(field_default_outcome(c.f), c.expected) << c.f.name().view();
}

// All three entry points must refuse an over-deep type with the same message, whatever else they
// are asked to do with it.
TEST(DatatypeDefaults, EntryPointsRunTheLimitWalkFirst) {
  DataType deep = of(Tag::Int8);
  // Each turn wraps the previous type as the item of a new serie, so 64 wraps plus the Int8 leaf
  // pass the limit of 64 by one. A serie's default is empty whatever its item, so the refusal has
  // to come from the schema walk and not from the size of the default.
  for (int i = 0; i < 64; ++i) deep = serie(deep);  // 65 levels
  auto r = default_scalar_entry(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid DefaultValue datatype: $: schema nesting exceeds the hard limit of 64");
  // The value is an empty serie, which is a serie's default, so without the limit walk this call
  // would have no cause to fail.
  auto t = is_default_value_entry(deep, scalar::empty_serie_scalar());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), r.error().message());
  auto f = default_scalar_of_field(field("f", deep, false));
  ASSERT_FALSE(f);
  // The limit walk starts at the field's data type, so the path is "$" and not "$.f", and the text
  // matches that of the bare type.
  EXPECT_EQ(f.error().message(), r.error().message());
  // A refused parameter is the parameter check's own refusal.
  auto bad = default_scalar_entry(unit_type(Tag::Interval, TimeUnit::Second));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid Interval datatype: unit must be an interval layout");
}

TEST(DatatypeDefaults, BudgetStandInFollowsThePlanner) {
  // Limits now apply to the size charges' question too.
  auto big = budget::default_is_null(fixed_size(of(Tag::Int8), 1'000'000, false));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid DefaultValue datatype: $: default exceeds the 1000000 node safety limit");
  // A union's rows without a value take the member its default takes.
  auto branch = budget::union_physical_branch(union_of({{0, field("n", of(Tag::Null), false)}, {4, field("v", of(Tag::Int8))}}));
  ASSERT_TRUE(branch);
  EXPECT_EQ((*branch)->type_id, 4);
}

// ---- The default test -----------------------------------------------------------

Scalar seq(std::vector<Scalar> items) { return scalar::serie_scalar_from_values(std::move(items)); }

TEST(DatatypeDefaults, DefaultTest) {
  struct Case {
    DataType type;
    Scalar value;
    bool expected;
  };
  // Items are matched one by one under the rules for the item type, so mixed signed widths pass
  // but an unsigned item does not. The length must be exact: two or four zeros fail against three.
  DataType triple = fixed_size(of(Tag::Int32), 3, false);
  // Only member 2 can give a default, so a row passes with id 2 and a zero. The id may come in
  // another integer kind such as u8, but a float 2 is refused.
  DataType u = union_of({{0, field("n", of(Tag::Null), false)}, {2, field("v", of(Tag::Int32), false)}});
  // An interval scalar must carry the type's own unit. A sequence of integer zeros also passes if
  // it has one for each part, three here and two for DayTime, while YearMonth takes a single
  // integer.
  DataType mdn = *interval_datatype(TimeUnit::MonthDayNano);
  DataType ym = *interval_datatype(TimeUnit::YearMonth);
  DataType dt = *interval_datatype(TimeUnit::DayTime);
  // The nullable field b has null as its default, so [0, null] passes and [0, 0] does not. A
  // record with named fields is refused even when its values match.
  DataType rec = struct_datatype({field("a", of(Tag::Int8), false), field("b", of(Tag::Int8), true)});
  scalar::MediaTypeParts with_charset;
  with_charset.base = Text::from_static("application/octet-stream");
  // Setting the charset, even to 0, makes this differ from the default media type, whose charset
  // is left unset.
  with_charset.charset = 0;
  // The test accepts some values of other kinds, but not freely. Signed types take signed zeros up
  // to 64 bits and refuse u8 and i128, whereas UInt8 takes signed and unsigned zeros. Decimals
  // ignore the value's width and scale. Floats refuse negative zero in each width tried, and
  // integers. Text and bytes do not stand in for each other, except that a Uuid may be given as
  // text, with or without hyphens, or as 16 bytes. A map does not accept an empty serie.
  const std::vector<Case> cases = {
      {of(Tag::Int8), Scalar::i64(0), true},
      {of(Tag::Int8), Scalar::i8(0), true},
      {of(Tag::Int8), Scalar::u8(0), false},
      {of(Tag::Int8), Scalar::i8(1), false},
      {of(Tag::Int8), Scalar::i128(0), false},
      {of(Tag::UInt8), Scalar::u8(0), true},
      {of(Tag::UInt8), Scalar::i8(0), true},
      {of(Tag::UInt8), Scalar::i64(0), true},
      {of(Tag::UInt8), Scalar::u128(0), true},
      {of(Tag::UInt8), Scalar::f64(0.0), false},
      {of(Tag::Float32), Scalar::f32(-0.0f), false},
      {of(Tag::Float32), Scalar::f32(0.0f), true},
      {of(Tag::Float32), Scalar::f16_bits(0x8000), false},
      {of(Tag::Float32), Scalar::i64(0), false},
      {*decimal128_datatype(10, 2), Scalar::d256(int256::I256{}, 5), true},
      {*decimal128_datatype(10, 2), Scalar::u16(0), true},
      {*decimal128_datatype(10, 2), Scalar::d128(1, 2), false},
      {*datetime64_datatype(TimeUnit::Second, 2), Scalar::temporal(ScalarKind::Date32, 0, TimeUnit::Day), true},
      {*datetime64_datatype(TimeUnit::Second, 2), Scalar::temporal(ScalarKind::DateTime64, 1, TimeUnit::Second), false},
      {triple, seq({Scalar::i32(0), Scalar::i64(0), Scalar::i16(0)}), true},
      {triple, seq({Scalar::i32(0), Scalar::i64(0), Scalar::u8(0)}), false},
      {triple, seq({Scalar::i32(0), Scalar::i32(0)}), false},
      {triple, seq({Scalar::i32(0), Scalar::i32(0), Scalar::i32(0), Scalar::i32(0)}), false},
      {triple, seq({Scalar::i32(0), Scalar::i32(1), Scalar::i32(0)}), false},
      {u, seq({Scalar::u8(2), Scalar::i64(0)}), true},
      {u, seq({Scalar::u8(2), Scalar::i64(1)}), false},
      {u, seq({Scalar::u8(3), Scalar::i64(0)}), false},
      {u, seq({Scalar::f64(2), Scalar::i64(0)}), false},
      {mdn, Scalar::interval({0, 0, 0, TimeUnit::MonthDayNano}), true},
      {mdn, seq({Scalar::i32(0), Scalar::u8(0), Scalar::i64(0)}), true},
      {mdn, seq({Scalar::i32(0), Scalar::i64(0)}), false},
      {mdn, Scalar::interval({0, 0, 0, TimeUnit::DayTime}), false},
      {mdn, Scalar::interval({0, 0, 1, TimeUnit::MonthDayNano}), false},
      {ym, Scalar::i16(0), true},
      {dt, seq({Scalar::i32(0), Scalar::i32(0)}), true},
      {dt, Scalar::i32(0), false},
      {rec, seq({Scalar::i64(0), Scalar::null()}), true},
      {rec, seq({Scalar::i64(0), Scalar::i8(0)}), false},
      {rec, *scalar::record_scalar_from_fields(scalar::NamedValue{"a", Scalar::i8(0)}, scalar::NamedValue{"b", Scalar::null()}),
       false},
      {of(Tag::IsinCode), Scalar::string(Text::from_static("")), true},
      {of(Tag::Utf8String), Scalar::code(ScalarKind::Ccy, Text::from_static("")), true},
      {of(Tag::Utf8String), Scalar::string(Text::from_static(" ")), false},
      {of(Tag::Utf8String), Scalar::bytes(""), false},
      {fixed_binary(3), Scalar::bytes(std::string(3, '\0')), true},
      {fixed_binary(3), Scalar::bytes(std::string(2, '\0')), false},
      {fixed_binary(3), Scalar::bytes(std::string("\0\0\1", 3)), false},
      {of(Tag::Binary), Scalar::bytes(""), true},
      {*new_geometry_type(std::nullopt), Scalar::bytes(kEmptyPoint), true},
      {*new_geometry_type(std::nullopt), Scalar::geography(kEmptyPoint), true},
      {*new_geometry_type(std::nullopt), Scalar::geometry(kEmptyPoint.substr(0, 20)), false},
      {of(Tag::Uuid), Scalar::string(Text::from_static("00000000-0000-0000-0000-000000000000")), true},
      {of(Tag::Uuid), Scalar::string(Text::from_static("00000000000000000000000000000000")), true},
      {of(Tag::Uuid), Scalar::bytes(std::string(16, '\0')), true},
      {of(Tag::Uuid), Scalar::string(Text::from_static("00000000000000000000000000000001")), false},
      {of(Tag::Uuid), Scalar::string(Text::from_static("0")), false},
      {of(Tag::Version), Scalar::version({0, 0, 1}), false},
      {of(Tag::Url), Scalar::url(uri("file", "/x", true)), false},
      {of(Tag::Urn), Scalar::urn(uri("urn", "nil:nil", false)), true},
      {of(Tag::Timezone), Scalar::timezone(2), false},
      {of(Tag::MimeType), Scalar::mime_type(Text::from_static("text/plain")), false},
      {of(Tag::MediaType), Scalar::media_type(with_charset), false},
      {of(Tag::Variant), Scalar::variant(std::string_view("\x01\x00\x00", 3), std::string_view("\x00\x00", 2)), false},
      // A Variant false (primitive 2) is not the null.
      {of(Tag::Variant), Scalar::variant(std::string_view("\x01\x00\x00", 3), std::string_view("\x08", 1)), false},
      {of(Tag::Null), Scalar::null(), true},
      {of(Tag::Null), Scalar::i64(0), false},
      {serie(of(Tag::Int8)), Scalar::serie_of(ScalarKind::LargeSerieView, scalar::empty_run()), true},
      {serie(of(Tag::Int8)), seq({Scalar::i8(0)}), false},
      {*map_entries_field(of(Tag::Utf8String), of(Tag::Int8), false), scalar::empty_serie_scalar(), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto r = is_default_value_entry(c.type, c.value);
    // A value that does not match must give false and not an error, so the call has to succeed for
    // the failing cases too.
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, c.expected) << "case " << i << ": " << c.type.to_string();
  }
}

// Covers nulls that are not a bare null scalar: a union row counts as null when its id names a
// member and its payload is null.
TEST(DatatypeDefaults, LogicalNulls) {
  DataType u = union_of({{0, field("n", of(Tag::Int8))}, {7, field("s", of(Tag::Utf8String))}});
  DataType dict_union = *dictionary_datatype(of(Tag::Int8), u);
  // Wraps the union twice, so the check has to look through both the run-end and the dictionary
  // layer to find the members.
  DataType ree_dict_union = run_ends(dict_union, true);
  struct Case {
    DataType type;
    Scalar value;
    bool expected;
  };
  // Ids are compared by value and must not be narrowed first: the low 64 bits of 1 << 127 are all
  // zero, so a truncated id would wrongly match member 0. Ids 3 and 200 name no member, and a row
  // of three items is not a union row. A struct whose only field is null is still a struct value,
  // not a null.
  const std::vector<Case> cases = {
      {of(Tag::Int8), Scalar::null(), true},
      {of(Tag::Int8), Scalar::i8(0), false},
      {dict_union, seq({Scalar::i64(7), Scalar::null()}), true},
      {dict_union, seq({Scalar::u8(0), Scalar::null()}), true},
      {dict_union, seq({Scalar::i64(3), Scalar::null()}), false},
      {dict_union, seq({Scalar::i64(7), Scalar::string(Text::from_static(""))}), false},
      {dict_union, seq({Scalar::i64(200), Scalar::null()}), false},
      {dict_union, seq({Scalar::u128(static_cast<int256::uint128>(1) << 127), Scalar::null()}), false},
      {dict_union, seq({Scalar::i64(7), Scalar::null(), Scalar::null()}), false},
      {ree_dict_union, seq({Scalar::i64(0), Scalar::null()}), true},
      // A union row nested in a union member.
      {union_of({{1, field("inner", u)}}), seq({Scalar::i8(1), seq({Scalar::i8(0), Scalar::null()})}), true},
      {struct_datatype({field("a", of(Tag::Int8))}), seq({Scalar::null()}), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(is_logical_null_value(cases[i].type, cases[i].value), cases[i].expected) << "case " << i;
}

// ---- Field kind checks ----------------------------------------------------------------

TEST(FieldKindChecks, RefusalsByKind) {
  struct Case {
    DataType type;
    std::string expected;  // "ok" or the message
  };
  // Leaves the width at zero, which is refused for the fixed and sized string layouts and accepted
  // for LargeUtf8String, which has no width.
  auto str = [](Tag t) { return raw(t, 0, 0); };
  // Built from raw parts so that a text key type reaches the check; the refusal lists the integer
  // kinds allowed.
  DataType bad_key = DataType::from_raw(
      {Tag::Dictionary, 0, 0, 0, Arc<ParamBlock>::make(ParamBlock{DictionaryType{of(Tag::Utf8String), of(Tag::Int8)}})});
  DataType bad_decimal = DataType::from_raw({Tag::Decimal128, 40, 0, 0});
  // The length word has all bits set, which reads as -1 when taken as signed. The item is invalid
  // as well, with a day unit on Time32, so the message shows which rule is applied first.
  DataType negative = DataType::from_raw({Tag::FixedSizeSerie, 0, 0, 0xFFFFFFFFu,
                                          Arc<ParamBlock>::make(ParamBlock{field("item", unit_type(Tag::Time32, TimeUnit::Day))})});
  const std::string t64 = "invalid Time64 datatype: unit must be microsecond or nanosecond";
  // The check descends into struct fields, serie items, union members and run-end values, and
  // reports the first refusal in field order: with a bad Time32 in a and a bad Time64 in b, the
  // Time32 text is returned. The messages carry no path. Day is allowed for durations but not for
  // DateTime64.
  const std::vector<Case> cases = {
      {unit_type(Tag::Time32, TimeUnit::Millisecond), "ok"},
      {unit_type(Tag::Time32, TimeUnit::Microsecond), "invalid Time32 datatype: unit must be second or millisecond"},
      {unit_type(Tag::Time64, TimeUnit::Second), t64},
      {unit_type(Tag::DateTime64, TimeUnit::Day), "invalid datetime64 datatype: unit must be a temporal resolution"},
      {unit_type(Tag::DateTime64, TimeUnit::Nanosecond), "ok"},
      {unit_type(Tag::Duration64, TimeUnit::Day), "ok"},
      {unit_type(Tag::Duration64, TimeUnit::YearMonth),
       "invalid Duration64 datatype: unit must be day, second, millisecond, microsecond, or nanosecond"},
      {unit_type(Tag::Duration32, TimeUnit::MonthDayNano),
       "invalid Duration32 datatype: unit must be day, second, millisecond, microsecond, or nanosecond"},
      {unit_type(Tag::Interval, TimeUnit::Second), "invalid Interval datatype: unit must be an interval layout"},
      {unit_type(Tag::Interval, TimeUnit::DayTime), "ok"},
      {raw(Tag::FixedBinary), "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {raw(Tag::SizedBinary), "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {raw(Tag::Binary), "ok"},
      {str(Tag::SizedAsciiString), "invalid string datatype: expected a width of at least one byte, got 0"},
      {str(Tag::FixedCp1252String), "invalid string datatype: expected a width of at least one byte, got 0"},
      {str(Tag::LargeUtf8String), "ok"},
      {bad_key, "invalid Dictionary datatype: expected an integer key datatype (int8, int16, int32, int64, uint8, "
                "uint16, uint32, or uint64), got utf8"},
      {struct_datatype({field("a", of(Tag::Int8)), field("b", unit_type(Tag::Time64, TimeUnit::Millisecond))}), t64},
      {struct_datatype({field("a", unit_type(Tag::Time32, TimeUnit::Nanosecond)), field("b", unit_type(Tag::Time64, TimeUnit::Millisecond))}),
       "invalid Time32 datatype: unit must be second or millisecond"},
      {serie(serie(unit_type(Tag::Interval, TimeUnit::Millisecond))), "invalid Interval datatype: unit must be an interval layout"},
      // The length is checked before the item.
      {negative, "invalid FixedSizeSerie datatype: length must be non-negative: -1"},
      {union_of({{0, field("a", of(Tag::Int8))}, {1, field("b", raw(Tag::FixedBinary))}}),
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {run_ends(raw(Tag::SizedUtf8String), true), "invalid string datatype: expected a width of at least one byte, got 0"},
      {of(Tag::Boolean), "ok"},
  };
  for (const Case& c : cases) {
    // The field is nullable, which does not excuse an invalid type: the parameters are checked
    // whatever the field's default would be.
    Field f = field("f", c.type, true);
    auto st = check_field_kind(f);
    EXPECT_EQ(st ? std::string("ok") : st.error().message(), c.expected) << c.type.to_string();
    // These types are small, so adding the limit walk must change nothing: it has to let malformed
    // parameters through and leave them to the kind check.
    auto schema = limits_then_kind(f);
    EXPECT_EQ(schema ? std::string("ok") : schema.error().message(), c.expected) << c.type.to_string();
  }
  auto dec = check_field_kind(field("d", bad_decimal));
  ASSERT_FALSE(dec);
  // Only the start of the message is compared, so the wording after the kind name can change
  // without breaking this test.
  EXPECT_TRUE(dec.error().message().starts_with("invalid Decimal128 datatype: ")) << dec.error().message();
}

TEST(FieldKindChecks, SchemaFormWalksTheLimitsFirst) {
  std::vector<Field> wide;
  wide.reserve(1'000'000);
  // One million fields plus the struct that holds them make 1,000,001 nodes, one over the limit.
  for (int i = 0; i < 1'000'000; ++i) wide.push_back(field("x", of(Tag::Int8)));
  Field big = field("s", struct_datatype(std::move(wide)));
  auto st = limits_then_kind(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid Field datatype: $: schema exceeds the 1000000 node safety limit");
  // All the fields are valid Int8, so the kind check has nothing to refuse. Callers that need the
  // size bound must run the limit check as well.
  EXPECT_TRUE(check_field_kind(big)) << "the kind check alone does not walk the limits";

  // The leaf breaks the Time32 unit rule and the 64 wraps break the depth limit, so the message
  // tells which of the two checks ran first.
  DataType deep = unit_type(Tag::Time32, TimeUnit::Nanosecond);
  for (int i = 0; i < 64; ++i) deep = serie(deep);
  auto nested = limits_then_kind(field("n", deep));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "invalid Field datatype: $: schema nesting exceeds the hard limit of 64")
      << "the limits are refused before any kind rule";
}

}  // namespace
}  // namespace kestrum::datatype
