/*
 * Pins the order over scalars and the bytes fed to the in-memory hash. Tables of pairs state which
 * value comes first, and a shared checker runs each pair both ways and also requires equal hashes
 * where the order says equal. The last hash tests go one step lower and compare the fed bytes
 * themselves. Order and hash belong together: if two values compared equal but hashed apart, a
 * hash table would miss one when asked for the other.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::scalar {
namespace {

Scalar str(std::string_view s) { return Scalar::string(Text::copy_unchecked(s)); }
// Reads through the result without a check, so the fields must form a valid record. They may be
// given in any name order; a case below compares {b, a} with {a, b}.
Scalar rec(std::vector<NamedValue> e) { return *record_scalar_from_fields(std::move(e)); }
// The unit is fixed to seconds, so cases with the same count differ by zone alone.
Scalar datetime(int64_t count, uint32_t zone) {
  return Scalar::temporal(ScalarKind::DateTime64, count, TimeUnit::Second, zone);
}
// Fixed offsets are numbered 1442 + minutes.
constexpr uint32_t kPlusOneHour = 1442 + 60;
// This makes id 1742 for +05:00.
constexpr uint32_t kPlusFiveHours = 1442 + 300;

// The expected value is exactly -1, 0 or 1 for a against b, since check tests it for equality and
// not just by its sign.
struct OrderCase {
  const char* what;
  Scalar a;
  Scalar b;
  int expected;
};

// Each row is tested in both directions, so -1 for (a, b) demands 1 for (b, a). Hashes are
// compared only for 0, because unequal values may share a hash.
void check(const std::vector<OrderCase>& cases) {
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compare_scalars(c.a, c.b), c.expected);
    EXPECT_EQ(compare_scalars(c.b, c.a), -c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(scalar_hash(c.a), scalar_hash(c.b));
    }
  }
}

TEST(ScalarOrder, WithinOneRank) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Built by repeated multiplication because no integer literal can hold it. 10^70 is below the
  // signed 256-bit limit of about 5.8 * 10^76, so no step overflows.
  I256 ten_pow_70 = I256::from_i64(1);
  for (int i = 0; i < 70; ++i) ten_pow_70 = *int256::mul10(ten_pow_70);
  // Values of one family compare by meaning, not by width, scale or unit: 1.50 is 150 at scale 2
  // and 15 at scale 1. Bringing 10^80 to scale 0 would pass the 256-bit limit, so that row can't
  // be settled by a plain rescale. NAIVE has id 1 and +05:00 has id 1742, yet NAIVE comes later,
  // so zones don't go by id. Codes go by kind before text, which puts country ZZ ahead of isin AA.
  // Version parts are numbers: 3 comes before 10, although "3" sorts after "10" as text.
  check({
      {"null equals null", Scalar::null(), Scalar::null(), 0},
      {"null before false", Scalar::null(), Scalar::boolean(false), -1},
      {"false before true", Scalar::boolean(false), Scalar::boolean(true), -1},
      {"i8 -1 before u8 0", Scalar::i8(-1), Scalar::u8(0), -1},
      {"i32 5 equals u64 5", Scalar::i32(5), Scalar::u64(5), 0},
      {"u64 max above i64 max", Scalar::u64(UINT64_MAX), Scalar::i64(INT64_MAX), 1},
      {"most negative i128 below i8 -128", Scalar::i128(std::numeric_limits<int128>::min()), Scalar::i8(-128), -1},
      {"u128 max above i128 max", Scalar::u128(~uint128{0}), Scalar::i128(std::numeric_limits<int128>::max()), 1},
      {"f16 0.5 equals f64 0.5", Scalar::f16_bits(0x3800), Scalar::f64(0.5), 0},
      {"NaN signs are equal", Scalar::f64(-nan), Scalar::f32(std::numeric_limits<float>::quiet_NaN()), 0},
      {"NaN above +inf", Scalar::f64(nan), Scalar::f64(inf), 1},
      {"-0 below +0", Scalar::f64(-0.0), Scalar::f32(0.0f), -1},
      {"-inf below -1e308", Scalar::f64(-inf), Scalar::f64(-1e308), -1},
      {"1.50 equals 1.5", Scalar::d32(150, 2), Scalar::d128(15, 1), 0},
      {"decimal zeros of every scale", Scalar::d64(0, 5), Scalar::d256(I256(), -3), 0},
      {"100 equals 1e2", Scalar::d32(100, 0), Scalar::d64(1, -2), 0},
      {"10^80 above d32 1 (rescale overflows)", Scalar::d256(I256::from_i64(1), -80), Scalar::d32(1, 0), 1},
      {"-5e128 below -1", Scalar::d64(-5, -128), Scalar::d128(-1, 0), -1},
      {"d256 10^70 at scale 0 equals 1 at scale -70", Scalar::d256(ten_pow_70, 0), Scalar::d256(I256::from_i64(1), -70), 0},
      {"ascii B before string a", Scalar::string_of(ScalarKind::AsciiString, Text::from_static("B")), str("a"), -1},
      {"ab before abc", str("ab"), Scalar::string_of(ScalarKind::LargeUtf8StringView, Text::from_static("abc")), -1},
      {"ascii a equals string a", Scalar::string_of(ScalarKind::AsciiString, Text::from_static("a")), str("a"), 0},
      {"bytes of any layout", Scalar::bytes("ab"), Scalar::bytes_of(ScalarKind::FixedBinary, "ab", 2), 0},
      {"geometry equals geography with the same bytes", Scalar::geometry("\x01\x02"), Scalar::geography("\x01\x02"), 0},
      {"date32 1 day equals date64 86400000 ms",
       Scalar::temporal(ScalarKind::Date32, 1, TimeUnit::Day), Scalar::temporal(ScalarKind::Date64, 86'400'000, TimeUnit::Millisecond), 0},
      {"time32 1 s equals time64 1e6 us",
       Scalar::temporal(ScalarKind::Time32, 1, TimeUnit::Second), Scalar::temporal(ScalarKind::Time64, 1'000'000, TimeUnit::Microsecond), 0},
      {"NAIVE after +05:00", datetime(7, 1), datetime(7, kPlusFiveHours), 1},
      {"+01:00 before Europe/Paris", datetime(7, kPlusOneHour), datetime(7, 2882 + 0), -1},
      {"struct fields by name order",
       rec({{"b", Scalar::i64(1)}, {"a", Scalar::i64(2)}}), rec({{"a", Scalar::i64(2)}, {"b", Scalar::i64(1)}}), 0},
      {"more fields after fewer", rec({{"a", Scalar::i64(2)}, {"b", Scalar::i64(1)}}), rec({{"a", Scalar::i64(2)}}), 1},
      {"side BUY before SELL", Scalar::side(1), Scalar::side(2), -1},
      {"country before isin", Scalar::code(ScalarKind::Country, Text::from_static("ZZ")),
       Scalar::code(ScalarKind::IsinCode, Text::from_static("AA")), -1},
      {"unit after figi", Scalar::code(ScalarKind::Unit, Text::from_static("a")),
       Scalar::code(ScalarKind::FIGICode, Text::from_static("z")), 1},
      {"absent query before empty query",
       Scalar::url({Text::from_static("https"), Text::from_static("h"), Text::from_static("/"), true, {}, {}}),
       Scalar::url({Text::from_static("https"), Text::from_static("h"), Text::from_static("/"), true, Text(), {}}), -1},
      {"urn after url", Scalar::urn({Text::from_static("a"), {}, {}, false, {}, {}}),
       Scalar::url({Text::from_static("z"), {}, {}, false, {}, {}}), 1},
      {"serie rows then length", serie_scalar_from_pair(Scalar::i64(1), Scalar::i64(2)),
       serie_scalar_from_values({Scalar::i8(1)}), 1},
      {"interval months first", Scalar::interval({1, 0, 0, TimeUnit::YearMonth}), Scalar::interval({0, 9, 9, TimeUnit::MonthDayNano}), 1},
      {"version by patch", Scalar::version({1, 2, 3}), Scalar::version({1, 2, 10}), -1},
      {"uuid by bytes", Scalar::uuid({0x01}), Scalar::uuid({0x00, 0xFF}), 1},
  });
}

TEST(ScalarOrder, TimezonesByName) {
  // Built-in ids 2882 … are in name order; the last built-in name is "UTC".
  EXPECT_EQ(timezone_order(2, 2882), 1);
  // A zone equals itself, while the line above shows that the smaller id can still be the later
  // name.
  EXPECT_EQ(timezone_order(2, 2), 0);
  // The scalar comparison must give the same answer as timezone_order for the same two ids.
  EXPECT_EQ(compare_scalars(Scalar::timezone(2), Scalar::timezone(2882)), 1);
}

// Numbers of different ranks sort by their rank whatever their values: every
// integer before every float, every float before every decimal.
TEST(ScalarOrder, NumbersOfDifferentRanksSortByRank) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Several rows would come out the other way by value: i64 1000 is before f32 0.5, and i8 0 is
  // before d64 -0.5. Even i64 1 and f64 1.0 are unequal, so they need not share a hash. The
  // extremes, i128 max against -inf and NaN against the lowest d256, show that the size of a value
  // doesn't carry it across a rank.
  check({
      {"i64 1000 before f32 0.5", Scalar::i64(1000), Scalar::f32(0.5f), -1},
      {"f64 1e300 before d32 0", Scalar::f64(1e300), Scalar::d32(0, 0), -1},
      {"i64 -3 before f64 -2.5", Scalar::i64(-3), Scalar::f64(-2.5), -1},
      {"i64 1 before f64 1.0", Scalar::i64(1), Scalar::f64(1.0), -1},
      {"f64 1.5 before d32 1.50", Scalar::f64(1.5), Scalar::d32(150, 2), -1},
      {"d32 0.1 after f64 0.3", Scalar::d32(1, 1), Scalar::f64(0.3), 1},
      {"i128 max before f64 -inf", Scalar::i128(std::numeric_limits<int128>::max()), Scalar::f64(-HUGE_VAL), -1},
      {"u64 2^64-1 before f64 0", Scalar::u64(UINT64_MAX), Scalar::f64(0.0), -1},
      {"NaN before every decimal", Scalar::f64(nan), Scalar::d256(I256::min(), -128), -1},
      {"d256 1e128 after f64 1e200", Scalar::d256(I256::from_i64(1), -128), Scalar::f64(1e200), 1},
      {"d64 -0.5 after i8 0", Scalar::d64(-5, 1), Scalar::i8(0), 1},
      {"-0.0 after i8 0", Scalar::f64(-0.0), Scalar::i8(0), 1},
  });
  // Transitivity across the three ranks.
  Scalar i = Scalar::i64(1000), f = Scalar::f64(-1.0), d = Scalar::d32(-10, 1);
  // By value this would run backwards: 1000, then -1.0, then -10 at scale 1, which is also -1.0.
  // The rank alone has to put the three in line.
  EXPECT_LT(compare_scalars(i, f), 0);
  EXPECT_LT(compare_scalars(f, d), 0);
  EXPECT_LT(compare_scalars(i, d), 0);
  // Numbers still sort after null and booleans and before texts.
  EXPECT_LT(compare_scalars(Scalar::boolean(true), Scalar::f64(-HUGE_VAL)), 0);
  // The empty text is the smallest text, so a number that sorts before it sorts before longer
  // texts too.
  EXPECT_LT(compare_scalars(Scalar::d32(999, 0), str("")), 0);
}

// Media types apart only by their charset or by their encodings (or the
// order of them) are apart in the in-memory feed as well.
TEST(ScalarHash, MediaTypesFeedTheirCharsetAndEncodings) {
  struct Recorder final : hash::HashSink {
    std::string bytes;
    void write(std::string_view b) override { bytes.append(b); }
  };
  // Both arguments are optional, so an absent charset can be told apart from charset 0.
  auto feed = [](std::optional<uint8_t> charset, std::optional<std::vector<std::string_view>> encodings) {
    MediaTypeParts parts{Text::copy_unchecked("text/csv"), charset, std::nullopt};
    if (encodings) {
      // Makes the list present before it is filled; without this the push_back below would reach
      // into an empty optional.
      parts.encodings.emplace();
      for (std::string_view e : *encodings) parts.encodings->push_back(Text::copy_unchecked(e));
    }
    Recorder r;
    scalar_hash_feed(Scalar::media_type(std::move(parts)), r);
    return r.bytes;
  };
  // Charset 0 stands next to no charset at all, and the last two lists hold the same encodings in
  // swapped order. A feed that wrote 0 for an absent charset and nothing more, or that sorted the
  // encodings, would make two of these alike.
  const std::vector<std::string> feeds = {
      feed(std::nullopt, std::nullopt),
      feed(0, std::nullopt),
      feed(1, std::nullopt),
      feed(std::nullopt, std::vector<std::string_view>{"application/gzip", "application/zstd"}),
      feed(std::nullopt, std::vector<std::string_view>{"application/zstd", "application/gzip"}),
  };
  for (std::size_t i = 0; i < feeds.size(); ++i) {
    // Starting j after i compares each of the 10 pairs once and no feed with itself.
    for (std::size_t j = i + 1; j < feeds.size(); ++j) EXPECT_NE(feeds[i], feeds[j]) << i << " " << j;
  }
  // Without either: the family byte 23, the counted base, then two zero words.
  EXPECT_EQ(feeds[0], std::string("\x17\x08\0\0\0\0\0\0\0text/csv", 17) + std::string(16, '\0'));
}

// The bytes each family feeds: the family byte, then its canonical words
// (little-endian), texts closed by 0xFF, byte strings after their length.
TEST(ScalarHash, FeedsTheCanonicalBytesOfEachFamily) {
  struct Recorder final : hash::HashSink {
    std::string bytes;
    void write(std::string_view b) override { bytes.append(b); }
  };
  auto fed = [](const Scalar& v) {
    Recorder r;
    scalar_hash_feed(v, r);
    return r.bytes;
  };
  // The width may be at most 8, since a larger one would shift a 64-bit value too far. Wider
  // numbers are written as several words, the lowest first.
  auto le = [](uint64_t v, int width) {
    std::string b;
    for (int i = 0; i < width; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return b;
  };
  auto b = [](uint8_t v) { return std::string(1, static_cast<char>(v)); };
  // The byte 0xFF can't occur in valid UTF-8, so it can close a text without a length in front.
  const std::string ff = b(0xFF);
  const std::string zero8 = le(0, 8);
  // Has a fragment but no query, so the expected url shows both forms: a zero word for the absent
  // part, and a word of 1 followed by the text for the present one.
  UriParts http{Text::copy_unchecked("http"), Text::copy_unchecked("h"), Text::copy_unchecked("/p"), true,
                std::nullopt, Text::copy_unchecked("f")};
  struct Case {
    const char* what;
    Scalar value;
    std::string expected;
  };
  // -3 feeds magnitude 3 in two 64-bit words, while 5 << 64 leaves the low word zero and puts 5 in
  // the high one. 150 at scale 2 is reduced to 15 at scale 1 over four coefficient words; a
  // negative coefficient is sign-extended, so -1 fills all four with ones. One day is 86,400
  // seconds, hence 86,400,000,000,000 nanoseconds. Version part 772 takes two bytes, 0x04 then
  // 0x03, as 772 is 3 * 256 + 4.
  const std::vector<Case> cases = {
      {"null", Scalar::null(), b(0)},
      {"true", Scalar::boolean(true), b(1) + b(1)},
      {"i8 -3: sign byte, then the magnitude", Scalar::i8(-3), b(2) + b(1) + le(3, 8) + zero8},
      {"u128 past 64 bits", Scalar::u128(uint128{5} << 64), b(2) + b(0) + zero8 + le(5, 8)},
      {"f32 0.5 widened", Scalar::f32(0.5f), b(3) + le(std::bit_cast<uint64_t>(0.5), 8)},
      {"d64 150 at scale 2 reduced", Scalar::d64(150, 2),
       b(4) + le(4, 8) + le(15, 8) + zero8 + zero8 + zero8 + b(1)},
      {"d32 -1 at scale 0", Scalar::d32(-1, 0),
       b(4) + le(4, 8) + le(~0ull, 8) + le(~0ull, 8) + le(~0ull, 8) + le(~0ull, 8) + b(0)},
      {"text", str("ab"), b(5) + "ab" + ff},
      {"bytes", Scalar::bytes("ab"), b(6) + le(2, 8) + "ab"},
      {"date32 1 in nanoseconds, naive", Scalar::temporal(ScalarKind::Date32, 1, TimeUnit::Day),
       b(7) + b(0) + le(86'400'000'000'000, 8) + zero8 + le(1, 4)},
      {"serie of one", Scalar::serie_of(ScalarKind::Serie, Arc<scalar::Run>::make(scalar::Run{Scalar::null()})),
       b(11) + zero8 + le(1, 8) + b(0)},
      {"map: count first", *mapping_scalar_from_pairs({{str("k"), Scalar::null()}}),
       b(12) + le(1, 8) + le(1, 8) + b(5) + "k" + ff + b(0)},
      {"struct: count first, names as texts", rec({{"a", Scalar::null()}}),
       b(13) + le(2, 8) + le(1, 8) + "a" + ff + b(0)},
      {"interval", Scalar::interval(Interval{1, 2, 3, TimeUnit::MonthDayNano}),
       b(16) + le(7, 8) + le(1, 4) + le(2, 4) + le(3, 8) + le(static_cast<uint64_t>(TimeUnit::MonthDayNano), 8)},
      {"code: its data type id, then its text", Scalar::code(ScalarKind::Ccy, Text::copy_unchecked("USD")),
       b(18) + b(114) + "USD" + ff},
      {"version", Scalar::version(Version{1, 2, 772}), b(19) + b(1) + b(2) + le(772, 2)},
      {"url", Scalar::url(http), b(20) + "http" + ff + "h" + ff + "/p" + ff + b(1) + zero8 + le(1, 8) + "f" + ff},
      {"timezone: its word", Scalar::timezone(2), b(21) + le(2, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Literal bytes catch what the equal-hash checks can't: a layout change that hits both sides
    // of a pair alike would leave their hashes equal.
    EXPECT_EQ(fed(c.value), c.expected);
  }
}

}  // namespace
}  // namespace kestrum::scalar
