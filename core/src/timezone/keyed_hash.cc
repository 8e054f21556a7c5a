/*
 * Computes SipHash over a byte string and supplies one random key per process. The hash mixes each
 * 8-byte word into four lanes, then a final word holding the tail and length, then runs the
 * finalisation rounds. The key is drawn once and kept in a process-wide cell, so hashes made with
 * it agree within a process but not between runs.
 */
#include "kestrum/timezone/keyed_hash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "kestrum/error/panic.h"
#include "kestrum/once/once.h"

namespace kestrum::timezone {

namespace {

// `b` must be 1 to 63, since a shift by 64 is undefined.
constexpr uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

uint64_t load_le64(const unsigned char* p) noexcept {
  uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

SipKey draw_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // at `filled` until all 16 are present.
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      panic("the operating system provides random bytes for the process hash key");
    }
    filled += static_cast<std::size_t>(got);
  }
  return SipKey{load_le64(bytes), load_le64(bytes + 8)};
}

constinit once::Immortal<once::OnceCell<SipKey>> g_process_key;

}  // namespace

template <int C, int D>
uint64_t siphash(SipKey key, std::string_view bytes) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // The low byte of the length fills the top byte and up to 7 leftover bytes fill the rest: "abc"
  // gives 0x0300000000636261. The length tells a text from the same text with zero bytes appended.
  uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
  for (std::size_t i = whole; i < n; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  for (int r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The template's body is visible only here, so a new pair of round counts needs its own
// instantiation.
template uint64_t siphash<1, 3>(SipKey, std::string_view) noexcept;
template uint64_t siphash<2, 4>(SipKey, std::string_view) noexcept;

SipKey process_hash_key() { return g_process_key->get_or_build(draw_key); }

}  // namespace kestrum::timezone
