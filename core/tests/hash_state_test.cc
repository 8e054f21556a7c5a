/*
 * Checks the hash states against the xxHash library's own one-shot functions, for every algorithm
 * and at the input lengths where the hashing route changes. Bytes go in through write calls or a
 * reader, and a finish call reads the digest without ending the state, so more may be written
 * afterwards. The tests also cover seeds, custom secrets, reset, copying and the errors and panics
 * for wrong use. Expected digests are computed over the whole input at once, so any dependence on
 * how it was split shows as a mismatch.
 */
#include <gtest/gtest.h>

#include <xxhash.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/digest/digest.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/rep.h"
#include "kestrum/xxhash/once.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::xxhash {
namespace {

using digest::DigestAlgorithm;

// Produces repeatable bytes with a xorshift generator, so a failure can be reproduced from the
// length and salt alone. The start value must not be zero, as the three shifts would then give
// zeros for good; the small salts used here keep it clear of that.
std::string pattern_bytes(std::size_t n, unsigned salt = 0) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + salt;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

constexpr DigestAlgorithm kAll[] = {DigestAlgorithm::Xxh32, DigestAlgorithm::Xxh64, DigestAlgorithm::Xxh3_64,
                                    DigestAlgorithm::Xxh3_128};

TEST(HashState, EmptyInputAnswersThePublishedDigests) {
  struct Case {
    DigestAlgorithm algorithm;
    uint128 value;
  };
  // The 128-bit value is built with the high half shifted up by 64, the same layout in which the
  // later tests join high64 and low64.
  const uint128 xxh3_128_empty = (uint128{0x99aa06d3014798d8ULL} << 64) | 0x6001c324468d497fULL;
  for (const Case& c : {Case{DigestAlgorithm::Xxh32, 0x02cc5d05u}, Case{DigestAlgorithm::Xxh64, 0xef46db3751d8e999ULL},
                        Case{DigestAlgorithm::Xxh3_64, 0x2d06800538d394c2ULL},
                        Case{DigestAlgorithm::Xxh3_128, xxh3_128_empty}}) {
    // A pending state and one seeded with 0 must agree even when nothing was written.
    EXPECT_EQ(HashState::pending(c.algorithm).digest().value, c.value) << digest::algorithm_token(c.algorithm);
    EXPECT_EQ(HashState::seeded(c.algorithm, 0).digest().value, c.value) << digest::algorithm_token(c.algorithm);
  }
}

// The Pending form buffers up to 256 bytes; every route and split answers
// the one-shot digest.
TEST(HashState, PendingAndRunningAgreeOnEverySplit) {
  for (DigestAlgorithm algorithm : kAll) {
    // The totals sit on both sides of 240, where XXH3 changes its method, and of 256, where the
    // pending buffer is full.
    for (std::size_t total : {0u, 1u, 100u, 240u, 241u, 256u, 257u, 300u, 1025u, 5000u}) {
      const std::string bytes = pattern_bytes(total, total);
      const Digest expected = digest_bytes_with(algorithm, bytes);
      // Pieces of 256 fill the buffer exactly, so a total of 257 spills on a single byte. Pieces
      // of 100 cross the limit in the middle of a write, and 4096 goes past it in the first.
      for (std::size_t piece : {1u, 7u, 100u, 256u, 4096u}) {
        HashState pending = HashState::pending(algorithm);
        HashState running = HashState::seeded(algorithm, 0);
        for (std::size_t at = 0; at < total; at += piece) {
          // The last piece may be shorter, because substr stops at the end: 300 bytes in pieces of
          // 256 are written as 256 and 44.
          pending.write(std::string_view(bytes).substr(at, piece));
          running.write(std::string_view(bytes).substr(at, piece));
        }
        EXPECT_EQ(pending.digest(), expected) << total << " in pieces of " << piece;
        EXPECT_EQ(running.digest(), expected) << total << " in pieces of " << piece;
      }
    }
  }
}

// The fixed one-shot XXH3-64 answers what the run-time choice answers, on
// both sides of the short, medium and wide input paths.
TEST(HashState, OneShotXxh3AnswersTheChosenDigest) {
  for (std::size_t total : {0u, 3u, 16u, 17u, 128u, 129u, 240u, 241u, 1024u, 4095u, 4096u, 10000u}) {
    const std::string bytes = pattern_bytes(total, total + 7);
    EXPECT_EQ(xxh3_64_once(bytes), digest_bytes_with(DigestAlgorithm::Xxh3_64, bytes).value) << total;
  }
}

TEST(HashState, PendingTurnsRunningPastTwoHundredFiftySixBytes) {
  const std::string bytes = pattern_bytes(300);
  HashState state = HashState::pending(DigestAlgorithm::Xxh3_64);
  // Exactly 256 bytes still fit the buffer. Finishing here and then writing one more byte shows
  // that a finish leaves the buffered bytes in place for the switch to the running form.
  state.write(std::string_view(bytes).substr(0, 256));
  EXPECT_EQ(state.finish64(), XXH3_64bits(bytes.data(), 256));
  state.write(std::string_view(bytes).substr(256, 1));
  EXPECT_EQ(state.finish64(), XXH3_64bits(bytes.data(), 257));

  HashState thirds = HashState::pending(DigestAlgorithm::Xxh3_64);
  thirds.write(std::string_view(bytes).substr(0, 100));
  thirds.write(std::string_view(bytes).substr(100, 100));
  // 200 bytes are buffered at this point, so the third write would make 300 and must carry the
  // buffered part over before its own bytes.
  thirds.write(std::string_view(bytes).substr(200, 100));
  EXPECT_EQ(thirds.finish64(), XXH3_64bits(bytes.data(), 300));

  HashState xxh64 = HashState::pending(DigestAlgorithm::Xxh64);
  // The pending form must also remember which algorithm it stands for, as this short input never
  // leaves the buffer.
  xxh64.write("abc");
  EXPECT_EQ(xxh64.finish64(), XXH64("abc", 3, 0));
}

TEST(HashState, SeedsFollowTheAlgorithm) {
  const std::string bytes = pattern_bytes(500);
  // The lengths 3, 240 and 500 take different routes through XXH3, and the seed has to reach each
  // of them.
  for (std::size_t n : {3u, 240u, 500u}) {
    std::string_view b = std::string_view(bytes).substr(0, n);
    // XXH32 takes a 32-bit seed, so 2^32 + 5 hashes as 5, while seed() still gives back the full
    // number.
    HashState x32 = HashState::seeded(DigestAlgorithm::Xxh32, (uint64_t{1} << 32) + 5);
    x32.write(b);
    EXPECT_EQ(x32.digest().value, XXH32(b.data(), n, 5));
    EXPECT_EQ(x32.seed(), (uint64_t{1} << 32) + 5);  // the whole seed is remembered
    // A reset drops the bytes but keeps the seed, so writing the same input again gives the same
    // digest.
    x32.reset();
    x32.write(b);
    EXPECT_EQ(x32.digest().value, XXH32(b.data(), n, 5));
    HashState x64 = HashState::seeded(DigestAlgorithm::Xxh64, 0x123456789ULL);
    x64.write(b);
    EXPECT_EQ(x64.digest().value, XXH64(b.data(), n, 0x123456789ULL));
    HashState x3 = HashState::seeded(DigestAlgorithm::Xxh3_64, 77);
    x3.write(b);
    EXPECT_EQ(x3.digest().value, XXH3_64bits_withSeed(b.data(), n, 77));
    HashState x128 = HashState::seeded(DigestAlgorithm::Xxh3_128, 77);
    x128.write(b);
    XXH128_hash_t h = XXH3_128bits_withSeed(b.data(), n, 77);
    EXPECT_EQ(x128.digest().value, (uint128{h.high64} << 64) | h.low64);
  }
}

TEST(KeySliceHasher, EachSliceTurnsTheWordAndMixesItsDigest) {
  KeySliceHasher none;
  EXPECT_EQ(none.finish(), 0u);
  KeySliceHasher one;
  one.write("a");
  // The word starts at 0 and turning it changes nothing, so after one slice it equals that slice's
  // digest.
  EXPECT_EQ(one.finish(), XXH3_64bits("a", 1));
  KeySliceHasher ab, ba;
  ab.write("a");
  ab.write("b");
  ba.write("b");
  ba.write("a");
  // The turn by 23 bits before each XOR makes the order count. With XOR alone, "a" then "b" would
  // equal "b" then "a".
  EXPECT_EQ(ab.finish(), std::rotl(XXH3_64bits("a", 1), 23) ^ XXH3_64bits("b", 1));
  EXPECT_NE(ab.finish(), ba.finish());
}

// With a custom secret, up to 240 bytes hash under the seed and the default
// secret; above that under the secret alone.
TEST(Xxh3State, CustomSecretTakesEffectAbove240Bytes) {
  const std::string secret = pattern_bytes(192, 9);
  const std::string bytes = pattern_bytes(2000, 4);
  for (uint64_t seed : {uint64_t{0}, uint64_t{42}}) {
    for (std::size_t n : {0u, 3u, 16u, 128u, 240u, 241u, 1024u, 2000u}) {
      std::string_view b = std::string_view(bytes).substr(0, n);
      Result<Xxh3State> with_secret = xxh3_state_new(seed, secret);
      ASSERT_TRUE(with_secret);
      // Steps of 37 bytes match none of the boundaries, so the input passes 240 bytes in the
      // middle of a write: six writes reach 222, and the seventh 259.
      for (std::size_t at = 0; at < n; at += 37) with_secret->write(b.substr(at, 37));
      // The state cannot know the final length while it is being written, so the choice between
      // seed and secret has to be made from the total at the finish. For 240 bytes seed 42 counts;
      // for 241 it no longer does.
      uint64_t expected = n <= 240 ? XXH3_64bits_withSeed(b.data(), n, seed)
                                   : XXH3_64bits_withSecret(b.data(), n, secret.data(), secret.size());
      EXPECT_EQ(with_secret->finish64(), expected) << n << " bytes, seed " << seed;
      XXH128_hash_t h = n <= 240 ? XXH3_128bits_withSeed(b.data(), n, seed)
                                 : XXH3_128bits_withSecret(b.data(), n, secret.data(), secret.size());
      EXPECT_EQ(with_secret->finish128(), (uint128{h.high64} << 64) | h.low64) << n << " bytes, seed " << seed;
    }
  }
}

// One-shot XXH3 of long inputs, whichever vector build the processor gets,
// answers the library's digest: at the stripe (64 bytes) and block edges of
// the default and seeded secrets (1024 bytes) and of custom secrets whose
// blocks are other lengths (136 bytes: 576; 200: 1088; 257: 1536, with a
// tail the stripes do not use), past the unrolled build's start, and over
// many blocks.
TEST(HashState, LongOneShotXxh3AnswersTheLibrary) {
  const std::string bytes = pattern_bytes(70000, 5);
  const std::string secrets[] = {pattern_bytes(136, 1), pattern_bytes(192, 2), pattern_bytes(200, 3),
                                 pattern_bytes(257, 4)};
  // Most lengths come in groups just below, at and just above an edge, such as 1023, 1024 and
  // 1025, because a slip in the handling of the last stripe shows only there.
  for (std::size_t n : {241u, 255u, 256u, 257u, 319u, 320u, 575u, 576u, 577u, 1023u, 1024u, 1025u, 1087u, 1088u,
                        1089u, 1535u, 1536u, 1537u, 2048u, 2049u, 4096u, 8191u, 8192u, 8193u, 16384u, 70000u}) {
    const std::string_view b = std::string_view(bytes).substr(0, n);
    // The seed of all ones exercises wrap-around where the seed is added to or subtracted from the
    // default secret.
    for (uint64_t seed : {uint64_t{0}, uint64_t{7}, ~uint64_t{0}}) {
      const XXH128_hash_t h = XXH3_128bits_withSeed(b.data(), n, seed);
      EXPECT_EQ(digest_once(DigestAlgorithm::Xxh3_64, seed, std::nullopt, b)->value,
                XXH3_64bits_withSeed(b.data(), n, seed))
          << n << " bytes, seed " << seed;
      EXPECT_EQ(digest_once(DigestAlgorithm::Xxh3_128, seed, std::nullopt, b)->value,
                (uint128{h.high64} << 64) | h.low64)
          << n << " bytes, seed " << seed;
    }
    // Secrets are run with seed 0, as every length here is above 240 bytes and the secret alone
    // decides the digest.
    for (const std::string& secret : secrets) {
      const XXH128_hash_t h = XXH3_128bits_withSecret(b.data(), n, secret.data(), secret.size());
      EXPECT_EQ(digest_once(DigestAlgorithm::Xxh3_64, 0, secret, b)->value,
                XXH3_64bits_withSecret(b.data(), n, secret.data(), secret.size()))
          << n << " bytes, secret of " << secret.size();
      EXPECT_EQ(digest_once(DigestAlgorithm::Xxh3_128, 0, secret, b)->value, (uint128{h.high64} << 64) | h.low64)
          << n << " bytes, secret of " << secret.size();
    }
  }
}

TEST(Xxh3State, ShortSecretsAreRefusedNamingTheAlgorithm) {
  // 136 bytes is the least that is accepted. The prefix of 135 fails by one byte, and the whole
  // string passes in the last check.
  const std::string secret = pattern_bytes(136);
  Result<Xxh3State> short64 = xxh3_state_new(0, std::string_view(secret).substr(0, 135));
  ASSERT_FALSE(short64);
  EXPECT_EQ(short64.error().message(), "expected an xxh3-64 secret of at least 136 bytes, got 135");
  Result<Xxh3State> short128 = xxh128_state_new(0, std::string_view(secret).substr(0, 10));
  ASSERT_FALSE(short128);
  EXPECT_EQ(short128.error().message(), "expected an xxh3-128 secret of at least 136 bytes, got 10");
  EXPECT_TRUE(xxh3_state_new(0, secret));
}

TEST(Xxh3State, FinishResetAndCopyKeepTheConfiguration) {
  const std::string secret = pattern_bytes(200, 3);
  const std::string a = pattern_bytes(400, 1), b = pattern_bytes(300, 2), c = pattern_bytes(50, 5);
  Result<Xxh3State> made = xxh3_state_new(9, secret);
  ASSERT_TRUE(made);
  // Both are copies made before any write, so fresh keeps an untouched state to compare with after
  // the reset.
  Xxh3State state = *made;
  Xxh3State fresh = *made;
  state.write(a);
  EXPECT_EQ(state.finish64(), state.finish64());
  // From here the two states share the 400 bytes of a and then part ways. If the copy shared
  // storage with the original, the writes of b and c would mix.
  Xxh3State copy = state;
  state.write(b);
  copy.write(c);
  EXPECT_EQ(state.finish64(), XXH3_64bits_withSecret((a + b).data(), 700, secret.data(), secret.size()));
  EXPECT_EQ(copy.finish64(), XXH3_64bits_withSecret((a + c).data(), 450, secret.data(), secret.size()));
  state.reset();
  EXPECT_EQ(state.finish64(), fresh.finish64());
  // The empty input is at most 240 bytes, so the expected digest uses seed 9 with the default
  // secret, even though the state keeps its custom one.
  EXPECT_EQ(state.finish64(), XXH3_64bits_withSeed(nullptr, 0, 9));
  EXPECT_EQ(state.secret(), made->secret());

  Xxh32State x32(5);
  x32.write(a);
  x32.reset();
  EXPECT_EQ(x32.finish(), XXH32(nullptr, 0, 5));
  HashState seeded = HashState::seeded(DigestAlgorithm::Xxh64, 11);
  seeded.write(a);
  seeded.reset();
  EXPECT_EQ(seeded.finish64(), XXH64(nullptr, 0, 11));
}

TEST(HashState, FinishingToSixtyFourBitsIsOnlyAskedOfSixtyFourBitAlgorithms) {
  // 32-bit and 128-bit digests have no 64-bit answer, and asking for one panics instead of
  // widening or cutting the value.
  EXPECT_THROW((void)HashState::pending(DigestAlgorithm::Xxh32).finish64(), Panic);
  EXPECT_THROW((void)HashState::seeded(DigestAlgorithm::Xxh3_128, 0).finish64(), Panic);
}

// Plays back a fixed list of answers, one for each read, and then reports 0 bytes as the end of
// input. Each scripted text must fit the caller's span, as the copy does no check of its own.
struct ScriptedReader final : ByteReader {
  std::vector<Result<std::string>> answers;
  std::size_t next = 0;
  Result<std::size_t> read(std::span<char> into) override {
    if (next == answers.size()) return std::size_t{0};
    // The position moves on before the answer is looked at, so a retry after an error gets the
    // next answer and not the same error again.
    Result<std::string>& answer = answers[next++];
    if (!answer) return std::move(answer).error();
    std::copy(answer->begin(), answer->end(), into.begin());
    return answer->size();
  }
};

TEST(HashState, ReadersRetryInterruptionsAndStopAtOtherErrors) {
  ScriptedReader reader;
  reader.answers.push_back(std::string("hello "));
  // The interruption must neither end the loop nor add to the count: 6 bytes and 5 bytes give 11.
  reader.answers.push_back(Error::io(IoError::simple(IoKind::Interrupted)));
  reader.answers.push_back(std::string("world"));
  Xxh64State state(3);
  Result<uint64_t> count = xxh64_write_reader(state, reader);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 11u);
  EXPECT_EQ(state.finish(), XXH64("hello world", 11, 3));

  ScriptedReader failing;
  failing.answers.push_back(std::string("abc"));
  failing.answers.push_back(Error::io(IoError::simple(IoKind::PermissionDenied)));
  HashState running = HashState::seeded(DigestAlgorithm::Xxh3_64, 0);
  Result<uint64_t> failed = hash_state_write_reader(running, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  // The bytes read before the error stay in the state, so a caller who wants to start over has to
  // reset it.
  EXPECT_EQ(running.finish64(), XXH3_64bits("abc", 3));

  ScriptedReader empty;
  Xxh32State untouched(1);
  EXPECT_EQ(*xxh32_write_reader(untouched, empty), 0u);
  EXPECT_EQ(untouched.finish(), XXH32(nullptr, 0, 1));
}

}  // namespace
}  // namespace kestrum::xxhash
