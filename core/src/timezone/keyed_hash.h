#pragma once
// SipHash-1-3 with a 128-bit key, and a hasher for in-process hash tables
// whose keys are drawn once per process from the operating system, so that
// outside input cannot aim its keys at one bucket.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrum::timezone {

struct SipKey {
  uint64_t k0;
  uint64_t k1;
};

// SipHash with `C` compression and `D` finalisation rounds over `bytes`.
template <int C, int D>
uint64_t siphash(SipKey key, std::string_view bytes) noexcept;

inline uint64_t siphash13(SipKey key, std::string_view bytes) noexcept { return siphash<1, 3>(key, bytes); }

// The process's random key, drawn on first use.
SipKey process_hash_key();

// A std::hash-shaped hasher of texts over the process key.
struct KeyedTextHash {
  SipKey key = process_hash_key();
  std::size_t operator()(std::string_view text) const noexcept { return siphash13(key, text); }
};

}  // namespace kestrum::timezone
