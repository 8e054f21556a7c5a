#pragma once
// Digest: the algorithm that produced a hash and the number it produced, with
// the algorithm tokens, the text form "<algorithm>:<hex>", the canonical
// big-endian bytes, the order and the stable hash of a digest.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/int256/int256.h"

namespace kestrum::digest {

using int256::uint128;

// The code is fed into stable hashes and stored beside digests: fixed.
enum class DigestAlgorithm : uint8_t { Xxh32 = 0, Xxh64 = 1, Xxh3_64 = 2, Xxh3_128 = 3 };

inline constexpr int kDigestAlgorithmCount = 4;

// "xxh32", "xxh64", "xxh3-64", "xxh3-128".
std::string_view algorithm_token(DigestAlgorithm algorithm) noexcept;
constexpr unsigned algorithm_width(DigestAlgorithm a) noexcept {
  return a == DigestAlgorithm::Xxh32 ? 4u : a == DigestAlgorithm::Xxh3_128 ? 16u : 8u;
}
constexpr unsigned algorithm_bits(DigestAlgorithm a) noexcept { return algorithm_width(a) * 8; }
// Only the two XXH3 answers take a custom secret; every algorithm takes a seed.
constexpr bool algorithm_accepts_secret(DigestAlgorithm a) noexcept {
  return a == DigestAlgorithm::Xxh3_64 || a == DigestAlgorithm::Xxh3_128;
}

// Reads a token trimmed and ignoring ASCII case; "xxh3" and "xxh128" are
// accepted for the two XXH3 answers.
Result<DigestAlgorithm> parse_digest_algorithm(std::string_view text);

struct Digest {
  DigestAlgorithm algorithm = DigestAlgorithm::Xxh3_64;
  uint128 value = 0;  // no bit at or above the algorithm's width is set

  // Orders by algorithm code, then by value.
  friend constexpr std::strong_ordering operator<=>(const Digest& a, const Digest& b) noexcept {
    if (auto c = a.algorithm <=> b.algorithm; c != 0) return c;
    return a.value < b.value ? std::strong_ordering::less
           : a.value > b.value ? std::strong_ordering::greater
                               : std::strong_ordering::equal;
  }
  friend constexpr bool operator==(const Digest&, const Digest&) noexcept = default;
};

// A digest of `value` reduced to the algorithm's width.
Digest digest_from_int(DigestAlgorithm algorithm, uint128 value) noexcept;

// The text form: token, ":", lower-case hex zero-padded to the width.
std::string digest_text(const Digest& digest);
void write_digest_text(std::string& out, const Digest& digest);
Result<Digest> parse_digest(std::string_view text);

// The canonical bytes: the value big-endian in exactly `width` bytes (the
// first `algorithm_width` bytes of the answer).
std::array<uint8_t, 16> digest_bytes(const Digest& digest) noexcept;
Result<Digest> digest_from_bytes(DigestAlgorithm algorithm, std::string_view bytes);

// XXH3-64 (seed 0, default secret) of the code as 8 little-endian bytes and
// the value as 16 little-endian bytes.
uint64_t digest_stable_hash(const Digest& digest) noexcept;

}  // namespace kestrum::digest
