#pragma once
// XXH3-64 (seed 0, default secret) of bytes in one piece, the algorithm
// fixed: what digest_bytes_with answers for Xxh3_64, without choosing the
// algorithm at run time.
#include <cstdint>
#include <string_view>

namespace kestrum::xxhash {

uint64_t xxh3_64_once(std::string_view bytes) noexcept;

}  // namespace kestrum::xxhash
