// XXH3 of long inputs in AVX2 code, with the long-input loop written out
// (compiled alone, like wide.cc, with AVX2 and -funroll-loops; see
// core/CMakeLists.txt). The header's AVX2 build keeps the eight accumulators
// in memory between stripes and reloads them for every stripe; here they stay
// in two registers and each stripe is read once, as in wide512.cc. The steps
// are the header's own (stripe, scramble, last stripe, merge), so the digests
// are the same bits. Only wide.cc calls these, for inputs from kUnrolledFrom
// bytes on, and clears the upper vector halves on the way out.
#include "kestrum/xxhash/wide.h"

#if defined(__AVX2__)
#include <immintrin.h>
#define XXH_INLINE_ALL
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#endif

namespace kestrum::xxhash {

#if defined(__AVX2__)

namespace {

constexpr std::size_t kStripe = 64;

// One 32-byte half of a stripe into four accumulators: each lane adds the
// product of the low and high halves of input ^ secret, and the input word of
// its neighbouring lane.
[[gnu::always_inline]] inline __m256i accumulate_half(__m256i acc, const char* input, const uint8_t* secret) {
  __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input));
  // One load serves both uses: left to itself the compiler folds it into
  // both instructions and reads the input twice.
  __asm__("" : "+x"(data));
  const __m256i data_key = _mm256_xor_si256(data, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(secret)));
  const __m256i product = _mm256_mul_epu32(data_key, _mm256_srli_epi64(data_key, 32));
  const __m256i swapped = _mm256_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
  return _mm256_add_epi64(product, _mm256_add_epi64(acc, swapped));
}

// The scramble between blocks: acc ^= acc >> 47, ^= secret, *= PRIME32_1.
[[gnu::always_inline]] inline __m256i scramble_half(__m256i acc, const uint8_t* secret) {
  const __m256i prime32 = _mm256_set1_epi32(static_cast<int>(XXH_PRIME32_1));
  const __m256i data_key = _mm256_xor_si256(_mm256_xor_si256(acc, _mm256_srli_epi64(acc, 47)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(secret)));
  const __m256i high = _mm256_shuffle_epi32(data_key, _MM_SHUFFLE(0, 3, 0, 1));
  return _mm256_add_epi64(_mm256_mul_epu32(data_key, prime32), _mm256_slli_epi64(_mm256_mul_epu32(high, prime32), 32));
}

// The accumulators after every stripe of `input` (more than 240 bytes)
// under `secret`: whole blocks with a scramble after each, the stripes of the
// last block, and the input's last 64 bytes. kSecretSize is the secret's size
// when it is known here (the default and the seeded secrets), so the stripes
// of a block unroll; 0 takes `secret_size`.
template <std::size_t kSecretSize>
void long_accumulators(const char* input, std::size_t len, const uint8_t* secret, std::size_t secret_size,
                       uint64_t* out) noexcept {
  if constexpr (kSecretSize != 0) secret_size = kSecretSize;
  const std::size_t stripes_per_block = (secret_size - kStripe) / XXH_SECRET_CONSUME_RATE;
  const std::size_t block_len = kStripe * stripes_per_block;
  const std::size_t blocks = (len - 1) / block_len;
  __m256i low = _mm256_setr_epi64x(XXH_PRIME32_3, XXH_PRIME64_1, XXH_PRIME64_2, XXH_PRIME64_3);
  __m256i high = _mm256_setr_epi64x(XXH_PRIME64_4, XXH_PRIME32_2, XXH_PRIME64_5, XXH_PRIME32_1);
  const uint8_t* scramble_key = secret + secret_size - kStripe;
  for (std::size_t b = 0; b < blocks; ++b) {
    const char* at = input + b * block_len;
    if constexpr (kSecretSize != 0) {
      // The secret is read afresh in every block: hoisted out of the block
      // loop, its sixteen stripes would not fit the registers and spill.
      const uint8_t* key = secret;
      __asm__("" : "+r"(key));
#pragma GCC unroll 16
      for (std::size_t s = 0; s < (kSecretSize - kStripe) / XXH_SECRET_CONSUME_RATE; ++s) {
        XXH_PREFETCH(at + kStripe * s + XXH_PREFETCH_DIST);
        low = accumulate_half(low, at + kStripe * s, key + XXH_SECRET_CONSUME_RATE * s);
        high = accumulate_half(high, at + kStripe * s + 32, key + XXH_SECRET_CONSUME_RATE * s + 32);
        // Stripe by stripe: scheduled ahead, the loads and products of the
        // whole block would not fit the registers either.
        __asm__ volatile("" : "+x"(low), "+x"(high)::"memory");
      }
    } else {
      for (std::size_t s = 0; s < stripes_per_block; ++s) {
        XXH_PREFETCH(at + kStripe * s + XXH_PREFETCH_DIST);
        low = accumulate_half(low, at + kStripe * s, secret + XXH_SECRET_CONSUME_RATE * s);
        high = accumulate_half(high, at + kStripe * s + 32, secret + XXH_SECRET_CONSUME_RATE * s + 32);
      }
    }
    low = scramble_half(low, scramble_key);
    high = scramble_half(high, scramble_key + 32);
  }
  const char* at = input + blocks * block_len;
  const std::size_t last = ((len - 1) - block_len * blocks) / kStripe;
  for (std::size_t s = 0; s < last; ++s) {
    XXH_PREFETCH(at + kStripe * s + XXH_PREFETCH_DIST);
    low = accumulate_half(low, at + kStripe * s, secret + XXH_SECRET_CONSUME_RATE * s);
    high = accumulate_half(high, at + kStripe * s + 32, secret + XXH_SECRET_CONSUME_RATE * s + 32);
    __asm__ volatile("" : "+x"(low), "+x"(high)::"memory");
  }
  const uint8_t* last_key = secret + secret_size - kStripe - XXH_SECRET_LASTACC_START;
  low = accumulate_half(low, input + len - kStripe, last_key);
  high = accumulate_half(high, input + len - kStripe + 32, last_key + 32);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), high);
}

// The header's merge of the accumulators, inlined here (the header leaves
// it a call).
[[gnu::always_inline]] inline uint64_t merge_accumulators(const uint64_t* acc, const uint8_t* secret,
                                                         uint64_t start) noexcept {
  uint64_t result = start;
  for (int i = 0; i < 4; ++i) result += XXH3_mix2Accs(acc + 2 * i, secret + 16 * i);
  return XXH3_avalanche(result);
}

// The 64-bit and 128-bit answers from the accumulators of a `len`-byte input.
uint64_t merged_64(const uint64_t* acc, std::size_t len, const uint8_t* secret) noexcept {
  return merge_accumulators(acc, secret + XXH_SECRET_MERGEACCS_START, static_cast<uint64_t>(len) * XXH_PRIME64_1);
}
void merged_128(const uint64_t* acc, std::size_t len, const uint8_t* secret, std::size_t secret_size, uint64_t* high,
                uint64_t* low) noexcept {
  *low = merged_64(acc, len, secret);
  *high = merge_accumulators(acc, secret + secret_size - kStripe - XXH_SECRET_MERGEACCS_START,
                             ~(static_cast<uint64_t>(len) * XXH_PRIME64_2));
}

}  // namespace

uint64_t unrolled_xxh3_64(const char* data, std::size_t size, uint64_t seed) noexcept {
  alignas(32) uint64_t acc[8];
  if (seed == 0) {
    long_accumulators<XXH_SECRET_DEFAULT_SIZE>(data, size, XXH3_kSecret, 0, acc);
    return merged_64(acc, size, XXH3_kSecret);
  }
  alignas(64) uint8_t secret[XXH_SECRET_DEFAULT_SIZE];
  XXH3_initCustomSecret(secret, seed);
  long_accumulators<XXH_SECRET_DEFAULT_SIZE>(data, size, secret, 0, acc);
  return merged_64(acc, size, secret);
}
uint64_t unrolled_xxh3_64_secret(const char* data, std::size_t size, const char* secret,
                                 std::size_t secret_size) noexcept {
  const auto* key = reinterpret_cast<const uint8_t*>(secret);
  alignas(32) uint64_t acc[8];
  long_accumulators<0>(data, size, key, secret_size, acc);
  return merged_64(acc, size, key);
}
void unrolled_xxh3_128(const char* data, std::size_t size, uint64_t seed, uint64_t* high, uint64_t* low) noexcept {
  alignas(32) uint64_t acc[8];
  if (seed == 0) {
    long_accumulators<XXH_SECRET_DEFAULT_SIZE>(data, size, XXH3_kSecret, 0, acc);
    merged_128(acc, size, XXH3_kSecret, sizeof(XXH3_kSecret), high, low);
    return;
  }
  alignas(64) uint8_t secret[XXH_SECRET_DEFAULT_SIZE];
  XXH3_initCustomSecret(secret, seed);
  long_accumulators<XXH_SECRET_DEFAULT_SIZE>(data, size, secret, 0, acc);
  merged_128(acc, size, secret, sizeof(secret), high, low);
}
void unrolled_xxh3_128_secret(const char* data, std::size_t size, const char* secret, std::size_t secret_size,
                              uint64_t* high, uint64_t* low) noexcept {
  const auto* key = reinterpret_cast<const uint8_t*>(secret);
  alignas(32) uint64_t acc[8];
  long_accumulators<0>(data, size, key, secret_size, acc);
  merged_128(acc, size, key, secret_size, high, low);
}

#else

uint64_t unrolled_xxh3_64(const char*, std::size_t, uint64_t) noexcept { return 0; }
uint64_t unrolled_xxh3_64_secret(const char*, std::size_t, const char*, std::size_t) noexcept { return 0; }
void unrolled_xxh3_128(const char*, std::size_t, uint64_t, uint64_t* high, uint64_t* low) noexcept {
  *high = *low = 0;
}
void unrolled_xxh3_128_secret(const char*, std::size_t, const char*, std::size_t, uint64_t* high,
                              uint64_t* low) noexcept {
  *high = *low = 0;
}

#endif

}  // namespace kestrum::xxhash
