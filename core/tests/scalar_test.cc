/*
 * Pins how a Scalar is built, named, stored, compared and edited. A table of builders, indexed by
 * the numeric tag of a kind, yields a fresh value for each tag, and two tests walk it to check
 * properties over the whole range of kinds. The other tests take payload storage, records,
 * mappings, persistent edits, sequences and byte layouts through hand-picked cases. Calls that can
 * fail return a Result, and the expected error text is compared in full, so rewording a message
 * breaks them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "kestrum/datatype/kinds.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::scalar {
namespace {

using datatype::datatype_id_name;

std::string long_text(char c, std::size_t n) { return std::string(n, c); }

// One builder per kind, in tag order, so the table covers every kind.
std::vector<std::function<Scalar()>> every_kind_builders() {
  // A builder's position is the tag of its kind, so a new kind must be inserted at its own tag.
  // Anywhere else it shifts later entries and fails the kind check in the test below.
  std::vector<std::function<Scalar()>> b;
  b.push_back([] { return Scalar::null(); });
  b.push_back([] { return Scalar::boolean(true); });
  b.push_back([] { return Scalar::i8(-3); });
  b.push_back([] { return Scalar::i16(-3); });
  b.push_back([] { return Scalar::i32(-3); });
  b.push_back([] { return Scalar::i64(-3); });
  b.push_back([] { return Scalar::u8(3); });
  b.push_back([] { return Scalar::u16(3); });
  b.push_back([] { return Scalar::u32(3); });
  b.push_back([] { return Scalar::u64(3); });
  b.push_back([] { return Scalar::i128(-3); });
  b.push_back([] { return Scalar::u128(3); });
  // The bits 0x3800 are 0.5 in binary16: exponent field 14 less the bias 15 gives 2^-1, with a
  // zero fraction.
  b.push_back([] { return Scalar::f16_bits(0x3800); });
  b.push_back([] { return Scalar::f32(0.5f); });
  b.push_back([] { return Scalar::f64(0.5); });
  // The first argument is the unscaled integer and the second the scale, so 15 with scale 1 stands
  // for 1.5.
  b.push_back([] { return Scalar::d32(15, 1); });
  b.push_back([] { return Scalar::d64(15, 1); });
  b.push_back([] { return Scalar::d128(15, 1); });
  b.push_back([] { return Scalar::d256(I256::from_i64(15), 1); });
  // The lambda takes tag by value because it runs after the loop has ended, when a reference to
  // the loop variable would dangle.
  for (int tag = 19; tag <= 25; ++tag) {
    b.push_back([tag] { return Scalar::temporal(static_cast<ScalarKind>(tag), 7, TimeUnit::Second); });
  }
  b.push_back([] { return Scalar::interval({1, 2, 3, TimeUnit::MonthDayNano}); });
  for (int tag = 27; tag <= 44; ++tag) {
    b.push_back([tag] { return Scalar::string_of(static_cast<ScalarKind>(tag), Text::copy_unchecked(long_text('s', 40)), 40); });
  }
  for (int tag = 45; tag <= 55; ++tag) {
    // Tag 49 is the side kind, made from a stored number instead of text, so it needs its own
    // builder inside the range.
    if (tag == 49) {
      b.push_back([] { return Scalar::side(2); });
    } else {
      b.push_back([tag] { return Scalar::code(static_cast<ScalarKind>(tag), Text::from_static("ABC")); });
    }
  }
  b.push_back([] { return Scalar::uuid(uuid::UuidBytes{1, 2, 3}); });
  b.push_back([] { return Scalar::version({1, 2, 3}); });
  b.push_back([] { return Scalar::url({Text::from_static("https"), Text::from_static("h"), Text::from_static("/p"), true, {}, {}}); });
  b.push_back([] { return Scalar::urn({Text::from_static("urn"), {}, Text::from_static("isbn:1"), false, {}, {}}); });
  b.push_back([] { return Scalar::timezone(2); });
  b.push_back([] { return Scalar::mime_type(Text::from_static("text/plain")); });
  b.push_back([] { return Scalar::media_type({Text::from_static("text/plain"), 1, {}}); });
  for (int tag = 63; tag <= 68; ++tag) {
    // Thirty-one bytes is one more than a scalar holds inline, so these values use a shared block
    // and the copy check covers them.
    b.push_back([tag] { return Scalar::bytes_of(static_cast<ScalarKind>(tag), long_text('b', 31), 31); });
  }
  b.push_back([] { return Scalar::geometry("\x01\x01\x00\x00\x00"); });
  b.push_back([] { return Scalar::geography("\x01\x01\x00\x00\x00"); });
  for (int tag = 71; tag <= 75; ++tag) {
    b.push_back([tag] {
      return Scalar::serie_of(static_cast<ScalarKind>(tag), Arc<Run>::make(Run{Scalar::i64(1), Scalar::string(Text::from_static("x"))}));
    });
  }
  for (int tag = 76; tag <= 77; ++tag) {
    b.push_back([tag] {
      Pairs p;
      p.emplace_back(Scalar::string(Text::from_static("k")), Scalar::i64(1));
      return Scalar::mapping_of(static_cast<ScalarKind>(tag), Arc<Pairs>::make(std::move(p)));
    });
  }
  b.push_back([] { return *record_scalar_from_fields(NamedValue{"a", Scalar::i64(1)}, NamedValue{"b", Scalar::i64(2)}); });
  b.push_back([] { return Scalar::variant("\x01\x00\x00", "\x00"); });
  // Tags 80 and 81 are codes too, but lie apart from the 45 to 55 range, so they close the table
  // by themselves.
  b.push_back([] { return Scalar::code(ScalarKind::FIGICode, Text::from_static("BBG000BLNNH6")); });
  b.push_back([] { return Scalar::code(ScalarKind::Unit, Text::from_static("kg")); });
  return b;
}

TEST(ScalarKinds, EveryKindBuildsWithItsNameIdAndFamilyAndCopiesEqual) {
  auto builders = every_kind_builders();
  // The loop indexes the table by tag, so a size mismatch has to stop the test before it reads
  // past the end.
  ASSERT_EQ(builders.size(), static_cast<std::size_t>(kScalarKindCount));
  for (int tag = 0; tag < kScalarKindCount; ++tag) {
    SCOPED_TRACE(tag);
    Scalar s = builders[tag]();
    ASSERT_EQ(static_cast<int>(s.kind()), tag);
    Scalar copy = s;
    EXPECT_EQ(compare_scalars(s, copy), 0);
    EXPECT_EQ(scalar_kind_name(copy), scalar_kind_name(s));
    // A copy shares whatever block the original holds.
    if (s.bytes_are_shared() || is_serie_kind(s.kind()) || is_mapping_kind(s.kind()) ||
        s.kind() == ScalarKind::Struct || s.kind() == ScalarKind::Variant ||
        s.kind() == ScalarKind::Url || s.kind() == ScalarKind::Urn || s.kind() == ScalarKind::MediaType ||
        is_string_kind(s.kind())) {
      // Bytes are first asked whether they are shared, as a short payload sits inside the scalar
      // and has no block to share.
      EXPECT_TRUE(copy.shares_block_with(s));
    }
    // A move leaves its source null, not merely unspecified; the check on copy after the move
    // fixes that as part of the contract.
    Scalar moved = std::move(copy);
    EXPECT_EQ(compare_scalars(moved, s), 0);
    EXPECT_TRUE(copy.is_null());
  }
}

// Kind names and datatype id names are separate vocabularies: i128, u64 and bytes become int128,
// uint64 and binary, while date32 is spelled the same in both. The family is coarser: version,
// timezone and large_utf8 all fall under text.
TEST(ScalarKinds, NamesIdsAndFamiliesFromTheTable) {
  struct Case {
    Scalar value;
    std::string_view kind_name;
    std::string_view id_name;
    uint8_t id;
    std::string_view family;
  };
  const Case cases[] = {
      {Scalar::string_of(ScalarKind::LargeUtf8String, Text::from_static("x")), "large_utf8", "large_utf8", 82, "text"},
      {Scalar::bytes("x"), "bytes", "binary", 65, "bytes"},
      {Scalar::temporal(ScalarKind::DateTime64, 1, TimeUnit::Second), "datetime64", "datetime64", 49, "temporal"},
      {Scalar::temporal(ScalarKind::Date32, 1, TimeUnit::Day), "date32", "date32", 50, "temporal"},
      {Scalar::i128(1), "i128", "int128", 21, "integer"},
      {Scalar::u64(1), "u64", "uint64", 28, "integer"},
      {Scalar::uuid({}), "uuid", "uuid", 129, "uuid"},
      {Scalar::version({1, 0, 0}), "version", "version", 99, "text"},
      {Scalar::side(2), "side", "side", 117, "code"},
      {Scalar::code(ScalarKind::FIGICode, Text::from_static("x")), "figi", "figi", 124, "code"},
      {Scalar::timezone(2), "timezone", "timezone", 102, "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind_name);
    EXPECT_EQ(scalar_kind_name(c.value), c.kind_name);
    EXPECT_EQ(static_cast<int>(scalar_datatype_id(c.value)), c.id);
    EXPECT_EQ(datatype_id_name(scalar_datatype_id(c.value)), c.id_name);
    EXPECT_EQ(scalar_family_name(c.value), c.family);
  }
}

// Both answers are compared over the full range, so a wrong yes fails just like a wrong no. Tags 2
// to 11 are the integers up to 128 bits, signed and unsigned; 12 to 18 add the floats and
// decimals. Boolean, tag 1, counts as neither.
TEST(ScalarKinds, IntegerAndNumberQueriesHoldForExactlyTheirKinds) {
  auto builders = every_kind_builders();
  for (int tag = 0; tag < kScalarKindCount; ++tag) {
    SCOPED_TRACE(tag);
    Scalar s = builders[tag]();
    EXPECT_EQ(scalar_is_integer(s), tag >= 2 && tag <= 11);
    EXPECT_EQ(scalar_is_number(s), tag >= 2 && tag <= 18);
  }
}

TEST(ScalarText, TextKindsGiveTextOthersNothing) {
  EXPECT_EQ(scalar_text(Scalar::side(2)), std::optional<std::string_view>("SELL"));
  // The width of 5 does not pad the text; the two characters come back as they are.
  EXPECT_EQ(scalar_text(Scalar::string_of(ScalarKind::FixedAsciiString, Text::from_static("ab"), 5)),
            std::optional<std::string_view>("ab"));
  EXPECT_EQ(scalar_text(Scalar::code(ScalarKind::Unit, Text::from_static("kg"))), std::optional<std::string_view>("kg"));
  // Belonging to the text family is not enough: version and timezone report that family in the
  // table test above, yet give no text here.
  EXPECT_FALSE(scalar_text(Scalar::version({1, 2, 3})));
  EXPECT_FALSE(scalar_text(Scalar::mime_type(Text::from_static("text/plain"))));
  EXPECT_FALSE(scalar_text(Scalar::timezone(2)));
  EXPECT_FALSE(scalar_text(Scalar::i64(1)));
}

// The inline limit is met exactly: 30 bytes still fit in the scalar, 31 move to a shared block,
// and both read back the same.
TEST(ScalarPayload, BytesAreInlineUpToThirtyAndSharedBeyond) {
  Scalar thirty = Scalar::bytes(long_text('x', 30));
  Scalar thirty_one = Scalar::bytes(long_text('x', 31));
  EXPECT_TRUE(thirty.bytes_are_inline());
  EXPECT_FALSE(thirty.bytes_are_shared());
  EXPECT_TRUE(thirty_one.bytes_are_shared());
  EXPECT_EQ(thirty.byte_payload(), long_text('x', 30));
  EXPECT_EQ(thirty_one.byte_payload(), long_text('x', 31));
  // Static storage matters: the scalar keeps the address it is given, so the array has to outlive
  // it. The check below compares addresses, which a copy with equal content would fail.
  static constexpr char kConstant[] = "constant bytes held by reference, never copied";
  Scalar fixed = Scalar::static_bytes_of(ScalarKind::Binary, kConstant);
  EXPECT_EQ(fixed.byte_payload().data(), kConstant);
  EXPECT_EQ(compare_scalars(fixed, Scalar::bytes(kConstant)), 0);
}

TEST(ScalarPayload, Display) {
  // Scale 2 puts the point before the last two digits, so -1505 reads -15.05. The next value, all
  // 128 bits set, is 2^128 - 1.
  EXPECT_EQ(scalar_payload_display(Scalar::d64(-1505, 2)), std::optional<std::string>("-15.05"));
  EXPECT_EQ(scalar_payload_display(Scalar::u128(~uint128{0})),
            std::optional<std::string>("340282366920938463463374607431768211455"));
  EXPECT_FALSE(scalar_payload_display(Scalar::string(Text::from_static("x"))));
}

// ---- Containers ----------------------------------------------------------------

template <class T>
void expect_error_text(const Result<T>& s, std::string_view text) {
  // An ASSERT ends only this helper, not the calling test, but it keeps error() from being read on
  // a result that holds a value.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), text);
}

// Fields given as b, a are stored as a, b. In the failing call the name a is seen at 0 and again
// at 2, and 2 is reported: the index counts input positions, not sorted ones.
TEST(Records, NamesSortAndRepeatsFailAtTheirIndex) {
  Scalar r = *record_scalar_from_fields(NamedValue{"b", Scalar::i64(1)}, NamedValue{"a", Scalar::i64(2)});
  ASSERT_EQ(r.record_entries().size(), 2u);
  EXPECT_EQ(r.record_entries()[0].first.view(), "a");
  Result<Scalar> dup = record_scalar_from_fields(NamedValue{"a", Scalar::i64(1)}, NamedValue{"b", Scalar::i64(1)},
                                                 NamedValue{"a", Scalar::i64(2)});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), Error::codec("value", 2, Text::from_static("record contains a duplicate field name")).message());
  EXPECT_TRUE(empty_record_scalar().shares_block_with(*record_scalar_from_fields(std::vector<NamedValue>{})));
}

TEST(Records, TheFirstRepeatInInputOrderIsReported) {
  // (names, index reported); the repeat of a name that sorts later may come first.
  const std::pair<std::vector<std::string>, std::size_t> cases[] = {
      {{"z", "b", "z", "b"}, 2}, {{"b", "z", "z", "b"}, 2}, {{"a", "b", "c", "b", "a"}, 3}, {{"x", "x", "x"}, 1}};
  // In z, b, z, b the repeats sit at 2 and 3. Scanning the sorted names would meet b first and
  // report 3, but the answer has to be 2. In a, b, c, b, a it is b at 3, ahead of a at 4.
  for (const auto& [names, index] : cases) {
    std::vector<NamedValue> entries;
    for (const std::string& name : names) entries.emplace_back(name, Scalar::i64(1));
    expect_error_text(record_scalar_from_fields(std::move(entries)),
                      Error::codec("value", index, Text::from_static("record contains a duplicate field name")).message());
  }
  std::vector<NamedValue> wide;
  std::vector<std::string> names;
  // Names run from f50000 down to f1 without a repeat, so the build must succeed. Sorting is by
  // text and not by number: f10 comes before f9.
  for (int i = 50000; i > 0; --i) names.push_back("f" + std::to_string(i));
  for (const std::string& name : names) wide.emplace_back(name, Scalar::i64(1));
  Result<Scalar> built = record_scalar_from_fields(std::move(wide));
  ASSERT_TRUE(built.has_value());
  auto entries = built->record_entries();
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); }));
}

TEST(Mappings, DuplicateKeysFoundAtTheLaterIndexByBothChecks) {
  for (std::size_t n : {4u, 17u, 20u}) {
    for (std::size_t later : {std::size_t{3}, n - 1}) {
      SCOPED_TRACE(testing::Message() << n << " pairs, repeat at " << later);
      std::vector<std::pair<Scalar, Scalar>> pairs;
      // Keys are 100, 101 and so on, so pair 0 holds 100. Overwriting the key at later, which is
      // at least 3, repeats pair 0 and leaves no other clash.
      for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(Scalar::i64(static_cast<int64_t>(i) + 100), Scalar::null());
      // Equal under the order although of another width.
      pairs[later].first = Scalar::u8(100);
      Result<Scalar> m = mapping_scalar_from_pairs(std::move(pairs));
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message(), Error::codec("value", later, Text::from_static("mapping contains a duplicate key")).message());
    }
  }
  // Unlike record fields, pairs keep the order given: b stays in front of a.
  Scalar m = *mapping_scalar_from_pairs({Scalar::string(Text::from_static("b")), Scalar::i64(1)},
                                        {Scalar::string(Text::from_static("a")), Scalar::i64(2)});
  EXPECT_EQ(*scalar_text(m.mapping_pairs()[0].first), "b");
}

TEST(Mappings, MemberLookupByKeyText) {
  Scalar m = *mapping_scalar_from_pairs(
      {Scalar::string_of(ScalarKind::AsciiString, Text::from_static("x")), Scalar::i64(1)},
      {Scalar::i64(1), Scalar::i64(2)},
      {Scalar::string_of(ScalarKind::LargeUtf8String, Text::from_static("y")), Scalar::i64(3)});
  // Lookup goes by a key's text whatever its string kind. The i64 key 1 has no text, so it is not
  // found as "1", and a scalar that is no mapping gives a null pointer, not an error.
  ASSERT_NE(scalar_member(m, "x"), nullptr);
  EXPECT_EQ(*scalar_member(m, "y"), Scalar::i64(3));
  EXPECT_EQ(scalar_member(m, "1"), nullptr);
  EXPECT_EQ(scalar_member(Scalar::i64(1), "x"), nullptr);
}

TEST(Edits, PersistentSetAndRemove) {
  std::vector<std::pair<Scalar, Scalar>> pairs;
  for (const char* k : {"a", "b", "k", "d", "e"}) pairs.emplace_back(Scalar::string(Text::copy_unchecked(k)), Scalar::i64(0));
  Scalar m = *mapping_scalar_from_pairs(std::move(pairs));
  // An existing key keeps its place, index 2 of five, and only its value changes. An unknown key,
  // as with z below, goes to the end.
  Scalar replaced = *mapping_set_key(m, "k", Scalar::i64(9));
  EXPECT_EQ(*scalar_text(replaced.mapping_pairs()[2].first), "k");
  EXPECT_EQ(replaced.mapping_pairs()[2].second, Scalar::i64(9));
  EXPECT_EQ(*scalar_member(m, "k"), Scalar::i64(0));  // the original is untouched
  Scalar appended = *mapping_set_key(m, "z", Scalar::i64(1));
  EXPECT_EQ(appended.mapping_pairs().size(), 6u);
  EXPECT_EQ(*scalar_text(appended.mapping_pairs()[5].first), "z");

  Pairs sorted;
  sorted.emplace_back(Scalar::i64(1), Scalar::i64(1));
  Scalar sorted_map = Scalar::mapping_of(ScalarKind::SortedMap, Arc<Pairs>::make(std::move(sorted)));
  // The integer key 1 does not match the text "1", so nothing is removed, yet the result is a
  // plain Map. It still equals its source: equality does not tell these two mapping kinds apart.
  Scalar removed = *mapping_remove_key(sorted_map, "1");
  EXPECT_EQ(removed.kind(), ScalarKind::Map);
  EXPECT_EQ(removed, sorted_map);

  Scalar r = *record_scalar_from_fields(NamedValue{"a", Scalar::i64(1)}, NamedValue{"b", Scalar::i64(2)});
  Scalar same = *record_remove_field(r, "zz");
  EXPECT_TRUE(same.shares_block_with(r));
  Scalar only = *record_scalar_from_fields(std::vector<NamedValue>{{"a", Scalar::i64(1)}});
  // Removing the last field leads back to the shared empty record instead of a new empty block.
  EXPECT_TRUE(record_remove_field(only, "a")->shares_block_with(empty_record_scalar()));
  Scalar set = *record_set_field(r, "c", Scalar::i64(3));
  EXPECT_EQ(set.record_entries().size(), 3u);
  EXPECT_EQ(r.record_entries().size(), 2u);
}

TEST(Edits, WrongKindRefusalsNameTheKind) {
  Scalar m = empty_mapping_scalar();
  expect_error_text(record_set_field(m, "a", Scalar::null()),
                    "invalid record value at $: expected a record to set a field on, got map");
  expect_error_text(record_remove_field(Scalar::i64(1), "a"),
                    "invalid record value at $: expected a record to remove a field from, got i64");
  expect_error_text(mapping_remove_key(empty_record_scalar(), "a"),
                    "invalid record value at $: expected a mapping to remove a key from, got struct");
  expect_error_text(mapping_set_key(Scalar::i64(1), "a", Scalar::null()),
                    "invalid record value at $: expected a mapping to set a key on, got i64");
}

TEST(Sequences, BuildersKeepOrderAndShareTheEmptyRun) {
  const int32_t ids[] = {-1};
  Scalar s = serie_scalar_from_i32s(ids);
  ASSERT_EQ(s.serie_items().size(), 1u);
  // 32-bit input is widened to Int64 items with the sign kept: -1 stays -1 and does not become
  // 4294967295.
  EXPECT_EQ(s.serie_items()[0].kind(), ScalarKind::Int64);
  EXPECT_EQ(s.serie_items()[0].as_i128(), -1);
  EXPECT_TRUE(serie_scalar_from_i32s({}).shares_block_with(empty_serie_scalar()));
  EXPECT_EQ(serie_scalar_from_pair(Scalar::i8(2), Scalar::i8(3)).serie_items().size(), 2u);
}

TEST(ByteScalars, LayoutWidthChecks) {
  struct Case {
    int layout;
    uint32_t width;
    std::size_t length;
    std::string_view error;  // empty: accepted
  };
  // Layout 4 wants exactly the width and layout 5 at most the width, so zero bytes pass under 5. A
  // zero width is refused before the length is compared, or 3 bytes against 0 would give the other
  // message. Layout 2 records the width 77 without holding the 3 bytes to it.
  const Case cases[] = {
      {5, 4, 4, ""},
      {5, 4, 0, ""},
      {5, 4, 5, "invalid record value at $: expected at most 4 bytes, got 5 bytes"},
      {4, 4, 3, "invalid record value at $: expected exactly 4 bytes, got 3 bytes"},
      {4, 0, 3, "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {2, 77, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    Result<Scalar> r = binary_scalar_of_layout(c.layout, c.width, std::string(c.length, 'x'));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      // The layout is the offset from tag 63, the first of the byte kinds: layout 5 is tag 68.
      EXPECT_EQ(static_cast<int>(r->kind()), 63 + c.layout);
      EXPECT_EQ(r->width(), c.width);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kestrum::scalar
