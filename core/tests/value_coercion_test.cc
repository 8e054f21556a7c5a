/*
 * Checks how a value is brought to a column's type and how failures on the way are reported.
 * `coerce_value_kind` is tested first: it may leave a value alone, replace it with one of a kind
 * the type can take, or refuse it. Next come the helpers that move an error's path under an outer
 * name or position. Last is `coerce_to_field`, which converts to the canonical form and then
 * applies the field's null rule, together with two shortcuts that have to agree with that longer
 * route. Messages are often compared in full, so their wording and paths are part of what is
 * tested.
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
#include "kestrum/value/canonical/coerce.h"
#include "kestrum/value/canonical/path.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::value {
namespace {

using datatype::DataTypeKindTag;
using datatype::Layout;
using scalar::ScalarKind;

Text txt(std::string_view s) { return Text::copy_unchecked(s); }
Scalar str(std::string_view s) { return Scalar::string(txt(s)); }
DataType of(DataTypeKindTag tag) { return DataType::of(tag); }
// Builds the sequence values used below, both for list columns and for the pair of type id and
// payload that a union takes.
Scalar run(std::vector<Scalar> items) { return scalar::serie_scalar_from_values(std::move(items)); }

// What the kind coercion makes of one value: kept (no replacement), a
// replacement of a kind and text form, or a refusal.
struct CoercionCase {
  // Shown by the scoped trace when a row fails, so it should identify the row without the values.
  const char* what;
  DataType type;
  Scalar value;
  std::optional<Scalar> replacement;  // nothing: kept
};

// Kept means success without a replacement, not an error: the value goes on as it is and a later
// step may still convert or refuse it. The kind alone decides, which is why a decimal of scale 5
// is kept under a decimal64 type of scale 2. Text for an integer column likewise turns into a wide
// integer, whatever width the column has; `+17` for an Int32 becomes an i128.
TEST(ValueKindCoercion, ReplacementsAndKeptValues) {
  uuid::UuidBytes id = *uuid::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
  // The raw sixteen bytes are what a binary column receives for a UUID, not its 36 characters of
  // text.
  std::string id_bytes(reinterpret_cast<const char*>(id.data()), id.size());
  // POINT (1 2) and an empty line string, little-endian WKB.
  const std::string point("\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\xF0\x3F\x00\x00\x00\x00\x00\x00\x00\x40", 21);
  // The lengths are passed explicitly because the data holds zero bytes, at which a plain C string
  // would end. The point takes 1 byte for the byte order, 4 for the type and two times 8 for the
  // coordinates, 21 in all; the empty line has 1 + 4 and a 4-byte count of zero, 9 in all.
  const std::string empty_line("\x01\x02\x00\x00\x00\x00\x00\x00\x00", 9);
  // Decimals keep their scale in text: 1250 at scale 2 gives `12.50`, -5 at scale 3 gives
  // `-0.005`, and 7 at scale -2 gives `700`. The rows one step past the i64 and u64 limits make
  // sure that 128-bit values are not cut to 64 bits. Going the other way, text up to the i128
  // maximum becomes an i128, 2 to the power 127 becomes a u128, and forty nines fit neither and
  // are kept. A date64 of -1 millisecond belongs to the day before the epoch, so the day is
  // rounded down.
  const CoercionCase cases[] = {
      {"same kind, other parameters", *datatype::decimal64_datatype(10, 2), Scalar::d64(1, 5), std::nullopt},
      {"i64 to utf8 text", of(DataTypeKindTag::Utf8String), Scalar::i64(-42), str("-42")},
      {"zero to text", of(DataTypeKindTag::Utf8String), Scalar::u8(0), str("0")},
      {"lowest i64 to text", of(DataTypeKindTag::Utf8String), Scalar::i64(INT64_MIN), str("-9223372036854775808")},
      {"highest u64 to text", of(DataTypeKindTag::Utf8String), Scalar::u64(UINT64_MAX), str("18446744073709551615")},
      {"i128 below i64 to text", of(DataTypeKindTag::Utf8String), Scalar::i128(int256::int128(INT64_MIN) - 1),
       str("-9223372036854775809")},
      {"i128 above u64 to text", of(DataTypeKindTag::Utf8String), Scalar::i128(int256::int128(UINT64_MAX) + 1),
       str("18446744073709551616")},
      {"decimal to text", of(DataTypeKindTag::Utf8String), Scalar::d64(1250, 2), str("12.50")},
      {"negative decimal below one to text", of(DataTypeKindTag::Utf8String), Scalar::d64(-5, 3), str("-0.005")},
      {"decimal of a negative scale to text", of(DataTypeKindTag::Utf8String), Scalar::d64(7, -2), str("700")},
      {"decimal of scale zero to text", of(DataTypeKindTag::Utf8String), Scalar::d64(-42, 0), str("-42")},
      {"decimal above u64 to text", of(DataTypeKindTag::Utf8String),
       Scalar::d128(int256::int128(UINT64_MAX) * 10 + 1, 1), str("18446744073709551615.1")},
      {"highest u128 to text", of(DataTypeKindTag::Utf8String), Scalar::u128(~int256::uint128(0)),
       str("340282366920938463463374607431768211455")},
      {"boolean to text", of(DataTypeKindTag::LargeUtf8String), Scalar::boolean(false), str("false")},
      {"uuid to text", of(DataTypeKindTag::Utf8String), Scalar::uuid(id), str("00112233-4455-6677-8899-aabbccddeeff")},
      {"version to text", of(DataTypeKindTag::Utf8String), Scalar::version({4, 4, 0}), str("4.4")},
      {"side to its name", of(DataTypeKindTag::Utf8String), Scalar::side(1), str("BUY")},
      {"date32 to text", of(DataTypeKindTag::Utf8String), Scalar::temporal(ScalarKind::Date32, 1, TimeUnit::Day),
       str("1970-01-02")},
      {"date64 to the date of its day", of(DataTypeKindTag::Utf8String),
       Scalar::temporal(ScalarKind::Date64, -1, TimeUnit::Millisecond), str("1969-12-31")},
      {"timezone to text: kept", of(DataTypeKindTag::Utf8String), Scalar::timezone(2), std::nullopt},
      {"interval to text: kept", of(DataTypeKindTag::Utf8String), Scalar::interval({1, 0, 0, TimeUnit::YearMonth}),
       std::nullopt},
      {"sequence to text: kept", of(DataTypeKindTag::Utf8String), run({Scalar::i32(1)}), std::nullopt},
      {"geometry to its WKT text", of(DataTypeKindTag::Utf8String), Scalar::geometry(point), str("POINT (1 2)")},
      {"geography to its WKT text", of(DataTypeKindTag::LargeUtf8String), Scalar::geography(empty_line),
       str("LINESTRING EMPTY")},
      {"bytes to text", of(DataTypeKindTag::Utf8String), Scalar::bytes("ab"), str("ab")},
      {"uuid to bytes", of(DataTypeKindTag::Binary), Scalar::uuid(id), Scalar::bytes(id_bytes)},
      {"text to bytes", of(DataTypeKindTag::LargeBinary),
       str("hi"), Scalar::bytes("hi")},
      {"i64 to bytes: kept", of(DataTypeKindTag::Binary), Scalar::i64(1), std::nullopt},
      {"plus sign text to integer", of(DataTypeKindTag::Int32), str("+17"), Scalar::i128(17)},
      {"text above i128 to u128", of(DataTypeKindTag::UInt64), str("170141183460469231731687303715884105728"),
       Scalar::u128(static_cast<int256::uint128>(1) << 127)},
      {"forty nines: kept", of(DataTypeKindTag::Int64), str(std::string(40, '9')), std::nullopt},
      {"minus alone: kept", of(DataTypeKindTag::Int32), str("-"), std::nullopt},
      {"digit then letter: kept", of(DataTypeKindTag::Int32), str("1a"), std::nullopt},
      {"surrounding white space trimmed", of(DataTypeKindTag::Int16), str("\xE2\x80\x83 7\n"), Scalar::i128(7)},
      {"trailing space alone trimmed", of(DataTypeKindTag::Int16), str("7 "), Scalar::i128(7)},
      {"leading tab alone trimmed", of(DataTypeKindTag::Int16), str("\t7"), Scalar::i128(7)},
      {"trailing wide space trimmed", of(DataTypeKindTag::Int16), str("7\xE3\x80\x80"), Scalar::i128(7)},
      {"inner space kept: kept", of(DataTypeKindTag::Int16), str("7 7"), std::nullopt},
      {"boolean text in capitals", of(DataTypeKindTag::Boolean), str("FALSE"), Scalar::boolean(false)},
      {"boolean yes: kept", of(DataTypeKindTag::Boolean), str("yes"), std::nullopt},
      {"float 1.", of(DataTypeKindTag::Float64), str("1."), Scalar::f64(1.0)},
      {"float with thousands separator: kept", of(DataTypeKindTag::Float64), str("1,000.5"), std::nullopt},
      {"float negative infinity", of(DataTypeKindTag::Float16), str("-Infinity"), Scalar::f64(-INFINITY)},
      {"integer to float: kept", of(DataTypeKindTag::Float64), Scalar::i32(1), std::nullopt},
      {"text to uuid: kept for the leaf rule", of(DataTypeKindTag::Uuid), str("x"), std::nullopt},
  };
  for (const CoercionCase& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::optional<Scalar>> r = coerce_value_kind(c.type, c.value);
    // Kept and replaced values both arrive as success, so an error here fails the row before the
    // optional is looked at.
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->has_value(), c.replacement.has_value());
    if (c.replacement) {
      // The kind is compared by name as well as by value, so a row that yields the wrong kind says
      // which one it got.
      EXPECT_EQ(scalar::scalar_kind_name(**r), scalar::scalar_kind_name(*c.replacement));
      EXPECT_TRUE(**r == *c.replacement);
    }
  }
}

TEST(ValueKindCoercion, NanTextIsTheQuietNan) {
  Result<std::optional<Scalar>> r = coerce_value_kind(of(DataTypeKindTag::Float32), str("-nan"));
  ASSERT_TRUE(r && *r);
  // A NaN is unequal to itself, so the bits are compared. The expected pattern has the sign bit
  // clear, which shows that the minus in `-nan` is dropped, and the result is an f64 although the
  // column is Float32.
  EXPECT_EQ(std::bit_cast<uint64_t>((*r)->as_f64()), 0x7FF8000000000000u);
}

TEST(ValueKindCoercion, RecordToMapAndRefusals) {
  DataType by_name = *datatype::map_entries_field(of(DataTypeKindTag::Utf8String), of(DataTypeKindTag::Int64), false);
  // The field names become the text keys of the map and keep the order of the fields.
  Scalar rec = *scalar::record_scalar_from_fields({"x", Scalar::i64(1)}, {"y", Scalar::i64(2)});
  Result<std::optional<Scalar>> m = coerce_value_kind(by_name, rec);
  // Two checks in one: the call succeeded, and it returned a replacement instead of keeping the
  // record.
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->kind(), ScalarKind::Map);
  ASSERT_EQ((*m)->mapping_pairs().size(), 2u);
  EXPECT_TRUE((*m)->mapping_pairs()[0].first == str("x"));

  // Bytes that are not US-ASCII cannot become an ascii value.
  DataType sized_ascii = *datatype::string_datatype(datatype::Charset::UsAscii, Layout::Sized, 4);
  Result<std::optional<Scalar>> bad = coerce_value_kind(sized_ascii, Scalar::bytes("a\xC3"));
  ASSERT_FALSE(bad);
  // The direct call gives the bare reason; the path prefix is added by the entry point checked
  // below.
  EXPECT_NE(bad.error().message().find("us-ascii"), std::string::npos) << bad.error().message();
  // Through the entry point the coercion error is the reason at "$".
  Result<Scalar> through = scalar_for_datatype(sized_ascii, Scalar::bytes("a\xC3"));
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), "invalid record value at $: " + bad.error().message());

  // Geometry bytes the WKB reader refuses cannot be written as WKT.
  Result<std::optional<Scalar>> wkt = coerce_value_kind(of(DataTypeKindTag::Utf8String), Scalar::geometry("\x02"));
  ASSERT_FALSE(wkt);
  // The first byte of WKB states the byte order and must be 0 or 1, so the value 2 is refused at
  // byte 0.
  EXPECT_NE(wkt.error().message().find("invalid wkb data at byte 0"), std::string::npos) << wkt.error().message();

  // Temporal text the reader refuses.
  Result<Scalar> date = scalar_for_datatype(of(DataTypeKindTag::Date32), str("2024-13-01"));
  ASSERT_FALSE(date);
  // Searching backwards from position 0 can match at the very start alone, so this tests the
  // prefix and leaves the date reader's own wording open.
  EXPECT_EQ(date.error().message().rfind("invalid record value at $: ", 0), 0u);
}

// Re-rooting puts outer steps between the `$` and the rest of the path that the inner error
// already carries. An error without a path of its own becomes a record error, with its full
// message as the reason.
TEST(PathText, ReRootingErrors) {
  struct Case {
    const char* what;
    Error inner;
    std::optional<PathStep> first;
    std::optional<PathStep> second;
    std::string message;
  };
  // The rows are kept modifiable because the loop moves the inner error out of them, so a row can
  // be used once.
  std::vector<Case> cases;
  // `$[2]` under the name `tags` becomes `$.tags[2]`: the inner position stays and the name goes
  // in front of it.
  cases.push_back({"record error under a name", Error::invalid_record(txt("$[2]"), txt("record contains a duplicate field name")),
                   PathStep::name(txt("tags")), std::nullopt,
                   "invalid record value at $.tags[2]: record contains a duplicate field name"});
  cases.push_back({"other variant becomes a record error", Error::unknown_data_type(txt("nope")),
                   PathStep::name(txt("price")), std::nullopt,
                   "invalid record value at $.price: " + Error::unknown_data_type(txt("nope")).message()});
  cases.push_back({"no segment keeps a record error", Error::invalid_record(txt("$.a"), txt("r")), std::nullopt,
                   std::nullopt, "invalid record value at $.a: r"});
  cases.push_back({"no segment turns another error into one at $", Error::unknown_data_type(txt("q")), std::nullopt,
                   std::nullopt, "invalid record value at $: " + Error::unknown_data_type(txt("q")).message()});
  // The steps are given from the outside in: `a`, then position 4, then the inner `.z`.
  cases.push_back({"name and position", Error::invalid_record(txt("$.z"), txt("r")), PathStep::name(txt("a")),
                   PathStep::position(4), "invalid record value at $.a[4].z: r"});
  cases.push_back({"an empty first slot", Error::invalid_record(txt("$"), txt("r")), std::nullopt,
                   PathStep::position(4), "invalid record value at $[4]: r"});
  // A name that is not a plain identifier is written in brackets as a quoted string, with its
  // inner quotes escaped.
  cases.push_back({"name with a quote", Error::invalid_record(txt("$"), txt("r")), PathStep::name(txt("say \"hi\"")),
                   std::nullopt, "invalid record value at $[\"say \\\"hi\\\"\"]: r"});
  // Thirty-two letters still get the dot form.
  cases.push_back({"name of exactly 32 bytes", Error::invalid_record(txt("$"), txt("r")),
                   PathStep::name(txt(std::string(32, 'a'))), std::nullopt,
                   "invalid record value at $." + std::string(32, 'a') + ": r"});
  cases.push_back({"name starting with a digit", Error::invalid_record(txt("$"), txt("r")), PathStep::name(txt("1a")),
                   std::nullopt, "invalid record value at $[\"1a\"]: r"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two steps need both slots filled. Otherwise the single segment is whichever slot is set, or
    // nothing when both are empty, which covers the rows that expect the path to stay as it is.
    Error rerooted = c.first && c.second ? error_under_steps(std::move(c.inner), *c.first, *c.second)
                                         : error_at_segment(std::move(c.inner), c.first ? c.first : c.second);
    EXPECT_EQ(rerooted.message(), c.message);
  }
  // The message uses the type's own name, `large_utf8`, which differs from the spelling of the
  // tag.
  EXPECT_EQ(validated_value_error(of(DataTypeKindTag::LargeUtf8String)).message(),
            "invalid record value at $: validated large_utf8 value could not be canonicalized");
  // The parse target `date` is turned into readable words and the position moves to the end of the
  // sentence, with no path in front.
  EXPECT_EQ(error_reason_text(Error::parse("date", 5, txt("expected a month"))),
            "expected an ISO date: expected a month at byte 5");
}

// The conversion runs before the null check, so a value that turns into null on the way is treated
// like a null that was passed in. Empty text for an integer column is such a case: it is refused
// as a null, not as bad text.
TEST(CoerceToField, CanonicalFormThenNullRule) {
  Field ints(txt("n"), of(DataTypeKindTag::Int32), false);
  // The space in the name forces the bracketed form of the path in the refusal.
  Field spaced(txt("odd name"), of(DataTypeKindTag::Int32), false);
  Field nullable(txt("n"), of(DataTypeKindTag::Int32), true);
  Field variant_strict(txt("v"), of(DataTypeKindTag::Variant), false);
  Field variant_loose(txt("v"), of(DataTypeKindTag::Variant), true);
  // The item field has a name of its own, and it appears in error paths behind the position:
  // `$.items[2].item`.
  Field items(txt("items"), datatype::serie_datatype(DataTypeKindTag::Serie, Field(txt("item"), of(DataTypeKindTag::Int8), true)),
              true);
  std::vector<datatype::UnionMember> members;
  // The 1 is the type id that the first half of a union pair has to name; the member itself
  // accepts null.
  members.push_back({1, Field(txt("a"), of(DataTypeKindTag::Int32), true)});
  DataType u = *datatype::union_datatype(std::move(members), UnionMode::Sparse);
  // Used with a pair whose payload is null. The pair is not null itself, yet the strict field
  // refuses it, so the null rule looks through to the payload.
  Field union_strict(txt("u"), u, false);
  Field union_loose(txt("u"), u, true);
  struct Case {
    const char* what;
    const Field* field;
    Scalar value;
    std::string refusal;
  };
  // An empty refusal means the value is accepted. In the list row the two values of 1 fit an int8
  // although they arrive as i32, and 999 does not, so the error names position 2.
  const Case cases[] = {
      {"text converted", &ints, str("12"), ""},
      {"null into a non-nullable field", &ints, Scalar::null(), "invalid record value at $.n: non-nullable field received null"},
      {"empty text becomes null and is refused", &ints, str(""),
       "invalid record value at $.n: non-nullable field received null"},
      {"non-identifier field name", &spaced, Scalar::null(),
       "invalid record value at $[\"odd name\"]: non-nullable field received null"},
      {"null into a nullable field", &nullable, Scalar::null(), ""},
      {"null into a non-nullable variant field", &variant_strict, Scalar::null(),
       "invalid record value at $.v: non-nullable field received null"},
      {"null into a nullable variant field", &variant_loose, Scalar::null(), ""},
      {"conversion error re-rooted under the field", &items, run({Scalar::i32(1), Scalar::i32(1), Scalar::i32(999)}),
       "invalid record value at $.items[2].item: expected int8, got i32"},
      {"union pair with a null payload, strict", &union_strict, run({Scalar::i64(1), Scalar::null()}),
       "invalid record value at $.u: non-nullable field received null"},
      {"union pair with a null payload, nullable", &union_loose, run({Scalar::i64(1), Scalar::null()}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Scalar> r = coerce_to_field(*c.field, c.value);
    // Success is mapped to the empty string so that one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.refusal);
  }
  Result<Scalar> twelve = coerce_to_field(ints, str("12"));
  ASSERT_TRUE(twelve);
  // The table above compares refusals alone; here the value is shown to have reached the column's
  // own kind, not the wide integer of the first coercion step.
  EXPECT_EQ(twelve->kind(), ScalarKind::Int32);
}

// A value said to be settled is exactly what the gate answers for it; a
// value that still needs converting, or a null, is never said to be.
TEST(CoerceToField, SettledValuesAreAnsweredAsTheyStand) {
  Field ints(txt("n"), of(DataTypeKindTag::Int32), false);
  Field text(txt("t"), of(DataTypeKindTag::Utf8String), true);
  Field floats(txt("f"), of(DataTypeKindTag::Float64), true);
  Field items(txt("items"), datatype::serie_datatype(DataTypeKindTag::Serie, Field(txt("item"), of(DataTypeKindTag::Int8), true)),
              true);
  struct Case {
    const char* what;
    const Field* field;
    Scalar value;
    bool settled;
  };
  // False does not promise that the value would change, merely that it has to go through the gate:
  // a float is reported as unsettled even in a float column. Empty text is settled under a text
  // column, in contrast to the integer column where it turns into null. A null inside the list
  // does not unsettle it, since the item field is nullable, but one item of another width does.
  const Case cases[] = {
      {"integer of the column's own width", &ints, Scalar::i32(7), true},
      {"integer of another width", &ints, Scalar::i64(7), false},
      {"text into an integer column", &ints, str("7"), false},
      {"null into a non-nullable column", &ints, Scalar::null(), false},
      {"null into a nullable column", &text, Scalar::null(), false},
      {"text into a text column", &text, str("abc"), true},
      {"empty text into a text column", &text, str(""), true},
      {"number into a text column", &text, Scalar::i32(3), false},
      {"float into a float column", &floats, Scalar::f64(1.5), false},
      {"sequence of the item's own kind, a null among them", &items, run({Scalar::i8(1), Scalar::null()}), true},
      {"sequence holding a wider integer", &items, run({Scalar::i8(1), Scalar::i32(2)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_settled_for_field(*c.field, c.value), c.settled);
    // Unsettled rows end here, because the table makes no statement about what the gate does with
    // them.
    if (!c.settled) continue;
    Result<Scalar> r = coerce_to_field(*c.field, c.value);
    ASSERT_TRUE(r);
    // Equality is taken from the ordering of scalars, so the answer must rank exactly level with
    // the value passed in.
    EXPECT_EQ(*r <=> c.value, std::strong_ordering::equal);
  }
}

// A number under plain text takes the text form the full canonical walk
// gives it; any other value, or text of another layout, is not answered.
TEST(CoerceToField, NumbersIntoPlainTextAsTheWalkStatesThem) {
  // The extremes of the signed and unsigned types are here, along with 128-bit values and decimals
  // of positive, zero and negative scale. These are the places where a separate formatter could
  // drift from the walk.
  const Scalar numbers[] = {
      Scalar::i8(-128),  Scalar::i32(0),           Scalar::i64(INT64_MIN),           Scalar::u64(UINT64_MAX),
      Scalar::u16(7),    Scalar::i128(-(int256::int128(1) << 100)), Scalar::u128(~int256::uint128(0)),
      Scalar::d32(-5, 3), Scalar::d64(1250, 2),    Scalar::d128(100, 0),             Scalar::d64(7, -2),
  };
  DataType text = of(DataTypeKindTag::Utf8String);
  Field column(txt("t"), text, false);
  for (const Scalar& v : numbers) {
    SCOPED_TRACE(scalar::scalar_kind_name(v));
    // Three routes to the same text are compared: the shortcut, the full walk and the gate for a
    // column. A change to number formatting in one of them has to be made in the others too.
    std::optional<Scalar> fast = number_as_plain_text(v);
    Result<Scalar> walked = canonicalize_for_datatype(text, v);
    // These assertions stop the test before an empty result is dereferenced below.
    ASSERT_TRUE(walked.has_value());
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(fast->kind(), walked->kind());
    EXPECT_EQ(*fast <=> *walked, std::strong_ordering::equal);
    Result<Scalar> gated = coerce_to_field(column, v);
    ASSERT_TRUE(gated.has_value());
    EXPECT_EQ(*gated <=> *walked, std::strong_ordering::equal);
  }
  // Text that already reads as a number is not answered either, so an empty result means that the
  // shortcut does not apply, not that the value is invalid.
  for (const Scalar& v : {Scalar::f64(1.5), Scalar::boolean(true), str("12"), Scalar::null()})
    EXPECT_FALSE(number_as_plain_text(v).has_value()) << scalar::scalar_kind_name(v);
  // The shortcut sees the value and not the column, so the type has to be asked about separately.
  // Large text does not count as plain, although it holds the same characters.
  EXPECT_TRUE(is_plain_text_type(text));
  EXPECT_FALSE(is_plain_text_type(of(DataTypeKindTag::LargeUtf8String)));
  EXPECT_FALSE(is_plain_text_type(of(DataTypeKindTag::Int32)));
}

}  // namespace
}  // namespace kestrum::value
