#pragma once
// SipHash with a 128-bit key, and the hasher for in-process hash tables,
// whose key is drawn once per process from the operating system so that
// outside input cannot aim its keys at one bucket. Every in-process table
// keyed by outside data hashes through here; there is no second hasher.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrum::hash {

struct SipKey {
  uint64_t k0;
  uint64_t k1;
};

// SipHash with `C` compression and `D` finalisation rounds, fed in pieces:
// any split of the same bytes answers the same hash as one write of them.
template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(SipKey key) noexcept;

  void write(std::string_view bytes) noexcept;
  // The eight little-endian bytes of `value`.
  void write_u64(uint64_t value) noexcept;

  uint64_t finish() const noexcept;

 private:
  void compress(uint64_t block) noexcept;

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;       // bytes not yet compressed, little-endian
  unsigned tail_size_ = 0;  // 0..7
  uint64_t length_ = 0;     // bytes written, modulo 2^64
};

using SipHasher13 = SipHasher<1, 3>;

template <int C, int D>
uint64_t siphash(SipKey key, std::string_view bytes) noexcept {
  SipHasher<C, D> h(key);
  h.write(bytes);
  return h.finish();
}

inline uint64_t siphash13(SipKey key, std::string_view bytes) noexcept { return siphash<1, 3>(key, bytes); }

// The process's random key, drawn on first use.
SipKey process_hash_key();

// The calling thread's key pair as it stands, after which its first key
// advances by one: drawn from the operating system once per thread, so that
// what a thread derives from successive keys (random markers, jitter) differs
// call by call and thread by thread without a lock.
SipKey take_thread_hash_key();

// A std::hash-shaped hasher of texts over the process key.
struct KeyedTextHash {
  SipKey key = process_hash_key();
  std::size_t operator()(std::string_view text) const noexcept { return siphash13(key, text); }
};

}  // namespace kestrum::hash
