// Compiled alone, with AVX2 enabled where the compiler targets x86-64 (see
// core/CMakeLists.txt): the xxHash header then takes its AVX2 code path.
// Where the processor has AVX-512 as well, every routine here hands an
// input past 240 bytes to the AVX-512 build (wide512.cc) instead. Nothing here may be an
// inline function of a shared header.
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

// The longest input XXH3 hashes without its long-input loop.
constexpr std::size_t kShortInputMax = 240;

// The upper halves of the vector registers are cleared before returning to
// code built for the baseline: left set, they slow every later SSE
// instruction of the caller (the compiler does not always clear them here).
template <class T>
T clean(T value) noexcept {
  _mm256_zeroupper();
  return value;
}

}  // namespace

bool wide_xxh3_available() noexcept {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
uint64_t wide_xxh3_64(const char* data, std::size_t size, uint64_t seed) noexcept {
  if (size > kShortInputMax && wide512_xxh3_available()) return clean(wide512_xxh3_64(data, size, seed));
  if (size >= kUnrolledFrom) return clean(unrolled_xxh3_64(data, size, seed));
  return clean(seed == 0 ? XXH3_64bits(data, size) : XXH3_64bits_withSeed(data, size, seed));
}
uint64_t wide_xxh3_64_secret(const char* data, std::size_t size, const char* secret, std::size_t secret_size) noexcept {
  if (size > kShortInputMax && wide512_xxh3_available()) return clean(wide512_xxh3_64_secret(data, size, secret, secret_size));
  if (size >= kUnrolledFrom) return clean(unrolled_xxh3_64_secret(data, size, secret, secret_size));
  return clean(XXH3_64bits_withSecret(data, size, secret, secret_size));
}
void wide_xxh3_128(const char* data, std::size_t size, uint64_t seed, uint64_t* high, uint64_t* low) noexcept {
  if (size > kShortInputMax && wide512_xxh3_available()) {
    wide512_xxh3_128(data, size, seed, high, low);
    _mm256_zeroupper();
    return;
  }
  if (size >= kUnrolledFrom) {
    unrolled_xxh3_128(data, size, seed, high, low);
    _mm256_zeroupper();
    return;
  }
  XXH128_hash_t h = clean(seed == 0 ? XXH3_128bits(data, size) : XXH3_128bits_withSeed(data, size, seed));
  *high = h.high64;
  *low = h.low64;
}
void wide_xxh3_128_secret(const char* data, std::size_t size, const char* secret, std::size_t secret_size,
                          uint64_t* high, uint64_t* low) noexcept {
  if (size > kShortInputMax && wide512_xxh3_available()) {
    wide512_xxh3_128_secret(data, size, secret, secret_size, high, low);
    _mm256_zeroupper();
    return;
  }
  if (size >= kUnrolledFrom) {
    unrolled_xxh3_128_secret(data, size, secret, secret_size, high, low);
    _mm256_zeroupper();
    return;
  }
  XXH128_hash_t h = clean(XXH3_128bits_withSecret(data, size, secret, secret_size));
  *high = h.high64;
  *low = h.low64;
}

#else

bool wide_xxh3_available() noexcept { return false; }
uint64_t wide_xxh3_64(const char*, std::size_t, uint64_t) noexcept { return 0; }
uint64_t wide_xxh3_64_secret(const char*, std::size_t, const char*, std::size_t) noexcept { return 0; }
void wide_xxh3_128(const char*, std::size_t, uint64_t, uint64_t* high, uint64_t* low) noexcept { *high = *low = 0; }
void wide_xxh3_128_secret(const char*, std::size_t, const char*, std::size_t, uint64_t* high, uint64_t* low) noexcept {
  *high = *low = 0;
}

#endif

}  // namespace kestrum::xxhash
