/*
 * Checks the variant codec in both directions: Scalars go to a pair of byte strings, a key
 * dictionary (metadata) and a value, and such pairs are read back to Scalars. Small helpers build
 * the inputs and spell out bytes, and table-driven tests feed them through the encoder, the
 * decoder or both. The round-trip table pins which types survive and which change, while the byte
 * tables pin the layout itself, so that an encoder and decoder wrong in the same way still fail.
 * Refusals are compared as exact text with the byte position in front, so rewording an error
 * message breaks tests here. The last tests call the array writer directly, with an output buffer
 * that may already hold bytes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/error/rep.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/variant/array_writer.h"
#include "kestrum/variant/decode.h"
#include "kestrum/variant/encode.h"
#include "kestrum/variant/variant.h"

namespace kestrum::variant {
namespace {

using scalar::Interval;
using scalar::ScalarKind;
using scalar::TimeUnit;

// Zone ids as a temporal Scalar carries them. The decode tables expect this one on times and on
// datetimes whose type byte says they have no zone.
constexpr uint32_t kNaive = 1;
constexpr uint32_t kUtc = 2;
// The 60 is an offset in minutes: id 1502 has to render as +01:00 in the round-trip and refusal
// tables.
constexpr uint32_t kPlusOneHour = 1442 + 60;
// Stands for a zone that the encoding cannot keep. A datetime under it comes back with the same
// instant under kUtc, so the zone is lost.
constexpr uint32_t kFirstNamedZone = 2882;

// Builds bytes from ints, so that character literals and values above 0x7F can stand in one list
// without a narrowing error. Zero bytes are kept, which a plain string literal converted to
// std::string would cut at.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Writes the low n bytes of v, least significant first: le(2000, 4) gives D0 07 00 00. Higher
// bytes are dropped without notice, and n must not pass 8, since shifting a 64-bit value by 64 or
// more is undefined.
std::string le(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Makes byte strings readable in failure output: the bytes 0x0C 0x05 become "0C 05". A run of n
// bytes gives 3n - 1 characters, which OffsetWidthFollowsThePayload turns round to get a byte
// count from its expected text.
std::string hex(std::string_view bytes) {
  std::string out;
  // The loop variable has to be unsigned: where char is signed, a byte such as 0xFF would be
  // negative and c >> 4 would index before the digit table.
  for (unsigned char c : bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Flattens an error to "position: reason", the form the refusal tables hold. An error of another
// class yields a text that no table entry matches, so the test fails with the real message instead
// of following a null pointer.
std::string codec_text(const Error& error) {
  const auto* codec = error_as<errors::Codec>(error);
  if (codec == nullptr) return "not a codec error: " + error.message();
  EXPECT_EQ(codec->format.view(), "variant");
  return std::to_string(codec->position) + ": " + codec->reason.to_string();
}

// Describes a Scalar for failure messages: the kind name, then its text if it has one, else its
// display form, else the kind name alone.
std::string shown(const Scalar& s) {
  std::string out(scalar::scalar_kind_name(s));
  if (auto text = scalar::scalar_text(s)) return out + " " + std::string(*text);
  if (auto display = scalar::scalar_payload_display(s)) return out + " " + *display;
  return out;
}

// Copies because callers pass temporaries, as in text(std::string(64, 'x')), which die at the end
// of the statement. Text::from_static is kept for literals.
Scalar text(std::string_view t) { return Scalar::string(Text::copy_unchecked(t)); }
Scalar temporal(ScalarKind kind, int64_t count, TimeUnit unit, uint32_t zone = kNaive) {
  return Scalar::temporal(kind, count, unit, zone);
}
Scalar serie(std::vector<Scalar> items) { return scalar::serie_scalar_from_values(std::move(items)); }
// Takes the result with value() and no check, so members must form a valid record. Tests that need
// a repeated key or a key that is not text go through mapping instead.
Scalar record(std::vector<scalar::OwnedNamedValue> members) {
  return scalar::record_scalar_from_fields(std::move(members)).value();
}
// A mapping kept exactly as given, repeated key texts included.
Scalar mapping(std::vector<std::pair<Scalar, Scalar>> pairs) {
  // The keys are whole Scalars rather than names, which lets the tables pass an i32 or f64 key and
  // spell one key in two kinds, such as a string "a" and a currency code "a".
  return Scalar::mapping_of(ScalarKind::Map, Arc<scalar::Pairs>::make(std::move(pairs)));
}
// Encodes inner on its own, so its key ids count from its own dictionary. In {k: 1} the key k has
// id 0 there, and an outer object with more keys has to renumber it.
Scalar encoded_variant(const Scalar& inner) {
  VariantBytes bytes = encode_variant_bytes(inner).value();
  return Scalar::variant(bytes.metadata, bytes.value);
}

// Metadata of a value without object keys. The low four bits of 0x11 are version 1 and the next
// bit marks the dictionary as sorted; then come a count of 0 and the single offset 0 that ends an
// empty key area.
const std::string kNoKeys = B({0x11, 0x00, 0x00});

// Three-digit keys, so that their byte order is their numeric order.
std::string fmt_key(int i) {
  // Holds for i from 0 to 999: 7 gives "007". With four digits the unsigned 3 - out.size() would
  // wrap to a huge length and the string constructor would throw.
  std::string out = std::to_string(i);
  return std::string(3 - out.size(), '0') + out;
}

// ---- Scalars through the encoding and back ---------------------------------------

TEST(VariantCodec, RoundTrip) {
  uuid::UuidBytes id{};
  // Gives 00, 11, 22 up to FF, all different, so that any reordering of the UUID's bytes shows.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i * 17);
  // 2^70 does not fit in an int64, so its negative must come back as a decimal of scale 0, while
  // the i128 holding -7 in the table comes back as an i64.
  const __int128 big = static_cast<__int128>(1) << 70;
  struct Case {
    Scalar in;
    Scalar out;
  };
  // Each row pairs an input with what must return, which differs where the encoding has no such
  // type. A d32 of 7 at scale -2 returns as 700 at scale 0. INT64_MAX has 19 digits, one more than
  // an 8-byte decimal holds, so that d64 returns as a d128. In the day-time interval, 1'500'000
  // nanoseconds become 1 millisecond and the remainder is dropped.
  const Case cases[] = {
      {Scalar::null(), Scalar::null()},
      {Scalar::boolean(true), Scalar::boolean(true)},
      {Scalar::boolean(false), Scalar::boolean(false)},
      {Scalar::i8(-128), Scalar::i8(-128)},
      {Scalar::i16(-300), Scalar::i16(-300)},
      {Scalar::i32(INT32_MIN), Scalar::i32(INT32_MIN)},
      {Scalar::i64(INT64_MAX), Scalar::i64(INT64_MAX)},
      // Unsigned integers take the next wider signed type.
      {Scalar::u8(200), Scalar::i16(200)},
      {Scalar::u16(65535), Scalar::i32(65535)},
      {Scalar::u32(UINT32_MAX), Scalar::i64(UINT32_MAX)},
      {Scalar::u64(5), Scalar::i64(5)},
      {Scalar::u64(uint64_t{1} << 63), Scalar::d128(static_cast<__int128>(uint64_t{1} << 63), 0)},
      {Scalar::i128(-big), Scalar::d128(-big, 0)},
      {Scalar::i128(-7), Scalar::i64(-7)},
      {Scalar::u128(9), Scalar::i64(9)},
      // Binary16 widened exactly: 1.5, the smallest subnormal, infinity.
      {Scalar::f16_bits(0x3E00), Scalar::f32(1.5f)},
      {Scalar::f16_bits(0x0001), Scalar::f32(0x1p-24f)},
      {Scalar::f16_bits(0xFC00), Scalar::f32(-std::numeric_limits<float>::infinity())},
      {Scalar::f32(-0.25f), Scalar::f32(-0.25f)},
      {Scalar::f64(1e300), Scalar::f64(1e300)},
      {Scalar::d32(123, 2), Scalar::d32(123, 2)},
      {Scalar::d32(7, -2), Scalar::d32(700, 0)},
      {Scalar::d64(5, 1), Scalar::d64(5, 1)},
      {Scalar::d64(INT64_MAX, 3), Scalar::d128(INT64_MAX, 3)},
      {Scalar::d128(5, 38), Scalar::d128(5, 38)},
      {Scalar::d256(int256::I256::from_i64(-42), 4), Scalar::d128(-42, 4)},
      {temporal(ScalarKind::Date32, -719162, TimeUnit::Day), temporal(ScalarKind::Date32, -719162, TimeUnit::Day)},
      {temporal(ScalarKind::Date64, 86'400'000, TimeUnit::Millisecond), temporal(ScalarKind::Date32, 1, TimeUnit::Day)},
      {temporal(ScalarKind::Time32, 3600, TimeUnit::Second),
       temporal(ScalarKind::Time64, 3'600'000'000, TimeUnit::Microsecond)},
      {temporal(ScalarKind::Time64, 1'000, TimeUnit::Nanosecond), temporal(ScalarKind::Time64, 1, TimeUnit::Microsecond)},
      {temporal(ScalarKind::DateTime64, 1'500, TimeUnit::Millisecond, kUtc),
       temporal(ScalarKind::DateTime64, 1'500'000, TimeUnit::Microsecond, kUtc)},
      {temporal(ScalarKind::DateTime64, -3, TimeUnit::Second, kFirstNamedZone),
       temporal(ScalarKind::DateTime64, -3'000'000, TimeUnit::Microsecond, kUtc)},
      {temporal(ScalarKind::DateTime64, 7, TimeUnit::Microsecond),
       temporal(ScalarKind::DateTime64, 7, TimeUnit::Microsecond)},
      {temporal(ScalarKind::DateTime64, 12, TimeUnit::Nanosecond),
       temporal(ScalarKind::DateTime64, 12, TimeUnit::Nanosecond)},
      {temporal(ScalarKind::DateTime64, 12, TimeUnit::Nanosecond, kPlusOneHour),
       temporal(ScalarKind::DateTime64, 12, TimeUnit::Nanosecond, kUtc)},
      {temporal(ScalarKind::Duration64, 90, TimeUnit::Second), text("PT90S")},
      {temporal(ScalarKind::Duration64, -1500, TimeUnit::Millisecond), text("-PT1.500S")},
      {Scalar::interval(Interval{14, 0, 0, TimeUnit::YearMonth}), Scalar::i32(14)},
      {Scalar::interval(Interval{0, 2, 1'500'000, TimeUnit::DayTime}), serie({Scalar::i64(2), Scalar::i64(1)})},
      {Scalar::interval(Interval{-1, 2, 3, TimeUnit::MonthDayNano}),
       serie({Scalar::i64(-1), Scalar::i64(2), Scalar::i64(3)})},
      {text("h\xC3\xA9"), text("h\xC3\xA9")},
      {text(std::string(64, 'x')), text(std::string(64, 'x'))},
      {Scalar::string_of(ScalarKind::SizedAsciiString, Text::from_static("abc"), 3), text("abc")},
      {Scalar::code(ScalarKind::Ccy, Text::from_static("EUR")), text("EUR")},
      {Scalar::side(1), text("BUY")},
      {Scalar::uuid(id), Scalar::uuid(id)},
      {Scalar::version({1, 2, 0}), text("1.2")},
      {Scalar::version({3, 0, 0}), text("3")},
      {Scalar::version({1, 0, 7}), text("1.0.7")},
      {Scalar::timezone(kUtc), text("UTC")},
      {Scalar::timezone(kPlusOneHour), text("+01:00")},
      {Scalar::mime_type(Text::from_static("text/csv")), text("text/csv")},
      {Scalar::media_type({Text::from_static("text/csv"), 0, std::vector<Text>{Text::from_static("application/gzip")}}),
       text("text/csv;charset=utf-8;encodings=application/gzip")},
      {Scalar::url({Text::from_static("https"), Text::from_static("h.example"), Text::from_static("/p"), true,
                    Text::from_static("q=1"), Text::from_static("f")}),
       text("https://h.example/p?q=1#f")},
      {Scalar::urn({Text::from_static("urn"), Text(), Text::from_static("isbn:1"), false, {}, {}}),
       text("urn:isbn:1")},
      {Scalar::bytes(std::string("\x00\xFF", 2)), Scalar::bytes(std::string("\x00\xFF", 2))},
      {Scalar::bytes_of(ScalarKind::LargeBinary, std::string(40, 'b')), Scalar::bytes(std::string(40, 'b'))},
      {Scalar::geometry(B({1, 1, 0, 0, 0})), Scalar::bytes(B({1, 1, 0, 0, 0}))},
      {serie({}), serie({})},
      {serie({Scalar::i8(1), text("x"), Scalar::null()}), serie({Scalar::i8(1), text("x"), Scalar::null()})},
      {Scalar::serie_of(ScalarKind::LargeSerie, Arc<scalar::Run>::make(scalar::Run{Scalar::boolean(true)})),
       serie({Scalar::boolean(true)})},
      {scalar::empty_record_scalar(), scalar::empty_record_scalar()},
      {mapping({{text("b"), Scalar::i8(1)}, {Scalar::code(ScalarKind::Ccy, Text::from_static("a")), Scalar::i8(2)}}),
       record({{Text::from_static("a"), Scalar::i8(2)}, {Text::from_static("b"), Scalar::i8(1)}})},
      {record({{Text::from_static("x"), serie({record({{Text::from_static("y"), Scalar::null()}})})}}),
       record({{Text::from_static("x"), serie({record({{Text::from_static("y"), Scalar::null()}})})}})},
      // A nested variant is decoded and re-encoded against the outer keys.
      {record({{Text::from_static("z"), encoded_variant(record({{Text::from_static("k"), Scalar::i8(1)}}))}}),
       record({{Text::from_static("z"), record({{Text::from_static("k"), Scalar::i8(1)}})}})},
  };
  for (const Case& c : cases) {
    // A failed ASSERT leaves the whole test, so rows after it are not run. That guards the
    // dereferences that follow, and the streamed input tells which row it was.
    Result<VariantBytes> bytes = encode_variant_bytes(c.in);
    ASSERT_TRUE(bytes) << shown(c.in) << ": " << bytes.error().message();
    Result<Scalar> back = decode_variant_exact(bytes->metadata, bytes->value);
    ASSERT_TRUE(back) << shown(c.in) << ": " << back.error().message();
    // The kind is compared apart from the value, so the test does not depend on operator== telling
    // an i8 from an i64 that holds the same number.
    EXPECT_EQ(back->kind(), c.out.kind()) << shown(c.in);
    EXPECT_TRUE(*back == c.out) << shown(c.in) << " came back as " << shown(*back);
    // Unit and zone are compared on their own for the same reason: 1 microsecond coming back as
    // 1000 nanoseconds must fail even if the two count as equal.
    if (back->kind() == ScalarKind::DateTime64 || back->kind() == ScalarKind::Time64) {
      EXPECT_EQ(back->temporal().unit, c.out.temporal().unit) << shown(c.in);
      EXPECT_EQ(back->temporal().timezone, c.out.temporal().timezone) << shown(c.in);
    }
  }
}

// Copying the inner variant's bytes unchanged would leave its id 0 pointing into the wrong
// dictionary as soon as an outer key sorts before k. The expected metadata therefore holds both
// keys, sorted, and the ids follow that order.
TEST(VariantCodec, NestedVariantKeysJoinTheOuterDictionary) {
  Scalar inner = encoded_variant(record({{Text::from_static("k"), Scalar::i8(1)}}));
  VariantBytes bytes = encode_variant_bytes(record({{Text::from_static("z"), inner}})).value();
  EXPECT_EQ(hex(bytes.metadata), hex(B({0x11, 0x02, 0x00, 0x01, 0x02, 'k', 'z'})));
  // {z: {k: 1}}: the outer object names key 1, the inner key 0.
  EXPECT_EQ(hex(bytes.value), hex(B({0x02, 1, 1, 0, 7, 0x02, 1, 0, 0, 2, 0x0C, 1})));
}

TEST(VariantCodec, EncodeVariantKeepsAVariantScalarsBytes) {
  // This dictionary has its sorted bit clear and holds a key q that the value, an int8 of 5, never
  // uses. Encoding afresh would give the metadata 11 00 00 instead, so equal bytes show that the
  // variant was passed through and not rebuilt.
  Scalar v = Scalar::variant(B({0x01, 0x01, 0x00, 0x01, 'q'}), B({0x0C, 0x05}));
  Result<Variant> out = encode_variant(v);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out->metadata(), v.variant_metadata());
  EXPECT_EQ(*out->value(), v.variant_value());

  Result<Variant> fresh = encode_variant(Scalar::i8(5));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh->metadata(), kNoKeys);
  EXPECT_EQ(hex(*fresh->value()), "0C 05");
  Result<Scalar> back = decode_variant_exact(*fresh);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == Scalar::i8(5));
}

// ---- Hand-built bytes to Scalars ---------------------------------------------------

TEST(VariantDecode, ScalarsOfEachEncodedType) {
  uuid::UuidBytes id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i + 1);
  // The same layout with the sorted bit clear: two keys, the offsets 0, 1 and 2, then the key
  // bytes, giving id 0 to a and id 1 to b.
  const std::string keys_ab = B({0x01, 0x02, 0x00, 0x01, 0x02, 'a', 'b'});
  struct Case {
    std::string metadata;
    std::string value;
    Scalar expected;
  };
  // The low two bits of a value's first byte choose primitive, short string, object or array, and
  // the other six hold the primitive type, the string length or the widths. So 0x0C is primitive
  // 3, an int8, and 0x09 is a string of 2 bytes. In the reversed object the offsets 5, 0, 10 put a
  // at byte 5 and b at byte 0 of the payload; field order follows the ids, not the place of the
  // bytes.
  const Case cases[] = {
      {kNoKeys, B({0x00}), Scalar::null()},
      {kNoKeys, B({0x04}), Scalar::boolean(true)},
      {kNoKeys, B({0x08}), Scalar::boolean(false)},
      {kNoKeys, B({0x0C, 0xFF}), Scalar::i8(-1)},
      {kNoKeys, B({0x10, 0x34, 0x12}), Scalar::i16(0x1234)},
      {kNoKeys, B({0x14, 0xFE, 0xFF, 0xFF, 0xFF}), Scalar::i32(-2)},
      {kNoKeys, B({0x18, 1, 0, 0, 0, 0, 0, 0, 0x80}), Scalar::i64(INT64_MIN + 1)},
      {kNoKeys, "\x1C" + le(std::bit_cast<uint64_t>(2.5), 8), Scalar::f64(2.5)},
      {kNoKeys, B({0x38, 0, 0, 0xC0, 0x3F}), Scalar::f32(1.5f)},
      {kNoKeys, B({0x20, 0x02, 0x7B, 0, 0, 0}), Scalar::d32(123, 2)},
      {kNoKeys, B({0x24, 0x00}) + le(~uint64_t{0}, 8), Scalar::d64(-1, 0)},
      {kNoKeys, "\x28\x26" + std::string(16, '\0'), Scalar::d128(0, 38)},
      {kNoKeys, B({0x2C, 0xFF, 0xFF, 0xFF, 0xFF}), temporal(ScalarKind::Date32, -1, TimeUnit::Day)},
      {kNoKeys, "\x30" + le(5, 8), temporal(ScalarKind::DateTime64, 5, TimeUnit::Microsecond, kUtc)},
      {kNoKeys, "\x34" + le(5, 8), temporal(ScalarKind::DateTime64, 5, TimeUnit::Microsecond, kNaive)},
      {kNoKeys, "\x48" + le(5, 8), temporal(ScalarKind::DateTime64, 5, TimeUnit::Nanosecond, kUtc)},
      {kNoKeys, "\x4C" + le(5, 8), temporal(ScalarKind::DateTime64, 5, TimeUnit::Nanosecond, kNaive)},
      {kNoKeys, "\x44" + le(5, 8), temporal(ScalarKind::Time64, 5, TimeUnit::Microsecond, kNaive)},
      {kNoKeys, B({0x3C, 2, 0, 0, 0, 'x', 'y'}), Scalar::bytes("xy")},
      {kNoKeys, B({0x40, 3, 0, 0, 0, 'a', 'b', 'c'}), text("abc")},
      {kNoKeys, B({0x09, 'h', 'i'}), text("hi")},
      {kNoKeys, B({0x01}), text("")},
      {kNoKeys, B({0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), Scalar::uuid(id)},
      // Two int32 fields lying in reverse physical order, under an
      // unsorted dictionary.
      {keys_ab, B({0x02, 2, 0, 1, 5, 0, 10, 0x14, 2, 0, 0, 0, 0x14, 1, 0, 0, 0}),
       record({{Text::from_static("a"), Scalar::i32(1)}, {Text::from_static("b"), Scalar::i32(2)}})},
      {kNoKeys, B({0x02, 0, 0}), scalar::empty_record_scalar()},
      {kNoKeys, B({0x03, 0, 0}), serie({})},
      {kNoKeys, B({0x03, 2, 0, 1, 3, 0x00, 0x05, 'h'}), serie({Scalar::null(), text("h")})},
  };
  for (const Case& c : cases) {
    Result<Scalar> got = decode_variant_exact(c.metadata, c.value);
    ASSERT_TRUE(got) << hex(c.value) << ": " << got.error().message();
    EXPECT_EQ(got->kind(), c.expected.kind()) << hex(c.value);
    EXPECT_TRUE(*got == c.expected) << hex(c.value) << " gave " << shown(*got);
    if (got->kind() == ScalarKind::DateTime64 || got->kind() == ScalarKind::Time64) {
      EXPECT_EQ(got->temporal().unit, c.expected.temporal().unit) << hex(c.value);
      EXPECT_EQ(got->temporal().timezone, c.expected.temporal().timezone) << hex(c.value);
    }
  }
}

TEST(VariantDecode, EveryNanBecomesTheOneQuietNan) {
  // In turn a signaling NaN with the smallest payload, a negative quiet NaN, and a quiet NaN with
  // all payload bits set. Sign and payload must both disappear in decoding.
  for (uint64_t bits : {uint64_t{0x7FF0000000000001}, uint64_t{0xFFF8000000000000}, uint64_t{0x7FFFFFFFFFFFFFFF}}) {
    Result<Scalar> got = decode_variant_exact(kNoKeys, "\x1C" + le(bits, 8));
    ASSERT_TRUE(got);
    // Compared as bits because a NaN is unequal to itself, and because the exact pattern is the
    // point here.
    EXPECT_EQ(std::bit_cast<uint64_t>(got->as_f64()), 0x7FF8000000000000u) << std::hex << bits;
  }
  for (uint32_t bits : {0x7F800001u, 0xFFC00000u, 0x7FFFFFFFu}) {
    Result<Scalar> got = decode_variant_exact(kNoKeys, "\x38" + le(bits, 4));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::bit_cast<uint32_t>(got->as_f32()), 0x7FC00000u) << std::hex << bits;
  }
}

// A decoded Scalar must stay whole after the Variant it came from is gone. The order matters:
// decode, replace v, and compare only then, since comparing first would pass even if the Scalar
// still pointed into the old bytes.
TEST(VariantDecode, ResultsOwnTheirBytes) {
  // The text is long enough to live outside the Scalar.
  std::string value = B({0x02, 1, 0, 0, 36, 0x40, 31, 0, 0, 0}) + std::string(31, 'v');
  // The end offset of 36 in the value covers the string's type byte, four length bytes and 31
  // characters.
  Result<Variant> v = variant_value_payload(B({0x01, 0x01, 0x00, 0x03, 'k', 'e', 'y'}), value);
  ASSERT_TRUE(v) << v.error().message();
  Result<Scalar> got = decode_variant_exact(*v);
  ASSERT_TRUE(got) << got.error().message();
  v = variant_value_payload(kNoKeys, B({0x00}));  // drops the bytes decoded above
  EXPECT_TRUE(*got == record({{Text::from_static("key"), text(std::string(31, 'v'))}}));
}

// The number before each refusal is the byte where decoding stopped. For the array whose entry is
// declared 2 bytes long, the header, count and offsets take bytes 0 to 3 and the null takes byte
// 4, so the report is at 5. In the badly ordered object, the second id, at byte 3, names "a" after
// "b".
TEST(VariantDecode, Refusals) {
  struct Case {
    std::string metadata;
    std::string value;
    std::string refusal;
  };
  // 64 single-element arrays around a null, which then stands at depth 64.
  std::string inner = B({0x00});
  // Each turn puts four bytes in front: header, count, offset 0 and the end offset. That end
  // offset is a single byte, and the last turn writes 1 + 63 * 4 = 253, so one more level, needing
  // 257, could not be built this way.
  for (int i = 0; i < 64; ++i) inner = B({0x03, 1, 0, static_cast<int>(inner.size())}) + inner;
  std::string deep_prefix;
  // Each enclosing array adds its own entry to the front of the message, so a fault under 64
  // arrays carries 64 prefixes. Its position is 64 * 4 = 256, just past all the array headers.
  for (int i = 0; i < 64; ++i) deep_prefix += "array entry 0: ";
  const Case cases[] = {
      {"", B({0x00}), "0: metadata of no bytes"},
      {B({0x02, 0, 0}), B({0x00}), "0: version 2 is not the 1 this reads"},
      {kNoKeys, "", "0: the payload ends before its value does"},
      {kNoKeys, B({0x00, 0x00}), "1: 1 bytes left after the value"},
      {kNoKeys, B({0x54}), "1: primitive type 21 is not one version 1 names"},
      {kNoKeys, B({0x0D, 'a', 'b'}), "1: 3 bytes announced, fewer held"},
      {kNoKeys, B({0x20, 39, 0, 0, 0, 0}), "2: a scale of 39, past the 38 a variant holds"},
      {kNoKeys, B({0x20, 0x00}) + le(1'000'000'000, 4), "6: decimal4 holds at most 9 digits; its coefficient has 10"},
      {kNoKeys, B({0x03, 1, 0, 2, 0x00, 0x00}), "5: array entry 0 does not fill its declared physical segment"},
      {B({0x01, 0x02, 0x00, 0x01, 0x02, 'a', 'b'}), B({0x02, 2, 1, 0, 0, 1, 2, 0x00, 0x00}),
       "3: object fields are not in unsigned UTF-8 name order at \"a\""},
      {kNoKeys, inner, std::to_string(64 * 4) + ": " + deep_prefix + "a value nested deeper than the parse limit"},
  };
  for (const Case& c : cases) {
    Result<Scalar> got = decode_variant_exact(c.metadata, c.value);
    ASSERT_FALSE(got) << hex(c.value);
    EXPECT_EQ(codec_text(got.error()), c.refusal) << hex(c.value);
  }
}

// The other side of the limit tested in Refusals: a null inside 63 arrays stands at depth 63 and
// is still read.
TEST(VariantDecode, SixtyThreeLevelsPass) {
  std::string inner = B({0x00});
  for (int i = 0; i < 63; ++i) inner = B({0x03, 1, 0, static_cast<int>(inner.size())}) + inner;
  Result<Scalar> got = decode_variant_exact(kNoKeys, inner);
  ASSERT_TRUE(got) << got.error().message();
  Scalar expected = Scalar::null();
  for (int i = 0; i < 63; ++i) expected = serie({expected});
  EXPECT_TRUE(*got == expected);
}

// ---- Encoder output byte for byte ----------------------------------------------------

TEST(VariantEncode, Bytes) {
  // 63 is the longest text whose length fits the six bits beside the short-string tag: 63 * 4 + 1
  // = 0xFD. One character more needs the long form, 0x40 with a four-byte length.
  const std::string text63(63, 't');
  const std::string text64(64, 't');
  struct Case {
    Scalar in;
    std::string metadata;
    std::string value;
  };
  // Integer width follows the type and not the value: a u16 of 1 still takes an int32. The
  // half-precision NaN 0x7E01 has mantissa 0x201, which shifted left by 13 bits gives 0x402000 and
  // with the exponent 0x7FC02000. In the last row each record takes 6 bytes, hence the offsets 0,
  // 6, 12 and 18.
  const Case cases[] = {
      {Scalar::null(), kNoKeys, B({0x00})},
      {Scalar::boolean(true), kNoKeys, B({0x04})},
      {Scalar::boolean(false), kNoKeys, B({0x08})},
      {Scalar::u8(200), kNoKeys, B({0x10, 0xC8, 0x00})},
      {Scalar::u16(1), kNoKeys, B({0x14, 1, 0, 0, 0})},
      {Scalar::i64(-1), kNoKeys, "\x18" + le(~uint64_t{0}, 8)},
      // int64 is never narrowed: an i128 or u64 that fits takes 8 bytes.
      {Scalar::i128(1), kNoKeys, "\x18" + le(1, 8)},
      {Scalar::u64(uint64_t{1} << 63), kNoKeys, B({0x28, 0x00}) + le(uint64_t{1} << 63, 8) + le(0, 8)},
      {Scalar::i128(-(static_cast<__int128>(1) << 64)), kNoKeys, B({0x28, 0x00}) + le(0, 8) + le(~uint64_t{0}, 8)},
      {Scalar::d32(123, 2), kNoKeys, B({0x20, 0x02, 0x7B, 0x00, 0x00, 0x00})},
      {Scalar::d64(5, 0), kNoKeys, B({0x24, 0x00}) + le(5, 8)},
      {Scalar::d32(7, -2), kNoKeys, B({0x20, 0x00, 0xBC, 0x02, 0x00, 0x00})},
      // A d32 whose scale shift needs ten digits widens to decimal8.
      {Scalar::d32(999'999'999, -1), kNoKeys, B({0x24, 0x00}) + le(9'999'999'990, 8)},
      {Scalar::d128(5, 3), kNoKeys, "\x28\x03" + le(5, 8) + le(0, 8)},
      {Scalar::f16_bits(0x3C00), kNoKeys, B({0x38, 0x00, 0x00, 0x80, 0x3F})},
      // A binary16 NaN keeps its payload through the widening.
      {Scalar::f16_bits(0x7E01), kNoKeys, "\x38" + le(0x7FC02000, 4)},
      {Scalar::f32(-2.0f), kNoKeys, B({0x38, 0x00, 0x00, 0x00, 0xC0})},
      {Scalar::f64(1.0), kNoKeys, "\x1C" + le(0x3FF0000000000000, 8)},
      {temporal(ScalarKind::Date64, 86'400'000, TimeUnit::Millisecond), kNoKeys, B({0x2C, 1, 0, 0, 0})},
      {temporal(ScalarKind::DateTime64, 2, TimeUnit::Millisecond, kFirstNamedZone), kNoKeys, "\x30" + le(2000, 8)},
      {temporal(ScalarKind::DateTime64, 2, TimeUnit::Millisecond), kNoKeys, "\x34" + le(2000, 8)},
      {temporal(ScalarKind::DateTime64, 9, TimeUnit::Nanosecond), kNoKeys, "\x4C" + le(9, 8)},
      {temporal(ScalarKind::DateTime64, 9, TimeUnit::Nanosecond, kUtc), kNoKeys, "\x48" + le(9, 8)},
      {temporal(ScalarKind::Time32, 2, TimeUnit::Millisecond), kNoKeys, "\x44" + le(2000, 8)},
      {temporal(ScalarKind::Duration32, 1, TimeUnit::Second), kNoKeys, B({0x11, 'P', 'T', '1', 'S'})},
      {Scalar::interval(Interval{14, 0, 0, TimeUnit::YearMonth}), kNoKeys, B({0x14, 14, 0, 0, 0})},
      {Scalar::interval(Interval{0, 2, 1'500'000, TimeUnit::DayTime}), kNoKeys,
       B({0x03, 0x02, 0x00, 0x09, 0x12}) + "\x18" + le(2, 8) + "\x18" + le(1, 8)},
      {text(text63), kNoKeys, "\xFD" + text63},
      {text(text64), kNoKeys, "\x40" + le(64, 4) + text64},
      {Scalar::bytes("ab"), kNoKeys, B({0x3C, 2, 0, 0, 0, 'a', 'b'})},
      {Scalar::uuid(uuid::UuidBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), kNoKeys,
       B({0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
      {serie({}), kNoKeys, B({0x03, 0x00, 0x00})},
      {scalar::empty_record_scalar(), kNoKeys, B({0x02, 0x00, 0x00})},
      // The map's keys b then a are written with the ids of a then b.
      {mapping({{text("b"), Scalar::null()}, {text("a"), Scalar::boolean(true)}}),
       B({0x11, 0x02, 0x00, 0x01, 0x02, 'a', 'b'}), B({0x02, 2, 0, 1, 0, 1, 2, 0x04, 0x00})},
      // Key dictionary: repeated keys once, empty key first.
      {serie({record({{Text::from_static(""), Scalar::null()}}), record({{Text::from_static("b"), Scalar::null()}}),
              record({{Text::from_static("b"), Scalar::null()}})}),
       B({0x11, 0x02, 0x00, 0x00, 0x01, 'b'}),
       B({0x03, 3, 0, 6, 12, 18, 0x02, 1, 0, 0, 1, 0x00, 0x02, 1, 1, 0, 1, 0x00, 0x02, 1, 1, 0, 1, 0x00})},
  };
  for (const Case& c : cases) {
    Result<VariantBytes> got = encode_variant_bytes(c.in);
    ASSERT_TRUE(got) << shown(c.in) << ": " << got.error().message();
    // Both sides go through hex so that a mismatch prints as spaced byte pairs rather than raw
    // control characters.
    EXPECT_EQ(hex(got->metadata), hex(c.metadata)) << shown(c.in);
    EXPECT_EQ(hex(got->value), hex(c.value)) << shown(c.in);
  }
}

TEST(VariantEncode, WidthsAndLargeForms) {
  // A null is one byte, so an array of n nulls has a payload of n bytes, and count and payload
  // pass 255 together.
  auto nulls = [](std::size_t n) { return serie(std::vector<Scalar>(n, Scalar::null())); };
  // Shows only the first n bytes, enough for header, count and first offsets, since the whole
  // output can run to hundreds of bytes. The value() call expects the encoding to succeed.
  auto head = [](const Scalar& s, std::size_t n) {
    VariantBytes bytes = encode_variant_bytes(s).value();
    return hex(std::string_view(bytes.value).substr(0, n));
  };
  // Arrays: 255 items (255 payload bytes) small with one-byte offsets; 256
  // items large with two-byte offsets.
  EXPECT_EQ(head(nulls(255), 4), "03 FF 00 01");
  // In 0x17 the low two bits say array, the next two ask for two-byte offsets, and the bit above
  // them marks the large form, whose count takes four bytes: 00 01 00 00 is 256. The last two
  // bytes are the first offset.
  EXPECT_EQ(head(nulls(256), 7), "17 00 01 00 00 00 00");
  // Objects: a payload of 255 bytes takes one-byte offsets, of 256 bytes two.
  auto one_field = [](std::size_t text_bytes) {
    // A text of more than 63 bytes costs five bytes besides its characters, so 250 gives a payload
    // of 255 and 251 one of 256.
    return record({{Text::from_static("a"), text(std::string(text_bytes, 'x'))}});
  };
  EXPECT_EQ(head(one_field(250), 5), "02 01 00 00 FF");
  // The end offset, 256, no longer fits in a byte. Header 0x06 asks for two-byte offsets, while
  // count and key id stay at one byte each.
  EXPECT_EQ(head(one_field(251), 7), "06 01 00 00 00 00 01");
  // Field ids: 257 keys need two-byte ids and the large form.
  std::vector<scalar::OwnedNamedValue> members;
  // With 257 keys the highest id is 256, the first that does not fit in one byte. fmt_key makes
  // the keys sort in the order they are added.
  for (int i = 0; i < 257; ++i) members.emplace_back(Text::copy_unchecked(fmt_key(i)), Scalar::null());
  VariantBytes bytes = encode_variant_bytes(record(std::move(members))).value();
  // 0x56 sets three things beside the object tag: two-byte offsets for 257 bytes of nulls,
  // two-byte ids, and the large form with its four-byte count of 257. The ids 0 and 1 follow as 00
  // 00 and 01 00.
  EXPECT_EQ(hex(std::string_view(bytes.value).substr(0, 9)), "56 01 01 00 00 00 00 01 00");
  // 257 keys of three bytes: the key bytes (771) need a two-byte width.
  EXPECT_EQ(hex(std::string_view(bytes.metadata).substr(0, 7)), "51 01 01 00 00 03 00");
  // Reading the result back shows that the decoder accepts the wide forms too, not just that the
  // first bytes look right.
  Result<Scalar> back = decode_variant_exact(bytes.metadata, bytes.value);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->record_entries().size(), 257u);
}

TEST(VariantEncode, Refusals) {
  // 10^38 is the smallest number with 39 digits, yet it is below 2^127, about 1.7 * 10^38. It
  // therefore fits the 128-bit type and can be refused for its digit count alone.
  const __int128 ten38 = [] {
    __int128 v = 1;
    for (int i = 0; i < 38; ++i) v *= 10;
    return v;
  }();
  Scalar too_deep = Scalar::null();
  for (int i = 0; i < 64; ++i) too_deep = serie({too_deep});
  struct Case {
    Scalar in;
    std::string refusal;
  };
  // A negative scale is removed by multiplying by ten once per step, and the message names the
  // scale reached. 2 * 10^37 at scale -2 overflows in the first step; 2 * 10^36 passes it and
  // overflows at scale -1; 10^36 passes both, but ends as 10^38 with one digit too many. The
  // date64 of 86'400'000 << 31 milliseconds is 2^31 days, one past the largest int32.
  const Case cases[] = {
      {Scalar::i128(ten38), "0: a coefficient of more than the 38 digits a variant holds"},
      {Scalar::u128(static_cast<unsigned __int128>(1) << 127),
       "0: a uint128 past what 128 signed bits, the widest a variant holds, state"},
      {Scalar::d256(int256::checked_mul(int256::I256::from_i128(ten38), int256::I256::from_i64(100)).value(), 0),
       "0: a decimal256 coefficient past what 128 bits, the widest a variant holds, state"},
      {Scalar::d128(1, 39), "0: a scale of 39, past the 38 digits a variant holds"},
      {Scalar::d128(ten38 / 5, -2), "0: a decimal of scale -2 past what 128 bits hold at scale 0"},
      {Scalar::d128(ten38 / 50, -2), "0: a decimal of scale -1 past what 128 bits hold at scale 0"},
      {Scalar::d128(ten38 / 100, -2), "0: a coefficient of more than the 38 digits a variant holds"},
      {temporal(ScalarKind::Time64, 1, TimeUnit::Microsecond, kUtc),
       "0: a time of day carries no zone in a variant; UTC is one"},
      {temporal(ScalarKind::Duration64, 1, TimeUnit::Second, kPlusOneHour),
       "0: a duration carries no zone in a variant; +01:00 is one"},
      {temporal(ScalarKind::Date64, 1, TimeUnit::Millisecond), "0: a date64 is not a whole d"},
      {temporal(ScalarKind::Time64, 1500, TimeUnit::Nanosecond), "0: a time64 is not a whole us"},
      {temporal(ScalarKind::DateTime64, INT64_MAX, TimeUnit::Second), "0: a datetime64 is not a whole us"},
      {temporal(ScalarKind::Date64, 86'400'000LL << 31, TimeUnit::Millisecond),
       "0: a date past what 32 bits of days hold"},
      {mapping({{Scalar::i32(1), Scalar::null()}}), "0: a variant object's keys are text; i32 is not"},
      // Key gathering runs first: the key is reported before the bad value.
      {serie({Scalar::u128(~static_cast<unsigned __int128>(0)), mapping({{Scalar::f64(1), Scalar::null()}})}),
       "0: a variant object's keys are text; f64 is not"},
      {mapping({{text("a"), Scalar::null()}, {Scalar::code(ScalarKind::Ccy, Text::from_static("a")), Scalar::null()}}),
       "0: a mapping spelling the key \"a\" twice"},
      // Inside an array, the position counts in the array's payload.
      {serie({Scalar::null(), mapping({{text("k\n"), Scalar::null()}, {text("k\n"), Scalar::null()}})}),
       "1: a mapping spelling the key \"k\\n\" twice"},
      {serie({Scalar::i8(1), Scalar::u128(~static_cast<unsigned __int128>(0))}),
       "2: a uint128 past what 128 signed bits, the widest a variant holds, state"},
      {record({{Text::from_static("a"), Scalar::null()}, {Text::from_static("b"), Scalar::d128(1, 40)}}),
       "1: a scale of 40, past the 38 digits a variant holds"},
      {too_deep, "0: a value nested deeper than the parse limit"},
      {Scalar::variant(kNoKeys, B({0x00, 0x00})), "1: 1 bytes left after the value"},
  };
  for (const Case& c : cases) {
    Result<VariantBytes> got = encode_variant_bytes(c.in);
    ASSERT_FALSE(got) << shown(c.in);
    // The whole text is compared, so a value that breaks a different rule from the one its row is
    // about fails here, even though it is refused.
    EXPECT_EQ(codec_text(got.error()), c.refusal) << shown(c.in);
  }
}

// Pins the limit from both entry points: encode_variant_bytes with real nesting, and
// encode_variant_value with a starting depth passed in, which reaches the edge without building
// the arrays around it.
TEST(VariantEncode, NestingLimitAtEachDepth) {
  Scalar ok_value = Scalar::null();
  for (int i = 0; i < 63; ++i) ok_value = serie({ok_value});
  EXPECT_TRUE(encode_variant_bytes(ok_value));
  // An array at depth 63 fails as soon as it has an element; empty, it passes.
  std::string out;
  // The array itself is allowed at depth 63; its null would stand at 64 and is refused. The empty
  // key list is enough, because no object is involved.
  Status st = encode_variant_value(serie({Scalar::null()}), {}, 63, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(codec_text(st.error()), "0: a value nested deeper than the parse limit");
  // Starts the next call with an empty buffer whatever the refused one left there.
  out.clear();
  EXPECT_TRUE(encode_variant_value(serie({}), {}, 63, out));
  // At depth 64 even a bare null is refused, so the check applies to the value itself and not just
  // to containers.
  EXPECT_FALSE(encode_variant_value(Scalar::null(), {}, 64, out));
}

// The check takes a plain number, so the limit can be tested without allocating gigabytes.
// 0xFFFFFFFF is the largest size a four-byte field can state, and 2^32 is the first to be refused.
TEST(VariantEncode, SizeChecks) {
  struct Case {
    uint64_t count;
    std::string_view description;
    bool passes;
  };
  const Case cases[] = {
      {0, "a text payload", true},
      {0xFFFFFFFFu, "a binary payload", true},
      {uint64_t{1} << 32, "an array payload", false},
      {~uint64_t{0}, "a key dictionary", false},
  };
  for (const Case& c : cases) {
    Result<uint32_t> got = check_variant_size(c.count, c.description);
    ASSERT_EQ(static_cast<bool>(got), c.passes) << c.count;
    // The two outcomes are kept apart because a refused result has no value to read and an
    // accepted one has no error.
    if (c.passes) {
      EXPECT_EQ(*got, c.count);
    } else {
      EXPECT_EQ(codec_text(got.error()), "0: " + std::string(c.description) + " past four gibibytes");
    }
  }
}

// The failing element comes second on purpose: the i8 before it can be encoded, so a writer that
// appended as it went would leave part of an array behind the "abc".
TEST(VariantArrayWriter, FailingElementLeavesTheOutputAsItWas) {
  std::string out = "abc";
  const Scalar elements[] = {Scalar::i8(1), Scalar::u128(~static_cast<unsigned __int128>(0))};
  Status st = write_variant_array(elements, {}, 0, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(out, "abc");
  // Appended after what the buffer held; offsets count from the values.
  const Scalar good[] = {Scalar::i8(1), Scalar::null()};
  // Reuses the buffer after the failure. The expected offsets 0, 2 and 3 take no account of the
  // three bytes already there.
  ASSERT_TRUE(write_variant_array(good, {}, 0, out));
  EXPECT_EQ(hex(out), hex("abc" + B({0x03, 2, 0, 2, 3, 0x0C, 1, 0x00})));
}

// Covers both sides of the steps from one to two and from two to three offset bytes. 65'530
// characters make a payload of 65'535, which still ends as FF FF; one more makes 65'536, and
// header 0x0B asks for three-byte offsets, ending in 00 00 01.
TEST(VariantArrayWriter, OffsetWidthFollowsThePayload) {
  struct Case {
    std::size_t text_bytes;  // one element, a string of this many bytes
    std::string head;
  };
  // A long string costs five bytes besides its text.
  const Case cases[] = {
      {250, "03 01 00 FF"},
      {251, "07 01 00 00 00 01"},
      {65'530, "07 01 00 00 FF FF"},
      {65'531, "0B 01 00 00 00 00 00 01"},
  };
  for (const Case& c : cases) {
    std::string out;
    const Scalar elements[] = {text(std::string(c.text_bytes, 'x'))};
    ASSERT_TRUE(write_variant_array(elements, {}, 0, out));
    // Turns the expected text back into a byte count: "03 01 00 FF" has 11 characters, and (11 +
    // 1) / 3 is 4.
    const std::size_t head_bytes = (c.head.size() + 1) / 3;
    EXPECT_EQ(hex(std::string_view(out).substr(0, head_bytes)), c.head) << c.text_bytes;
  }
}

}  // namespace
}  // namespace kestrum::variant
