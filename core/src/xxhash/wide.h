#pragma once
// XXH3 of inputs past its short range in AVX2 code, for processors that have
// it. The system's xxHash library is built for the baseline instruction set
// (its own dispatch picks the same code there); these routines are that
// library's code, compiled from its header with AVX2 in a translation unit
// of their own. Digests are the same bits either way.
//
// Only plain C types cross this header: the unit is compiled with AVX2
// enabled, so it must define no inline function another unit could share.
#include <cstddef>
#include <cstdint>

namespace kestrum::xxhash {

// Whether the wide routines may run on this processor.
bool wide_xxh3_available() noexcept;

// Seeded with the default secret, or with a custom secret (no seed). The
// 128-bit forms answer through `high` and `low`.
uint64_t wide_xxh3_64(const char* data, std::size_t size, uint64_t seed) noexcept;
uint64_t wide_xxh3_64_secret(const char* data, std::size_t size, const char* secret, std::size_t secret_size) noexcept;
void wide_xxh3_128(const char* data, std::size_t size, uint64_t seed, uint64_t* high, uint64_t* low) noexcept;
void wide_xxh3_128_secret(const char* data, std::size_t size, const char* secret, std::size_t secret_size,
                          uint64_t* high, uint64_t* low) noexcept;

// The same with the long-input loop written out (wide_unrolled.cc), which
// the routines above take from kUnrolledFrom bytes on: below it the loop
// reaches too few stripes to repay its setup.
inline constexpr std::size_t kUnrolledFrom = 8192;
uint64_t unrolled_xxh3_64(const char* data, std::size_t size, uint64_t seed) noexcept;
uint64_t unrolled_xxh3_64_secret(const char* data, std::size_t size, const char* secret,
                                 std::size_t secret_size) noexcept;
void unrolled_xxh3_128(const char* data, std::size_t size, uint64_t seed, uint64_t* high, uint64_t* low) noexcept;
void unrolled_xxh3_128_secret(const char* data, std::size_t size, const char* secret, std::size_t secret_size,
                              uint64_t* high, uint64_t* low) noexcept;

// The same in AVX-512 code (wide512.cc), for inputs past 240 bytes only,
// which the routines above take for those where the processor has AVX-512.
// Only wide.cc calls these, and clears the upper vector halves on the way
// out.
bool wide512_xxh3_available() noexcept;
uint64_t wide512_xxh3_64(const char* data, std::size_t size, uint64_t seed) noexcept;
uint64_t wide512_xxh3_64_secret(const char* data, std::size_t size, const char* secret,
                                std::size_t secret_size) noexcept;
void wide512_xxh3_128(const char* data, std::size_t size, uint64_t seed, uint64_t* high, uint64_t* low) noexcept;
void wide512_xxh3_128_secret(const char* data, std::size_t size, const char* secret, std::size_t secret_size,
                             uint64_t* high, uint64_t* low) noexcept;

}  // namespace kestrum::xxhash
