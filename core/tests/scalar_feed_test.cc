/*
 * Pins the exact bytes a scalar hands to a hash sink, and the hashes computed over them. Small
 * builders spell the expected layout by hand, while a recording sink captures what the walk
 * writes. Tables then ask for equal bytes within a family, different bytes for values that must
 * stay apart, and literal bytes for each listed case. The last test runs xxHash over the recorded
 * bytes, so the hashes are tied to the feed and the feed is tied to the literals.
 */
#include <gtest/gtest.h>

#include <xxhash.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/mem/arc.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/variant/encode.h"
#include "kestrum/xxhash/scalar.h"
#include "kestrum/xxhash/scalar_feed.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::xxhash {
namespace {

using scalar::ScalarKind;
using scalar::TimeUnit;

// Appending hides how the walk splits its writes, so only the joined stream is compared.
struct Recorder final : HashSink {
  std::string bytes;
  void write(std::string_view b) override { bytes.append(b); }
};

// The depth is the nesting level the walk starts at; a test can pass one close to the limit
// instead of building a deep value.
std::string fed(const Scalar& value, uint32_t depth = 0) {
  Recorder r;
  hash_scalar(value, r, depth);
  return r.bytes;
}

// The same feed through the writer that sees its sink's type.
std::string fed_into(const Scalar& value, uint32_t depth = 0) {
  Recorder r;
  feed_scalar_into(value, r, depth);
  return r.bytes;
}

// Past the eighth byte it writes zeros instead of shifting, because a shift by 64 or more on a
// uint64_t is undefined. So le(5, 16) is 0x05 and fifteen zero bytes.
std::string le(uint64_t v, int n = 8) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(i < 8 ? v >> (8 * i) : 0));
  return out;
}
// A 128-bit value as 32 little-endian bytes, sign-extended.
std::string le128(int256::int128 v) {
  // Only the low 16 bytes come from v; the rest repeat its sign, so -2 becomes 0xfe and 31 bytes
  // of 0xff.
  std::string out;
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<char>(i < 16 ? v >> (8 * i) : (v < 0 ? -1 : 0)));
  return out;
}
std::string tagged(uint8_t tag, std::string body) { return std::string(1, static_cast<char>(tag)) + body; }
// The eight-byte length in front marks where the bytes end, so neighbouring items can't run
// together: "abc" gives 3 in eight bytes, then abc.
std::string counted(std::string_view b) { return le(b.size()) + std::string(b); }

Scalar serie(ScalarKind kind, std::vector<Scalar> items) { return Scalar::serie_of(kind, Arc<scalar::Run>::make(std::move(items))); }

// Values of one family feed the same bytes whatever their width or layout.
TEST(ScalarFeed, EqualValuesOfOneFamilyFeedEqualBytes) {
  const uint32_t utc = once::kUtcZoneId;
  struct Pair {
    const char* name;
    Scalar a;
    Scalar b;
  };
  // The half-float bits 0x3E00 hold exponent 15, which is the bias, and the top mantissa bit,
  // giving 1.5. The wide decimals hold 15 * 10^20: at scale 21 that is 1.5, and the negative one
  // at scale 1 is -1.5e20, the same as -15 at scale -19. Those coefficients don't fit 64 bits, so
  // the reduction has to work on both words.
  const std::vector<Pair> pairs = {
      {"i8 and u64 5", Scalar::i8(5), Scalar::u64(5)},
      {"i8 and i128 5", Scalar::i8(5), Scalar::i128(5)},
      {"i16 and i64 -5", Scalar::i16(-5), Scalar::i64(-5)},
      {"f32 and f64 1.5", Scalar::f32(1.5f), Scalar::f64(1.5)},
      {"f16 and f64 1.5", Scalar::f16_bits(0x3E00), Scalar::f64(1.5)},
      {"NaNs", Scalar::f64(-std::numeric_limits<double>::quiet_NaN()), Scalar::f32(std::nanf("7"))},
      {"d32 1.50 and d256 1.5", Scalar::d32(150, 2), Scalar::d256(int256::I256::from_i128(15), 1)},
      {"decimal zeros", Scalar::d64(0, 5), Scalar::d128(0, -3)},
      {"d64 -1.200 and d128 -1.2", Scalar::d64(-1200, 3), Scalar::d128(-12, 1)},
      {"wide 1.5 and d32 1.5", Scalar::d128(int256::int128(15) * 100'000'000'000'000'000 * 1000, 21), Scalar::d32(15, 1)},
      {"wide -1.5e20 and d64 -1.5e20", Scalar::d128(int256::int128(-15) * 100'000'000'000'000'000 * 1000, 1),
       Scalar::d64(-15, -19)},
      {"dates", Scalar::temporal(ScalarKind::Date32, 1, TimeUnit::Day, utc),
       Scalar::temporal(ScalarKind::Date64, 86'400'000, TimeUnit::Millisecond, utc)},
      {"times", Scalar::temporal(ScalarKind::Time32, 1, TimeUnit::Second),
       Scalar::temporal(ScalarKind::Time64, 1'000'000'000, TimeUnit::Nanosecond)},
      {"datetimes", Scalar::temporal(ScalarKind::DateTime64, 1'500, TimeUnit::Millisecond, utc),
       Scalar::temporal(ScalarKind::DateTime64, 1'500'000, TimeUnit::Microsecond, utc)},
      {"string and large_cp1252", Scalar::string(Text::copy_unchecked("héllo")),
       Scalar::string_of(ScalarKind::LargeCp1252String, Text::copy_unchecked("héllo"))},
      {"bytes and fixed_binary", Scalar::bytes("abc"), Scalar::bytes_of(ScalarKind::FixedBinary, "abc", 3)},
      {"geometry and geography", Scalar::geometry("\x01\x01"), Scalar::geography("\x01\x01")},
      {"serie and large_serie", serie(ScalarKind::Serie, {Scalar::i32(1), Scalar::null()}),
       serie(ScalarKind::LargeSerie, {Scalar::u8(1), Scalar::null()})},
  };
  for (const Pair& p : pairs) EXPECT_EQ(fed(p.a), fed(p.b)) << p.name;
}

TEST(ScalarFeed, DistinctValuesFeedDistinctBytes) {
  const uint32_t utc = once::kUtcZoneId;
  const uint32_t paris = timezone::parse_timezone("Europe/Paris")->id();
  struct Pair {
    const char* name;
    Scalar a;
    Scalar b;
  };
  // Null feeds a single zero byte and an empty text feeds its tag and a zero length, so the two
  // can't meet. The zone rows hold the same count and unit, so only the zone can part them. -0.0
  // and 0.0 are equal under ==, yet must feed differently, so a shortcut through numeric equality
  // would break that row.
  const std::vector<Pair> pairs = {
      {"f64 1 and i64 1", Scalar::f64(1.0), Scalar::i64(1)},
      {"-0.0 and 0.0", Scalar::f64(-0.0), Scalar::f64(0.0)},
      {"null and empty string", Scalar::null(), Scalar::string(Text())},
      {"zones", Scalar::temporal(ScalarKind::DateTime64, 5, TimeUnit::Second, utc),
       Scalar::temporal(ScalarKind::DateTime64, 5, TimeUnit::Second, paris)},
      {"time and duration", Scalar::temporal(ScalarKind::Time64, 5, TimeUnit::Second),
       Scalar::temporal(ScalarKind::Duration64, 5, TimeUnit::Second)},
      {"text and bytes", Scalar::string(Text::copy_unchecked("a")), Scalar::bytes("a")},
  };
  for (const Pair& p : pairs) EXPECT_NE(fed(p.a), fed(p.b)) << p.name;
}

TEST(ScalarFeed, BytesOfEachFamily) {
  // The magnitude of this value, 2^127, doesn't fit a signed 128-bit integer, so a plain signed
  // negation would overflow. Expected are fifteen zero bytes, then 0x80.
  const int256::int128 min128 = std::numeric_limits<int256::int128>::min();
  struct Case {
    const char* name;
    Scalar value;
    std::string bytes;
  };
  // Integers carry their sign in the tag: 29 for 5, 21 for -128, each followed by a 16-byte
  // magnitude. Decimals drop trailing zeros and lower the scale by one per zero, so 100 at scale 0
  // becomes 1 at scale -2, written 0xfe. The reduction ends at scale -128: 3e30 at scale -100 can
  // lose 28 zeros, which leaves 300 and the byte 0x80. Zero feeds scale 0 whatever scale it had.
  // Versions lose trailing zero parts but keep inner ones.
  const std::vector<Case> cases = {
      {"null", Scalar::null(), std::string(1, '\0')},
      {"true", Scalar::boolean(true), std::string("\x09\x01", 2)},
      {"u64 5", Scalar::u64(5), tagged(29, le(5, 16))},
      {"i8 -128", Scalar::i8(-128), tagged(21, le(128, 16))},
      {"i128 min", Scalar::i128(min128), tagged(21, std::string(15, '\0') + "\x80")},
      {"NaN", Scalar::f64(std::nan("")), tagged(35, le(0x7FF8000000000000ULL))},
      {"decimal 100", Scalar::d64(100, 0), tagged(44, le(1, 32) + "\xfe")},
      {"decimal zero", Scalar::d32(0, 4), tagged(44, le(0, 32) + std::string(1, '\0'))},
      // Coefficients past one machine word lose their trailing zeros too, down to the lowest scale.
      {"decimal 10^20", Scalar::d128(int256::int128(100'000'000'000'000'000) * 1000, 0), tagged(44, le(1, 32) + "\xec")},
      {"decimal -2e25 at scale 5", Scalar::d128(int256::int128(-2'000'000'000'000'000'000) * 10'000'000, 5),
       tagged(44, "\xfe" + std::string(31, '\xff') + "\xec")},
      {"decimal 3e30 stops at scale -128", Scalar::d128(int256::int128(3'000'000'000'000'000) * 1'000'000'000'000'000, -100),
       tagged(44, le(300, 32) + "\x80")},
      {"decimal of two words, one zero", Scalar::d128(int256::int128(0x1234567890ABCDEEULL) * 0x100000000ULL * 10, 3),
       tagged(44, le128(int256::int128(0x1234567890ABCDEEULL) * 0x100000000ULL) + "\x02")},
      {"empty string", Scalar::string(Text()), tagged(81, le(0))},
      {"string abc", Scalar::string(Text::copy_unchecked("abc")), tagged(81, counted("abc"))},
      {"string of 64", Scalar::string(Text::copy_unchecked(std::string(64, 'q'))), tagged(81, counted(std::string(64, 'q')))},
      {"string of 65", Scalar::string(Text::copy_unchecked(std::string(65, 'q'))), tagged(81, counted(std::string(65, 'q')))},
      {"empty serie", serie(ScalarKind::Serie, {}), tagged(145, le(0))},
      {"version 1", Scalar::version({1, 0, 0}), tagged(99, counted("1"))},
      {"version 1.0.3", Scalar::version({1, 0, 3}), tagged(99, counted("1.0.3"))},
      {"version 1.2", Scalar::version({1, 2, 0}), tagged(99, counted("1.2"))},
      {"naive date", Scalar::temporal(ScalarKind::Date32, 1, TimeUnit::Day, once::kNaiveZoneId),
       tagged(51, std::string(1, '\0') + le(86'400'000'000'000ULL, 16) + counted("NAIVE"))},
      {"bytes ab", Scalar::bytes("ab"), tagged(65, counted("ab"))},
      {"bytes of 65", Scalar::bytes(std::string(65, 'b')), tagged(65, counted(std::string(65, 'b')))},
      {"serie of a text, a decimal, a null and a nested serie",
       serie(ScalarKind::Serie, {Scalar::string(Text::copy_unchecked("x")), Scalar::d64(1250, 2), Scalar::null(),
                                 serie(ScalarKind::Serie, {Scalar::boolean(false), Scalar::version({2, 0, 0})})}),
       tagged(145, le(4)) + tagged(81, counted("x")) + tagged(44, le(125, 32) + "\x01") + std::string(1, '\0') +
           tagged(145, le(2)) + std::string("\x09\x00", 2) + tagged(99, counted("2"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fed(c.value), c.bytes) << c.name;
    // Both writers are held to the same literal, so neither can drift while the other still
    // passes.
    EXPECT_EQ(fed_into(c.value), c.bytes) << c.name;
  }
}

TEST(ScalarFeed, StructFieldsFeedInNameOrder) {
  scalar::RecordEntries entries;
  entries.emplace_back(Text::copy_unchecked("a"), Scalar::i8(1));
  entries.emplace_back(Text::copy_unchecked("b"), Scalar::boolean(false));
  // A field name is counted but has no tag of its own, unlike a text value, which starts with 81.
  EXPECT_EQ(fed(Scalar::record_of(Arc<scalar::RecordEntries>::make(std::move(entries)))),
            tagged(150, le(2) + counted("a") + tagged(29, le(1, 16)) + counted("b") + std::string("\x09\x00", 2)));
}

TEST(ScalarFeed, DepthLimitCutsTheSixtyFifthLevel) {
  // Wrapping 64 times puts the integer at depth 64, with the outermost serie at depth 0. Each
  // serie feeds its tag and a count of 1, and in place of the integer comes the single byte 0xff.
  Scalar nested = Scalar::i8(1);
  for (int i = 0; i < 64; ++i) nested = serie(ScalarKind::Serie, {nested});
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += tagged(145, le(1));
  expected.push_back('\xff');
  EXPECT_EQ(fed(nested), expected);
  EXPECT_EQ(fed_into(nested), expected);
  // Starting at 64 cuts even a lone value, so the limit goes by the depth passed in and not by the
  // series met on the way.
  EXPECT_EQ(fed(Scalar::i8(1), 64), "\xff");
  EXPECT_EQ(fed_into(Scalar::i8(1), 64), "\xff");
}

TEST(ScalarFeed, VariantsFeedTheirDecodedValue) {
  Result<variant::VariantBytes> encoded = variant::encode_variant_bytes(Scalar::i32(7));
  ASSERT_TRUE(encoded);
  Scalar v = Scalar::variant(encoded->metadata, encoded->value);
  // An i32 went in and an i64 is compared, which works because integers feed alike at every width;
  // the variant wrapper leaves no trace.
  EXPECT_EQ(fed(v), fed(Scalar::i64(7)));
  // Bytes that decode to no value are fed as themselves, never as a null,
  // so two such values stay apart.
  Scalar broken_a = Scalar::variant(encoded->metadata, std::string(encoded->value) + "x");
  // One extra byte after the complete value makes it undecodable. The two broken values differ
  // only in that byte, so it has to reach the feed.
  Scalar broken_b = Scalar::variant(encoded->metadata, std::string(encoded->value) + "y");
  EXPECT_NE(fed(broken_a), fed(Scalar::null()));
  EXPECT_NE(fed(broken_a), fed(broken_b));
  EXPECT_EQ(fed(broken_a)[0], '\x9c');
}

TEST(ScalarFeed, StableHashAndDigestsRunOverTheFeed) {
  const Scalar value = Scalar::string(Text::copy_unchecked("hello"));
  const std::string bytes = fed(value);
  EXPECT_EQ(scalar_stable_hash(value), XXH3_64bits(bytes.data(), bytes.size()));
  EXPECT_EQ(scalar_digest(value, digest::DigestAlgorithm::Xxh32).value, XXH32(bytes.data(), bytes.size(), 0));
  auto payload = value_payload_bytes(Scalar::d64(150, 2));
  ASSERT_TRUE(payload);
  // The payload is the stored coefficient in eight bytes, without the reduction the feed does: 150
  // stays 150 here, where the feed would write 15 at scale 1.
  EXPECT_EQ(payload->view(), le(150));
  // A record has no payload, and the call must report that instead of returning empty bytes.
  EXPECT_FALSE(value_payload_bytes(Scalar::record_of(Arc<scalar::RecordEntries>::make())));
  // Payload bytes keep this NaN's exact bits, 0x123 included, whereas the feed writes NaN as
  // 0x7FF8000000000000.
  uint64_t nan_bits = 0x7FF0000000000123ULL;
  EXPECT_EQ(value_payload_bytes(Scalar::f64(std::bit_cast<double>(nan_bits)))->view(), le(nan_bits));
}

}  // namespace
}  // namespace kestrum::xxhash
