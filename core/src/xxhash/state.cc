/*
 * Computes XXH32, XXH64 and XXH3 digests in two ways, by streaming states that sit on the xxHash
 * library's own and by one-shot functions that pick a vector path by input size. HashState ties
 * the two together: while Pending it only collects bytes and digests them in one shot, and when
 * they outgrow its buffer it replays them into a running state with seed 0. The two routes must
 * agree byte for byte, so a rule for seed, secret or the 240-byte boundary in one must hold in the
 * other. Resetting a state is what makes its raw storage usable, so constructors do it before any
 * write or finish.
 */
#include "kestrum/xxhash/state.h"
#include "kestrum/xxhash/once.h"

#include <bit>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
// The *_dispatch entry points run the widest vector path the processor
// offers (AVX2 or SSE2), detected once per process.
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>

#include "kestrum/xxhash/wide.h"

#include <cstring>
#include <vector>

#include "kestrum/error/panic.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"

namespace kestrum::xxhash {
namespace {

// The classes keep the library's states in plain byte arrays of 48, 88 and 576 bytes, so their
// header needs no xxHash include. A library whose states had another size, or needed stricter
// alignment, would stop the build here instead of overrunning those arrays.
static_assert(sizeof(XXH32_state_t) == 48 && alignof(XXH32_state_t) <= 8);
static_assert(sizeof(XXH64_state_t) == 88 && alignof(XXH64_state_t) <= 8);
static_assert(sizeof(XXH3_state_t) == 576 && alignof(XXH3_state_t) <= 64);
static_assert(kSecretMinimumLength == XXH3_SECRET_SIZE_MIN);

// Views the raw storage as the library's state type; its contents mean something only once reset
// has run on it.
template <class T>
T* as(unsigned char* storage) noexcept {
  return reinterpret_cast<T*>(storage);
}
template <class T>
const T* as(const unsigned char* storage) noexcept {
  return reinterpret_cast<const T*>(storage);
}

// The high half is widened before the shift, since shifting a 64-bit value by 64 is undefined.
// High 1 and low 2 give 2^64 + 2.
uint128 join128(XXH128_hash_t h) noexcept { return (uint128{h.high64} << 64) | h.low64; }

constexpr std::size_t kReadBlock = 65536;
// The longest input XXH3 hashes without its long-input secret.
constexpr uint64_t kShortInputMax = 240;
// One-shot inputs from this size on take the vector dispatch; below it the
// dispatch costs more than it saves.
constexpr std::size_t kDispatchFrom = 4096;

// Shared read loop of the five reader functions below. A short read is not the end, only a count
// of 0 is: 150,000 bytes from a reader that fills the buffer take reads of 65,536, 65,536 and
// 18,928, then one that answers 0.
template <class Write>
Result<uint64_t> write_reader_with(ByteReader& reader, Write&& write) {
  std::vector<char> buffer(kReadBlock);
  uint64_t total = 0;
  while (true) {
    Result<std::size_t> got = reader.read(std::span<char>(buffer.data(), buffer.size()));
    if (!got) {
      // An interrupted read is repeated without limit and adds nothing to the total. Any other
      // error leaves the loop, and the count of bytes already written is not reported.
      const auto* io = error_as<errors::Io>(got.error());
      if (io != nullptr && io->error.kind() == IoKind::Interrupted) continue;
      return std::move(got).error();
    }
    if (*got == 0) return total;
    write(std::string_view(buffer.data(), *got));
    total += *got;
  }
}

}  // namespace

// ---- XXH32, XXH64 -----------------------------------------------------------

Xxh32State::Xxh32State(uint32_t seed) noexcept : seed_(seed) { reset(); }
void Xxh32State::write(std::string_view bytes) noexcept {
  XXH32_update(as<XXH32_state_t>(state_), bytes.data(), bytes.size());
}
uint32_t Xxh32State::finish() const noexcept { return XXH32_digest(as<XXH32_state_t>(state_)); }
// Reads seed_, so the constructor sets that member before calling this.
void Xxh32State::reset() noexcept { XXH32_reset(as<XXH32_state_t>(state_), seed_); }

Xxh64State::Xxh64State(uint64_t seed) noexcept : seed_(seed) { reset(); }
void Xxh64State::write(std::string_view bytes) noexcept {
  XXH64_update(as<XXH64_state_t>(state_), bytes.data(), bytes.size());
}
uint64_t Xxh64State::finish() const noexcept { return XXH64_digest(as<XXH64_state_t>(state_)); }
void Xxh64State::reset() noexcept { XXH64_reset(as<XXH64_state_t>(state_), seed_); }

// ---- XXH3 ---------------------------------------------------------------------

Xxh3State::Xxh3State() noexcept { reset(); }

// The 64-bit update serves both widths, because the library feeds XXH3 state identically for 64
// and 128 bits; only the finish differs.
void Xxh3State::write(std::string_view bytes) noexcept {
  XXH3_64bits_update_dispatch(as<XXH3_state_t>(state_), bytes.data(), bytes.size());
}
uint64_t Xxh3State::finish64() const noexcept { return XXH3_64bits_digest(as<XXH3_state_t>(state_)); }
// Up to 240 bytes a state with a custom secret hashes under the seed and the
// default secret. The library's 128-bit streaming finish consults the secret
// there when the seed is 0, so short input is finished here from the state's
// buffer, which holds all of it (the buffer keeps the first 256 bytes).

uint128 Xxh3State::finish128() const noexcept {
  const auto* s = as<XXH3_state_t>(state_);
  // With a secret, 240 bytes are finished here under the seed, and 241 bytes by the library's
  // streaming digest.
  if (secret_ && s->totalLen <= kShortInputMax)
    return join128(XXH3_128bits_withSeed(s->buffer, static_cast<std::size_t>(s->totalLen), seed_));
  return join128(XXH3_128bits_digest(s));
}

// The secret is tested before the seed, so a custom secret with seed 0 still takes the first
// branch. The library keeps a pointer to the secret's bytes, not a copy, so secret_ has to stay
// alive and unchanged as long as the state is used.
void Xxh3State::reset() noexcept {
  auto* s = as<XXH3_state_t>(state_);
  if (secret_) {
    KS_ASSERT(secret_->size() >= kSecretMinimumLength,
             "internal error: entered unreachable code: the secret was validated before it was stored");
    XXH3_64bits_reset_withSecretandSeed(s, secret_->data(), secret_->size(), seed_);
  } else if (seed_ != 0) {
    // This library call compares the new seed with the one already in the state, so the storage
    // must have been reset before. The default constructor, which runs with seed 0, sees to that.
    XXH3_64bits_reset_withSeed(s, seed_);
  } else {
    XXH3_64bits_reset(s);
  }
}

// The algorithm serves only to name the culprit in the secret's error; the state built is the same
// for both widths.
Result<Xxh3State> xxh3_state_with(DigestAlgorithm algorithm, uint64_t seed, std::optional<std::string_view> secret) {
  Xxh3State state;
  state.seed_ = seed;
  if (secret) {
    KS_TRY(check_xxh3_secret(algorithm, *secret));
    // Copies the caller's bytes, so the view passed in need not outlive this call.
    state.secret_ = std::make_shared<const std::string>(*secret);
  }
  // The constructor has already reset the state with seed 0 and no secret; this second reset puts
  // the chosen ones into effect.
  state.reset();
  return state;
}

Result<Xxh3State> xxh3_state_new(uint64_t seed, std::optional<std::string_view> secret) {
  return xxh3_state_with(DigestAlgorithm::Xxh3_64, seed, secret);
}
Result<Xxh3State> xxh128_state_new(uint64_t seed, std::optional<std::string_view> secret) {
  return xxh3_state_with(DigestAlgorithm::Xxh3_128, seed, secret);
}

// ---- HashState ----------------------------------------------------------------

HashState HashState::pending(DigestAlgorithm algorithm) noexcept { return HashState(algorithm, Pending{}); }

HashState HashState::seeded(DigestAlgorithm algorithm, uint64_t seed) noexcept {
  switch (algorithm) {
    case DigestAlgorithm::Xxh32: {
      // XXH32 runs on the low 32 bits; the state still remembers the whole
      // seed it was made with.
      HashState state(algorithm, Xxh32State(static_cast<uint32_t>(seed)));
      // Seed 0x100000005 hashes as 5, yet seed() answers 0x100000005.
      state.seed_ = seed;
      return state;
    }
    case DigestAlgorithm::Xxh64: return HashState(algorithm, Xxh64State(seed));
    case DigestAlgorithm::Xxh3_64:
    case DigestAlgorithm::Xxh3_128: {
      // The only error xxh3_state_with returns comes from checking a secret, and none is passed,
      // so the result is used without a test.
      Result<Xxh3State> state = xxh3_state_with(algorithm, seed, std::nullopt);
      return HashState(algorithm, std::move(*state));
    }
  }
  panic("a digest algorithm has one of four codes");
}

HashState HashState::of(Xxh32State state) noexcept { return HashState(DigestAlgorithm::Xxh32, state); }
HashState HashState::of(Xxh64State state) noexcept { return HashState(DigestAlgorithm::Xxh64, state); }
HashState HashState::of(DigestAlgorithm algorithm, Xxh3State state) {
  // digest() takes the 128-bit answer for Xxh3_128 and the 64-bit one otherwise, so another
  // algorithm here would put its name on an XXH3 value.
  KS_ASSERT(digest::algorithm_accepts_secret(algorithm), "an XXH3 state answers 64 or 128 bits");
  return HashState(algorithm, std::move(state));
}

// The remembered full seed goes first, because an XXH32 state can answer only its low 32 bits.
uint64_t HashState::seed() const noexcept {
  if (seed_) return *seed_;
  return std::visit(
      [](const auto& s) -> uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Pending>) return 0;
        else return s.seed();
      },
      state_);
}

std::shared_ptr<const std::string> HashState::secret() const noexcept {
  if (const auto* s = std::get_if<Xxh3State>(&state_)) return s->secret();
  return nullptr;
}

void HashState::write(std::string_view bytes) {
  if (auto* p = std::get_if<Pending>(&state_)) {
    // A Pending state holding 250 bytes still buffers 6 more; a write of 7 makes it a running
    // state. It then stays running, even after reset.
    if (p->size + bytes.size() <= p->buffer.size()) {
      // An empty view may carry a null pointer, which memcpy must not be given even for 0 bytes.
      if (!bytes.empty()) std::memcpy(p->buffer.data() + p->size, bytes.data(), bytes.size());
      p->size += static_cast<uint32_t>(bytes.size());
      return;
    }
    // The buffered bytes go in before the new ones to keep the stream's order. The assignment to
    // state_ comes last because it destroys the buffer that p points into.
    HashState running = seeded(algorithm_, 0);
    running.write(std::string_view(p->buffer.data(), p->size));
    running.write(bytes);
    state_ = std::move(running.state_);
    return;
  }
  std::visit(
      [&](auto& s) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, Pending>) s.write(bytes);
      },
      state_);
}

// A Pending state is hashed in one shot with seed 0 and the default secret, the same settings
// write gives the running state, so the answer does not depend on whether the buffer overflowed.
Digest HashState::digest() const noexcept {
  if (const auto* p = std::get_if<Pending>(&state_))
    return digest_bytes_with(algorithm_, std::string_view(p->buffer.data(), p->size));
  if (const auto* s = std::get_if<Xxh32State>(&state_)) return Digest{algorithm_, s->finish()};
  if (const auto* s = std::get_if<Xxh64State>(&state_)) return Digest{algorithm_, s->finish()};
  const auto& s = std::get<Xxh3State>(state_);
  if (algorithm_ == DigestAlgorithm::Xxh3_128) return Digest{algorithm_, s.finish128()};
  return Digest{algorithm_, s.finish64()};
}

uint64_t HashState::finish64() const {
  KS_ASSERT(algorithm_ == DigestAlgorithm::Xxh64 || algorithm_ == DigestAlgorithm::Xxh3_64,
           "a 64-bit algorithm answers 64 bits");
  return static_cast<uint64_t>(digest().value);
}

void HashState::reset() noexcept {
  std::visit(
      [](auto& s) {
        // Old bytes stay in the buffer, but size bounds what is ever read from it.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Pending>) s.size = 0;
        else s.reset();
      },
      state_);
}

namespace {

// Expects a secret that has already passed check_xxh3_secret when the algorithm is XXH3; XXH32 and
// XXH64 ignore it. For XXH3 the wide code is tried first above 240 bytes, then the library's
// dispatch from 4096 bytes, then its plain functions. The choice affects speed, not the value.
uint128 digest_value_unchecked_impl(DigestAlgorithm algorithm, uint64_t seed, std::optional<std::string_view> secret,
                                    std::string_view bytes) noexcept {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  switch (algorithm) {
    case DigestAlgorithm::Xxh32: return XXH32(data, size, static_cast<uint32_t>(seed));
    case DigestAlgorithm::Xxh64: return XXH64(data, size, seed);
    // With a custom secret and a seed: the seed and the default secret up to
    // 240 bytes, the custom secret alone above.
    case DigestAlgorithm::Xxh3_64: {
      if (size > kShortInputMax && wide_xxh3_available()) {
        return secret ? wide_xxh3_64_secret(data, size, secret->data(), secret->size())
                      : wide_xxh3_64(data, size, seed);
      }
      bool wide = size >= kDispatchFrom;
      // The size test lets short input with a secret fall through to the seed lines. With a secret
      // and seed 7, 240 bytes are hashed under seed 7, while 241 bytes use the secret and ignore
      // the 7.
      if (secret && size > kShortInputMax)
        return wide ? XXH3_64bits_withSecret_dispatch(data, size, secret->data(), secret->size())
                    : XXH3_64bits_withSecret(data, size, secret->data(), secret->size());
      // Seed 0 gives the same value through either function, so this branch only spares the seeded
      // call.
      if (seed == 0) return wide ? XXH3_64bits_dispatch(data, size) : XXH3_64bits(data, size);
      return wide ? XXH3_64bits_withSeed_dispatch(data, size, seed) : XXH3_64bits_withSeed(data, size, seed);
    }
    case DigestAlgorithm::Xxh3_128: {
      // Same ladder as the 64-bit case, except that the wide functions hand back the two halves
      // through pointers.
      if (size > kShortInputMax && wide_xxh3_available()) {
        uint64_t high = 0;
        uint64_t low = 0;
        if (secret) {
          wide_xxh3_128_secret(data, size, secret->data(), secret->size(), &high, &low);
        } else {
          wide_xxh3_128(data, size, seed, &high, &low);
        }
        return (uint128{high} << 64) | low;
      }
      bool wide = size >= kDispatchFrom;
      if (secret && size > kShortInputMax)
        return join128(wide ? XXH3_128bits_withSecret_dispatch(data, size, secret->data(), secret->size())
                            : XXH3_128bits_withSecret(data, size, secret->data(), secret->size()));
      if (seed == 0) return join128(wide ? XXH3_128bits_dispatch(data, size) : XXH3_128bits(data, size));
      return join128(wide ? XXH3_128bits_withSeed_dispatch(data, size, seed) : XXH3_128bits_withSeed(data, size, seed));
    }
  }
  return 0;
}

Digest digest_unchecked(DigestAlgorithm algorithm, uint64_t seed, std::optional<std::string_view> secret,
                        std::string_view bytes) noexcept {
  return Digest{algorithm, digest_value_unchecked_impl(algorithm, seed, secret, bytes)};
}

}  // namespace

// A length of 135 is refused and 136 accepted; an empty secret is refused too. The error carries
// the algorithm's token, the minimum and the actual length.
Status check_xxh3_secret(DigestAlgorithm algorithm, std::string_view secret) {
  if (secret.size() < kSecretMinimumLength)
    return Error::invalid_secret(Word::from_static(digest::algorithm_token(algorithm)), kSecretMinimumLength,
                                 secret.size());
  return ok();
}

Result<Digest> digest_once(DigestAlgorithm algorithm, uint64_t seed, std::optional<std::string_view> secret,
                           std::string_view bytes) {
  // Dropping the secret comes before checking it, so a short secret given with XXH32 or XXH64 is
  // ignored and not reported as an error.
  if (!digest::algorithm_accepts_secret(algorithm)) secret.reset();
  if (secret) KS_TRY(check_xxh3_secret(algorithm, *secret));
  return digest_unchecked(algorithm, seed, secret, bytes);
}

Digest HashState::digest_from_start(std::string_view bytes) const noexcept {
  // This local pointer keeps the secret alive while the view below refers to it. The secret was
  // checked when its state was built, so the unchecked digest is enough.
  std::shared_ptr<const std::string> custom = secret();
  std::optional<std::string_view> view;
  if (custom) view = std::string_view(*custom);
  return digest_unchecked(algorithm_, seed(), view, bytes);
}

uint128 digest_value_unchecked(DigestAlgorithm algorithm, uint64_t seed, std::string_view secret,
                               std::string_view bytes) noexcept {
  // An empty view has to become no secret at all; passed on as a secret, it would send input above
  // 240 bytes down the secret branch with zero length.
  return digest_value_unchecked_impl(algorithm, seed,
                                     secret.empty() ? std::nullopt : std::optional<std::string_view>(secret), bytes);
}

// The seedless, secretless case of the XXH3-64 ladder above. Its thresholds and paths must keep
// giving the value that ladder gives for seed 0.
uint64_t xxh3_64_once(std::string_view bytes) noexcept {
  if (bytes.size() > kShortInputMax && wide_xxh3_available()) return wide_xxh3_64(bytes.data(), bytes.size(), 0);
  return bytes.size() >= kDispatchFrom ? XXH3_64bits_dispatch(bytes.data(), bytes.size())
                                       : XXH3_64bits(bytes.data(), bytes.size());
}

Digest digest_bytes_with(DigestAlgorithm algorithm, std::string_view bytes) noexcept {
  return digest_unchecked(algorithm, 0, std::nullopt, bytes);
}

// ---- KeySliceHasher -----------------------------------------------------------

void KeySliceHasher::write(std::string_view bytes) noexcept {
  // Each call is one whole slice, not a piece of a stream: writing "ab" is not the same as writing
  // "a" then "b", and an empty slice counts as well. The word starts at 0, so after a single slice
  // it equals that slice's XXH3-64 digest.
  state_ = std::rotl(state_, 23) ^ static_cast<uint64_t>(XXH3_64bits(bytes.data(), bytes.size()));
}

// ---- Readers ------------------------------------------------------------------

Result<uint64_t> xxh32_write_reader(Xxh32State& state, ByteReader& reader) {
  return write_reader_with(reader, [&](std::string_view b) { state.write(b); });
}
Result<uint64_t> xxh64_write_reader(Xxh64State& state, ByteReader& reader) {
  return write_reader_with(reader, [&](std::string_view b) { state.write(b); });
}
Result<uint64_t> xxh3_write_reader(Xxh3State& state, ByteReader& reader) {
  return write_reader_with(reader, [&](std::string_view b) { state.write(b); });
}
// Same work as xxh3_write_reader, since one state type serves both widths and the width is chosen
// at the finish.
Result<uint64_t> xxh128_write_reader(Xxh3State& state, ByteReader& reader) {
  return write_reader_with(reader, [&](std::string_view b) { state.write(b); });
}
// A Pending state stays buffered if the source adds no more than its remaining room; otherwise the
// write that overflows it switches it to a running state midway through the loop.
Result<uint64_t> hash_state_write_reader(HashState& state, ByteReader& reader) {
  return write_reader_with(reader, [&](std::string_view b) { state.write(b); });
}

}  // namespace kestrum::xxhash
