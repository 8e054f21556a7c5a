#pragma once
// XXH3, 64-bit, seed 0 and the default secret: the digest behind every stable
// hash of a canonical text. One function, so the library stays out of every
// other header.
#include <cstdint>
#include <string_view>

namespace kestrum::xxhash {

// The one-shot digest of `bytes`; pure, safe on any thread.
uint64_t xxh3_64(std::string_view bytes) noexcept;

}  // namespace kestrum::xxhash
