/*
 * Checks TxHash values, which join an instant counted in a time unit with a digest: reading and
 * writing their text, byte layout, order, stable hash, and projection into version 7 UUIDs. Error
 * messages are compared in full, so their wording and byte positions are part of what is fixed.
 * Expected hashes are computed with xxHash over payloads laid out by hand, which fixes the hashed
 * layout too. Most tests stand alone and run a table of cases through one function.
 */
#include <gtest/gtest.h>

#include <xxhash.h>

#include <string>
#include <string_view>

#include "kestrum/txhash/time.h"
#include "kestrum/txhash/value.h"

namespace kestrum::txhash {
namespace {

TEST(TemporalUnit, WordsReadWithSeparatorsCaseAndMicroSigns) {
  struct Case {
    std::string_view text;
    TimeUnit unit;
  };
  // Case, spaces, hyphens and underscores do not matter, so "m s" is milliseconds. Both Unicode
  // micro signs, U+00B5 and U+03BC, are covered, as they look alike but are encoded differently.
  for (const Case& c : {Case{"US", TimeUnit::Microsecond}, {"\u00b5s", TimeUnit::Microsecond},
                        {"\u03bcS", TimeUnit::Microsecond}, {"Micro-Seconds", TimeUnit::Microsecond},
                        {"  micros ", TimeUnit::Microsecond}, {"milli_seconds", TimeUnit::Millisecond},
                        {"m s", TimeUnit::Millisecond}, {"day_time", TimeUnit::DayTime},
                        {"days-to-seconds", TimeUnit::DayTime}, {"month_day_nano", TimeUnit::MonthDayNano},
                        {"DAYS", TimeUnit::Day}, {"year_month", TimeUnit::YearMonth}}) {
    Result<TimeUnit> unit = parse_temporal_unit(c.text);
    ASSERT_TRUE(unit) << c.text;
    EXPECT_EQ(*unit, c.unit) << c.text;
  }
  struct Bad {
    std::string_view text;
    uint64_t position;
  };
  // The position is that of the first character which cannot belong to a word, or 0 when the
  // characters are fine but the word is unknown. In "  x!" the "!" is byte 3; three blanks give 3,
  // the end of the text; "hours" gives 0.
  for (const Bad& c : {Bad{"hours", 0}, {"1s", 0}, {"  x!", 3}, {"   ", 3}, {"\u00b5 s", 0}, {"\u00b5sec", 0},
                       {"m/s", 1}, {"fortnight", 0}}) {
    Result<TimeUnit> unit = parse_temporal_unit(c.text);
    ASSERT_FALSE(unit) << c.text;
    EXPECT_EQ(unit.error().message(), "invalid time unit expression at byte " + std::to_string(c.position) +
                                          ": unknown temporal resolution or interval layout")
        << c.text;
  }
}

TEST(TemporalUnit, RestatementMultipliesExactlyAndFloors) {
  struct Case {
    int64_t count;
    TimeUnit from, into;
    int64_t answer;
  };
  // Going to a coarser unit rounds down, not towards zero: -1500 us is -1.5 ms and gives -2, and
  // -1 ns gives -1 us. Truncation would give -1 and 0.
  for (const Case& c : {Case{1, TimeUnit::Second, TimeUnit::Nanosecond, 1'000'000'000},
                        {INT64_MAX, TimeUnit::Nanosecond, TimeUnit::Second, 9'223'372'036},
                        {-1, TimeUnit::Nanosecond, TimeUnit::Microsecond, -1},
                        {-1500, TimeUnit::Microsecond, TimeUnit::Millisecond, -2},
                        {1999, TimeUnit::Millisecond, TimeUnit::Second, 1},
                        {2, TimeUnit::Day, TimeUnit::Second, 172'800}}) {
    Result<int64_t> r = restate_unix(c.count, c.from, c.into);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.answer) << c.count;
  }
  // One second more than the largest whole count in the table above: 9,223,372,037 * 10^9 exceeds
  // INT64_MAX, which is about 9.223372036 * 10^18.
  EXPECT_EQ(restate_unix(9'223'372'037, TimeUnit::Second, TimeUnit::Nanosecond).error().message(),
            "unix restatement overflows int64");
  // Days are accepted as a source, as the table shows with 2 days, but refused as a target.
  EXPECT_EQ(restate_unix(1, TimeUnit::Second, TimeUnit::Day).error().message(),
            "invalid TxHash datatype: unix unit must be second, millisecond, microsecond, or nanosecond, got d");
  EXPECT_EQ(restate_unix(1, TimeUnit::YearMonth, TimeUnit::Second).error().message(),
            "invalid TxHash datatype: an interval layout year_month is not a unix count");
  Result<int64_t> us = unix_now(TimeUnit::Microsecond);
  Result<int64_t> ns = unix_now(TimeUnit::Nanosecond);
  ASSERT_TRUE(us && ns);
  EXPECT_GT(*us, 0);
  // The two clock readings are separate calls, so they are compared in microseconds with a
  // tolerance of 5e6, which is five seconds.
  EXPECT_NEAR(static_cast<double>(*ns) / 1000.0, static_cast<double>(*us), 5e6);
}

TEST(TxHash, TextRoundTripsAndRefusalsNameTheirPlace) {
  // Blanks around the whole text are dropped. The digest is padded with zeros to the algorithm's
  // full width, here 8 digits.
  Result<TxHash> v = parse_txhash("  5@us:xxh32:0000abcd ");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (TxHash{{DigestAlgorithm::Xxh32, 0xabcd}, 5, TimeUnit::Microsecond}));
  EXPECT_EQ(txhash_text(*v), "5@us:xxh32:0000abcd");
  // The text written back is canonical: the plus sign and the blanks after "@" and ":" are gone.
  // In the next case the short name xxh3 comes back as xxh3-64.
  EXPECT_EQ(txhash_text(*parse_txhash("+7@ us: xxh64:00000000000000ff")), "7@us:xxh64:00000000000000ff");
  EXPECT_EQ(txhash_text(*parse_txhash("-3@ns:xxh3:0000000000000001")), "-3@ns:xxh3-64:0000000000000001");

  struct Bad {
    std::string text;
    std::string message;
  };
  // Shared by units that are known words but not unix units, such as d and year_month. A word that
  // is not known at all, such as hours, gets a different message.
  const std::string unit_error =
      "invalid TxHash datatype: unix unit must be second, millisecond, microsecond, or nanosecond, got ";
  // Positions count from the start of the whole text. In "5@usx!:" the unit starts at byte 2 and
  // its bad character is 3 further on, giving 5. In "5@us:xxh32:000abcd" the digits start at 5 + 6
  // = 11. A text without "@" is quoted only up to 64 characters, then an ellipsis.
  for (const Bad& c : {
           // A blank between count and "@" is refused, unlike blanks around the whole text.
           Bad{"5 @us:xxh32:0000abcd",
               "invalid txhash expression at byte 0: expected a signed 64-bit unix count, got invalid digit found in string"},
           Bad{"@us:xxh32:0000abcd", "invalid txhash expression at byte 0: expected a signed 64-bit unix count, got "
                                     "cannot parse integer from empty string"},
           Bad{std::string(20, '9') + "@us:xxh32:0000abcd",
               "invalid txhash expression at byte 0: expected a signed 64-bit unix count, got number too large to "
               "fit in target type"},
           Bad{"5@us", "invalid txhash expression at byte 2: expected <unit>:<algorithm>:<hex> after the instant"},
           Bad{"5@d:xxh32:0000abcd", "invalid txhash expression at byte 2: " + unit_error + "d"},
           Bad{"5@year_month:xxh32:0000abcd", "invalid txhash expression at byte 2: " + unit_error + "year_month"},
           Bad{"5@hours:xxh32:0000abcd",
               "invalid txhash expression at byte 2: unknown temporal resolution or interval layout"},
           Bad{"5@usx!:xxh32:0000abcd",
               "invalid txhash expression at byte 5: unknown temporal resolution or interval layout"},
           Bad{"5@us:xxh32:000abcd", "invalid txhash expression at byte 11: expected 8 xxh32 hex digits, got 7"},
           Bad{std::string(70, 'a'),
               "invalid txhash expression at byte 0: expected <unix>@<unit>:<algorithm>:<hex>, got " +
                   std::string(64, 'a') + "\u2026"},
       }) {
    Result<TxHash> parsed = parse_txhash(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(TxHash, BytesOrderAndStableHash) {
  const TxHash one{{DigestAlgorithm::Xxh3_128, 1}, 1, TimeUnit::Second};
  auto bytes = txhash_bytes(one);
  // The count takes 8 bytes and the digest 16, both with the highest byte first: seven zeros and a
  // 1, then fifteen zeros and a 1. The strings are built with explicit lengths because a zero byte
  // would end a C string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 24),
            std::string(7, '\0') + "\x01" + std::string(15, '\0') + "\x01");
  std::string raw(reinterpret_cast<const char*>(bytes.data()), 24);
  // The bytes hold neither unit nor algorithm, so the reader must be given the same ones to get an
  // equal value.
  EXPECT_EQ(*txhash_from_bytes(TimeUnit::Second, DigestAlgorithm::Xxh3_128, raw), one);
  const TxHash minus{{DigestAlgorithm::Xxh64, 0}, -1, TimeUnit::Microsecond};
  // A negative count is stored in two's complement, so -1 is eight 0xff bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(txhash_bytes(minus).data()), 8), std::string(8, '\xff'));
  // One byte short of the 8 for the instant plus 8 for a 64-bit digest.
  EXPECT_EQ(txhash_from_bytes(TimeUnit::Second, DigestAlgorithm::Xxh3_64, std::string(15, '\0')).error().message(),
            "invalid txhash expression at byte 0: expected 16 bytes for xxh3-64 after an instant, got 15");
  EXPECT_EQ(coupled_width(DigestAlgorithm::Xxh32), 12u);
  EXPECT_EQ(coupled_width(DigestAlgorithm::Xxh3_128), 24u);

  const TxHash second{{DigestAlgorithm::Xxh64, 9}, 1, TimeUnit::Second};
  const TxHash milli{{DigestAlgorithm::Xxh64, 0}, 1000, TimeUnit::Millisecond};
  // One second and 1000 milliseconds are the same instant, yet the values differ. The one in
  // seconds sorts first despite its larger digest, 9 against 0, so the digest is not what decides.
  // With equal units and counts, as in the third check, it does.
  EXPECT_NE(second, milli);
  EXPECT_LT(second, milli);
  EXPECT_LT((TxHash{{DigestAlgorithm::Xxh64, 1}, 1, TimeUnit::Second}), second);
  EXPECT_EQ(txhash_with_unit(second, TimeUnit::Nanosecond)->unix, 1'000'000'000);
  EXPECT_EQ(txhash_with_unit(TxHash{{}, -1, TimeUnit::Nanosecond}, TimeUnit::Second)->unix, -1);

  // Five 8-byte words, lowest byte first: 1, 1, 1, the digest 9, and 0. The initializer stops
  // after the 9 and the language sets the remaining bytes to zero, which the hash over all 40
  // bytes relies on.
  unsigned char message[40] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
  EXPECT_EQ(txhash_stable_hash(second), XXH3_64bits(message, sizeof message));
}

}  // namespace
}  // namespace kestrum::txhash

#include <xxhash.h>

#include "kestrum/txhash/uuid.h"

namespace kestrum::txhash {
namespace {

// Reads eight bytes from the given offset, highest first, so that half a UUID can be compared as
// one number. The offset must be at most 8.
uint64_t half(const uuid::UuidBytes& u, int at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | u[at + i];
  return v;
}

TEST(TxHashUuid, MicrosecondProjectionKeepsTheMicrosecondAndAllDigestBits) {
  // The top two bits are both set (0xC is binary 1100), so losing them in the projection would
  // show.
  const uint64_t d = 0xC123456789ABCDEFULL;
  const TxHash v{{DigestAlgorithm::Xxh64, d}, 1'234'567'999, TimeUnit::Nanosecond};  // 1234567 us
  Result<uuid::UuidBytes> u = txhash_microsecond_uuid(v);
  ASSERT_TRUE(u);
  // 1,234,567,999 ns rounds down to 1,234,567 us, that is 1234 ms and 567 us. The milliseconds
  // fill the top 48 bits and 0x7000 is the version. The low 12 bits are 567 * 4 plus the digest's
  // top two bits, 3, giving 2271. At most 999 * 4 + 3 = 3999 is needed, which fits below 4096.
  EXPECT_EQ(half(*u, 0), (uint64_t{1234} << 16) | 0x7000 | (567 * 4) | (d >> 62));
  // The other 62 digest bits follow the two variant bits, so with the two above all 64 are kept.
  EXPECT_EQ(half(*u, 8), (uint64_t{1} << 63) | (d & ((uint64_t{1} << 62) - 1)));
  EXPECT_EQ((*u)[6] >> 4, 7);
  EXPECT_EQ((*u)[8] >> 6, 2);
}

TEST(TxHashUuid, SequencedProjectionSaturatesTheLaneAndHashesTheFullSequence) {
  const TxHash v{{DigestAlgorithm::Xxh3_64, 99}, 5, TimeUnit::Second};
  Result<uuid::UuidBytes> u = txhash_to_uuid_v7(v, 5000, 17);
  ASSERT_TRUE(u);
  // The instant of 5 s becomes 5000 ms, which only happens to equal the sequence number. That
  // sequence does not fit in 12 bits, so the lane stays at its maximum, 4095.
  EXPECT_EQ(half(*u, 0), (uint64_t{5000} << 16) | 0x7000 | 4095);
  // The digest 99 and the full sequence 5000, or 0x1388, each as 8 bytes with the lowest first.
  // Sequences beyond 4095 share the same lane value but still change this hash.
  unsigned char payload[16] = {99, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x13};
  uint64_t h = XXH3_64bits_withSeed(payload, 16, 17);
  EXPECT_EQ(half(*u, 8), (uint64_t{1} << 63) | (h & ((uint64_t{1} << 62) - 1)));
}

TEST(TxHashUuid, RefusalsNameTheDigestOrTheRange) {
  struct Case {
    TxHash value;
    bool sequenced;
    std::string message;
  };
  // The millisecond field has 48 bits, so its limit is 2^48 - 1 and the last case is one past it.
  // The microsecond limit adds 999 us to that last millisecond. Narrower and wider digests are
  // refused alike, whichever projection is used.
  for (const Case& c : {
           Case{{{DigestAlgorithm::Xxh32, 1}, 0, TimeUnit::Second}, false,
                "invalid record value at $.digest: expected a 64-bit digest for UUIDv7, got xxh32 (32 bits)"},
           Case{{{DigestAlgorithm::Xxh3_128, 1}, 0, TimeUnit::Second}, true,
                "invalid record value at $.digest: expected a 64-bit digest for UUIDv7, got xxh3-128 (128 bits)"},
           Case{{{DigestAlgorithm::Xxh64, 1}, -1, TimeUnit::Microsecond}, false,
                "invalid record value at $: expected a UUIDv7 Unix microsecond instant in 0..=281474976710655999, "
                "got -1"},
           Case{{{DigestAlgorithm::Xxh64, 1}, int64_t{1} << 48, TimeUnit::Millisecond}, true,
                "invalid record value at $: expected a UUIDv7 Unix millisecond instant in 0..=281474976710655, got "
                "281474976710656"},
       }) {
    Result<uuid::UuidBytes> u = c.sequenced ? txhash_to_uuid_v7(c.value, 0, 0) : txhash_microsecond_uuid(c.value);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kestrum::txhash
