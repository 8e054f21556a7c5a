/*
 * Checks that typed values and their JSON documents turn into each other exactly, and that
 * documents which cannot be read are refused with an exact message and place. Small helpers wrap
 * the wire reader and writer: a text becomes a Scalar or an error, and a Scalar becomes text, so
 * the tables below compare plain strings. Some tests go both ways, some fix the written bytes
 * alone, and some feed in looser input and look at the normal form that is written back. The
 * refusal tables compare whole messages with line and column, so a change in the order of the
 * reader's checks shows up here as well as a change of wording. The helpers keep no state between
 * calls, so each row stands alone.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/int256/int256.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/wire/value_document.h"

namespace {

using namespace kestrum;
using scalar::ScalarKind;
using datatype::TimeUnit;
using int256::I256;
using int256::int128;
using int256::uint128;

// A whole text holding one document; only whitespace may follow it.
Result<Scalar> typed_value_from_json(std::string_view text) {
  json::WireReader reader(text);
  // An error from the reader is returned from here, so the end of the text is checked only after a
  // whole value has been read.
  KS_ASSIGN_OR_RETURN(Scalar value, wire::read_structural_wire(reader));
  // Without this step a text with something left over after its first document would count as
  // read, and the tables would not notice the remainder.
  KS_TRY(reader.finish());
  return value;
}

// The writer appends to the string it is given, so it starts from an empty one here and the result
// is the document alone.
std::string typed_value_to_json(const Scalar& value) {
  std::string out;
  wire::write_typed_value(out, value);
  return out;
}

// The framework's message of a refusal, with its position when it has one.
std::string refusal(std::string_view text) {
  auto r = typed_value_from_json(text);
  // A document that was expected to fail but was read comes back with the prefix "read: " and its
  // value. That cannot equal an expected message, and the failed comparison then shows what the
  // reader made of the text.
  if (r) return "read: " + typed_value_to_json(*r);
  const auto* j = error_as<errors::Json>(r.error());
  // Any other kind of error is recorded as a failure. EXPECT lets the function go on, so the next
  // line has to return the bare message before the null pointer is used.
  EXPECT_NE(j, nullptr) << r.error().message();
  if (j == nullptr) return r.error().message();
  std::string out = j->error.description.to_string();
  if (j->error.line != 0) out += " at line " + std::to_string(j->error.line) + " column " + std::to_string(j->error.column);
  return out;
}

// Reads a text and writes the value back, which gives its normal form. A refusal becomes a string
// with the prefix "refused: ", so a comparison with an expected document fails and shows the
// reason.
std::string written(std::string_view text) {
  auto r = typed_value_from_json(text);
  if (!r) return "refused: " + r.error().message();
  return typed_value_to_json(*r);
}

// For tests that need the value itself and not its text. ASSERT macros can be used only in
// functions that return void, so a refusal is recorded with EXPECT and a null value is handed
// back. A caller that goes on to use something specific to a kind should check the kind first.
Scalar read_ok(std::string_view text) {
  auto r = typed_value_from_json(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : Scalar::null();
}

// Builds a record of two fields. The result is dereferenced without a check, so the names passed
// in must make a valid record. The order of the arguments is not the order in the document: given
// "b" and then a name starting with "a", the writer puts the "a" field first.
Scalar record2(std::string_view a, Scalar va, std::string_view b, Scalar vb) {
  return *scalar::record_scalar_from_fields(scalar::NamedValue{a, std::move(va)}, scalar::NamedValue{b, std::move(vb)});
}

// Every kind written as its document reads back as an equal value, and the
// document written again is the same bytes.
TEST(WireValue, EveryKindRoundTrips) {
  const uint8_t wkb_point[] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 240, 63, 0, 0, 0, 0, 0, 0, 0, 64};
  // The length is passed explicitly because the bytes contain zeros; a view made from the pointer
  // alone would end at the first of them. The view points into the array, which lives until the
  // test ends.
  const std::string_view point(reinterpret_cast<const char*>(wkb_point), sizeof wkb_point);
  const uint8_t variant_metadata[] = {1, 0, 0};
  const uint8_t variant_value[] = {12, 7};  // an int8 7
  auto paris = timezone::parse_timezone("Europe/Paris");
  // Rows of the table dereference this result, so the test has to stop here if the zone cannot be
  // found.
  ASSERT_TRUE(paris);
  auto utc = timezone::parse_timezone("UTC");
  // The rows lean towards the edges of each range: lowest and highest integers, negative zero,
  // infinity, and times of day at 86400 and -1 seconds, which have no clock text. Fixed layouts
  // are filled exactly, as "abc" in 3, while sized ones stay below their maximum, as "ab" in 8. A
  // NaN with a payload of its own does not belong here: reading folds NaNs into one bit pattern,
  // so the second writing would differ from the first. When a kind or layout is added, it needs a
  // row here.
  const std::vector<Scalar> values = {
      Scalar::null(),
      Scalar::boolean(true),
      Scalar::i8(-128),
      Scalar::i16(32767),
      Scalar::i32(-5),
      Scalar::i64(std::numeric_limits<int64_t>::min()),
      Scalar::u8(255),
      Scalar::u16(65535),
      Scalar::u32(4000000000u),
      Scalar::u64(std::numeric_limits<uint64_t>::max()),
      Scalar::i128(std::numeric_limits<int128>::min()),
      Scalar::u128(~static_cast<uint128>(0)),
      Scalar::f16_bits(0x3c00),
      Scalar::f32(1.5f),
      Scalar::f64(-0.0),
      Scalar::f64(std::numeric_limits<double>::infinity()),
      Scalar::d32(-12345, 2),
      Scalar::d64(std::numeric_limits<int64_t>::max(), -3),
      Scalar::d128(std::numeric_limits<int128>::min(), 38),
      Scalar::d256(*int256::parse_i256("-57896044618658097711785492504343953926634992332820282019728792003956564819968"), 0),
      Scalar::temporal(ScalarKind::Date32, 0, TimeUnit::Day),
      Scalar::temporal(ScalarKind::Date32, 2932897, TimeUnit::Day),  // 10000-01-01: the triple
      Scalar::temporal(ScalarKind::Date64, 86400000, TimeUnit::Millisecond),
      Scalar::temporal(ScalarKind::Time32, 3723, TimeUnit::Second),
      Scalar::temporal(ScalarKind::Time32, 86400, TimeUnit::Second),
      Scalar::temporal(ScalarKind::Time32, -1, TimeUnit::Second),
      Scalar::temporal(ScalarKind::Time64, 1, TimeUnit::Nanosecond),
      Scalar::temporal(ScalarKind::DateTime64, 1700000000123456, TimeUnit::Microsecond),
      Scalar::temporal(ScalarKind::DateTime64, 0, TimeUnit::Nanosecond, paris->id()),
      Scalar::temporal(ScalarKind::DateTime64, 5, TimeUnit::Second, utc->id()),
      Scalar::temporal(ScalarKind::Duration32, 90, TimeUnit::Second),
      Scalar::temporal(ScalarKind::Duration64, 3, TimeUnit::Day),
      Scalar::temporal(ScalarKind::Duration64, -1500, TimeUnit::Millisecond),
      Scalar::interval({1, 2, 3, TimeUnit::MonthDayNano}),
      Scalar::interval({0, 3, 5000000, TimeUnit::DayTime}),
      Scalar::interval({14, 0, 0, TimeUnit::YearMonth}),
      Scalar::string(Text::from_static("h\xc3\xa9llo \"q\"\n")),
      Scalar::string_of(ScalarKind::LargeUtf8String, Text::from_static("abc")),
      Scalar::string_of(ScalarKind::FixedAsciiString, Text::from_static("abc"), 3),
      Scalar::string_of(ScalarKind::SizedCp1252String, Text::from_static("ab"), 8),
      Scalar::string_of(ScalarKind::AsciiStringView, Text::from_static("x")),
      Scalar::code(ScalarKind::Country, Text::from_static("FR")),
      Scalar::code(ScalarKind::Ccy, Text::from_static("EUR")),
      Scalar::code(ScalarKind::MicCode, Text::from_static("XPAR")),
      Scalar::code(ScalarKind::CfiCode, Text::from_static("ESVUFR")),
      Scalar::code(ScalarKind::IsinCode, Text::from_static("US0378331005")),
      Scalar::code(ScalarKind::CusipCode, Text::from_static("037833100")),
      Scalar::code(ScalarKind::SedolCode, Text::from_static("B0YBKJ7")),
      Scalar::code(ScalarKind::BloombergCode, Text::from_static("AAPL US Equity")),
      Scalar::code(ScalarKind::FIGICode, Text::from_static("BBG000B9XRY4")),
      Scalar::code(ScalarKind::State, Text::from_static("20NEW")),
      Scalar::code(ScalarKind::TimeInForce, Text::from_static("DAY")),
      Scalar::code(ScalarKind::Unit, Text::from_static("kg")),
      Scalar::side(1),
      Scalar::uuid(*uuid::parse_uuid("00112233-4455-6677-8899-aabbccddeeff")),
      Scalar::version({1, 2, 0}),
      Scalar::timezone(paris->id()),
      Scalar::mime_type(Text::from_static("text/plain")),
      Scalar::url(scalar::UriParts{Text::from_static("https"), Text::from_static("example.com:8080"),
                                   Text::from_static("/a/b"), true, Text::from_static("x=1"), Text::from_static("top")}),
      Scalar::urn(scalar::UriParts{Text::from_static("urn"), Text(), Text::from_static("isbn:0451450523"), false,
                                   std::nullopt, std::nullopt}),
      Scalar::bytes(std::string_view("\x00\x0a\xff", 3)),
      Scalar::bytes(""),
      Scalar::bytes_of(ScalarKind::LargeBinary, "abc"),
      Scalar::bytes_of(ScalarKind::FixedBinary, "abcd", 4),
      Scalar::bytes_of(ScalarKind::SizedBinary, "ab", 4),
      Scalar::geometry(point),
      Scalar::geography(point),
      Scalar::variant(std::string_view(reinterpret_cast<const char*>(variant_metadata), 3),
                      std::string_view(reinterpret_cast<const char*>(variant_value), 2)),
      scalar::serie_scalar_from_values({}),
      scalar::serie_scalar_from_values({Scalar::i8(1), Scalar::null()}),
      Scalar::serie_of(ScalarKind::SerieView, Arc<scalar::Run>::make(std::vector<Scalar>{Scalar::u8(1)})),
      Scalar::serie_of(ScalarKind::FixedSizeSerie, Arc<scalar::Run>::make(std::vector<Scalar>{Scalar::u8(2)})),
      Scalar::serie_of(ScalarKind::LargeSerie, Arc<scalar::Run>::make(std::vector<Scalar>{Scalar::u8(3)})),
      Scalar::serie_of(ScalarKind::LargeSerieView, Arc<scalar::Run>::make(std::vector<Scalar>{Scalar::u8(4)})),
      *scalar::mapping_scalar_from_pairs({{Scalar::u8(1), Scalar::boolean(true)}}),
      Scalar::mapping_of(ScalarKind::SortedMap,
                         scalar::mapping_scalar_from_pairs({{Scalar::u8(2), Scalar::null()}})->pairs_block()),
      scalar::empty_mapping_scalar(),
      scalar::empty_record_scalar(),
      record2("a\"b", Scalar::i32(1), "z", scalar::serie_scalar_from_values({Scalar::string(Text::from_static("s"))})),
  };
  // Each value goes through write, read and write again. The first text is kept, since it is both
  // the input of the reader and the measure for the second writing.
  for (const Scalar& v : values) {
    const std::string json = typed_value_to_json(v);
    auto back = typed_value_from_json(json);
    // The lines below dereference the result, so a refusal ends the whole test at this row; the
    // EXPECT lines after it let the remaining rows run.
    ASSERT_TRUE(back) << json << ": " << back.error().message();
    // The kind is compared on its own so that a lost layout, such as a serie_view coming back as a
    // plain serie, is caught whatever equality makes of the two.
    EXPECT_EQ(back->kind(), v.kind()) << json;
    EXPECT_TRUE(*back == v) << json << " read back as " << typed_value_to_json(*back);
    // Comparing bytes catches what equality of values may let pass. Negative zero equals positive
    // zero as a number, but its document holds 0x8000000000000000 and would show a lost sign.
    EXPECT_EQ(typed_value_to_json(*back), json);
  }
}

// Fixes the exact bytes of the writer, without reading them. The round trip cannot do this: if
// reader and writer changed their format together, it would still pass, while documents already
// stored elsewhere would no longer match.
TEST(WireValue, WrittenForms) {
  // One value and its complete document, including the order of keys and the absence of spaces.
  // The type comes before the value, and null has no value key at all.
  struct Case {
    Scalar value;
    const char* json;
  };
  // Used for a date32 that carries a zone. The writer gives it as a triple with its zone, but the
  // reader accepts only NAIVE for date32, so such a row fits in this table and not in the round
  // trip.
  auto utc = timezone::parse_timezone("UTC");
  // Floats are written as their bits in hex, because JSON has no number for infinity or NaN and a
  // decimal text could lose digits. The coefficient of a d256 is quoted, while narrower decimals
  // use a bare number. A date or time of day takes its readable text where it has one: 3723
  // seconds is 3600 + 120 + 3, so "01:02:03". Otherwise it becomes a triple of count, unit and
  // zone, as for 86400 seconds or day 2932897. Plain strings and bytes stand bare; other layouts
  // need an object naming the layout.
  const Case cases[] = {
      {Scalar::null(), R"({"type":"null"})"},
      {Scalar::boolean(true), R"({"type":"bool","value":true})"},
      {Scalar::i128(std::numeric_limits<int128>::min()),
       R"({"type":"i128","value":-170141183460469231731687303715884105728})"},
      {Scalar::u128(~static_cast<uint128>(0)), R"({"type":"u128","value":340282366920938463463374607431768211455})"},
      {Scalar::f16_bits(0x3c00), R"({"type":"f16","value":"0x3c00"})"},
      {Scalar::f16_bits(0xfc00), R"({"type":"f16","value":"0xfc00"})"},
      {Scalar::f32(1.5f), R"({"type":"f32","value":"0x3fc00000"})"},
      {Scalar::f32(std::bit_cast<float>(1u)), R"({"type":"f32","value":"0x00000001"})"},
      {Scalar::f64(-0.0), R"({"type":"f64","value":"0x8000000000000000"})"},
      {Scalar::f64(std::numeric_limits<double>::infinity()), R"({"type":"f64","value":"0x7ff0000000000000"})"},
      {Scalar::f64(std::bit_cast<double>(0x7ff0000000000123ull)), R"({"type":"f64","value":"0x7ff0000000000123"})"},
      {Scalar::d32(-12345, 2), R"({"type":"d32","value":[-12345,2]})"},
      {Scalar::d64(5, -3), R"({"type":"d64","value":[5,-3]})"},
      {Scalar::d128(12, 2), R"({"type":"d128","value":[12,2]})"},
      {Scalar::d256(I256::from_i64(12), 2), R"({"type":"d256","value":["12",2]})"},
      {Scalar::temporal(ScalarKind::Date32, 0, TimeUnit::Day), R"({"type":"date32","value":"1970-01-01"})"},
      {Scalar::temporal(ScalarKind::Date32, 2932897, TimeUnit::Day), R"({"type":"date32","value":[2932897,"day","NAIVE"]})"},
      {Scalar::temporal(ScalarKind::Date32, 1, TimeUnit::Day, utc->id()), R"({"type":"date32","value":[1,"day","UTC"]})"},
      {Scalar::temporal(ScalarKind::Date64, 0, TimeUnit::Millisecond),
       R"({"type":"date64","value":[0,"millisecond","NAIVE"]})"},
      {Scalar::temporal(ScalarKind::Time32, 86400, TimeUnit::Second), R"({"type":"time32","value":[86400,"second","NAIVE"]})"},
      {Scalar::temporal(ScalarKind::Time32, -1, TimeUnit::Second), R"({"type":"time32","value":[-1,"second","NAIVE"]})"},
      {Scalar::temporal(ScalarKind::Time32, 3723, TimeUnit::Second), R"({"type":"time32","value":"01:02:03"})"},
      {Scalar::temporal(ScalarKind::Duration64, 3, TimeUnit::Day), R"({"type":"duration64","value":[3,"day","NAIVE"]})"},
      {Scalar::interval({1, 2, 3, TimeUnit::MonthDayNano}),
       R"({"type":"interval","value":{"months":1,"days":2,"nanoseconds":3,"unit":"month_day_nano"}})"},
      {Scalar::string(Text::from_static("abc")), R"({"type":"string","value":"abc"})"},
      {Scalar::string_of(ScalarKind::FixedAsciiString, Text::from_static("abc"), 3),
       R"({"type":"string","value":{"layout":"fixed_ascii","fixed":3,"text":"abc"}})"},
      {Scalar::string_of(ScalarKind::SizedCp1252String, Text::from_static("abc"), 9),
       R"({"type":"string","value":{"layout":"sized_cp1252","fixed":9,"text":"abc"}})"},
      {Scalar::string_of(ScalarKind::LargeUtf8String, Text::from_static("abc")),
       R"({"type":"string","value":{"layout":"large_utf8","text":"abc"}})"},
      {Scalar::bytes(""), R"({"type":"bytes","value":[]})"},
      {Scalar::bytes(std::string_view("\x00\x0a\xff", 3)), R"({"type":"bytes","value":[0,10,255]})"},
      {Scalar::bytes_of(ScalarKind::FixedBinary, "ab", 2),
       R"({"type":"bytes","value":{"layout":"fixed_binary","fixed":2,"bytes":[97,98]}})"},
      {Scalar::side(1), R"({"type":"side","value":"BUY"})"},
      {Scalar::version({1, 2, 0}), R"({"type":"version","value":"1.2"})"},
      {scalar::empty_record_scalar(), R"({"type":"struct","value":{}})"},
      {scalar::empty_mapping_scalar(), R"({"type":"map","value":[]})"},
      {record2("b", Scalar::i8(2), "a\n\"", Scalar::i8(1)),
       R"({"type":"struct","value":{"a\n\"":{"type":"i8","value":1},"b":{"type":"i8","value":2}}})"},
  };
  // The comparison is on whole strings, so a stray space or swapped key fails the row. EXPECT goes
  // on to the next row, and a change of format shows all the forms it touches in one run.
  for (const Case& c : cases) EXPECT_EQ(typed_value_to_json(c.value), c.json);
}

// Documents as their readers take them, shown as the value written back.
TEST(WireValue, ReadsDocuments) {
  // An accepted document and the form the writer gives its value. The two often differ, since the
  // reader takes more spellings than the writer produces.
  struct Case {
    // The reader takes the two keys in either order, skips keys it does not know, and also takes
    // an array of kind and value, as in ["i8", 5]. The kind may be given as an object with a null
    // inside. These shapes work for nested values too.
    const char* json;
    // The normal form shows what the reader decided. A utf8 string with a fixed of 8 comes back as
    // sized_utf8, and one with the charset US-ASCII as ascii. A binary layout with a fixed of 1
    // takes two bytes and comes back as a plain array, so the bound has no effect there. In a
    // typed column an i8 row turns into i64, because the field says int64.
    const char* written;
  };
  // Numbers given for f16 round to the nearest half, ties going to the even pattern. From 2048 to
  // 4096 halves lie 2 apart, so 2049 falls back to 2048 (0x6800) and 2051 goes up to 2052
  // (0x6802). 65504 is the largest finite half; 65520 lies midway to 65536 and becomes infinity,
  // 0x7c00. -1e-10 is too small and leaves only its sign, 0x8000. The day_time rows sit on the
  // limits of a 32-bit count of milliseconds: 2147483647000000 nanoseconds is 2147483647 of them.
  const Case cases[] = {
      {R"({"value": 5, "type": "i8"})", R"({"type":"i8","value":5})"},
      {R"(["i8", 5])", R"({"type":"i8","value":5})"},
      {R"({"type": {"i8": null}, "value": 5})", R"({"type":"i8","value":5})"},
      {R"({"type": "i8", "note": [1, 2], "value": 5})", R"({"type":"i8","value":5})"},
      {R"({"type": "u8", "value": 1, "note": [1, 2]})", R"({"type":"u8","value":1})"},
      {R"({"type": "null"})", R"({"type":"null"})"},
      {R"({"type": "null", "value": null})", R"({"type":"null"})"},
      {R"({"type": "u128", "value": 340282366920938463463374607431768211455})",
       R"({"type":"u128","value":340282366920938463463374607431768211455})"},
      {R"({"type": "f32", "value": "0x80000000"})", R"({"type":"f32","value":"0x80000000"})"},
      {R"({"type": "f32", "value": "0xffc00001"})", R"({"type":"f32","value":"0x7fc00000"})"},
      {R"({"type": "f32", "value": 1.5})", R"({"type":"f32","value":"0x3fc00000"})"},
      {R"({"type": "f16", "value": 70000})", R"({"type":"f16","value":"0x7c00"})"},
      {R"({"type": "f16", "value": 65504})", R"({"type":"f16","value":"0x7bff"})"},
      {R"({"type": "f16", "value": 65520})", R"({"type":"f16","value":"0x7c00"})"},
      {R"({"type": "f16", "value": -1e-10})", R"({"type":"f16","value":"0x8000"})"},
      {R"({"type": "f16", "value": 2049})", R"({"type":"f16","value":"0x6800"})"},
      {R"({"type": "f16", "value": 2051})", R"({"type":"f16","value":"0x6802"})"},
      {R"({"type": "f64", "value": "0x7FF0000000000001"})", R"({"type":"f64","value":"0x7ff8000000000000"})"},
      {R"({"type": "f16", "value": "0xFE00"})", R"({"type":"f16","value":"0x7e00"})"},
      {R"({"type": "f16", "value": "0x8000"})", R"({"type":"f16","value":"0x8000"})"},
      {R"({"type": "f16", "value": "0x7C00"})", R"({"type":"f16","value":"0x7c00"})"},
      {R"({"type": "d256", "value": [12, 2]})", R"({"type":"d256","value":["12",2]})"},
      {R"({"type": "d256", "value": ["-57896044618658097711785492504343953926634992332820282019728792003956564819968", 0]})",
       R"({"type":"d256","value":["-57896044618658097711785492504343953926634992332820282019728792003956564819968",0]})"},
      {R"({"type": "d128", "value": [-170141183460469231731687303715884105728, 0]})",
       R"({"type":"d128","value":[-170141183460469231731687303715884105728,0]})"},
      {R"({"type": "serie", "value": [{"type": "i8", "value": 1}, {"type": "null"}]})",
       R"({"type":"serie","value":[{"type":"i8","value":1},{"type":"null"}]})"},
      {R"({"type": "list", "value": []})", R"({"type":"serie","value":[]})"},
      {R"({"type": "list_view_serie", "value": []})", R"({"type":"serie_view","value":[]})"},
      {R"({"type": "large_list", "value": [["u8", 1]]})", R"({"type":"large_serie","value":[{"type":"u8","value":1}]})"},
      {R"({"type": "map", "value": [[{"type": "u8", "value": 1}, {"type": "bool", "value": true}]]})",
       R"({"type":"map","value":[[{"type":"u8","value":1},{"type":"bool","value":true}]]})"},
      // A sorted map keeps the order it was given.
      {R"({"type": "sorted_map", "value": [[["u8", 2], ["null", null]], [["u8", 1], ["null", null]]]})",
       R"({"type":"sorted_map","value":[[{"type":"u8","value":2},{"type":"null"}],[{"type":"u8","value":1},{"type":"null"}]]})"},
      {R"({"type": "struct", "value": {"b": ["i8", 2], "a": ["i8", 1]}})",
       R"({"type":"struct","value":{"a":{"type":"i8","value":1},"b":{"type":"i8","value":2}}})"},
      // A typed column: rows take the field's type.
      {R"({"type": "list", "value": {"rows": [["i8", 1], ["null", null]], "field": {"name": "x", "dtype": {"type": "int64"}, "nullable": true}}})",
       R"({"type":"serie","value":[{"type":"i64","value":1},{"type":"null"}]})"},
      // A payload given before its kind reads the same.
      {R"({"value": {"months": 0, "days": 3, "nanoseconds": 5000000, "unit": "day_time"}, "type": "interval"})",
       R"({"type":"interval","value":{"months":0,"days":3,"nanoseconds":5000000,"unit":"day_time"}})"},
      {R"({"type": "interval", "value": [1, 2, 3, "month_day_nano"]})",
       R"({"type":"interval","value":{"months":1,"days":2,"nanoseconds":3,"unit":"month_day_nano"}})"},
      {R"({"type": "interval", "value": {"months": 14, "days": 0, "nanoseconds": 0, "unit": "year_month", "x": 1}})",
       R"({"type":"interval","value":{"months":14,"days":0,"nanoseconds":0,"unit":"year_month"}})"},
      {R"({"type": "interval", "value": {"months": 0, "days": 0, "nanoseconds": 2147483647000000, "unit": "day_time"}})",
       R"({"type":"interval","value":{"months":0,"days":0,"nanoseconds":2147483647000000,"unit":"day_time"}})"},
      {R"({"type": "interval", "value": {"months": 0, "days": 0, "nanoseconds": -2147483648000000, "unit": "day_time"}})",
       R"({"type":"interval","value":{"months":0,"days":0,"nanoseconds":-2147483648000000,"unit":"day_time"}})"},
      {R"({"type": "bytes", "value": [0, 255]})", R"({"type":"bytes","value":[0,255]})"},
      {R"({"type": "bytes", "value": {"bytes": [1, 2, 3, 4], "layout": "fixed_binary", "fixed": 4}})",
       R"({"type":"bytes","value":{"layout":"fixed_binary","fixed":4,"bytes":[1,2,3,4]}})"},
      {R"({"type": "bytes", "value": {"bytes": [1, 2], "layout": "sized_binary", "fixed": 4}})",
       R"({"type":"bytes","value":{"layout":"sized_binary","fixed":4,"bytes":[1,2]}})"},
      {R"({"type": "bytes", "value": {"bytes": [1, 2], "layout": "binary", "fixed": 1}})",
       R"({"type":"bytes","value":[1,2]})"},
      {R"({"type": "string", "value": "h\u00e9llo"})", "{\"type\":\"string\",\"value\":\"h\xc3\xa9llo\"}"},
      {R"({"type": "string", "value": {"text": "abc", "layout": "utf8"}})", R"({"type":"string","value":"abc"})"},
      {R"({"type": "string", "value": {"text": "abc", "layout": "utf8", "fixed": 8}})",
       R"({"type":"string","value":{"layout":"sized_utf8","fixed":8,"text":"abc"}})"},
      {R"({"type": "string", "value": {"text": "abc", "layout": "utf8", "charset": "US-ASCII"}})",
       R"({"type":"string","value":{"layout":"ascii","text":"abc"}})"},
      {R"({"type": "string", "value": ["abc", "large_ascii", null, null]})",
       R"({"type":"string","value":{"layout":"large_ascii","text":"abc"}})"},
      {R"({"type": "date32", "value": [19000, "day", "NAIVE"]})", R"({"type":"date32","value":"2022-01-08"})"},
      {R"({"type": "date64", "value": "1970-01-02"})", R"({"type":"date64","value":[86400000,"millisecond","NAIVE"]})"},
      {R"({"type": "duration64", "value": [3, "day", "NAIVE"]})", R"({"type":"duration64","value":[3,"day","NAIVE"]})"},
      {R"({"type": "duration32", "value": [5, "day", "NAIVE"]})", R"({"type":"duration32","value":[5,"day","NAIVE"]})"},
      {R"({"type": "datetime64", "value": [0, "nanosecond", "Europe/Paris"]})",
       R"({"type":"datetime64","value":"1970-01-01T01:00:00.000000000+01:00[Europe/Paris]"})"},
      {R"({"type": "time32", "value": [5, "ms", "NAIVE"]})", R"({"type":"time32","value":"00:00:00.005"})"},
      {R"({"type": "version", "value": "3.7"})", R"({"type":"version","value":"3.7"})"},
      {R"({"type": "uuid", "value": "00112233-4455-6677-8899-AABBCCDDEEFF"})",
       R"({"type":"uuid","value":"00112233-4455-6677-8899-aabbccddeeff"})"},
      {R"({"type": "timezone", "value": "UTC"})", R"({"type":"timezone","value":"UTC"})"},
  };
  // The input is added to the failure message because the comparison itself shows only the two
  // outputs, and several rows share the same expected text.
  for (const Case& c : cases) EXPECT_EQ(written(c.json), c.written) << c.json;
}

// Fixes the order of the bytes in memory. A reader and writer that both reversed the sixteen bytes
// would still pass the round trip; here the text begins with 01 and ends with ff, so a reversal
// swaps the two bytes that are checked.
TEST(WireValue, UuidHoldsTheFirstWrittenByteMostSignificant) {
  Scalar v = read_ok(R"({"type": "uuid", "value": "01000000-0000-0000-0000-0000000000ff"})");
  // A refused text reaches this point as a null value, so the test must stop before asking it for
  // uuid bytes.
  ASSERT_EQ(v.kind(), ScalarKind::Uuid);
  EXPECT_EQ(v.uuid_bytes()[0], 1);
  EXPECT_EQ(v.uuid_bytes()[15], 0xff);
}

// Several names lead to one kind, and the writer uses a single one of them. Comparing kinds shows
// that the choice of name leaves no trace in the value.
TEST(WireValue, SpellingsOfOneKindGiveEqualValues) {
  const char* spellings[] = {"list", "serie"};
  for (const char* s : spellings) {
    // The row inside is given in the array form, so this also passes through the reader for nested
    // values.
    Scalar v = read_ok(std::string(R"({"type": ")") + s + R"(", "value": [["i8", 1]]})");
    EXPECT_EQ(v.kind(), ScalarKind::Serie) << s;
  }
  // The three names for a view differ from the two above in kind, not only in spelling: they must
  // give SerieView and not Serie. Empty rows are enough, as only the kind is looked at.
  const char* views[] = {"list_view", "list_view_serie", "serie_view"};
  for (const char* s : views) {
    EXPECT_EQ(read_ok(std::string(R"({"type": ")") + s + R"(", "value": []})").kind(), ScalarKind::SerieView) << s;
  }
}

// Refusals: the framework's message and its place.
TEST(WireValue, Refusals) {
  // A document and the whole message of its refusal. A null message makes the loop pass the row
  // over.
  struct Case {
    const char* json;
    // The column tells how far the reader had come. In the i8 row the number 128 ends at column 27
    // and is refused there. For date32, a payload of the wrong shape is refused at its own last
    // character, 19000 at column 33. A wrong unit is refused only at column 55, the closing brace
    // of the document, because that check runs once everything has been read. Moving a check to
    // another stage therefore changes these numbers even if the words stay the same.
    const char* message;
  };
  // Some rows show which check comes first. The time32 text "01:02:03.123456" is 3723123456
  // microseconds, which exceeds 32 bits, so the count is refused; "00:00:01.000001" is 1000001,
  // which fits, so the unit is refused instead. For day_time intervals, 5000001 nanoseconds is not
  // a whole number of milliseconds, and 2147483648000000 is one millisecond past the 32-bit range.
  // The d256 row is likewise one above the highest value. Duplicate map keys and field names are
  // refused after the whole document, not at the second occurrence.
  const Case cases[] = {
      {R"({"type": "i8"})", "missing field `value` at line 1 column 13"},
      {R"({})", "missing field `type` at line 1 column 1"},
      {R"({"value": 1})", "missing field `type` at line 1 column 11"},
      {R"(["null"])", "invalid length 1, expected adjacently tagged enum StructuralWire at line 1 column 7"},
      {R"([])", "invalid length 0, expected adjacently tagged enum StructuralWire at line 1 column 1"},
      {R"(["i8", 5, 6])", "trailing characters at line 1 column 11"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum StructuralWire at line 1 column 1"},
      {R"([2, 5])", "invalid type: integer `2`, expected variant identifier at line 1 column 2"},
      {R"({"type": "i8", "value": 5, "type": "i8"})", "duplicate field `type` at line 1 column 33"},
      {R"({"value": 1, "value": 2, "type": "i8"})", "duplicate field `value` at line 1 column 20"},
      {R"({"type": "i8", "value": 128})", "invalid value: integer `128`, expected i8 at line 1 column 27"},
      {R"({"type": "u8", "value": -1})", "invalid value: integer `-1`, expected u8 at line 1 column 26"},
      {R"({"type": "i32", "value": "1"})", "invalid type: string \"1\", expected i32 at line 1 column 28"},
      {R"({"type": "i64", "value": 1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 28"},
      {R"({"type": "i128", "value": 170141183460469231731687303715884105728})", "number out of range at line 1 column 65"},
      {R"({"type": "u128", "value": true})", "invalid type: boolean `true`, expected u128 at line 1 column 30"},
      {R"({"type": "bool", "value": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 27"},
      {R"({"type": "null", "value": 1})", "invalid type: integer `1`, expected unit variant StructuralWire::Null at line 1 column 27"},
      {R"({"type": "I8", "value": 1})",
       "unknown variant `I8`, expected one of `null`, `bool`, `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, "
       "`i128`, `u128`, `f16`, `f32`, `f64`, `d32`, `d64`, `d128`, `d256`, `string`, `country`, `ccy`, `mic`, `cfi`, "
       "`isin`, `cusip`, `sedol`, `bloomberg`, `side`, `state`, `timeinforce`, `uuid`, `version`, `timezone`, "
       "`mimetype`, `mediatype`, `url`, `urn`, `bytes`, `geometry`, `geography`, `date32`, `date64`, `time32`, "
       "`time64`, `datetime64`, `duration32`, `duration64`, `interval`, `list`, `serie`, `list_view`, "
       "`list_view_serie`, `serie_view`, `fixed_size_list`, `fixed_size_list_serie`, `fixed_size_serie`, "
       "`large_list`, `large_list_serie`, `large_serie`, `large_list_view`, `large_list_view_serie`, "
       "`large_serie_view`, `map`, `sorted_map`, `struct`, `variant`, `figi`, `unit` at line 1 column 13"},
      {R"({"type": 13, "value": 1})", "expected value at line 1 column 9"},
      // Floats.
      {R"({"type": "f32", "value": "0x7fc0001"})", "f32 bits must contain exactly 8 hex digits at line 1 column 36"},
      {R"({"type": "f32", "value": "7fc00000"})", "float bits must start with 0x at line 1 column 35"},
      {R"({"type": "f16", "value": "0X3C00"})", "float bits must start with 0x at line 1 column 33"},
      {R"({"type": "f16", "value": "0x3C0"})", "f16 bits must contain exactly 4 hex digits at line 1 column 32"},
      {R"({"type": "f16", "value": "0x3C0G"})", "float bits contain invalid hex at line 1 column 33"},
      {R"({"type": "f16", "value": "0x+3C0"})", "float bits contain invalid hex at line 1 column 33"},
      {R"({"type": "f64", "value": "0x0"})", "float bits must contain exactly 16 hex digits at line 1 column 30"},
      {R"({"type": "f64", "value": true})",
       "invalid type: boolean `true`, expected an exact 0x-prefixed f64 bit string or floating number at line 1 column 29"},
      // Decimals.
      {R"({"type": "d32", "value": [5]})",
       "invalid length 1, expected tuple variant StructuralWire::D32 with 2 elements at line 1 column 27"},
      {R"({"type": "d32", "value": 5})",
       "invalid type: integer `5`, expected tuple variant StructuralWire::D32 at line 1 column 26"},
      {R"({"type": "d64", "value": [5, 128]})", "invalid value: integer `128`, expected i8 at line 1 column 32"},
      {R"({"type": "d32", "value": [5, 1, 2]})", "trailing characters at line 1 column 33"},
      {R"({"type": "d256", "value": [1.5, 0]})",
       "invalid type: floating point `1.5`, expected a signed 256-bit base-10 integer at line 1 column 30"},
      {R"({"type": "d256", "value": ["57896044618658097711785492504343953926634992332820282019728792003956564819968", 0]})",
       "invalid i256 expression at byte 0: integer is outside the signed 256-bit range at line 1 column 106"},
      // Leaves held as text.
      {R"({"type": "country", "value": 1})", "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"({"type": "version", "value": 1})", "invalid type: integer `1`, expected a borrowed string at line 1 column 30"},
      {R"({"type": "geometry", "value": {}})", "invalid type: map, expected a sequence at line 1 column 30"},
      {R"({"type": "geometry", "value": [256]})", "invalid value: integer `256`, expected u8 at line 1 column 34"},
      {R"({"type": "variant", "value": [[1, 0, 0]]})",
       "invalid length 1, expected tuple variant StructuralWire::Variant with 2 elements at line 1 column 39"},
      // Intervals.
      {R"({"type": "interval", "value": {"months": 0, "days": 3, "nanoseconds": 5000001, "unit": "day_time"}})",
       "invalid record value at $: Interval components do not fit the selected layout at line 1 column 98"},
      {R"({"type": "interval", "value": {"months": 1, "days": 0, "nanoseconds": 0, "unit": "day_time"}})",
       "invalid record value at $: Interval components do not fit the selected layout at line 1 column 92"},
      {R"({"type": "interval", "value": {"months": 0, "days": 0, "nanoseconds": 2147483648000000, "unit": "day_time"}})",
       "invalid record value at $: Interval components do not fit the selected layout at line 1 column 107"},
      {R"({"type": "interval", "value": {"months": 14, "days": 1, "nanoseconds": 0, "unit": "year_month"}})",
       "invalid record value at $: Interval components do not fit the selected layout at line 1 column 95"},
      {R"({"type": "interval", "value": {"months": 0, "days": 0, "nanoseconds": 0, "unit": "second"}})",
       "invalid record value at $: Interval components do not fit the selected layout at line 1 column 90"},
      {R"({"type": "interval", "value": [1, 2, 3]})",
       "invalid length 3, expected struct Wire with 4 elements at line 1 column 38"},
      {R"({"type": "interval", "value": {"months": 1, "days": 2, "nanoseconds": 3}})",
       "missing field `unit` at line 1 column 72"},
      {R"({"type": "interval", "value": {"days": 2}})", "missing field `months` at line 1 column 41"},
      {R"({"type": "interval", "value": {"months": 1, "months": 2}})", "duplicate field `months` at line 1 column 52"},
      {R"({"type": "interval", "value": [1, 2, 3, "fortnight"]})",
       "invalid time unit expression at byte 0: unknown temporal resolution or interval layout at line 1 column 51"},
      // Declared bytes and strings.
      {R"({"type": "bytes", "value": [0, 256]})",
       "data did not match any variant of untagged enum Representation at line 1 column 35"},
      {R"({"type": "bytes", "value": {"bytes": [1, 2, 3, 4], "layout": "fixed_binary", "fixed": 5}})",
       "invalid record value at $: expected exactly 5 bytes, got 4 bytes at line 1 column 88"},
      {R"({"type": "bytes", "value": {"bytes": [1, 2], "layout": "sized_binary", "fixed": 1}})",
       "invalid record value at $: expected at most 1 bytes, got 2 bytes at line 1 column 82"},
      {R"({"type": "string", "value": {"text": "abc"}})",
       "data did not match any variant of untagged enum Representation at line 1 column 43"},
      {R"({"type": "string", "value": {"text": "abc", "layout": "large_utf8", "fixed": 8}})",
       "invalid string datatype: expected no maximum on this layout; a bounded column is sized_utf8(maximum) at line 1 column 79"},
      {R"({"type": "string", "value": {"text": "abc", "layout": "utf8", "charset": "no-such-charset"}})",
       "data did not match any variant of untagged enum Representation at line 1 column 91"},
      // Temporals.
      {R"({"type": "date32", "value": 19000})",
       "data did not match any variant of untagged enum Temporal32 at line 1 column 33"},
      {R"({"type": "date32", "value": [19000, "second", "NAIVE"]})",
       "invalid record value at $: date32 unit must be day at line 1 column 55"},
      {R"({"type": "date32", "value": [19000, "day", "UTC"]})",
       "invalid record value at $: date32 timezone must be NAIVE at line 1 column 50"},
      {R"({"type": "date64", "value": [86400000, "millisecond", "UTC"]})",
       "invalid record value at $: date64 timezone must be NAIVE at line 1 column 61"},
      {R"({"type": "time32", "value": [5, "day", "UTC"]})",
       "invalid record value at $: time32 unit must be second or millisecond at line 1 column 46"},
      {R"({"type": "time64", "value": [5, "nanosecond", "UTC"]})",
       "invalid record value at $: time64 timezone must be NAIVE because its datatype has no timezone at line 1 column 53"},
      {R"({"type": "duration32", "value": [5, "day", "UTC"]})", "duration32 timezone must be NAIVE at line 1 column 50"},
      {R"({"type": "duration32", "value": [5, "day_time", "NAIVE"]})",
       "invalid record value at $: duration32 requires a fixed temporal unit at line 1 column 57"},
      {R"({"type": "datetime64", "value": [0, "day", "UTC"]})",
       "invalid record value at $: datetime64 requires an Arrow time unit at line 1 column 50"},
      {R"({"type": "time64", "value": [1, "nanosecond", "NAIVE", 0]})",
       "data did not match any variant of untagged enum Temporal64 at line 1 column 57"},
      {R"({"type": "time64", "value": [1, "fortnight", "NAIVE"]})",
       "data did not match any variant of untagged enum Temporal64 at line 1 column 53"},
      {R"({"type": "time32", "value": "00:00:01.000001"})",
       "invalid record value at $: time32 unit must be second or millisecond at line 1 column 46"},
      {R"({"type": "time32", "value": "01:02:03.123456"})",
       "invalid record value at $: time count 3723123456 does not fit time32 at line 1 column 46"},
      {R"({"type": "time64", "value": "01:02:03"})",
       "invalid record value at $: time64 unit must be microsecond or nanosecond at line 1 column 39"},
      // Nested values.
      {R"({"type": "list", "value": {"rows": []}})", "missing field `field` at line 1 column 38"},
      {R"({"type": "list", "value": 5})",
       "invalid type: integer `5`, expected a serie's rows, or its field beside its rows at line 1 column 27"},
      {R"({"type": "list", "value": {"rows": [["null", null]], "field": {"name": "x", "dtype": {"type": "int64"}, "nullable": false}}})",
       "invalid record value at $.x: non-nullable field received null at line 1 column 124"},
      {R"({"type": "map", "value": [[{"type": "u8", "value": 1}]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 53"},
      {R"({"type": "map", "value": [5]})", "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 27"},
      {R"({"type": "map", "value": [[["u8", 1], ["u8", 1]], [["u8", 1], ["u8", 2]]]})",
       "invalid value data at byte 1: mapping contains a duplicate key at line 1 column 74"},
      {R"({"type": "struct", "value": {"a": {"type": "i32", "value": 1}, "a": {"type": "i32", "value": 2}}})",
       "invalid value data at byte 1: record contains a duplicate field name at line 1 column 97"},
      {R"({"type": "struct", "value": [1]})",
       "invalid type: sequence, expected a record object with unique field names at line 1 column 28"},
      {R"({"type": "boolean", "value": true})", nullptr},
  };
  for (const Case& c : cases) {
    // The row for boolean has no message of its own. Its name is checked by prefix in the loop
    // below, which saves repeating the long list of accepted kinds.
    if (c.message == nullptr) continue;
    EXPECT_EQ(refusal(c.json), c.message) << c.json;
  }
  // The data type names are no kinds of a value.
  for (const char* name : {"boolean", "int8", "float64", "decimal128"}) {
    // These names belong to data types, as in the dtype of a field, and must not work as the kind
    // of a value. The payload 1 plays no part, because the name is refused before it is read.
    std::string m = refusal(std::string(R"({"type": ")") + name + R"(", "value": 1})");
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the message begins with the refused name. The list of kinds and the position after it are
    // left open, and a new kind does not touch this loop.
    EXPECT_EQ(m.rfind(std::string("unknown variant `") + name + "`", 0), 0u) << m;
  }
}

// A payload captured before its kind is read without positions of its own:
// its refusals take the place where the document's reader stands, and an
// over-long array is refused by its length.
TEST(WireValue, PayloadBeforeKind) {
  // Here a null message means the opposite of a refusal: the document must be read. The loop then
  // compares it with one fixed output, so a further null row would have to give that same value.
  struct Case {
    const char* json;
    const char* message;
  };
  // For the d32 row the place is column 34, the end of the kind's name, although the surplus
  // element stands at column 18. With the kind first, the same array gives "trailing characters"
  // instead. A captured payload also takes a number as the kind of a nested value, counted from
  // zero through the kinds: 2 is i8, after null and bool, and 60 is the first one past the end.
  // Read directly, the array [2, 5] is refused.
  const Case cases[] = {
      {R"({"value": [5, 1, 2], "type": "d32"})", "invalid length 3, expected 2 elements in sequence at line 1 column 34"},
      {R"({"value": [1, 2, 3, "day_time", 0], "type": "interval"})",
       "invalid length 5, expected 4 elements in sequence at line 1 column 54"},
      {R"({"value": [[["u8", 1], ["u8", 2], 3]], "type": "map"})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 52"},
      {R"({"value": 128, "type": "i8"})", "invalid value: integer `128`, expected i8 at line 1 column 27"},
      {R"({"value": "0x1", "type": "f16"})", "f16 bits must contain exactly 4 hex digits at line 1 column 30"},
      {R"({"value": [[2, 5]], "type": "serie"})", nullptr},
      {R"({"value": [[60, 5]], "type": "serie"})",
       "invalid value: integer `60`, expected variant index 0 <= i < 60 at line 1 column 36"},
      {R"({"value": [["i8", 5, 6]], "type": "serie"})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 41"},
  };
  for (const Case& c : cases) {
    if (c.message == nullptr) {
      // This is the row whose nested kind is given as the number 2. The output names i8, which
      // shows that the index was resolved and not merely let through.
      EXPECT_EQ(written(c.json), R"({"type":"serie","value":[{"type":"i8","value":5}]})") << c.json;
      continue;
    }
    EXPECT_EQ(refusal(c.json), c.message) << c.json;
  }
}

// Calls the readers of bit texts directly, without a document around them. What counts is the
// treatment of NaN: any exponent of all ones with a nonzero fraction becomes a single pattern,
// with its sign and payload dropped. Other patterns must come through unchanged.
TEST(WireValue, FloatBitTexts) {
  // The expected result is held as raw bits and not as a float, since a comparison of floats
  // cannot tell the two zeros apart and never finds a NaN equal.
  struct Case16 {
    const char* text;
    uint16_t bits;
  };
  // 0x7c00 and 0xfc00 have a zero fraction, so they are the infinities and keep their sign. 0x7c01
  // differs from the first by one bit, is a NaN, and becomes 0x7e00, as does 0xffff with its sign
  // set. Negative zero and the smallest subnormal, 0x0001, check that nothing else is folded.
  const Case16 halves[] = {{"0x7e01", 0x7e00}, {"0xfe00", 0x7e00}, {"0x7c01", 0x7e00}, {"0xffff", 0x7e00},
                           {"0x7c00", 0x7c00}, {"0xfc00", 0xfc00}, {"0x8000", 0x8000}, {"0x0001", 0x0001}};
  for (const auto& c : halves) EXPECT_EQ(*wire::read_f16_bits(c.text), c.bits) << c.text;
  struct Case32 {
    const char* text;
    uint32_t bits;
  };
  // The same line is drawn for 32 bits: 0x7f800000 is infinity and stays, while 0x7f800001 is a
  // NaN and becomes 0x7fc00000. The first row also shows that hex digits may be upper case, though
  // the 0x prefix may not.
  const Case32 singles[] = {{"0xFFC00000", 0x7fc00000}, {"0x7f800001", 0x7fc00000}, {"0x7f800000", 0x7f800000},
                            {"0xff800000", 0xff800000}, {"0x80000000", 0x80000000}};
  for (const auto& c : singles) EXPECT_EQ(*wire::read_f32_bits(c.text), c.bits) << c.text;
  struct Case64 {
    const char* text;
    uint64_t bits;
  };
  // For 64 bits the quiet pattern is 0x7ff8000000000000. The second row is negative and already
  // quiet, yet still changes, because both its sign and its lowest bit have to go.
  const Case64 doubles[] = {{"0x7FF0000000000001", 0x7ff8000000000000}, {"0xfff8000000000001", 0x7ff8000000000000},
                            {"0x7ff0000000000000", 0x7ff0000000000000}, {"0xfff0000000000000", 0xfff0000000000000},
                            {"0x8000000000000000", 0x8000000000000000}, {"0x0000000000000001", 1}};
  for (const auto& c : doubles) EXPECT_EQ(*wire::read_f64_bits(c.text), c.bits) << c.text;
  // A NaN written keeps its payload; read, it becomes the one quiet NaN.
  Scalar nan = Scalar::f64(std::bit_cast<double>(0xfff0000000000abcull));
  // The writer keeps the bits as they are, sign included, so a log or a stored document shows the
  // NaN that was really held.
  EXPECT_EQ(typed_value_to_json(nan), R"({"type":"f64","value":"0xfff0000000000abc"})");
  // Reading the same text back gives the folded pattern. The value is compared through its bits,
  // as a NaN does not equal itself. This is the one place where writing and reading deliberately
  // fail to be inverses.
  EXPECT_EQ(std::bit_cast<uint64_t>(read_ok(typed_value_to_json(nan)).as_f64()), 0x7ff8000000000000ull);
  // A JSON number can never be a NaN, so no document reaches this case by way of a number. The
  // conversion is called directly to show that it gives the same quiet half as the bit texts do.
  EXPECT_EQ(wire::f16_from_number(std::nan("")), 0x7e00);
}

}  // namespace
