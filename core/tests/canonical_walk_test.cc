/*
 * Feeds scalars to the canonical walk, which restates a value in the form its data type declares
 * or refuses it with a path to the part at fault. Many cases are table rows that run_cases sends
 * through scalar_for_datatype, which converts and validates. Other tests call
 * canonicalize_datatype_value to see the conversion's own messages and its changed flag, or the
 * field entry points used for rows. Refusal texts are mostly compared whole, so wording and path
 * format are pinned too. Values already canonical must come back sharing the input's block.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::value {
namespace {

using datatype::DataTypeKindTag;
using datatype::Layout;
using scalar::ScalarKind;

// Wraps bytes as text without checking them, so the caller answers for the encoding. The helpers
// below build their names and strings through it.
Text txt(std::string_view s) { return Text::copy_unchecked(s); }
Scalar str(std::string_view s) { return Scalar::string(txt(s)); }
DataType of(DataTypeKindTag tag) { return DataType::of(tag); }
Field fld(std::string_view name, DataType type, bool nullable = true) { return Field(txt(name), std::move(type), nullable); }
Scalar run(std::vector<Scalar> items) { return scalar::serie_scalar_from_values(std::move(items)); }
// Dereferences the result without testing it, so the entries must be ones the record constructor
// accepts.
Scalar record(std::vector<scalar::OwnedNamedValue> entries) { return *scalar::record_scalar_from_fields(std::move(entries)); }
// Builds the map directly from a pair block instead of through mapping_scalar_from_pairs, which
// returns a result that can fail. The map tests use this to hand the walk repeated, unsorted and
// null keys.
Scalar mapping(std::vector<std::pair<Scalar, Scalar>> pairs) {
  return Scalar::mapping_of(ScalarKind::Map, Arc<scalar::Pairs>::make(std::move(pairs)));
}
// The child is named item, which is why paths into a sequence read like $[1].item: first the
// position, then the field name.
DataType serie_of(DataTypeKindTag tag, DataType item, bool nullable = true) {
  return datatype::serie_datatype(tag, fld("item", std::move(item), nullable));
}
DataType map_of(DataType key, DataType value, bool sorted) { return *datatype::map_entries_field(key, value, sorted); }

std::string message_of(const Result<Scalar>& r) { return r ? std::string() : r.error().message(); }

// One value through scalar_for_datatype: the refusal text, or the
// canonical value with its kind.
struct Case {
  const char* what;
  DataType type;
  Scalar value;
  std::string refusal;               // empty: accepted
  // When this is nullopt in an accepted case, acceptance alone is checked, as for descending keys
  // under an unsorted map.
  std::optional<Scalar> canonical;   // checked by kind and the order's equality
};

// An ASSERT failure returns from this helper and not from the calling test, so the rest of the
// table is skipped while the statements after the call still run. A refusal with the wrong text
// does not stop the table.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Scalar> r = scalar_for_datatype(c.type, c.value);
    if (!c.refusal.empty()) {
      EXPECT_EQ(message_of(r), c.refusal);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    if (c.canonical) {
      // The kind is compared by name apart from the value, so the check does not depend on
      // equality to tell, say, an int32 from an int64. It covers the outermost scalar; kinds
      // nested inside a run are left to the equality below.
      EXPECT_EQ(scalar::scalar_kind_name(*r), scalar::scalar_kind_name(*c.canonical));
      EXPECT_TRUE(*r == *c.canonical);
    }
  }
}

// Integers convert between widths when the count fits: -128 is the lowest int8 and passes, 300
// does not. Text is parsed for the declared type, so 18446744073709551615 is fine for uint64
// although it exceeds int64, and 40 nines are refused because they exceed even 128 bits. Floats
// take text but not an integer scalar, and 1e400 overflows to infinity instead of being refused.
TEST(CanonicalWalk, NumberAndBooleanLeaves) {
  // Decimals are rescaled only when that is exact. 15 at scale 1 is 1.5 and becomes 150 at scale
  // 2; 1555 at scale 3 is 1.555 and would lose a digit at scale 2, so it is refused. Empty text
  // under a number turns into null, whereas the text tests below keep it for utf8.
  run_cases({
      {"int32 from signed text", of(DataTypeKindTag::Int32), str("+17"), "", Scalar::i32(17)},
      {"int8 from i16 out of range", of(DataTypeKindTag::Int8), Scalar::i16(300),
       "invalid record value at $: expected int8, got i16", std::nullopt},
      {"int8 from i16 in range", of(DataTypeKindTag::Int8), Scalar::i16(-128), "", Scalar::i8(-128)},
      {"uint32 from negative", of(DataTypeKindTag::UInt32), Scalar::i64(-1),
       "invalid record value at $: expected uint32, got i64", std::nullopt},
      {"int64 from u64 max", of(DataTypeKindTag::Int64), Scalar::u64(UINT64_MAX),
       "invalid record value at $: expected int64, got u64", std::nullopt},
      {"uint64 from text above i64", of(DataTypeKindTag::UInt64), str("18446744073709551615"), "",
       Scalar::u64(UINT64_MAX)},
      {"int64 from 40 nines", of(DataTypeKindTag::Int64), str(std::string(40, '9')),
       "invalid record value at $: expected int64, got string", std::nullopt},
      {"int32 from sign alone", of(DataTypeKindTag::Int32), str("-"),
       "invalid record value at $: expected int32, got string", std::nullopt},
      {"boolean from capitals", of(DataTypeKindTag::Boolean), str(" TRUE "), "", Scalar::boolean(true)},
      {"boolean from yes", of(DataTypeKindTag::Boolean), str("yes"),
       "invalid record value at $: expected boolean, got string", std::nullopt},
      {"float64 from integer", of(DataTypeKindTag::Float64), Scalar::i32(1),
       "invalid record value at $: expected float64, got i32", std::nullopt},
      {"float64 from text", of(DataTypeKindTag::Float64), str(".5e1"), "", Scalar::f64(5.0)},
      {"float64 from hex text", of(DataTypeKindTag::Float64), str("0x1p3"),
       "invalid record value at $: expected float64, got string", std::nullopt},
      {"float32 from 1e400", of(DataTypeKindTag::Float32), str("1e400"), "", Scalar::f32(INFINITY)},
      {"decimal32 from d64 at a smaller scale", *datatype::decimal32_datatype(4, 2), Scalar::d64(15, 1), "",
       Scalar::d32(150, 2)},
      {"decimal32 from text", *datatype::decimal32_datatype(6, 2), str("12.5"), "", Scalar::d32(1250, 2)},
      {"decimal32 from inexact d64", *datatype::decimal32_datatype(4, 2), Scalar::d64(1555, 3),
       "invalid record value at $: expected unscaled decimal integer, got d64", std::nullopt},
      {"null under int32 is kept", of(DataTypeKindTag::Int32), Scalar::null(), "", Scalar::null()},
      {"empty text under int64 becomes null", of(DataTypeKindTag::Int64), str(""), "", Scalar::null()},
  });
}

TEST(CanonicalWalk, FloatTextNanIsTheOneQuietNan) {
  for (const char* text : {"nan", "-NaN", "+nAn"}) {
    Result<Scalar> r = scalar_for_datatype(of(DataTypeKindTag::Float32), str(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->kind(), ScalarKind::Float32);
    // The bits are compared because a NaN never equals itself and because the sign must go:
    // 0x7FC00000 has a clear sign bit, even for the text -NaN.
    EXPECT_EQ(std::bit_cast<uint32_t>(r->as_f32()), 0x7FC00000u) << text;
  }
}

// Text leaves render numbers and booleans but refuse a timezone, and a fixed binary of 4 bytes
// refuses 3 instead of padding them. Parsed leaves come back normalized: the media type is
// lowercased, a URL gets a lowercase scheme and an uppercase escape (%2f to %2F), and the URN's
// isbn part is lowercased. A version of two parts gets 0 as its third.
TEST(CanonicalWalk, TextAndByteLeaves) {
  DataType fixed5 = *datatype::string_datatype(datatype::Charset::Utf8, Layout::Fixed, 5);
  DataType sized_cp3 = *datatype::string_datatype(datatype::Charset::Windows1252, Layout::Sized, 3);
  DataType sized_u3 = *datatype::string_datatype(datatype::Charset::Utf8, Layout::Sized, 3);
  // Four characters of two UTF-8 bytes each. Under a limit of 3, windows-1252 needs one byte per
  // character and reports 4, while utf-8 reports 8, so the limit applies to the size in the
  // declared charset.
  std::string four_e = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  // The offset +05:30 becomes the zero-offset handle plus 330 minutes. Strings that contain NUL
  // are built with an explicit length, since a literal alone would be cut at the first one. In the
  // short geometry, one byte remains after the byte-order mark where the type code needs four.
  run_cases({
      {"utf8 from i64", of(DataTypeKindTag::Utf8String), Scalar::i64(-42), "", str("-42")},
      {"utf8 from boolean", of(DataTypeKindTag::Utf8String), Scalar::boolean(true), "", str("true")},
      {"utf8 from timezone", of(DataTypeKindTag::Utf8String), Scalar::timezone(2),
       "invalid record value at $: expected utf8, got timezone", std::nullopt},
      {"utf8 keeps the empty text", of(DataTypeKindTag::Utf8String), str(""), "", str("")},
      {"large_utf8 from string", of(DataTypeKindTag::LargeUtf8String), str("x"), "",
       Scalar::string_of(ScalarKind::LargeUtf8String, txt("x"))},
      {"fixed_utf8 drops NUL padding", fixed5, Scalar::string_of(ScalarKind::FixedUtf8String, txt(std::string("ab\0", 3)), 5),
       "", Scalar::string_of(ScalarKind::FixedUtf8String, txt("ab"), 5)},
      {"sized_cp1252 counts characters", sized_cp3, Scalar::string_of(ScalarKind::SizedCp1252String, txt(four_e), 3),
       "invalid record value at $: expected at most 3 bytes of windows-1252, got 4", std::nullopt},
      {"sized_utf8 counts bytes", sized_u3, Scalar::string_of(ScalarKind::SizedUtf8String, txt(four_e), 3),
       "invalid record value at $: expected at most 3 bytes of utf-8, got 8", std::nullopt},
      {"binary from uuid", of(DataTypeKindTag::Binary), Scalar::uuid(*uuid::parse_uuid("00112233-4455-6677-8899-aabbccddeeff")),
       "", Scalar::bytes(std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16))},
      {"binary from i64", of(DataTypeKindTag::Binary), Scalar::i64(1),
       "invalid record value at $: expected binary, got i64", std::nullopt},
      {"fixed_binary wrong length", *datatype::binary_datatype(Layout::Fixed, 4), Scalar::bytes("abc"),
       "invalid record value at $: expected exactly 4 bytes, got 3 bytes", std::nullopt},
      {"uuid from text", of(DataTypeKindTag::Uuid), str("00112233-4455-6677-8899-aabbccddeeff"), "",
       Scalar::uuid(*uuid::parse_uuid("00112233-4455-6677-8899-aabbccddeeff"))},
      {"uuid from i64", of(DataTypeKindTag::Uuid), Scalar::i64(1), "invalid record value at $: expected uuid, got i64",
       std::nullopt},
      {"version from text", of(DataTypeKindTag::Version), str("4.4"), "", Scalar::version({4, 4, 0})},
      {"version from bad text", of(DataTypeKindTag::Version), str("x"),
       "invalid record value at $: expected version, got string", std::nullopt},
      {"timezone from offset text", of(DataTypeKindTag::Timezone), str("+05:30"), "",
       Scalar::timezone(timezone::kFixedOffsetZeroHandle + 330)},
      {"timezone from bad text", of(DataTypeKindTag::Timezone), str("+99:99"),
       "invalid record value at $: expected timezone, got string", std::nullopt},
      {"mimetype from text", of(DataTypeKindTag::MimeType), str("Text/CSV"), "", Scalar::mime_type(txt("text/csv"))},
      {"url from text", of(DataTypeKindTag::Url), str("HTTPS://x.org/a%2f"), "",
       Scalar::url(scalar::UriParts{txt("https"), txt("x.org"), txt("/a%2F"), true, std::nullopt, std::nullopt})},
      {"url from the text of a urn", of(DataTypeKindTag::Url), str("urn:isbn:1"),
       "invalid record value at $: expected url, got string", std::nullopt},
      {"url from text without a scheme", of(DataTypeKindTag::Url), str("x.org/a"),
       "invalid record value at $: expected url, got string", std::nullopt},
      {"urn from text", of(DataTypeKindTag::Urn), str("urn:ISBN:1"), "",
       Scalar::urn(scalar::UriParts{txt("urn"), txt(""), txt("isbn:1"), false, std::nullopt, std::nullopt})},
      {"url from text with a space and no scheme", of(DataTypeKindTag::Url), str("no scheme"),
       "invalid record value at $: expected url, got string", std::nullopt},
      {"urn from the text of a url", of(DataTypeKindTag::Urn), str("https://x.org/"),
       "invalid record value at $: expected urn, got string", std::nullopt},
      {"geometry from short bytes", *datatype::new_geometry_type(std::nullopt), Scalar::bytes("\x01\x01"),
       "invalid record value at $: expected geometry, got bytes: invalid wkb data at byte 1: expected 4 bytes of "
       "geometry type code, got 1", std::nullopt},
  });
  // A non-ASCII text under ascii: the refusal is the leaf checker's own.
  Result<Scalar> r = scalar_for_datatype(of(DataTypeKindTag::AsciiString), str("\xC3\xA9"));
  ASSERT_FALSE(r);
  // With position 0, rfind can match at the start alone, which makes this a prefix test. The full
  // message, with the byte and its index, is pinned in the test on settled nesting.
  EXPECT_EQ(r.error().message().rfind("invalid record value at $: expected US-ASCII text", 0), 0u) << r.error().message();
}

TEST(CanonicalWalk, CodeLeaves) {
  Result<Scalar> ccy = scalar_for_datatype(of(DataTypeKindTag::Ccy), str("USD"));
  ASSERT_TRUE(ccy);
  EXPECT_EQ(ccy->kind(), ScalarKind::Ccy);
  // A three-letter text is too long for a country.
  Result<Scalar> country = scalar_for_datatype(of(DataTypeKindTag::Country), *ccy);
  ASSERT_FALSE(country);
  EXPECT_NE(country.error().message().find("ASCII text of at most 2 bytes"), std::string::npos)
      << country.error().message();
  Result<Scalar> side = scalar_for_datatype(of(DataTypeKindTag::Side), str("SELL"));
  ASSERT_TRUE(side);
  EXPECT_EQ(side->kind(), ScalarKind::Side);
  EXPECT_EQ(side->side_code(), 2);
}

// Conversions between units must be exact and must stay in the same zone. 172800000 ms is two
// whole days and becomes date32 2; one millisecond more is refused. Time of day runs from 0 up to
// but not including one day, so 86399 seconds passes and 86400 does not.
TEST(CanonicalWalk, TemporalLeaves) {
  DataType time32_s = *datatype::time32_datatype(TimeUnit::Second);
  DataType time64_ns = *datatype::time64_datatype(TimeUnit::Nanosecond);
  DataType dur32_ns = *datatype::duration32_datatype(TimeUnit::Nanosecond);
  DataType dt_utc_ms = *datatype::datetime64_datatype(TimeUnit::Millisecond, timezone::UTC.id());
  // Fixed-offset handles count minutes from the zero handle, so 60 means one hour ahead of UTC.
  uint32_t plus_one = timezone::kFixedOffsetZeroHandle + 60;
  // An instant in another zone is refused even when its unit matches, and the message then names
  // datetime64 on both sides because it shows the kind without the zone. The duration of 2^40 ns
  // exceeds 32 bits and is reported as an i128.
  run_cases({
      {"date32 from whole-day date64", of(DataTypeKindTag::Date32),
       Scalar::temporal(ScalarKind::Date64, 172'800'000, TimeUnit::Millisecond), "",
       Scalar::temporal(ScalarKind::Date32, 2, TimeUnit::Day)},
      {"date32 from inexact date64", of(DataTypeKindTag::Date32),
       Scalar::temporal(ScalarKind::Date64, 172'800'001, TimeUnit::Millisecond),
       "invalid record value at $: expected date32, got date64", std::nullopt},
      {"date32 from text", of(DataTypeKindTag::Date32), str("1970-01-03"), "",
       Scalar::temporal(ScalarKind::Date32, 2, TimeUnit::Day)},
      {"date64 whole days", of(DataTypeKindTag::Date64), Scalar::i64(86'400'000), "",
       Scalar::temporal(ScalarKind::Date64, 86'400'000, TimeUnit::Millisecond)},
      {"date64 not whole days", of(DataTypeKindTag::Date64), Scalar::i64(86'400'001),
       "invalid record value at $: date64 must be signed 64-bit whole-day milliseconds", std::nullopt},
      {"date64 from string kind without text form", of(DataTypeKindTag::Date64), Scalar::boolean(true),
       "invalid record value at $: expected date64 whole-day milliseconds, got boolean", std::nullopt},
      {"time32 at the day bound", time32_s, Scalar::i64(86'400),
       "invalid record value at $: time-of-day value must be in 0..86400 for s", std::nullopt},
      {"time32 below zero", time32_s, Scalar::i64(-1),
       "invalid record value at $: time-of-day value must be in 0..86400 for s", std::nullopt},
      {"time32 last second", time32_s, Scalar::i64(86'399), "",
       Scalar::temporal(ScalarKind::Time32, 86'399, TimeUnit::Second)},
      {"time64 from time32", time64_ns, Scalar::temporal(ScalarKind::Time32, 1, TimeUnit::Second), "",
       Scalar::temporal(ScalarKind::Time64, 1'000'000'000, TimeUnit::Nanosecond)},
      {"duration32 from a count beyond 32 bits", dur32_ns,
       Scalar::temporal(ScalarKind::Duration64, int64_t{1} << 40, TimeUnit::Nanosecond),
       "invalid record value at $: expected duration32, got i128", std::nullopt},
      {"datetime64 in another zone", dt_utc_ms,
       Scalar::temporal(ScalarKind::DateTime64, 1, TimeUnit::Millisecond, plus_one),
       "invalid record value at $: expected datetime64, got datetime64", std::nullopt},
      {"datetime64 restated to the unit", dt_utc_ms,
       Scalar::temporal(ScalarKind::DateTime64, 2, TimeUnit::Second, timezone::UTC.id()), "",
       Scalar::temporal(ScalarKind::DateTime64, 2000, TimeUnit::Millisecond, timezone::UTC.id())},
  });
}

// The same faults are worded differently when canonicalization runs by itself. A zone mismatch
// here names the family or timezone, whereas scalar_for_datatype in the test above says expected
// datetime64, got datetime64.
TEST(CanonicalWalk, TemporalCanonicalizationAloneUsesItsOwnMessages) {
  struct Alone {
    const char* what;
    DataType type;
    Scalar value;
    std::string message;
  };
  DataType dt_utc_ms = *datatype::datetime64_datatype(TimeUnit::Millisecond, timezone::UTC.id());
  // The counts sit just past a limit: 2^63 is one more than the largest int64, and 2^31 one more
  // than the largest int32. 1500 ms is refused under seconds because it would need a fraction.
  const Alone cases[] = {
      {"zone differs", dt_utc_ms,
       Scalar::temporal(ScalarKind::DateTime64, 1, TimeUnit::Millisecond, timezone::kFixedOffsetZeroHandle + 60),
       "invalid record value at $: temporal family or timezone does not match the declared datatype"},
      {"inexact unit", *datatype::datetime64_datatype(TimeUnit::Second, timezone::UTC.id()),
       Scalar::temporal(ScalarKind::DateTime64, 1500, TimeUnit::Millisecond, timezone::UTC.id()),
       "invalid record value at $: temporal count cannot be represented in the declared unit"},
      {"u64 beyond i64", of(DataTypeKindTag::Date64), Scalar::u64(uint64_t{1} << 63),
       "invalid record value at $: expected a signed 64-bit temporal count"},
      {"time32 count beyond 32 bits", *datatype::time32_datatype(TimeUnit::Millisecond), Scalar::i64(int64_t{1} << 31),
       "invalid record value at $: time32 count does not fit signed 32 bits"},
      {"date32 from the duration family", of(DataTypeKindTag::Date32),
       Scalar::temporal(ScalarKind::Duration64, 1, TimeUnit::Second),
       "invalid record value at $: temporal family or timezone does not match the declared datatype"},
  };
  for (const Alone& c : cases) {
    SCOPED_TRACE(c.what);
    Result<CanonicalValue> r = canonicalize_datatype_value(c.type, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // date64 canonicalization alone keeps a count validation would refuse.
  Result<CanonicalValue> kept = canonicalize_datatype_value(of(DataTypeKindTag::Date64), Scalar::i64(86'400'001));
  ASSERT_TRUE(kept);
  // The whole-day rule belongs to validation: 86400001 survives here, but the same count is
  // refused when it goes through scalar_for_datatype.
  EXPECT_EQ(kept->value.temporal().count, 86'400'001);
}

// A struct accepts a record, matched by name, or a sequence, matched by position. Both end up as a
// run in declaration order, so a record with b and a becomes [a, b]. A nullable child missing from
// a record is filled with null, while a sequence must have exactly as many values as there are
// fields.
TEST(CanonicalWalk, Structs) {
  DataType pair = datatype::struct_datatype({fld("a", of(DataTypeKindTag::Int32)),
                                             fld("b", of(DataTypeKindTag::Utf8String), false)});
  // A struct around a sequence gives a refusal a path through both levels: $.items[1].item holds
  // the struct field, the position and the item field.
  DataType nested = datatype::struct_datatype(
      {fld("items", serie_of(DataTypeKindTag::Serie, of(DataTypeKindTag::Int8)))});
  DataType odd = datatype::struct_datatype({fld("odd name", of(DataTypeKindTag::Int32))});
  // Forty bytes exceed what a path shows of a name: it keeps 32 and adds an ellipsis. Names that
  // are not identifiers go in brackets and quotes, so a space cannot blur where a path step ends.
  std::string long_name(40, 'n');
  DataType longer = datatype::struct_datatype({fld(long_name, of(DataTypeKindTag::Int32))});
  // In the row with two unknown names, z is given before c, yet c is reported. The message follows
  // name order and does not depend on how the caller listed the entries.
  run_cases({
      {"record in declaration order", pair, record({{txt("b"), str("x")}, {txt("a"), str("5")}}), "",
       run({Scalar::i32(5), str("x")})},
      {"record leaves out a nullable child", pair, record({{txt("b"), str("x")}}), "", run({Scalar::null(), str("x")})},
      {"record with unknown names, ascending", pair,
       record({{txt("z"), Scalar::i32(1)}, {txt("c"), Scalar::i32(1)}, {txt("b"), str("x")}}),
       "invalid record value at $: record contains unknown field \"c\"", std::nullopt},
      {"sequence with null under non-nullable child", pair, run({Scalar::i32(1), Scalar::null()}),
       "invalid record value at $.b: non-nullable field received null", std::nullopt},
      {"sequence of the wrong count", pair, run({Scalar::i32(1)}),
       "invalid record value at $: struct requires 2 fields, got 1 values", std::nullopt},
      {"neither record nor sequence", pair, str("x"),
       "invalid record value at $: expected struct sequence, got string", std::nullopt},
      {"refusal deep in a sequence child", nested, run({run({Scalar::i64(1), Scalar::i64(300)})}),
       "invalid record value at $.items[1].item: expected int8, got i64", std::nullopt},
      {"a name that is no identifier", odd, run({str("x")}),
       "invalid record value at $[\"odd name\"]: expected int32, got string", std::nullopt},
      {"a name longer than 32 bytes", longer, run({str("x")}),
       "invalid record value at $[\"" + std::string(32, 'n') + "…\"]: expected int32, got string", std::nullopt},
      {"empty record under a struct without children", datatype::struct_datatype({}), record({}), "", run({})},
      {"record under a struct without children", datatype::struct_datatype({}), record({{txt("a"), Scalar::i32(1)}}),
       "invalid record value at $: record contains unknown field \"a\"", std::nullopt},
  });
}

TEST(CanonicalWalk, CanonicalRunsAreReturnedUnchanged) {
  DataType pair = datatype::struct_datatype({fld("a", of(DataTypeKindTag::Int32)), fld("b", of(DataTypeKindTag::Utf8String))});
  Scalar canonical = run({Scalar::i32(1), str("x")});
  Result<Scalar> same = canonicalize_for_datatype(pair, canonical);
  ASSERT_TRUE(same);
  // A shared block proves that nothing was rebuilt, which a comparison of values could not show.
  EXPECT_TRUE(same->shares_block_with(canonical));

  Scalar widened = run({Scalar::i64(1), str("x")});
  Result<CanonicalValue> changed = canonicalize_datatype_value(pair, widened);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->changed);
  // The item's own kind is read because the outer run is the same kind before and after; narrowing
  // the i64 inside is what sets changed.
  EXPECT_EQ(changed->value.serie_items()[0].kind(), ScalarKind::Int32);
}

// The first half passes nested data that needs no change and expects the input's block back. The
// second half alters one detail at a time, to show that a value which is almost canonical is still
// converted or refused at the exact place.
TEST(CanonicalWalk, SettledNestingIsSharedAndNearMissesAreWalked) {
  DataType member = datatype::struct_datatype({fld("id", of(DataTypeKindTag::Utf8String)),
                                               fld("count", of(DataTypeKindTag::Int32), false),
                                               fld("at", *datatype::datetime64_datatype(TimeUnit::Millisecond,
                                                                                        timezone::UTC.id()))});
  DataType group = serie_of(DataTypeKindTag::Serie, member, false);
  Scalar at = Scalar::temporal(ScalarKind::DateTime64, 5, TimeUnit::Millisecond, timezone::UTC.id());
  // The second occurrence holds an empty text under utf8 and a null under a nullable member. Both
  // are canonical there, so neither may cause a copy.
  Scalar settled = run({run({str("a"), Scalar::i32(1), at}), run({str(""), Scalar::i32(2), Scalar::null()})});
  Result<Scalar> same = scalar_for_datatype(group, settled);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(same->shares_block_with(settled));

  // Five seconds must become 5000 under the millisecond member. The family and zone already agree,
  // so the unit is the one thing that keeps this value from being settled.
  Scalar at_seconds = Scalar::temporal(ScalarKind::DateTime64, 5, TimeUnit::Second, timezone::UTC.id());
  run_cases({
      {"a wider integer deep in an occurrence", group, run({run({str("a"), Scalar::i64(7), at})}), "",
       run({run({str("a"), Scalar::i32(7), at})})},
      {"an instant in another unit", group, run({run({str("a"), Scalar::i32(7), at_seconds})}), "",
       run({run({str("a"), Scalar::i32(7),
                 Scalar::temporal(ScalarKind::DateTime64, 5000, TimeUnit::Millisecond, timezone::UTC.id())})})},
      {"a null under a non-nullable member", group, run({run({str("a"), Scalar::null(), at})}),
       "invalid record value at $[0].item.count: non-nullable field received null", std::nullopt},
      {"a null occurrence under a non-nullable item", group, run({Scalar::null()}),
       "invalid record value at $[0].item: non-nullable field received null", std::nullopt},
      {"an occurrence short of a member", group, run({run({str("a"), Scalar::i32(1)})}),
       "invalid record value at $[0].item: struct requires 3 fields, got 2 values", std::nullopt},
      {"text outside ASCII under an ASCII leaf", of(DataTypeKindTag::AsciiString), str("\xc3\xa9"),
       "invalid record value at $: expected US-ASCII text, got a non-ASCII byte 0xC3 at 0", std::nullopt},
      {"an empty text under a number", of(DataTypeKindTag::Int32), str(""), "", Scalar::null()},
  });
}

// The type ids 0, 3 and 127 leave gaps, so an id cannot double as a position in the member list.
// 127 is the largest int8, and b is the one branch that refuses null.
DataType two_branches() {
  std::vector<datatype::UnionMember> members;
  members.push_back({0, fld("a", of(DataTypeKindTag::Int32))});
  members.push_back({3, fld("b", of(DataTypeKindTag::Utf8String), false)});
  members.push_back({127, fld("high", of(DataTypeKindTag::Int8))});
  return *datatype::union_datatype(std::move(members), UnionMode::Dense);
}

// A union value is a run of [type_id, payload]. The id may arrive as an integer of another width
// and is restated as i64; the payload is made canonical for the chosen branch, so i64 5 under b
// becomes the text 5. A bare null becomes [0, null], using the first branch.
TEST(CanonicalWalk, Unions) {
  DataType u = two_branches();
  // An id of -128 fits int8 and fails as unknown, while 200 fails the width check first. 2^100 has
  // zeros in its low bits, so cutting it to a narrower integer would give 0 and pick branch a by
  // accident. Paths carry the type id and not the position: b is the second member but appears as
  // $.union[3].b.
  run_cases({
      {"payload canonical for its branch", u, run({Scalar::i8(3), Scalar::i64(5)}), "", run({Scalar::i64(3), str("5")})},
      {"highest type id", u, run({Scalar::i32(127), Scalar::i64(1)}), "", run({Scalar::i64(127), Scalar::i8(1)})},
      {"lowest int8 id without a branch", u, run({Scalar::i32(-128), Scalar::i64(1)}),
       "invalid record value at $: unknown union type id -128", std::nullopt},
      {"unknown id", u, run({Scalar::i64(5), Scalar::f64(1.5)}),
       "invalid record value at $: unknown union type id 5", std::nullopt},
      {"id beyond int8", u, run({Scalar::i32(200), Scalar::i64(1)}),
       "invalid record value at $: union type_id must fit in signed int8", std::nullopt},
      {"id as text", u, run({str("1"), Scalar::i64(1)}),
       "invalid record value at $: union type_id must fit in signed int8", std::nullopt},
      {"id as huge u128", u, run({Scalar::u128(static_cast<int256::uint128>(1) << 100), Scalar::i64(1)}),
       "invalid record value at $: union type_id must fit in signed int8", std::nullopt},
      {"three items", u, run({Scalar::i64(0), Scalar::i64(1), Scalar::i64(2)}),
       "invalid record value at $: union value must contain exactly [type_id, payload]", std::nullopt},
      {"the null scalar takes the first branch's placeholder", u, Scalar::null(), "",
       run({Scalar::i64(0), Scalar::null()})},
      {"payload refused in a branch", u, run({Scalar::i64(0), str("x")}),
       "invalid record value at $.union[0].a: expected int32, got string", std::nullopt},
      {"null payload under a non-nullable branch", u, run({Scalar::i64(3), Scalar::null()}),
       "invalid record value at $.union[3].b: non-nullable field received null", std::nullopt},
      {"null payload under a nullable branch", u, run({Scalar::i8(0), Scalar::null()}), "",
       run({Scalar::i64(0), Scalar::null()})},
  });
  Scalar canonical = run({Scalar::i64(0), Scalar::i32(7)});
  Result<Scalar> same = canonicalize_for_datatype(u, canonical);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->shares_block_with(canonical));
}

// Keys are checked for repeats in both map kinds and for order in sorted maps alone. A path to a
// key such as $[0].key.key holds the pair's position, which half of the pair is meant, and then
// the name of the declared field.
TEST(CanonicalWalk, Maps) {
  DataType m = map_of(of(DataTypeKindTag::Int64), of(DataTypeKindTag::Utf8String), false);
  DataType sm = map_of(of(DataTypeKindTag::Int64), of(DataTypeKindTag::Utf8String), true);
  DataType sm32 = map_of(of(DataTypeKindTag::Int32), of(DataTypeKindTag::Utf8String), true);
  DataType by_name = map_of(of(DataTypeKindTag::Utf8String), of(DataTypeKindTag::Int64), false);
  auto keyed = [](std::vector<int64_t> keys) {
    std::vector<std::pair<Scalar, Scalar>> pairs;
    for (int64_t k : keys) pairs.emplace_back(Scalar::i64(k), str("v"));
    return mapping(std::move(pairs));
  };
  // Both lists end by repeating key 0, as far as possible from its first appearance. Seventeen and
  // sixteen keys must give the same refusal, at index 16 and index 15, so the outcome may not
  // depend on the size of the map.
  std::vector<int64_t> seventeen, sixteen;
  for (int64_t i = 0; i < 16; ++i) seventeen.push_back(i);
  seventeen.push_back(0);
  for (int64_t i = 0; i < 15; ++i) sixteen.push_back(i);
  sixteen.push_back(0);
  // The texts 10 and 9 are ascending as text but descending once they become int32, so the order
  // has to be checked again after conversion. That second check has its own message.
  run_cases({
      {"equal keys across widths", m, mapping({{Scalar::i64(1), str("a")}, {Scalar::i32(1), str("b")}}),
       "invalid record value at $[1].key: map keys collide", std::nullopt},
      {"descending keys under sorted_map", sm, keyed({2, 1}),
       "invalid record value at $[1].key: map keys are not sorted", std::nullopt},
      {"descending keys under map", m, keyed({2, 1}), "", std::nullopt},
      {"seventeen keys, the last repeats", m, keyed(seventeen),
       "invalid record value at $[16].key: map keys collide", std::nullopt},
      {"sixteen keys, the last repeats", m, keyed(sixteen),
       "invalid record value at $[15].key: map keys collide", std::nullopt},
      {"keys sorted only as texts", sm32, mapping({{str("10"), str("a")}, {str("9"), str("b")}}),
       "invalid record value at $[1].key: map keys are not sorted after schema-directed physical normalization",
       std::nullopt},
      {"null key under the non-nullable key field", m, mapping({{Scalar::null(), str("a")}}),
       "invalid record value at $[0].key.key: non-nullable field received null", std::nullopt},
      {"value refused", m, mapping({{Scalar::i64(1), Scalar::timezone(2)}}),
       "invalid record value at $[0].value.value: expected utf8, got timezone", std::nullopt},
      {"not a map", m, Scalar::i64(1), "invalid record value at $: expected map entries, got i64", std::nullopt},
  });
  // A record becomes a map keyed by its names.
  Result<Scalar> from_record = scalar_for_datatype(by_name, record({{txt("a"), Scalar::i64(1)}, {txt("b"), Scalar::i64(2)}}));
  ASSERT_TRUE(from_record);
  EXPECT_EQ(from_record->kind(), ScalarKind::Map);
  ASSERT_EQ(from_record->mapping_pairs().size(), 2u);
  // Checks the second pair's key, to show that record names turn into utf8 keys in their order.
  EXPECT_TRUE(from_record->mapping_pairs()[1].first == str("b"));
  // The data type decides the map kind, whatever kind was given.
  Scalar sorted_given = Scalar::mapping_of(ScalarKind::SortedMap, keyed({1, 2}).pairs_block());
  Result<CanonicalValue> to_map = canonicalize_datatype_value(m, sorted_given);
  ASSERT_TRUE(to_map);
  // The pairs themselves need no work here. Going from a sorted map to a plain one still counts as
  // a change because the kind differs.
  EXPECT_TRUE(to_map->changed);
  EXPECT_EQ(to_map->value.kind(), ScalarKind::Map);
  Result<Scalar> to_sorted = canonicalize_for_datatype(sm, keyed({1, 2}));
  ASSERT_TRUE(to_sorted);
  EXPECT_EQ(to_sorted->kind(), ScalarKind::SortedMap);
  // An entries struct of three children.
  Field three(txt("entries"),
              datatype::struct_datatype({fld("key", of(DataTypeKindTag::Int64), false), fld("value", of(DataTypeKindTag::Int64)),
                                         fld("extra", of(DataTypeKindTag::Int64))}),
              false);
  ValidationResult r = validate_map_value(false, three, keyed({1}), 0);
  // A ValidationResult is true when it holds a refusal, the reverse of Result, so this asserts
  // that the value was rejected.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "map entries must declare exactly a key and a value field");
}

// Each layout accepts its own shape: year_month a single integer, the other two a run of
// components. Converting from one interval layout to another is refused, even when the numbers
// could be carried over.
TEST(CanonicalWalk, Intervals) {
  DataType ym = *datatype::interval_datatype(TimeUnit::YearMonth);
  DataType dt = *datatype::interval_datatype(TimeUnit::DayTime);
  DataType mdn = *datatype::interval_datatype(TimeUnit::MonthDayNano);
  // INT32_MIN is the lowest month count that fits; the matching case one past the top is
  // 2147483648.
  scalar::Interval month_min{INT32_MIN, 0, 0, TimeUnit::YearMonth};
  // Five billion exceeds 32 bits, so this value passes only if the nanosecond part is kept in 64.
  scalar::Interval big_nanos{1, 2, 5'000'000'000, TimeUnit::MonthDayNano};
  scalar::Interval day_time{1, 2, 0, TimeUnit::DayTime};
  // The same five billion is refused as a day count, which has 32 bits, and the path $[1] points
  // at that component. A wrong number of components is reported against the whole value.
  run_cases({
      {"year_month above 32 bits", ym, Scalar::i64(2147483648LL),
       "invalid record value at $: expected interval year_month, got i64", std::nullopt},
      {"year_month lowest", ym, Scalar::i64(INT32_MIN), "", Scalar::interval(month_min)},
      {"day_time of three items", dt, run({Scalar::i64(1), Scalar::i64(2), Scalar::i64(3)}),
       "invalid record value at $: interval day_time requires 2 integer components, got 3", std::nullopt},
      {"day_time from text", dt, str("1 day"),
       "invalid record value at $: expected interval day_time, got string", std::nullopt},
      {"month_day_nano with 64-bit nanoseconds", mdn, run({Scalar::i64(1), Scalar::i64(2), Scalar::i64(5'000'000'000)}),
       "", Scalar::interval(big_nanos)},
      {"month_day_nano day count beyond 32 bits", mdn,
       run({Scalar::i64(1), Scalar::i64(5'000'000'000), Scalar::i64(0)}),
       "invalid record value at $[1]: expected interval month_day_nano, got i64", std::nullopt},
      {"another layout", mdn, Scalar::interval(day_time),
       "invalid record value at $: expected interval month_day_nano, got interval", std::nullopt},
  });
  Result<CanonicalValue> alone = canonicalize_datatype_value(mdn, Scalar::interval(day_time));
  ASSERT_FALSE(alone);
  // Called by itself, canonicalization names the layout as the cause; the table row above gets the
  // general message of expected and got for the same input.
  EXPECT_EQ(alone.error().message(), "invalid record value at $: interval layout does not match the declared datatype");
  Result<CanonicalValue> text_alone = canonicalize_datatype_value(dt, str("x"));
  ASSERT_FALSE(text_alone);
  EXPECT_EQ(text_alone.error().message(), "invalid record value at $: expected a [days, milliseconds] interval");
  Scalar same = Scalar::interval(month_min);
  Result<CanonicalValue> kept = canonicalize_datatype_value(ym, same);
  ASSERT_TRUE(kept);
  // An interval that already has the declared layout must not be flagged as changed.
  EXPECT_FALSE(kept->changed);
}

// Covers item conversion, null items, fixed sizes and the different sequence kinds. A null item is
// accepted or refused by the item field's nullability, not by the item's type: both variants here
// hold int32.
TEST(CanonicalWalk, Sequences) {
  DataType fixed3 = *datatype::fixed_size_serie_datatype(fld("item", of(DataTypeKindTag::Int32)), 3);
  DataType ints = serie_of(DataTypeKindTag::Serie, of(DataTypeKindTag::Int32));
  DataType strict = serie_of(DataTypeKindTag::Serie, of(DataTypeKindTag::Int32), false);
  DataType texts = serie_of(DataTypeKindTag::Serie, of(DataTypeKindTag::Utf8String));
  DataType large = serie_of(DataTypeKindTag::LargeSerie, of(DataTypeKindTag::Int32));
  // Empty text is not turned into null or an empty sequence under a serie. It stays a string and
  // is then refused as one, unlike under int64, where it becomes null.
  run_cases({
      {"fixed size of the wrong count", fixed3, run({Scalar::i32(1), Scalar::i32(2)}),
       "invalid record value at $: fixed_size_serie requires 3 items, got 2", std::nullopt},
      {"items restated", ints, run({Scalar::i64(1), Scalar::i64(2)}), "", run({Scalar::i32(1), Scalar::i32(2)})},
      {"not a sequence", serie_of(DataTypeKindTag::SerieView, of(DataTypeKindTag::Int32)), str("x"),
       "invalid record value at $: expected serie_view, got string", std::nullopt},
      {"empty text kept, then refused", texts, str(""), "invalid record value at $: expected serie, got string",
       std::nullopt},
      {"null item under a non-nullable item field", strict, run({Scalar::i32(1), Scalar::null()}),
       "invalid record value at $[1].item: non-nullable field received null", std::nullopt},
      {"null item under a nullable item field", ints, run({Scalar::null()}), "", run({Scalar::null()})},
  });
  Scalar canonical = run({Scalar::i32(1)});
  Result<CanonicalValue> same = canonicalize_datatype_value(ints, canonical);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
  // The flag and the block are checked separately, since a copy with equal items could still
  // report no change.
  EXPECT_TRUE(same->value.shares_block_with(canonical));
  Result<CanonicalValue> relabelled = canonicalize_datatype_value(large, canonical);
  ASSERT_TRUE(relabelled);
  EXPECT_TRUE(relabelled->changed);
  EXPECT_EQ(relabelled->value.kind(), ScalarKind::LargeSerie);
  // Going from serie to large_serie changes the kind without touching the items, so changed is
  // true although the block is still shared. A caller cannot take changed to mean that the items
  // were copied.
  EXPECT_TRUE(relabelled->value.shares_block_with(canonical));
}

TEST(CanonicalWalk, NestingLimitAndWrappers) {
  Field leaf = fld("x", of(DataTypeKindTag::Int32));
  // The last argument is the nesting depth. The limit is exclusive: 64 is refused even for a plain
  // int32, and 63 below is the deepest level that passes.
  ValidationResult at_limit = validate_child_value(leaf, Scalar::i32(1), 64);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->reason, "record nesting exceeds the hard limit of 64");
  // False here means that there is no refusal.
  EXPECT_FALSE(validate_child_value(leaf, Scalar::i32(1), 63));
  // Dictionaries and run-end values take the canonical value of what they encode.
  DataType dict = *datatype::dictionary_datatype(of(DataTypeKindTag::Int16), of(DataTypeKindTag::Int32));
  Result<Scalar> d = scalar_for_datatype(dict, str("12"));
  ASSERT_TRUE(d);
  // The text 12 becomes the value type, int32, and not the int16 of the index.
  EXPECT_EQ(d->kind(), ScalarKind::Int32);
  DataType ree = *datatype::run_end_datatype(fld("run_ends", of(DataTypeKindTag::Int32), false),
                                             fld("values", of(DataTypeKindTag::Int8)));
  // The path leads through values, the child being encoded; 300 exceeds int8. The run ends play no
  // part, because the given scalar is a single value and not an encoded array.
  EXPECT_EQ(message_of(scalar_for_datatype(ree, Scalar::i64(300))),
            "invalid record value at $.values: expected int8, got i64");
}

// Rows are checked against a root field named r, whose struct children are the columns.
// validate_field_value reports whether a row is acceptable, and canonicalize_field_value returns
// the converted row. Each has its own wording for a row of the wrong shape.
TEST(CanonicalWalk, RowEntryPoints) {
  Field root(txt("r"), datatype::struct_datatype({fld("a", of(DataTypeKindTag::Int32)),
                                                  fld("b", of(DataTypeKindTag::Int32), false),
                                                  fld("c", of(DataTypeKindTag::Utf8String))}),
             true);
  struct RowCase {
    const char* what;
    Scalar row;
    std::string refusal;
  };
  // A wrong count or shape is reported at r, faults inside the row at $.r or deeper. The record
  // with just q also lacks the required b, yet the unknown name is what gets reported.
  const RowCase cases[] = {
      {"two items for three children", run({Scalar::i32(1), Scalar::i32(2)}),
       "invalid record value at r: expected 3 values for 3 fields, got 2"},
      {"neither record nor sequence", Scalar::i64(1), "invalid record value at r: expected a record or 3 ordered values, got i64"},
      {"null under a non-nullable child", run({Scalar::i32(1), Scalar::null(), str("x")}),
       "invalid record value at $.r.b: non-nullable field received null"},
      {"record with unknown name", record({{txt("q"), Scalar::i32(1)}}),
       "invalid record value at $.r: record contains unknown field \"q\""},
      {"canonical row", run({Scalar::i32(1), Scalar::i32(2), str("x")}), ""},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = validate_field_value(root, canonicalize_rows(c.row));
    // A successful Status is mapped to empty text, so the canonical row can be compared the same
    // way as the refused ones.
    EXPECT_EQ(s ? std::string() : s.error().message(), c.refusal);
  }
  Scalar canonical = run({Scalar::i32(1), Scalar::i32(2), str("x")});
  Result<Scalar> same = canonicalize_field_value(root, canonical);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->shares_block_with(canonical));
  Result<Scalar> from_record = canonicalize_field_value(root, record({{txt("b"), Scalar::i64(2)}}));
  ASSERT_TRUE(from_record);
  // The record names b alone. The nullable columns a and c are filled with null, and b is narrowed
  // from i64 to int32.
  EXPECT_TRUE(*from_record == run({Scalar::null(), Scalar::i32(2), Scalar::null()}));
  EXPECT_EQ(message_of(canonicalize_field_value(root, Scalar::i64(1))),
            "invalid record value at $.r: expected an ordered sequence of column values, got i64");
  // The first item, 1, narrows without trouble, so the path points at b, where 2^40 exceeds int32.
  EXPECT_EQ(message_of(canonicalize_field_value(root, run({Scalar::i64(1), Scalar::i64(1LL << 40), str("x")}))),
            "invalid record value at $.r.b: integer does not fit declared width");
}

}  // namespace
}  // namespace kestrum::value
