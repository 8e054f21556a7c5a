/*
 * Pins the exact diagnostic text of floats and scalars. The float table calls the two float
 * writers through small helpers, while the scalar table builds values with the Scalar factories
 * and compares what scalar_compact_text returns. The last test drives render_scalar into a sink
 * that fails partway and follows the error back to the caller. The tests share no state, so they
 * can run in any order.
 */
#include <cmath>
#include <limits>
#include <string>

#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/render.h"
#include "kestrum/messages/diagnostic.h"

namespace kestrum::scalar {
namespace {

// The writer fills a string passed by reference; starting from an empty one makes the comparison
// cover the whole output.
std::string f64_text(double v) {
  std::string out;
  string::write_diagnostic_f64(out, v);
  return out;
}
// The parameter has to stay a float. Widened to double, 0.1f is 0.10000000149011612, and its
// shortest digits would no longer be "0.1".
std::string f32_text(float v) {
  std::string out;
  string::write_diagnostic_f32(out, v);
  return out;
}

// Fixes where plain notation gives way to an exponent: 0.0001 stays plain but 0.00001 becomes
// 1e-5, and 9999999999999998.0 stays plain but 1e16 does not. Whole numbers in plain notation keep
// a trailing ".0"; exponent forms such as 1e16 carry none.
TEST(Diagnostic, Floats) {
  const std::pair<double, std::string_view> doubles[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {1e16, "1e16"},
      {-2.5e20, "-2.5e20"},
      {9999999999999998.0, "9999999999999998.0"},
      {123.456, "123.456"},
      {100.0, "100.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  // Text is compared, not numbers: NaN never equals itself, and -0.0 equals 0.0, so only the text
  // can show that the sign survived.
  for (const auto& [v, text] : doubles) EXPECT_EQ(f64_text(v), text) << text;
  // Single precision takes its own shortest digits and its own bounds.
  EXPECT_EQ(f32_text(0.1f), "0.1");
  EXPECT_EQ(f32_text(1.5f), "1.5");
  // The float nearest to 1e16 is really 10000000272564224; the expected text holds because "1e16"
  // is already enough digits to single out that float.
  EXPECT_EQ(f32_text(1e16f), "1e16");
}

TEST(Diagnostic, Scalars) {
  // With all bytes 0xFF the id prints the same digits as the UInt128 row, 2^128 - 1, so a uuid is
  // rendered as one unsigned decimal number and not as hyphenated hex.
  uuid::UuidBytes max{};
  max.fill(0xFF);
  const Scalar empty_record = *record_scalar_from_fields(std::vector<NamedValue>{});
  // The text is only a view, which is fine here because each row points it at a string literal.
  struct Case {
    Scalar value;
    std::string_view text;
  };
  const Case cases[] = {
      {Scalar::null(), "Null"},
      {Scalar::boolean(true), "Boolean(Boolean(true))"},
      {Scalar::i8(5), "Int8(Int8(5))"},
      {Scalar::i64(-42), "Int64(Int64(-42))"},
      {Scalar::u128(~static_cast<uint128>(0)), "UInt128(UInt128(340282366920938463463374607431768211455))"},
      {Scalar::f32(1.5f), "Float32(1.5)"},
      {Scalar::f64(1e20), "Float64(1e20)"},
      {Scalar::f16_bits(0x3C00), "Float16(1.0)"},
      {Scalar::d64(12, 2), "Decimal64(Decimal64 { coefficient: 12, scale: 2 })"},
      {Scalar::d128(-5, 1), "Decimal128(Decimal128 { coefficient: -5, scale: 1 })"},
      {Scalar::string(Text::from_static("")), "Utf8String(\"\")"},
      {Scalar::string(Text::from_static("a\"b\\c\nd'e")), "Utf8String(\"a\\\"b\\\\c\\nd'e\")"},
      {Scalar::string(Text::from_static("\xC2\xA0" "e\xCC\x81")), "Utf8String(\"\\u{a0}e\\u{301}\")"},
      {Scalar::string_of(ScalarKind::FixedAsciiString, Text::from_static("AB"), 4), "FixedAsciiString(\"AB\", 4)"},
      {Scalar::code(ScalarKind::Ccy, Text::from_static("USD")), "Ccy(Ccy(\"USD\"))"},
      {Scalar::code(ScalarKind::FIGICode, Text::from_static("BBG000BLNNH6")), "FIGICode(FIGICode(\"BBG000BLNNH6\"))"},
      {Scalar::side(1), "Side(Buy)"},
      {Scalar::side(10), "Side(CrossShX)"},
      {Scalar::uuid(uuid::UuidBytes{}), "Uuid(Uuid(0))"},
      {Scalar::uuid(max), "Uuid(Uuid(340282366920938463463374607431768211455))"},
      {Scalar::version({4, 4, 0}), "Version(Version { major: 4, minor: 4, patch: 0 })"},
      {Scalar::timezone(2), "Timezone(Timezone(\"UTC\"))"},
      {Scalar::temporal(ScalarKind::Date32, -1, TimeUnit::Day, 1),
       "Date32(Date32 { count: -1, unit: Day, timezone: Timezone(\"NAIVE\") })"},
      {Scalar::interval({1, 2, 3, TimeUnit::MonthDayNano}),
       "Interval(Interval { months: 1, days: 2, nanoseconds: 3, unit: MonthDayNano })"},
      {Scalar::bytes(""), "Binary(0x)"},
      {Scalar::bytes("\x0a"), "Binary(0x0a)"},
      {Scalar::bytes_of(ScalarKind::FixedBinary, "\x0a", 1), "FixedBinary(0x0a, 1)"},
      {Scalar::geometry(""), "Geometry(Geometry([]))"},
      {Scalar::geometry("\x01\x02\xFF"), "Geometry(Geometry([1, 2, 255]))"},
      {Scalar::variant("\x01", ""), "Variant(Variant { metadata: [1], value: [] })"},
      {Scalar::mime_type(Text::from_static("application/json")), "MimeType(MimeType(Json))"},
      {Scalar::mime_type(Text::from_static("application/x-custom")), "MimeType(MimeType(Custom(\"application/x-custom\")))"},
      {Scalar::media_type({Text::from_static("text/csv"), std::nullopt, std::nullopt}),
       "MediaType(MediaType { base: MimeType(Csv), charset: None, encodings: None })"},
      {Scalar::media_type({Text::from_static("text/csv"), 0, std::vector<Text>{Text::from_static("application/gzip")}}),
       "MediaType(MediaType { base: MimeType(Csv), charset: Some(Utf8), encodings: Some([MimeType(Gzip)]) })"},
      {Scalar::url({Text::from_static("https"), Text::from_static("h"), Text::from_static("/p"), true, std::nullopt,
                    Text::from_static("f")}),
       "Url(Url(Uri { scheme: Scheme(Https), authority: Authority(\"h\"), path: UriPath(\"/p\"), has_authority: true, "
       "query: None, fragment: Some(\"f\") }))"},
      {Scalar::urn({Text::from_static("zz"), Text(), Text::from_static("a:b"), false, std::nullopt, std::nullopt}),
       "Urn(Urn(Uri { scheme: Scheme(Custom(\"zz\")), authority: Authority(\"\"), path: UriPath(\"a:b\"), "
       "has_authority: false, query: None, fragment: None }))"},
      {empty_record, "Struct(Struct({}))"},
      {*record_scalar_from_fields({"b", Scalar::i8(1)}, {"a", Scalar::null()}),
       "Struct(Struct({\"a\": Null, \"b\": Int8(Int8(1))}))"},
      {empty_mapping_scalar(), "Map(Map([]))"},
      {*mapping_scalar_from_pairs({Scalar::string(Text::from_static("k")), Scalar::i8(1)},
                                  {Scalar::i8(2), Scalar::null()}),
       "Map(Map([(Utf8String(\"k\"), Int8(Int8(1))), (Int8(Int8(2)), Null)]))"},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_compact_text(c.value), c.text) << c.text;
}

// A sink that refuses its third write.
class RefusingSink final : public string::RenderSink {
 public:
  // The count rises before the test, so the refused write is counted but its piece is not kept.
  // Only the third write fails; a fourth would succeed, which lets the test notice a renderer that
  // carries on after an error.
  Status write(std::string_view piece) override {
    if (++writes_ == 3) return Error::invalid_record(Text::from_static("$"), Text::from_static("full"));
    kept_.append(piece);
    return ok();
  }
  int writes_ = 0;
  std::string kept_;
};

// The complete text would be the Decimal64 row of the table above; here it must break off where
// the sink refused.
TEST(Diagnostic, SinkRefusalStopsTheRendering) {
  RefusingSink sink;
  const Status s = render_scalar(Scalar::d64(12, 2), sink, string::RenderForm::Compact);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "invalid record value at $: full");
  // Exactly three means that nothing, not even a closing bracket, was written after the refusal.
  EXPECT_EQ(sink.writes_, 3);
  // The two accepted writes together make up this prefix, and it stays in the sink: output already
  // delivered is not rolled back on failure.
  EXPECT_EQ(sink.kept_, "Decimal64(");
}

}  // namespace
}  // namespace kestrum::scalar
