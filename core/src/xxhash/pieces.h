#pragma once
// Digests of many short pieces laid out back to back in one buffer (the
// rows of a block), with the xxHash routines compiled inline into the loop:
// a row of a few dozen bytes then costs the hash alone, without a call into
// the shared library per row. The digests are those of the library.
//
// Only plain C types cross this header: the unit is compiled by itself with
// the xxHash header's code inline, so it defines no inline function another
// unit could share.
#include <cstddef>
#include <cstdint>

namespace kestrum::xxhash {

// Piece i is base[starts[i] .. starts[i + 1]), for i below `count`. The
// algorithm is a DigestAlgorithm code (0 XXH32, 1 XXH64, 2 XXH3-64,
// 3 XXH3-128); `secret` (null for the default) is a checked custom secret.
// Value i goes to low[i] (and high[i] for XXH3-128; `high` may be null for
// the others). Pieces past XXH3's short range take the general routine.
void digest_pieces(uint8_t algorithm, uint64_t seed, const char* secret, std::size_t secret_size, const char* base,
                   const std::size_t* starts, std::size_t count, uint64_t* low, uint64_t* high) noexcept;

}  // namespace kestrum::xxhash
