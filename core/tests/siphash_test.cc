/*
 * Checks the SipHash functions first against fixed hashes and then against each other. The vectors
 * pin the one-shot functions; the streaming hasher must then agree with `siphash13` for text and
 * words written at shifting offsets, so a slip in how it carries partial blocks shows as a
 * mismatch. The last test changes each half of the key and ties `KeyedTextHash` to the process
 * key.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/hash/siphash.h"

namespace kestrum::hash {
namespace {

// The bytes run 0, 1, 2 and so on, all different for the lengths used here, so a lost or misplaced
// byte changes the input of the hash.
std::string counting_bytes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash, ReferenceVectors) {
  // SipHash-2-4 reference vectors (key 00..0f, message 00..n-1).
  const SipKey reference{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL};
  const std::string fifteen = counting_bytes(15);
  // The extra parentheses keep the comma in `<2, 4>` from splitting the macro's arguments.
  EXPECT_EQ((siphash<2, 4>(reference, "")), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((siphash<2, 4>(reference, fifteen)), 0xa129ca6149be45e5ULL);
  // SipHash-1-3 with a zero key, as CPython hashes bytes under PYTHONHASHSEED=0.
  struct Case {
    std::string bytes;
    uint64_t hash;
  };
  // The lengths cover a part of a block (1 and 3), whole blocks (8 and 64) and blocks with a rest
  // (12, 15, 17 and 21).
  for (const Case& c : {Case{"a", 0x407448d2b89b1813ULL}, {"abc", 0xc03bc3a0042630f2ULL},
                        {"Europe/Paris", 0x5206a37ff07e5d7eULL}, {"0123456789abcdef01234", 0x7cd4b46df4f9f493ULL},
                        {fifteen, 0xf30eb725bb91c9eaULL}, {counting_bytes(8), 0xead411e67ebe2eeaULL},
                        {counting_bytes(17), 0x4883c49a2c009c1dULL}, {counting_bytes(64), 0x75e05fd5bbc870c6ULL}}) {
    EXPECT_EQ(siphash13(SipKey{0, 0}, c.bytes), c.hash) << c.bytes.size() << " bytes";
  }
  // The key has to stay the same between calls, or hashes taken earlier in the process would no
  // longer match. Its value is not tested.
  EXPECT_EQ(process_hash_key().k0, process_hash_key().k0);
  EXPECT_EQ(process_hash_key().k1, process_hash_key().k1);
}

// Pieces written one after another hash as their concatenation, wherever
// the pieces fall against the eight-byte blocks.
TEST(SipHash, PiecesHashAsTheirConcatenation) {
  const SipKey key{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL};
  const std::string message = counting_bytes(41);
  const uint64_t whole = siphash13(key, message);
  for (std::size_t a = 0; a <= message.size(); ++a) {
    // `b` starts at `a`, so empty middle pieces are tried too. Steps of 3 move the second cut
    // through the offsets of an eight-byte block.
    for (std::size_t b = a; b <= message.size(); b += 3) {
      SipHasher13 h(key);
      h.write(std::string_view(message).substr(0, a));
      h.write(std::string_view(message).substr(a, b - a));
      h.write(std::string_view(message).substr(b));
      EXPECT_EQ(h.finish(), whole) << "split at " << a << " and " << b;
    }
  }
}

// A word written whole hashes as its eight little-endian bytes, at any
// offset within a block.
TEST(SipHash, WordsHashAsTheirLittleEndianBytes) {
  const SipKey key{7, 11};
  const uint64_t word = 0x8877665544332211ULL;
  const std::string word_bytes("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  // Leads of 0 to 15 try each offset in a block twice, from 8 on with a full block already taken
  // in.
  for (int lead = 0; lead < 16; ++lead) {
    const std::string prefix = counting_bytes(lead);
    SipHasher13 by_word(key);
    by_word.write(prefix);
    by_word.write_u64(word);
    // The second word has to join whatever the first left in an unfinished block; the "z" then
    // checks that the position is still right.
    by_word.write_u64(word);
    by_word.write("z");
    EXPECT_EQ(by_word.finish(), siphash13(key, prefix + word_bytes + word_bytes + "z")) << lead << " leading bytes";
  }
}

TEST(SipHash, KeyChangesTheHash) {
  EXPECT_NE(siphash13(SipKey{0, 0}, "Europe/Paris"), siphash13(SipKey{1, 0}, "Europe/Paris"));
  EXPECT_NE(siphash13(SipKey{0, 0}, "Europe/Paris"), siphash13(SipKey{0, 1}, "Europe/Paris"));
  const KeyedTextHash hasher;
  EXPECT_EQ(hasher("Europe/Paris"), siphash13(process_hash_key(), "Europe/Paris"));
}

}  // namespace
}  // namespace kestrum::hash
