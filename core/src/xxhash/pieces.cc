// Compiled by itself (see core/CMakeLists.txt): the xxHash header is read
// here with its code inline, which must not meet another unit's plain
// include of the same header.
#include "kestrum/xxhash/pieces.h"

#define XXH_INLINE_ALL
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "kestrum/xxhash/wide.h"

namespace kestrum::xxhash {
namespace {

// The longest input XXH3 hashes without its long-input secret.
constexpr std::size_t kShortInputMax = 240;

template <class Digest>
void each_piece(const char* base, const std::size_t* starts, std::size_t count, Digest&& digest) noexcept {
  for (std::size_t i = 0; i < count; ++i) digest(i, base + starts[i], starts[i + 1] - starts[i]);
}

}  // namespace

void digest_pieces(uint8_t algorithm, uint64_t seed, const char* secret, std::size_t secret_size, const char* base,
                   const std::size_t* starts, std::size_t count, uint64_t* low, uint64_t* high) noexcept {
  const bool wide = wide_xxh3_available();
  switch (algorithm) {
    case 0:
      return each_piece(base, starts, count, [&](std::size_t i, const char* p, std::size_t n) {
        low[i] = XXH32(p, n, static_cast<uint32_t>(seed));
      });
    case 1:
      return each_piece(base, starts, count,
                        [&](std::size_t i, const char* p, std::size_t n) { low[i] = XXH64(p, n, seed); });
    case 2:
      // With a custom secret and a seed: the seed and the default secret up
      // to 240 bytes, the custom secret alone above.
      return each_piece(base, starts, count, [&](std::size_t i, const char* p, std::size_t n) {
        if (n <= kShortInputMax) [[likely]] {
          low[i] = seed == 0 ? XXH3_64bits(p, n) : XXH3_64bits_withSeed(p, n, seed);
        } else if (secret != nullptr) {
          low[i] = wide ? wide_xxh3_64_secret(p, n, secret, secret_size) : XXH3_64bits_withSecret(p, n, secret, secret_size);
        } else {
          low[i] = wide ? wide_xxh3_64(p, n, seed) : XXH3_64bits_withSeed(p, n, seed);
        }
      });
    default:
      return each_piece(base, starts, count, [&](std::size_t i, const char* p, std::size_t n) {
        if (n <= kShortInputMax) [[likely]] {
          const XXH128_hash_t h = seed == 0 ? XXH3_128bits(p, n) : XXH3_128bits_withSeed(p, n, seed);
          low[i] = h.low64;
          high[i] = h.high64;
        } else if (wide) {
          if (secret != nullptr) {
            wide_xxh3_128_secret(p, n, secret, secret_size, &high[i], &low[i]);
          } else {
            wide_xxh3_128(p, n, seed, &high[i], &low[i]);
          }
        } else {
          const XXH128_hash_t h =
              secret != nullptr ? XXH3_128bits_withSecret(p, n, secret, secret_size) : XXH3_128bits_withSeed(p, n, seed);
          low[i] = h.low64;
          high[i] = h.high64;
        }
      });
  }
}

}  // namespace kestrum::xxhash
