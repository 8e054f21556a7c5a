#pragma once
// TxHash: one instant (a unix count and its unit) coupled with one digest,
// with its canonical bytes (the instant big-endian, then the digest's
// bytes), its text "<unix>@<unit>:<algorithm>:<hex>", its order and its
// stable hash.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/digest/digest.h"
#include "kestrum/error/error.h"
#include "kestrum/txhash/time.h"

namespace kestrum::txhash {

using digest::Digest;
using digest::DigestAlgorithm;

struct TxHash {
  Digest digest;
  int64_t unix = 0;
  TimeUnit unit = TimeUnit::Microsecond;  // always a unix unit

  // By unit, then instant, then digest.
  friend std::strong_ordering operator<=>(const TxHash& a, const TxHash& b) noexcept {
    if (auto c = a.unit <=> b.unit; c != 0) return c;
    if (auto c = a.unix <=> b.unix; c != 0) return c;
    return a.digest <=> b.digest;
  }
  friend bool operator==(const TxHash&, const TxHash&) noexcept = default;
};

// 8 bytes of instant plus the digest's width: 12, 16, 16 or 24.
constexpr unsigned coupled_width(DigestAlgorithm algorithm) noexcept { return 8 + digest::algorithm_width(algorithm); }

// A value from its parts; the unit must be a unix unit.
Result<TxHash> txhash_from_parts(int64_t unix, const Digest& digest, TimeUnit unit);

std::string txhash_text(const TxHash& value);
Result<TxHash> parse_txhash(std::string_view text);

// The canonical bytes: the first `coupled_width` bytes of the answer.
std::array<uint8_t, 24> txhash_bytes(const TxHash& value) noexcept;
Result<TxHash> txhash_from_bytes(TimeUnit unit, DigestAlgorithm algorithm, std::string_view bytes);

// The same value restated into another unix unit, digest kept.
Result<TxHash> txhash_with_unit(const TxHash& value, TimeUnit unit);

// XXH3-64 (seed 0, default secret) over the unit code (8 bytes), the instant
// (8 bytes) and the digest as its stable hash feeds it (24 bytes), all
// little-endian.
uint64_t txhash_stable_hash(const TxHash& value) noexcept;

}  // namespace kestrum::txhash
