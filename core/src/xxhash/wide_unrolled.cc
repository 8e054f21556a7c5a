// XXH3 of long inputs in AVX2 code with the library's loops unrolled:
// compiled alone, like wide.cc, and with -funroll-loops (see
// core/CMakeLists.txt). GCC builds the header's AVX2 loops at -O2 whatever
// level the unit asks for; unrolled, they keep pace with the widest builds
// over long inputs, while over short ones the rolled build of wide.cc, its
// code smaller, stays ahead. Only wide.cc calls these, and clears the upper
// vector halves on the way out.
#include "kestrum/xxhash/wide.h"

#if defined(__AVX2__)
#define XXH_INLINE_ALL
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#endif

namespace kestrum::xxhash {

#if defined(__AVX2__)

uint64_t unrolled_xxh3_64(const char* data, std::size_t size, uint64_t seed) noexcept {
  return seed == 0 ? XXH3_64bits(data, size) : XXH3_64bits_withSeed(data, size, seed);
}
uint64_t unrolled_xxh3_64_secret(const char* data, std::size_t size, const char* secret,
                                 std::size_t secret_size) noexcept {
  return XXH3_64bits_withSecret(data, size, secret, secret_size);
}
void unrolled_xxh3_128(const char* data, std::size_t size, uint64_t seed, uint64_t* high, uint64_t* low) noexcept {
  const XXH128_hash_t h = seed == 0 ? XXH3_128bits(data, size) : XXH3_128bits_withSeed(data, size, seed);
  *high = h.high64;
  *low = h.low64;
}
void unrolled_xxh3_128_secret(const char* data, std::size_t size, const char* secret, std::size_t secret_size,
                              uint64_t* high, uint64_t* low) noexcept {
  const XXH128_hash_t h = XXH3_128bits_withSecret(data, size, secret, secret_size);
  *high = h.high64;
  *low = h.low64;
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
