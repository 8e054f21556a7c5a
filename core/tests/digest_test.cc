/*
 * Checks the digest values and their text, byte, integer and hash forms against fixed
 * expectations. Algorithm names are parsed first, since the digest text starts with one, and the
 * later tests carry known values through text and bytes and back. Refusals are compared by their
 * whole message, so the wording, the byte position and the counts are part of what is held fixed.
 * The stable hash is checked against a direct XXH3 call over a message laid out by hand.
 */
#include <gtest/gtest.h>

#include <xxhash.h>

#include <string>
#include <string_view>

#include "kestrum/digest/digest.h"

namespace kestrum::digest {
namespace {

// Each alias maps to one algorithm whatever its letter case. Trimming takes in the no-break space
// U+00A0 as well as ASCII blanks, but a blank inside the name, as in "xxh 64", is refused.
TEST(DigestAlgorithm, TokensAndAliasesParseTrimmedIgnoringCase) {
  struct Case {
    std::string_view text;
    DigestAlgorithm algorithm;
  };
  for (const Case& c : {Case{"xxh32", DigestAlgorithm::Xxh32}, {"XXH64", DigestAlgorithm::Xxh64},
                        {"  XXH3 ", DigestAlgorithm::Xxh3_64}, {"xxh3-64", DigestAlgorithm::Xxh3_64},
                        {"xXh128", DigestAlgorithm::Xxh3_128}, {"\u00a0xxh3-128\t", DigestAlgorithm::Xxh3_128}}) {
    Result<DigestAlgorithm> parsed = parse_digest_algorithm(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.algorithm) << c.text;
  }
  for (std::string_view bad : {"xxh_64", "xxh6", "sha1", "xxh 64", ""}) {
    Result<DigestAlgorithm> parsed = parse_digest_algorithm(bad);
    ASSERT_FALSE(parsed) << bad;
    // The refused text is quoted back in the message, even when it is empty, and the position
    // stays at byte 0.
    EXPECT_EQ(parsed.error().message(),
              "invalid digest algorithm expression at byte 0: expected one of xxh32, xxh64, xxh3-64, xxh3-128, got \"" +
                  std::string(bad) + "\"");
  }
}

TEST(Digest, TextRoundTripsAndRefusalsNamePositionAndCounts) {
  Result<Digest> ff = parse_digest("xxh64:00000000000000FF");
  ASSERT_TRUE(ff);
  EXPECT_EQ(*ff, (Digest{DigestAlgorithm::Xxh64, 255}));
  EXPECT_EQ(digest_text(*ff), "xxh64:00000000000000ff");
  // The sign counts toward the width: "+000abcd" is eight characters and passes for xxh32, while
  // "+0000abcd" below is nine and is refused.
  Result<Digest> plus = parse_digest("xxh32:+000abcd");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->value, 0xabcd);
  const uint128 big = (uint128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL;
  const Digest wide{DigestAlgorithm::Xxh3_128, big};
  EXPECT_EQ(digest_text(wide), "xxh3-128:0123456789abcdeffedcba9876543210");
  EXPECT_EQ(*parse_digest(digest_text(wide)), wide);

  struct Bad {
    std::string text;
    std::string message;
  };
  // Appended rather than `+` on a temporary: GCC 12 misreads that copy's
  // bounds (-Warray-bounds) in some unity batches.
  std::string long_text(63, 'a');
  // The é fills bytes 63 and 64, so a cut at 64 bytes would split it. The excerpt in the message
  // must stop before it, at 63 letters and an ellipsis.
  long_text += "\u00e9tail";
  // Positions count from the trimmed text: in "  xxh32:-000abcd" the digits start at raw byte 8
  // but are reported at byte 6.
  for (const Bad& c : {
           Bad{"xxh64:" + std::string(15, '0'), "invalid digest expression at byte 6: expected 16 xxh64 hex digits, got 15"},
           Bad{"xxh32:+0000abcd", "invalid digest expression at byte 6: expected 8 xxh32 hex digits, got 9"},
           Bad{"xxh32:0000gbcd",
               "invalid digest expression at byte 6: expected hexadecimal digits, got invalid digit found in string"},
           Bad{"  xxh32:-000abcd",
               "invalid digest expression at byte 6: expected hexadecimal digits, got invalid digit found in string"},
           Bad{long_text, "invalid digest expression at byte 0: expected <algorithm>:<hex>, got " +
                              std::string(63, 'a') + "\u2026"},
           Bad{"md5:00", "invalid digest algorithm expression at byte 0: expected one of xxh32, xxh64, xxh3-64, "
                         "xxh3-128, got \"md5\""},
       }) {
    Result<Digest> parsed = parse_digest(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(Digest, BytesAreBigEndianInTheWidth) {
  const uint128 big = (uint128{0x0102030405060708ULL} << 64) | 0x090a0b0c0d0e0f10ULL;
  const Digest wide{DigestAlgorithm::Xxh3_128, big};
  auto bytes = digest_bytes(wide);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], i + 1);
  std::string raw(reinterpret_cast<const char*>(bytes.data()), 16);
  EXPECT_EQ(*digest_from_bytes(DigestAlgorithm::Xxh3_128, raw), wide);
  auto small = digest_bytes(Digest{DigestAlgorithm::Xxh32, 0xabcd});
  // The length is given because the text starts with NUL bytes, which would otherwise end it at
  // once. A 32-bit digest puts its four bytes first.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.data()), 4), std::string("\0\0\xab\xcd", 4));
  Result<Digest> seven = digest_from_bytes(DigestAlgorithm::Xxh64, std::string(7, '\0'));
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().message(), "invalid digest expression at byte 0: expected 8 xxh64 bytes, got 7");
}

TEST(Digest, OrderMaskingAndStableHash) {
  // Bits above the algorithm's width are dropped, so 2^32 + 7 becomes 7 for xxh32.
  EXPECT_EQ(digest_from_int(DigestAlgorithm::Xxh32, (uint128{1} << 32) + 7).value, 7);
  EXPECT_EQ(digest_from_int(DigestAlgorithm::Xxh64, ~uint128{0}).value, ~uint64_t{0});
  const Digest x32{DigestAlgorithm::Xxh32, 0xffffffff};
  const Digest x64{DigestAlgorithm::Xxh64, 0};
  const Digest x3{DigestAlgorithm::Xxh3_64, 0};
  // The algorithm decides the order before the value does: the largest xxh32 digest still sorts
  // below a zero xxh64 one.
  EXPECT_LT(x32, x64);
  EXPECT_NE(x64, x3);
  EXPECT_LT((Digest{DigestAlgorithm::Xxh3_64, ~uint64_t{0}}), (Digest{DigestAlgorithm::Xxh3_128, 0}));

  const Digest d{DigestAlgorithm::Xxh64, 0x1122334455667788ULL};
  // The hashed message is 24 bytes: an eight-byte little-endian 1 for Xxh64, then the value as 16
  // little-endian bytes. The last eight are not listed and are zero. Changing this layout changes
  // each stored or compared hash.
  unsigned char message[24] = {1, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(digest_stable_hash(d), XXH3_64bits(message, sizeof message));
}

}  // namespace
}  // namespace kestrum::digest
