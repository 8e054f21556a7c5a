// XXH3 of long inputs in AVX-512 code: compiled alone, like wide.cc, with
// AVX-512 and -funroll-loops (see core/CMakeLists.txt), and called by
// wide.cc only where the processor has AVX-512.
//
// The long-input loop is written here rather than taken from the header's
// AVX-512 build: that build keeps the eight accumulators in memory between
// stripes, takes the high halves with a shuffle (the port the other shuffle
// needs) and reads each stripe twice, and runs no faster than the unrolled
// AVX2 build. Here the accumulators stay in one register, the high halves
// come from a shift, and each stripe is read once. The steps are the
// header's own (stripe, scramble, last stripe, merge), so the digests are
// the same bits; the seeded secret and the merge are the header's code.
// Every routine here takes inputs past 240 bytes only: shorter ones are
// hashed without the long-input loop (wide.cc keeps them).
#include "kestrum/xxhash/wide.h"

#if defined(__AVX512F__)
// GCC 12's AVX-512 intrinsics start their results from a deliberately
// undefined vector, which its uninitialized-use check then reports at every
// call: the check is silenced for those headers alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define XXH_INLINE_ALL
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#endif

namespace kestrum::xxhash {

#if defined(__AVX512F__)

namespace {

constexpr std::size_t kStripe = 64;

// One stripe of input into the accumulators: each lane adds the product of
// the low and high halves of input ^ secret, and the input word of its
// neighbouring lane.
[[gnu::always_inline]] inline __m512i accumulate_stripe(__m512i acc, const char* input, const uint8_t* secret) {
  __m512i data = _mm512_loadu_si512(input);
  // One load serves both uses: left to itself the compiler folds it into
  // both instructions and reads the stripe twice.
  __asm__("" : "+v"(data));
  const __m512i data_key = _mm512_xor_si512(data, _mm512_loadu_si512(secret));
  const __m512i product = _mm512_mul_epu32(data_key, _mm512_srli_epi64(data_key, 32));
  const __m512i swapped = _mm512_shuffle_epi32(data, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(1, 0, 3, 2)));
  return _mm512_add_epi64(product, _mm512_add_epi64(acc, swapped));
}

// The scramble between blocks: acc ^= acc >> 47, ^= secret, *= PRIME32_1.
[[gnu::always_inline]] inline __m512i scramble(__m512i acc, const uint8_t* secret) {
  const __m512i prime32 = _mm512_set1_epi32(static_cast<int>(XXH_PRIME32_1));
  const __m512i data_key =
      _mm512_xor_si512(_mm512_xor_si512(acc, _mm512_srli_epi64(acc, 47)), _mm512_loadu_si512(secret));
  const __m512i high = _mm512_shuffle_epi32(data_key, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(0, 3, 0, 1)));
  return _mm512_add_epi64(_mm512_mul_epu32(data_key, prime32), _mm512_slli_epi64(_mm512_mul_epu32(high, prime32), 32));
}

// The accumulators after every stripe of `input` (more than 240 bytes)
// under `secret`: whole blocks with a scramble after each, the stripes of
// the last block, and the input's last 64 bytes. kSecretSize is the
// secret's size when it is known here (the default and the seeded secrets),
// so the stripes of a block unroll; 0 takes `secret_size`.
template <std::size_t kSecretSize>
void long_accumulators(const char* input, std::size_t len, const uint8_t* secret, std::size_t secret_size,
                       uint64_t* out) noexcept {
  if constexpr (kSecretSize != 0) secret_size = kSecretSize;
  const std::size_t stripes_per_block = (secret_size - kStripe) / XXH_SECRET_CONSUME_RATE;
  const std::size_t block_len = kStripe * stripes_per_block;
  const std::size_t blocks = (len - 1) / block_len;
  __m512i acc = _mm512_setr_epi64(XXH_PRIME32_3, XXH_PRIME64_1, XXH_PRIME64_2, XXH_PRIME64_3, XXH_PRIME64_4,
                                  XXH_PRIME32_2, XXH_PRIME64_5, XXH_PRIME32_1);
  auto stripes = [&](const char* at, std::size_t count) {
    for (std::size_t s = 0; s < count; ++s) {
      XXH_PREFETCH(at + kStripe * s + XXH_PREFETCH_DIST);
      acc = accumulate_stripe(acc, at + kStripe * s, secret + XXH_SECRET_CONSUME_RATE * s);
    }
  };
  for (std::size_t b = 0; b < blocks; ++b) {
    stripes(input + b * block_len, stripes_per_block);
    acc = scramble(acc, secret + secret_size - kStripe);
  }
  stripes(input + blocks * block_len, ((len - 1) - block_len * blocks) / kStripe);
  acc = accumulate_stripe(acc, input + len - kStripe, secret + secret_size - kStripe - XXH_SECRET_LASTACC_START);
  _mm512_storeu_si512(out, acc);
}

// The 64-bit and 128-bit answers from the accumulators of a `len`-byte input.
uint64_t merged_64(const uint64_t* acc, std::size_t len, const uint8_t* secret) noexcept {
  return XXH3_mergeAccs(acc, secret + XXH_SECRET_MERGEACCS_START, static_cast<uint64_t>(len) * XXH_PRIME64_1);
}
void merged_128(const uint64_t* acc, std::size_t len, const uint8_t* secret, std::size_t secret_size, uint64_t* high,
                uint64_t* low) noexcept {
  *low = merged_64(acc, len, secret);
  *high = XXH3_mergeAccs(acc, secret + secret_size - kStripe - XXH_SECRET_MERGEACCS_START,
                         ~(static_cast<uint64_t>(len) * XXH_PRIME64_2));
}

// Calls `hash(secret, secret_size)` with the secret a seed stands for: the
// default one for seed 0, else the one the header derives from the seed.
template <class Hash>
auto with_seed_secret(uint64_t seed, Hash&& hash) noexcept {
  if (seed == 0) return hash(XXH3_kSecret, sizeof(XXH3_kSecret));
  alignas(64) uint8_t secret[XXH_SECRET_DEFAULT_SIZE];
  XXH3_initCustomSecret(secret, seed);
  return hash(static_cast<const uint8_t*>(secret), sizeof(secret));
}

}  // namespace

bool wide512_xxh3_available() noexcept {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

uint64_t wide512_xxh3_64(const char* data, std::size_t size, uint64_t seed) noexcept {
  return with_seed_secret(seed, [&](const uint8_t* secret, std::size_t) {
    alignas(64) uint64_t acc[8];
    long_accumulators<XXH_SECRET_DEFAULT_SIZE>(data, size, secret, 0, acc);
    return merged_64(acc, size, secret);
  });
}

uint64_t wide512_xxh3_64_secret(const char* data, std::size_t size, const char* secret,
                                std::size_t secret_size) noexcept {
  const auto* key = reinterpret_cast<const uint8_t*>(secret);
  alignas(64) uint64_t acc[8];
  long_accumulators<0>(data, size, key, secret_size, acc);
  return merged_64(acc, size, key);
}

void wide512_xxh3_128(const char* data, std::size_t size, uint64_t seed, uint64_t* high, uint64_t* low) noexcept {
  with_seed_secret(seed, [&](const uint8_t* secret, std::size_t secret_size) {
    alignas(64) uint64_t acc[8];
    long_accumulators<XXH_SECRET_DEFAULT_SIZE>(data, size, secret, 0, acc);
    merged_128(acc, size, secret, secret_size, high, low);
  });
}

void wide512_xxh3_128_secret(const char* data, std::size_t size, const char* secret, std::size_t secret_size,
                             uint64_t* high, uint64_t* low) noexcept {
  const auto* key = reinterpret_cast<const uint8_t*>(secret);
  alignas(64) uint64_t acc[8];
  long_accumulators<0>(data, size, key, secret_size, acc);
  merged_128(acc, size, key, secret_size, high, low);
}

#else

bool wide512_xxh3_available() noexcept { return false; }
uint64_t wide512_xxh3_64(const char*, std::size_t, uint64_t) noexcept { return 0; }
uint64_t wide512_xxh3_64_secret(const char*, std::size_t, const char*, std::size_t) noexcept { return 0; }
void wide512_xxh3_128(const char*, std::size_t, uint64_t, uint64_t* high, uint64_t* low) noexcept {
  *high = *low = 0;
}
void wide512_xxh3_128_secret(const char*, std::size_t, const char*, std::size_t, uint64_t* high,
                             uint64_t* low) noexcept {
  *high = *low = 0;
}

#endif

}  // namespace kestrum::xxhash
