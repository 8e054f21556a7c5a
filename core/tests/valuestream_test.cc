#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <zstd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/error/rep.h"
#include "kestrum/charset/charset.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/valuestream/format.h"
#include "kestrum/valuestream/reader.h"
#include "kestrum/valuestream/writer.h"

namespace kestrum::valuestream {
namespace {

using ::testing::HasSubstr;
using scalar::Interval;
using scalar::ScalarKind;
using scalar::TimeUnit;

// Bytes from hexadecimal pairs; spaces are ignored.
std::string H(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

// "Codec@position: reason" for stream faults, "InvalidRecord $: reason" for
// value refusals, else the kind and message.
std::string describe(const Error& error) {
  if (const auto* c = error_as<errors::Codec>(error)) {
    return fmt::format("{}@{}: {}", c->format.view(), c->position, c->reason.view());
  }
  if (const auto* r = error_as<errors::InvalidRecord>(error)) {
    return fmt::format("InvalidRecord {}: {}", r->path.view(), r->reason.view());
  }
  return fmt::format("{}: {}", error_kind_name(error.kind()), error.message());
}

std::string read_error(std::string_view bytes) {
  auto read = read_value_stream(bytes);
  if (read) return "read " + std::string(scalar::scalar_kind_name(read->kind()));
  return describe(read.error());
}

std::string write(const Scalar& value) {
  auto bytes = write_value_stream(value);
  EXPECT_TRUE(bytes.has_value()) << describe(bytes.error());
  return bytes ? *bytes : std::string();
}

Scalar record(std::vector<scalar::OwnedNamedValue> fields) { return *scalar::record_scalar_from_fields(std::move(fields)); }
Scalar mapping(std::vector<std::pair<Scalar, Scalar>> pairs) { return *scalar::mapping_scalar_from_pairs(std::move(pairs)); }
Scalar serie_of(ScalarKind kind, std::vector<Scalar> items) {
  return Scalar::serie_of(kind, Arc<scalar::Run>::make(std::move(items)));
}
Scalar nested_series(int levels, Scalar inner) {
  for (int i = 0; i < levels; ++i) inner = scalar::serie_scalar_from_values({std::move(inner)});
  return inner;
}
Scalar temporal(ScalarKind kind, int64_t count, TimeUnit unit, std::string_view zone = "naive") {
  return Scalar::temporal(kind, count, unit, timezone::parse_timezone(zone)->id());
}
// The metadata of an empty dictionary and the variant value "null".
const std::string kVariantMetadata = H("01 00 00");
const std::string kVariantNull = H("00");

// One value of every kind, and a few edges of each payload shape.
std::vector<Scalar> every_kind() {
  std::vector<Scalar> v = {
      Scalar::null(),
      Scalar::boolean(true),
      Scalar::boolean(false),
      Scalar::i8(-128),
      Scalar::i16(-2),
      Scalar::i32(0x12345678),
      Scalar::i64(INT64_MIN),
      Scalar::u8(255),
      Scalar::u16(65535),
      Scalar::u32(0xFFFFFFFFu),
      Scalar::u64(UINT64_MAX),
      Scalar::i128(-(int256::int128{1} << 100)),
      Scalar::u128(~int256::uint128{0}),
      Scalar::f16_bits(0x3C00),
      Scalar::f32(-1.5f),
      Scalar::f64(1e300),
      Scalar::f64(-0.0),
      Scalar::d32(-12345, 2),
      Scalar::d64(INT64_MAX, -3),
      Scalar::d128(-(int256::int128{1} << 90), 38),
      Scalar::d256(int256::I256::min(), 76),
      temporal(ScalarKind::Date32, -719162, TimeUnit::Day),
      temporal(ScalarKind::Date64, 86'400'000, TimeUnit::Millisecond),
      temporal(ScalarKind::Time32, 3600, TimeUnit::Second),
      temporal(ScalarKind::Time64, 1, TimeUnit::Nanosecond),
      temporal(ScalarKind::DateTime64, -1, TimeUnit::Microsecond, "Europe/Paris"),
      temporal(ScalarKind::DateTime64, 7, TimeUnit::Second, "+05:30"),
      temporal(ScalarKind::DateTime64, 7, TimeUnit::Millisecond, "UTC"),
      temporal(ScalarKind::Duration32, -5, TimeUnit::Day),
      temporal(ScalarKind::Duration64, INT64_MAX, TimeUnit::Nanosecond),
      Scalar::interval({1, 2, 3, TimeUnit::MonthDayNano}),
      Scalar::interval({14, 0, 0, TimeUnit::YearMonth}),
      Scalar::interval({0, -3, 2'000'000, TimeUnit::DayTime}),
      Scalar::string(Text::from_static("")),
      Scalar::string(Text::copy_unchecked("h\xC3\xA9llo w\xC3\xB6rld, longer than the inline capacity")),
      Scalar::uuid(*uuid::parse_uuid("00112233-4455-6677-8899-aabbccddeeff")),
      Scalar::version({1, 0, 0}),
      Scalar::version({1, 2, 0}),
      Scalar::version({1, 0, 3}),
      Scalar::version({255, 255, 65535}),
      Scalar::timezone(timezone::parse_timezone("Europe/Paris")->id()),
      Scalar::timezone(timezone::parse_timezone("-23:59")->id()),
      Scalar::timezone(timezone::NAIVE.id()),
      Scalar::url({Text::from_static("https"), Text::from_static("example.com:8080"), Text::from_static("/a/b"), true,
                   Text::from_static("q=1"), Text::from_static("top")}),
      Scalar::urn({Text::from_static("urn"), Text(), Text::from_static("isbn:0451450523"), false, std::nullopt,
                   std::nullopt}),
      Scalar::mime_type(Text::from_static("text/plain")),
      Scalar::media_type({Text::from_static("text/csv"), std::nullopt, std::nullopt}),
      Scalar::media_type({Text::from_static("text/csv"), static_cast<uint8_t>(*charset::parse_charset("utf-8")),
                          std::vector<Text>{Text::from_static("application/gzip")}}),
      Scalar::code(ScalarKind::Country, Text::from_static("FR")),
      Scalar::code(ScalarKind::Ccy, Text::from_static("EUR")),
      Scalar::code(ScalarKind::MicCode, Text::from_static("XPAR")),
      Scalar::code(ScalarKind::CfiCode, Text::from_static("ESVUFR")),
      Scalar::side(2),
      Scalar::code(ScalarKind::State, Text::from_static("02FILLED")),
      Scalar::code(ScalarKind::TimeInForce, Text::from_static("DAY")),
      Scalar::code(ScalarKind::IsinCode, Text::from_static("US0378331005")),
      Scalar::code(ScalarKind::CusipCode, Text::from_static("037833100")),
      Scalar::code(ScalarKind::SedolCode, Text::from_static("2046251")),
      Scalar::code(ScalarKind::BloombergCode, Text::from_static("AAPL US Equity")),
      Scalar::code(ScalarKind::FIGICode, Text::from_static("BBG000B9XRY4")),
      Scalar::code(ScalarKind::Unit, Text::from_static("kg")),
      Scalar::bytes(std::string_view("\x00\xFF\x01", 3)),
      Scalar::bytes_of(ScalarKind::FixedBinary, "abcd", 4),
      Scalar::bytes_of(ScalarKind::SizedBinary, "ab", 9),
      Scalar::bytes_of(ScalarKind::LargeBinary, std::string(40, 'x')),
      Scalar::bytes_of(ScalarKind::BinaryView, ""),
      Scalar::bytes_of(ScalarKind::LargeBinaryView, "z"),
      Scalar::geometry(H("01 01000000 000000000000F03F 0000000000000040")),
      Scalar::geography(H("01 01000000 000000000000F03F 0000000000000040")),
      Scalar::variant(kVariantMetadata, kVariantNull),
      scalar::empty_serie_scalar(),
      scalar::serie_scalar_from_values({Scalar::i32(1), Scalar::null(), Scalar::string(Text::from_static("x"))}),
      scalar::empty_record_scalar(),
      record({{Text::from_static("b"), Scalar::i8(1)}, {Text::from_static("a"), Scalar::null()}}),
      scalar::empty_mapping_scalar(),
      mapping({{Scalar::string(Text::from_static("k")), Scalar::i64(1)}, {Scalar::i64(1), Scalar::boolean(true)}}),
      nested_series(63, Scalar::null()),
  };
  // The 18 text kinds, with a width on the fixed and sized ones.
  for (int charset = 0; charset < 3; ++charset) {
    for (int layout = 0; layout < 6; ++layout) {
      v.push_back(Scalar::string_of(scalar::string_kind_of(charset, layout), Text::from_static("AB"),
                                    layout >= 4 ? 8 : 0));
    }
  }
  return v;
}

// ---- Round trips ---------------------------------------------------------------

TEST(ValueStream, EveryKindReadsBackEqual) {
  for (const Scalar& value : every_kind()) {
    SCOPED_TRACE(fmt::format("{} {}", scalar::scalar_kind_name(value), hex_of(write(value))));
    auto read = read_value_stream(write(value));
    ASSERT_TRUE(read.has_value()) << describe(read.error());
    EXPECT_EQ(read->kind(), value.kind());
    EXPECT_TRUE(*read == value);
    if (value.kind() == ScalarKind::Float64) {
      EXPECT_EQ(std::bit_cast<uint64_t>(read->as_f64()), std::bit_cast<uint64_t>(value.as_f64()));
    }
    if (scalar::is_string_kind(value.kind()) || scalar::is_byte_kind(value.kind())) {
      EXPECT_EQ(read->width(), value.width());
    }
  }
}

TEST(ValueStream, LayoutsWithoutAValueOfTheirOwnReadAsTheirPlainKind) {
  struct Case {
    Scalar written;
    ScalarKind read_as;
  };
  const std::vector<Scalar> items = {Scalar::i8(1), Scalar::i8(2)};
  const Case cases[] = {
      {serie_of(ScalarKind::LargeSerie, items), ScalarKind::Serie},
      {serie_of(ScalarKind::FixedSizeSerie, items), ScalarKind::Serie},
      {serie_of(ScalarKind::SerieView, items), ScalarKind::Serie},
      {serie_of(ScalarKind::LargeSerieView, items), ScalarKind::Serie},
      {Scalar::mapping_of(ScalarKind::SortedMap,
                          Arc<scalar::Pairs>::make(scalar::Pairs{{Scalar::i8(1), Scalar::i8(2)}})),
       ScalarKind::Map},
  };
  const std::string plain = write(scalar::serie_scalar_from_values(items));
  for (const Case& c : cases) {
    SCOPED_TRACE(scalar::scalar_kind_name(c.written));
    const std::string bytes = write(c.written);
    if (c.read_as == ScalarKind::Serie) { EXPECT_EQ(hex_of(bytes), hex_of(plain)); }
    auto read = read_value_stream(bytes);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->kind(), c.read_as);
  }
}

// ---- Exact bytes -----------------------------------------------------------------

TEST(ValueStream, WrittenBytes) {
  struct Case {
    Scalar value;
    std::string_view hex;
  };
  const Case cases[] = {
      {Scalar::null(), "00 00"},
      {Scalar::boolean(true), "00 09 01"},
      {Scalar::i32(1), "00 13 01 00 00 00"},
      {Scalar::i8(-1), "00 11 FF"},
      {Scalar::string(Text::from_static("abc")), "00 51 00 03 61 62 63"},
      {scalar::empty_record_scalar(), "00 96 00"},
      {scalar::empty_serie_scalar(), "00 91 00"},
      {serie_of(ScalarKind::LargeSerie, {}), "00 91 00"},
      {Scalar::string_of(ScalarKind::FixedAsciiString, Text::from_static("AB"), 8), "00 5B 08 00 02 41 42"},
      {temporal(ScalarKind::Date64, 1, TimeUnit::Millisecond), "00 33 01 00 00 00 00 00 00 00"},
      {temporal(ScalarKind::Time64, 2, TimeUnit::Microsecond),
       "00 35 03 05 4E 41 49 56 45 02 00 00 00 00 00 00 00"},
      {temporal(ScalarKind::DateTime64, 0, TimeUnit::Second, "UTC"), "00 31 01 03 55 54 43 00 00 00 00 00 00 00 00"},
      {temporal(ScalarKind::Duration32, 1, TimeUnit::Second), "00 36 01 01 00 00 00"},
      {Scalar::interval({1, 2, 3, TimeUnit::MonthDayNano}),
       "00 38 07 01 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00"},
      {Scalar::d32(5, -2), "00 29 FE 05 00 00 00"},
      {Scalar::version({2, 0, 0}), "00 63 00 01 32"},
      {Scalar::version({2, 0, 1}), "00 63 00 05 32 2E 30 2E 31"},
      {Scalar::side(2), "00 75 00 04 53 45 4C 4C"},
      {Scalar::uuid(*uuid::parse_uuid("00112233-4455-6677-8899-aabbccddeeff")),
       "00 81 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
      {Scalar::bytes_of(ScalarKind::SizedBinary, "ab", 300), "00 46 AC 02 00 02 61 62"},
      {record({{Text::from_static("b"), Scalar::null()}, {Text::from_static("a"), Scalar::boolean(false)}}),
       "00 96 02 01 61 09 00 01 62 00"},
      {mapping({{Scalar::i8(2), Scalar::null()}, {Scalar::i8(1), Scalar::null()}}), "00 97 02 11 02 00 11 01 00"},
      {Scalar::variant(kVariantMetadata, kVariantNull), "00 9C 00 03 01 00 00 00 01 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(scalar::scalar_kind_name(c.value));
    EXPECT_EQ(hex_of(write(c.value)), hex_of(H(c.hex)));
  }
}

TEST(ValueStream, FloatsKeepTheirBitsOnWriteAndReadNaNAsTheOneQuietNaN) {
  const uint64_t payload_nan = 0xFFF0000000000123ull;
  EXPECT_EQ(hex_of(write(Scalar::f64(std::bit_cast<double>(payload_nan)))),
            hex_of(H("00 23 23 01 00 00 00 00 F0 FF")));
  struct Case {
    std::string_view hex;
    uint64_t bits;
  };
  const Case cases[] = {
      {"00 21 01 7C", 0x7E00},                     // f16 NaN with a payload
      {"00 21 00 FC", 0xFC00},                     // f16 negative infinity stays
      {"00 22 01 00 C0 FF", 0x7FC00000},           // f32 NaN, sign set
      {"00 22 00 00 80 7F", 0x7F800000},           // f32 infinity stays
      {"00 23 23 01 00 00 00 00 F0 FF", 0x7FF8000000000000ull},
      {"00 23 00 00 00 00 00 00 00 80", 0x8000000000000000ull},  // -0.0 stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto read = read_value_stream(H(c.hex));
    ASSERT_TRUE(read.has_value());
    uint64_t bits = read->kind() == ScalarKind::Float16   ? read->f16_bits()
                    : read->kind() == ScalarKind::Float32 ? std::bit_cast<uint32_t>(read->as_f32())
                                                          : std::bit_cast<uint64_t>(read->as_f64());
    EXPECT_EQ(bits, c.bits);
  }
}

TEST(ValueStream, LargeBlocksAreCompressedOnlyWhenThatSaves) {
  struct Case {
    std::string content;
    uint8_t compression;
  };
  std::mt19937_64 random(7);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string noise_4097(4097, '\0');
  for (char& c : noise_4097) c = static_cast<char>(random());
  const Case cases[] = {
      {std::string(4096, 'a'), kBlockStored},
      {std::string(4097, 'a'), kBlockZstd},
      {std::string(10000, 'a'), kBlockZstd},
      {noise, kBlockStored},
      {noise_4097, kBlockStored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    const Scalar value = Scalar::bytes(c.content);
    const std::string bytes = write(value);
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[2]), c.compression);
    if (c.compression == kBlockZstd) { EXPECT_LT(bytes.size(), c.content.size() / 4); }
    auto read = read_value_stream(bytes);
    ASSERT_TRUE(read.has_value()) << describe(read.error());
    EXPECT_TRUE(*read == value);
  }
  // A compressed byte string and variant parts read back too.
  const Scalar bytes_value = Scalar::bytes(std::string(9000, '\x01'));
  EXPECT_TRUE(*read_value_stream(write(bytes_value)) == bytes_value);
}

// A Zstandard frame of the content, as any writer might have made it.
std::string zstd_frame(std::string_view content) {
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 1));
  return frame;
}

std::string compressed_text_stream(std::string_view stored) {
  std::string bytes = H("00 51 01");
  write_stream_varint(bytes, stored.size());
  return bytes + std::string(stored);
}

TEST(ValueStream, EitherCompressionReadsForABlockOfAnyLength) {
  auto read = read_value_stream(compressed_text_stream(zstd_frame("abc")));
  ASSERT_TRUE(read.has_value()) << describe(read.error());
  EXPECT_EQ(read->text_payload().view(), "abc");
  // Two frames one after the other are one stream: their outputs join.
  read = read_value_stream(compressed_text_stream(zstd_frame("ab") + zstd_frame("c")));
  ASSERT_TRUE(read.has_value()) << describe(read.error());
  EXPECT_EQ(read->text_payload().view(), "abc");
}

TEST(ValueStream, CompressedBlocksDecodeWithinTheSharedCap) {
  const std::string zeros(40 << 20, '\0');
  const std::string frame = zstd_frame(zeros);
  ASSERT_LT(frame.size(), 8192u);
  auto text_value = [&](std::string_view stored) {
    std::string bytes = H("51 01");
    write_stream_varint(bytes, stored.size());
    return bytes + std::string(stored);
  };
  // One block within the cap reads.
  auto one = read_value_stream(compressed_text_stream(frame));
  ASSERT_TRUE(one.has_value()) << describe(one.error());
  EXPECT_EQ(one->text_payload().view().size(), zeros.size());
  // Two such blocks in one stream share the cap: the second is refused.
  const std::string two = H("00 96 02 01 61") + text_value(frame) + H("01 62") + text_value(frame);
  auto refused = read_value_stream(two);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_THAT(refused.error().message(), HasSubstr("decodes past the limit of 67108864 bytes"));
  // So is a single block past it, however small its frame.
  auto past = read_value_stream(compressed_text_stream(zstd_frame(std::string((64 << 20) + 1, '\0'))));
  ASSERT_FALSE(past.has_value());
  EXPECT_THAT(past.error().message(), HasSubstr("decodes past the limit of 67108864 bytes"));
}

TEST(ValueStream, TextFormsReadOnlyAsTheWriterWritesThem) {
  struct Case {
    std::string bytes;
    bool reads;
  };
  const Case cases[] = {
      {H("00 77 00 01 31"), true},           // a time-in-force code
      {H("00 77 00 03 00 00 00"), false},    // three NUL bytes, an empty code once trimmed
      {H("00 77 00 02 31 00"), false},       // a code padded with a NUL
      {H("00 66 00 03 55 54 43"), true},     // "UTC"
      {H("00 66 00 03 75 74 63"), false},    // "utc", written back as "UTC"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_of(c.bytes));
    auto read = read_value_stream(c.bytes);
    if (!c.reads) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), ErrorKind::Codec) << describe(read.error());
      continue;
    }
    ASSERT_TRUE(read.has_value()) << describe(read.error());
    auto written = write_value_stream(*read);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(hex_of(*written), hex_of(c.bytes));
  }
}

// ---- Refusals --------------------------------------------------------------------

TEST(ValueStream, Refusals) {
  struct Case {
    std::string bytes;
    std::string_view expected;
  };
  const std::string ten_ff = H("FF FF FF FF FF FF FF FF FF");
  const Case cases[] = {
      {"", "value@0: the stream ends before its value does"},
      {H("01 00"), "value@1: version 1 is not the 0 this reads"},
      {H("00"), "value@1: the stream ends before its value does"},
      {H("00 00 00"), "value@2: 1 bytes left after the value"},
      {H("00 05"), "value@2: byte 0x05 is a placeholder of the null family"},
      {H("00 0A"), "value@2: byte 0x0a is a placeholder of the boolean family"},
      {H("00 16"), "value@2: byte 0x16 is a placeholder of the integer family"},
      {H("00 50"), "value@2: byte 0x50 is a placeholder of the text family"},
      {H("00 BF"), "value@2: byte 0xbf is a placeholder of the geospatial family"},
      {H("00 C5"), "value@2: byte 0xc5 names no datatype"},
      {H("00 FF"), "value@2: byte 0xff names no datatype"},
      {H("00 92"), "value@2: large_serie holds no value of its own"},
      {H("00 93"), "value@2: serie_view holds no value of its own"},
      {H("00 94"), "value@2: large_serie_view holds no value of its own"},
      {H("00 95"), "value@2: fixed_size_serie holds no value of its own"},
      {H("00 98"), "value@2: sorted_map holds no value of its own"},
      {H("00 99"), "value@2: union holds no value of its own"},
      {H("00 9A"), "value@2: dictionary holds no value of its own"},
      {H("00 9B"), "value@2: run_end_encoded holds no value of its own"},
      {H("00 13 01 00"), "value@2: 4 bytes announced, fewer held"},
      {H("00 09"), "value@2: the stream ends before its value does"},
      {H("00 2C 00") + std::string(31, '\0'), "value@3: 32 bytes announced, fewer held"},
      {H("00 36 09"), "value@3: unit 9 is not one a clock states"},
      {H("00 36 08 00 00 00 00"), "value@3: unit 8 is not one a clock states"},
      {H("00 36 05 00 00 00 00"), "InvalidRecord $: duration32 requires a fixed temporal unit"},
      {H("00 37 06 00 00 00 00 00 00 00 00"), "InvalidRecord $: duration64 requires a fixed temporal unit"},
      // A bad unit with its count cut short reports the missing bytes first.
      {H("00 31 00 05 4E 41 49 56 45 00"), "value@9: 8 bytes announced, fewer held"},
      {H("00 31 00 05 4E 41 49 56 45 00 00 00 00 00 00 00 00"),
       "InvalidRecord $: datetime64 requires an Arrow time unit"},
      {H("00 34 03 05 4E 41 49 56 45 00 00 00 00"), "InvalidRecord $: time32 unit must be second or millisecond"},
      {H("00 34 01 03 55 54 43 00 00 00 00"),
       "InvalidRecord $: time32 timezone must be NAIVE because its datatype has no timezone"},
      {H("00 35 02 05 4E 41 49 56 45 00 00 00 00 00 00 00 00"),
       "InvalidRecord $: time64 unit must be microsecond or nanosecond"},
      {H("00 35 04 03 55 54 43 00 00 00 00 00 00 00 00"),
       "InvalidRecord $: time64 timezone must be NAIVE because its datatype has no timezone"},
      {H("00 31 01 02 FF FE 00 00 00 00 00 00 00 00"), "value@6: a zone that is not UTF-8"},
      {H("00 31 01 09 4E 41"), "value@4: 9 bytes announced, fewer held"},
      // DayTime: months 0, days 3, 1,500,000 ns is no whole millisecond.
      {H("00 38 06 00 00 00 00 03 00 00 00 60 E3 16 00 00 00 00 00"),
       "InvalidRecord $: Interval components do not fit the selected layout"},
      {H("00 38 06 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       "InvalidRecord $: Interval components do not fit the selected layout"},
      // DayTime milliseconds past 32 bits: 2^31 ms.
      {H("00 38 06 00 00 00 00 00 00 00 00 00 00 00 00 20 A1 07 00"),
       "InvalidRecord $: Interval components do not fit the selected layout"},
      {H("00 38 05 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00"),
       "InvalidRecord $: Interval components do not fit the selected layout"},
      {H("00 38 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       "InvalidRecord $: Interval components do not fit the selected layout"},
      {H("00 51 02 01 61"), "value@5: compression 2 is not one this reads"},
      {H("00 51 00 02 C3 28"), "value@6: text that is not UTF-8"},
      {H("00 51 00 05 61"), "value@4: 5 bytes announced, fewer held"},
      {H("00 51 00"), "value@3: the stream ends before its value does"},
      {H("00 55 80 80 80 80 10 00 00"), "value@7: a width past what a column states"},
      {H("00 45 04 00 03 61 62 63"), "InvalidRecord $: expected exactly 4 bytes, got 3 bytes"},
      {H("00 46 02 00 03 61 62 63"), "InvalidRecord $: expected at most 2 bytes, got 3 bytes"},
      {H("00 96 01 01 FF 00"), "value@5: a name that is not UTF-8"},
      {H("00 96 02 01 61 00 01 61 09 01"), "value@10: a struct naming a twice"},
      // The mapping's own check places the repeated key by its index.
      {H("00 97 02 00 00 00 09 01"), "value@1: mapping contains a duplicate key"},
      {H("00 91 80 80 80 80 80 20 00"), "value@9: the stream ends before its value does"},
      {H("00 91 FF FF FF FF FF FF FF FF FF 02"), "value@12: a size past 64 bits"},
      {H("00 9C 00 03 01 00 00 00 00"), "variant@0: a value payload of no bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_of(c.bytes));
    EXPECT_EQ(read_error(c.bytes), c.expected);
  }
}

TEST(ValueStream, ValuesThatReadCheckTheirContent) {
  struct Case {
    std::string bytes;
    std::string_view expected;  // "read KIND" or a refusal
  };
  const Case cases[] = {
      {H("00 09 02"), "read boolean"},
      {H("00 38 06 00 00 00 00 03 00 00 00 80 84 1E 00 00 00 00 00"), "read interval"},
      {H("00 96 02 01 62 00 01 61 09 01"), "read struct"},
      {H("00 5B 04 00 04 41 42 00 00"), "read fixed_ascii"},
      {H("00 57 00 02 41 00"), "InvalidRecord $: us-ascii text holds a NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_of(c.bytes));
    std::string got = read_error(c.bytes);
    if (c.expected.starts_with("read")) {
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_FALSE(got.starts_with("read")) << got;
    }
  }
  // "b" before "a" holds "a" first; the true boolean is any non-zero byte.
  auto record_read = read_value_stream(H("00 96 02 01 62 00 01 61 09 07"));
  ASSERT_TRUE(record_read.has_value());
  ASSERT_EQ(record_read->record_entries().size(), 2u);
  EXPECT_EQ(record_read->record_entries()[0].first.view(), "a");
  EXPECT_TRUE(record_read->record_entries()[0].second.as_bool());
  // The fixed layout drops its NUL padding.
  auto fixed = read_value_stream(H("00 5B 04 00 04 41 42 00 00"));
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->text_payload().view(), "AB");
  EXPECT_EQ(fixed->width(), 4u);
  // A datetime64 keeps its named zone.
  auto paris = read_value_stream(write(temporal(ScalarKind::DateTime64, 5, TimeUnit::Second, "Europe/Paris")));
  ASSERT_TRUE(paris.has_value());
  EXPECT_EQ(timezone::timezone_name(timezone::Timezone(paris->temporal().timezone)), "Europe/Paris");
}

TEST(ValueStream, CorruptCompressedBlocksAreRefused) {
  struct Case {
    std::string stored;
  };
  const Case cases[] = {
      {""},
      {H("28 B5 2F FD")},
      {H("00 01 02 03 04 05")},
      {zstd_frame("abcdef").substr(0, 9)},  // the frame cut short
      {zstd_frame("abc") + H("01")},         // a stray byte after the frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_of(c.stored));
    auto read = read_value_stream(compressed_text_stream(c.stored));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::Io) << describe(read.error());
  }
}

// ---- Varints -----------------------------------------------------------------------

TEST(ValueStream, Varints) {
  struct Case {
    std::string bytes;
    std::string_view expected;  // the number, or the refusal
  };
  const Case cases[] = {
      {H("00"), "0"},
      {H("7F"), "127"},
      {H("80 01"), "128"},
      {H("AC 02"), "300"},
      {H("80 80 00"), "0"},  // a longer form than needed still reads
      {H("FF FF FF FF FF FF FF FF 7F"), "9223372036854775807"},
      {H("80 80 80 80 80 80 80 80 80 01"), "9223372036854775808"},
      {H("FF FF FF FF FF FF FF FF FF 01"), "18446744073709551615"},
      {H("FF FF FF FF FF FF FF FF FF 00"), "9223372036854775807"},
      // A tenth byte may carry only bit 63: 0x7F would stand for bits past 64.
      {H("FF FF FF FF FF FF FF FF FF 7F"), "value@10: a size past 64 bits"},
      {H("80 80 80 80 80 80 80 80 80 02"), "value@10: a size past 64 bits"},
      {H("80 80 80 80 80 80 80 80 80 80"), "value@10: a size of more than ten bytes"},
      {H("80 80 80 80 80 80 80 80 80 80 01"), "value@10: a size of more than ten bytes"},
      {H("80"), "value@1: the stream ends before its value does"},
      {H(""), "value@0: the stream ends before its value does"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_of(c.bytes));
    ValueStreamReader reader{c.bytes, 0};
    auto read = read_stream_varint(reader);
    EXPECT_EQ(read ? std::to_string(*read) : describe(read.error()), c.expected);
  }
  const uint64_t written[] = {0, 1, 127, 128, 300, 16383, 16384, uint64_t{1} << 63, UINT64_MAX};
  for (uint64_t n : written) {
    std::string bytes;
    write_stream_varint(bytes, n);
    EXPECT_EQ(bytes.size(), n == 0 ? 1u : (std::bit_width(n) + 6) / 7) << n;
    ValueStreamReader reader{bytes, 0};
    EXPECT_EQ(*read_stream_varint(reader), n);
    EXPECT_EQ(reader.position, bytes.size());
  }
}

TEST(ValueStream, ByteReadsNeverMovePastTheInput) {
  const std::string input = H("01 02 03");
  struct Case {
    uint64_t position;
    uint64_t count;
    bool fits;
  };
  const Case cases[] = {{0, 3, true}, {1, 3, false}, {3, 0, true}, {2, UINT64_MAX, false}, {1, UINT64_MAX - 0, false}};
  for (const Case& c : cases) {
    ValueStreamReader reader{input, c.position};
    auto read = read_stream_bytes(reader, c.count);
    EXPECT_EQ(read.has_value(), c.fits) << c.position << " " << c.count;
    EXPECT_EQ(reader.position, c.fits ? c.position + c.count : c.position);
  }
}

// ---- Nesting -----------------------------------------------------------------------

TEST(ValueStream, NestingLimit) {
  auto nested_bytes = [](int levels) {
    std::string bytes = H("00");
    for (int i = 0; i < levels; ++i) bytes += H("91 01");
    return bytes + H("00");
  };
  // 63 sequences put the null at depth 63, the deepest that reads.
  EXPECT_EQ(read_error(nested_bytes(63)), "read serie");
  EXPECT_EQ(read_error(nested_bytes(64)), "value@129: a value nested deeper than the parse limit");
  EXPECT_EQ(read_error(nested_bytes(200)), "value@129: a value nested deeper than the parse limit");
  // The writer refuses what the reader would, and writes what it reads.
  EXPECT_EQ(write(nested_series(63, Scalar::null())), nested_bytes(63));
  auto too_deep = write_value_stream(nested_series(64, Scalar::null()));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(describe(too_deep.error()), "InvalidRecord $: a value nested deeper than the parse limit");
  // Records and mappings count levels the same way.
  Scalar deep_record = Scalar::null();
  for (int i = 0; i < 64; ++i) deep_record = record({{Text::from_static("x"), std::move(deep_record)}});
  EXPECT_FALSE(write_value_stream(deep_record).has_value());
  Scalar deep_map = Scalar::null();
  for (int i = 0; i < 63; ++i) deep_map = mapping({{Scalar::i8(0), std::move(deep_map)}});
  EXPECT_TRUE(read_value_stream(write(deep_map)).has_value());
}

TEST(ValueStream, WriterRefusesValuesTheReaderWouldRefuse) {
  struct Case {
    Scalar value;
    std::string_view expected;
  };
  const Case cases[] = {
      {temporal(ScalarKind::Time32, 1, TimeUnit::Second, "UTC"),
       "InvalidRecord $: time32 timezone must be NAIVE because its datatype has no timezone"},
      {temporal(ScalarKind::Time64, 1, TimeUnit::Nanosecond, "Europe/Paris"),
       "InvalidRecord $: time64 timezone must be NAIVE because its datatype has no timezone"},
      {temporal(ScalarKind::Time32, 1, TimeUnit::Nanosecond),
       "InvalidRecord $: time32 unit must be second or millisecond"},
      {temporal(ScalarKind::DateTime64, 1, TimeUnit::Day), "InvalidRecord $: datetime64 requires an Arrow time unit"},
      {temporal(ScalarKind::Duration64, 1, TimeUnit::YearMonth),
       "InvalidRecord $: duration64 requires a fixed temporal unit"},
      {Scalar::interval({1, 1, 0, TimeUnit::YearMonth}),
       "InvalidRecord $: Interval components do not fit the selected layout"},
      {Scalar::bytes_of(ScalarKind::FixedBinary, "abc", 4), "InvalidRecord $: expected exactly 4 bytes, got 3 bytes"},
      {Scalar::variant(kVariantMetadata, ""), "variant@0: a value payload of no bytes"},
      // Nested: the refusal of an element ends the write.
      {scalar::serie_scalar_from_values({Scalar::i8(1), temporal(ScalarKind::Time32, 1, TimeUnit::Second, "UTC")}),
       "InvalidRecord $: time32 timezone must be NAIVE because its datatype has no timezone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto written = write_value_stream(c.value);
    ASSERT_FALSE(written.has_value()) << hex_of(*written);
    EXPECT_EQ(describe(written.error()), c.expected);
  }
}

// ---- Truncation and mutation ----------------------------------------------------------

// A stream that holds every kind, one compressed block among them.
std::string corpus_stream() {
  std::vector<Scalar> items;
  for (Scalar& value : every_kind()) {
    if (!scalar::is_serie_kind(value.kind()) || value.serie_items().size() != 1) items.push_back(std::move(value));
  }
  items.push_back(Scalar::string(Text::copy_unchecked(std::string(6000, 'c'))));
  return write(scalar::serie_scalar_from_values(std::move(items)));
}

// Reads from a heap copy of exactly the input's size, so a read past the end
// touches memory the copy does not own.
Result<Scalar> read_exact_copy(std::string_view bytes) {
  std::unique_ptr<char[]> copy(new char[bytes.size() + (bytes.empty() ? 1 : 0)]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return read_value_stream(std::string_view(copy.get(), bytes.size()));
}

TEST(ValueStream, EveryTruncationIsRefusedAtOrBeforeItsEnd) {
  const std::string full = corpus_stream();
  ASSERT_TRUE(read_value_stream(full).has_value());
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto read = read_exact_copy(std::string_view(full).substr(0, n));
    ASSERT_FALSE(read.has_value()) << "a prefix of " << n << " bytes read";
    const auto* codec = error_as<errors::Codec>(read.error());
    // A compressed block cut short fails inside the block's own length check,
    // so every refusal is a stream fault inside the prefix.
    ASSERT_NE(codec, nullptr) << n << ": " << describe(read.error());
    EXPECT_LE(codec->position, n);
  }
}

TEST(ValueStream, RandomMutationsReadOrRefuseAndWhatReadsWritesBack) {
  std::vector<std::string> seeds;
  for (const Scalar& value : every_kind()) seeds.push_back(write(value));
  seeds.push_back(corpus_stream());
  std::mt19937_64 random(0x5EED5EEDu);
  int read_count = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string bytes = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const std::size_t at = random() % bytes.size();
      switch (random() % 5) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
          break;
        case 2:
          bytes.resize(at);
          break;
        case 3:
          bytes.insert(at, 1, static_cast<char>(random()));
          break;
        default:
          bytes.erase(at, 1);
          break;
      }
    }
    auto read = read_exact_copy(bytes);
    if (!read) continue;
    ++read_count;
    // Anything the reader accepts the writer writes, and it reads back equal.
    auto rewritten = write_value_stream(*read);
    ASSERT_TRUE(rewritten.has_value()) << hex_of(bytes) << ": " << describe(rewritten.error());
    auto again = read_value_stream(*rewritten);
    ASSERT_TRUE(again.has_value()) << hex_of(*rewritten) << ": " << describe(again.error());
    EXPECT_TRUE(*again == *read) << hex_of(bytes);
  }
  EXPECT_GT(read_count, 0);
}

TEST(ValueStream, AForgedCountReservesNoMoreThanTheInputFills) {
  // A count of 2^40 with one element: the input runs out, nothing huge is
  // reserved first.
  std::string bytes = H("00 91");
  write_stream_varint(bytes, uint64_t{1} << 40);
  bytes += H("00");
  EXPECT_EQ(read_error(bytes), fmt::format("value@{}: the stream ends before its value does", bytes.size()));
  std::string map_bytes = H("00 97");
  write_stream_varint(map_bytes, UINT64_MAX);
  EXPECT_EQ(read_error(map_bytes), fmt::format("value@{}: the stream ends before its value does", map_bytes.size()));
}

}  // namespace
}  // namespace kestrum::valuestream
