#pragma once
// The streaming xxHash states behind every digest of the system: XXH32,
// XXH64 and XXH3 (one state answering 64 or 128 bits), each with its
// constructed seed (and for XXH3 an optional custom secret), and HashState,
// the state whose algorithm is chosen at run time, with its Pending form that
// buffers up to 256 bytes and hashes them in one shot.
//
// Feeding the same bytes in any split gives the same answer; finishing never
// changes a state; reset returns to the constructed seed and secret; a copy
// is independent, sharing only the immutable custom secret.
// A state is used by one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kestrum/digest/digest.h"
#include "kestrum/error/error.h"
#include "kestrum/wire/hash_sink.h"

namespace kestrum::xxhash {

using digest::Digest;
using digest::DigestAlgorithm;
using int256::uint128;

// The shortest custom XXH3 secret accepted; there is no maximum.
inline constexpr std::size_t kSecretMinimumLength = 136;

class Xxh32State {
 public:
  explicit Xxh32State(uint32_t seed = 0) noexcept;
  uint32_t seed() const noexcept { return seed_; }
  void write(std::string_view bytes) noexcept;
  uint32_t finish() const noexcept;
  void reset() noexcept;

 private:
  alignas(8) unsigned char state_[48];
  uint32_t seed_;
};

class Xxh64State {
 public:
  explicit Xxh64State(uint64_t seed = 0) noexcept;
  uint64_t seed() const noexcept { return seed_; }
  void write(std::string_view bytes) noexcept;
  uint64_t finish() const noexcept;
  void reset() noexcept;

 private:
  alignas(8) unsigned char state_[88];
  uint64_t seed_;
};

// One XXH3 state for both answers. With a custom secret it computes the
// variant that takes a secret and a seed: up to 240 bytes the seed and the
// default secret, above that the custom secret alone.
class Xxh3State {
 public:
  // Seed 0 and the default secret.
  Xxh3State() noexcept;

  uint64_t seed() const noexcept { return seed_; }
  // The custom secret as constructed, or null.
  const std::shared_ptr<const std::string>& secret() const noexcept { return secret_; }
  void write(std::string_view bytes) noexcept;
  uint64_t finish64() const noexcept;
  uint128 finish128() const noexcept;
  void reset() noexcept;

 private:
  friend Result<Xxh3State> xxh3_state_with(DigestAlgorithm, uint64_t, std::optional<std::string_view>);

  // A copy keeps pointing at the shared secret, which it also holds.
  std::shared_ptr<const std::string> secret_;
  uint64_t seed_ = 0;
  alignas(64) unsigned char state_[576];
};

// An XXH3 state for the 64-bit (xxh3_state_new) or the 128-bit
// (xxh128_state_new) answer; a secret shorter than 136 bytes is
// InvalidSecret naming that algorithm.
Result<Xxh3State> xxh3_state_new(uint64_t seed, std::optional<std::string_view> secret);
Result<Xxh3State> xxh128_state_new(uint64_t seed, std::optional<std::string_view> secret);

// A state whose algorithm is chosen at run time.
class HashState {
 public:
  // A fresh unseeded state of `algorithm` that buffers its first 256 bytes.
  static HashState pending(DigestAlgorithm algorithm) noexcept;
  // The running state: XXH32 takes the low 32 bits of the seed, XXH64 all
  // of it, XXH3 the secret derived from it.
  static HashState seeded(DigestAlgorithm algorithm, uint64_t seed) noexcept;
  // A running state taken over from a configured per-algorithm state.
  static HashState of(Xxh32State state) noexcept;
  static HashState of(Xxh64State state) noexcept;
  // `algorithm` must be one of the two XXH3 answers.
  static HashState of(DigestAlgorithm algorithm, Xxh3State state);

  DigestAlgorithm algorithm() const noexcept { return algorithm_; }
  // The constructed seed (0 for a Pending state).
  uint64_t seed() const noexcept;
  // The custom XXH3 secret, or null.
  std::shared_ptr<const std::string> secret() const noexcept;

  void write(std::string_view bytes);
  Digest digest() const noexcept;
  // The digest a reset copy of this state answers once fed `bytes` (its
  // seed and secret, nothing fed before), computed in one shot.
  Digest digest_from_start(std::string_view bytes) const noexcept;
  // Only of XXH64 and XXH3-64 states; anything else is a broken invariant.
  uint64_t finish64() const;
  // Back to the constructed seed and secret; a Pending state empties.
  void reset() noexcept;

 private:
  struct Pending {
    uint32_t size = 0;
    std::array<char, 256> buffer;
  };
  HashState(DigestAlgorithm algorithm, std::variant<Pending, Xxh32State, Xxh64State, Xxh3State> state) noexcept
      : algorithm_(algorithm), state_(std::move(state)) {}

  DigestAlgorithm algorithm_;
  std::variant<Pending, Xxh32State, Xxh64State, Xxh3State> state_;
  // The whole 64-bit seed when the algorithm's own state keeps less of it.
  std::optional<uint64_t> seed_;
};

// The hasher of keys made of several byte slices: each slice turns the
// running word left by 23 bits and mixes in the slice's XXH3-64 digest, so
// the order of the slices matters.
class KeySliceHasher {
 public:
  void write(std::string_view bytes) noexcept;
  uint64_t finish() const noexcept { return state_; }

 private:
  uint64_t state_ = 0;
};

inline HashState hash_state_seeded(DigestAlgorithm algorithm, uint64_t seed) noexcept {
  return HashState::seeded(algorithm, seed);
}
inline Digest hash_state_digest(const HashState& state) noexcept { return state.digest(); }
inline uint64_t hash_state_finish64(const HashState& state) { return state.finish64(); }

// InvalidSecret naming `algorithm` for a secret shorter than 136 bytes.
Status check_xxh3_secret(DigestAlgorithm algorithm, std::string_view secret);

// The one-shot digest of `bytes`: the answer of a state of `algorithm` built
// with `seed` (XXH32 takes its low 32 bits) and, for XXH3, the custom secret
// (checked first), fed `bytes` in one piece.
Result<Digest> digest_once(DigestAlgorithm algorithm, uint64_t seed, std::optional<std::string_view> secret,
                           std::string_view bytes);
// The same answer as a bare number, for callers that checked the secret
// already (check_xxh3_secret); an empty `secret` stands for none (no valid
// secret is empty), and XXH32 and XXH64 ignore it. Every argument travels
// in registers: this serves the shortest calls.
uint128 digest_value_unchecked(DigestAlgorithm algorithm, uint64_t seed, std::string_view secret,
                               std::string_view bytes) noexcept;
// The same with seed 0 and the default secret.
Digest digest_bytes_with(DigestAlgorithm algorithm, std::string_view bytes) noexcept;

// A source of bytes: read answers the count placed at the front of `into`,
// 0 at the end. An Io error of kind Interrupted is retried by the readers.
class ByteReader {
 public:
  virtual Result<std::size_t> read(std::span<char> into) = 0;

 protected:
  ~ByteReader() = default;
};

// Feed everything `reader` yields until its end through one 65,536-byte
// buffer; answer the count consumed by this call. On a read error the bytes
// fed so far stay in the state.
Result<uint64_t> xxh32_write_reader(Xxh32State& state, ByteReader& reader);
Result<uint64_t> xxh64_write_reader(Xxh64State& state, ByteReader& reader);
Result<uint64_t> xxh3_write_reader(Xxh3State& state, ByteReader& reader);
Result<uint64_t> xxh128_write_reader(Xxh3State& state, ByteReader& reader);
Result<uint64_t> hash_state_write_reader(HashState& state, ByteReader& reader);

// Any state as the sink of a feed.
template <class State>
class StateSink final : public wire::HashSink {
 public:
  explicit StateSink(State& state) noexcept : state_(state) {}
  void write(std::string_view bytes) override { state_.write(bytes); }

 private:
  State& state_;
};

}  // namespace kestrum::xxhash
