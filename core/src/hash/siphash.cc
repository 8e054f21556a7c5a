/*
 * Computes a keyed 64-bit SipHash over input that arrives in pieces, and supplies random keys for
 * it. Both write functions share a pending block of at most seven bytes, so the result depends on
 * the byte sequence and not on how it was split. finish mixes in that block and the length. Keys
 * come from the operating system: one is kept for the process, and one per thread is advanced at
 * each take.
 */
#include "kestrum/hash/siphash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "kestrum/error/panic.h"
#include "kestrum/once/once.h"

namespace kestrum::hash {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) noexcept {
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

uint64_t load_le64(const unsigned char* p) noexcept {
  uint64_t x = 0;
  // Reading from the last byte down leaves p[0] in the lowest bits, whatever the byte order of the
  // machine.
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

SipKey draw_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are filled.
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
SipHasher<C, D>::SipHasher(SipKey key) noexcept
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipHasher<C, D>::compress(uint64_t block) noexcept {
  v3_ ^= block;
  for (int r = 0; r < C; ++r) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

template <int C, int D>
void SipHasher<C, D>::write(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  // Top up a partial block first, then whole blocks, then keep the rest.
  while (tail_size_ != 0 && n != 0) {
    // The bits of tail_ above its tail_size_ bytes are zero, so an OR is enough to place the next
    // byte.
    tail_ |= static_cast<uint64_t>(*p++) << (8 * tail_size_);
    --n;
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  for (; n >= 8; n -= 8, p += 8) compress(load_le64(p));
  for (std::size_t i = 0; i < n; ++i) tail_ |= static_cast<uint64_t>(p[i]) << (8 * i);
  // Bytes are left over here only when no partial block was pending, so tail_size_ stays below 8.
  tail_size_ += static_cast<unsigned>(n);
}

template <int C, int D>
void SipHasher<C, D>::write_u64(uint64_t value) noexcept {
  length_ += 8;
  // With nothing pending, the shift by 64 - shift below would be by 64, which is undefined.
  if (tail_size_ == 0) {
    compress(value);
    return;
  }
  // The low bytes complete the pending block; the high bytes start the next.
  const unsigned shift = 8 * tail_size_;
  // With 3 bytes pending the shift is 24: the low 5 bytes of the value fill the block and its high
  // 3 become the new tail, so tail_size_ does not change.
  compress(tail_ | (value << shift));
  tail_ = value >> (64 - shift);
}

template <int C, int D>
uint64_t SipHasher<C, D>::finish() const noexcept {
  // Working on copies leaves the hasher as it was, so more can be written after a finish.
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail fills at most seven bytes, which leaves the top one for the length modulo 256: after
  // 259 bytes, 3 are in the tail and the top byte is 3.
  const uint64_t last = tail_ | (static_cast<uint64_t>(length_ & 0xFF) << 56);
  v3 ^= last;
  for (int r = 0; r < C; ++r) sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < D; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// The member templates are defined in this source file, so each round count used elsewhere has to
// be instantiated here.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

SipKey process_hash_key() { return g_process_key->get_or_build(draw_key); }

SipKey take_thread_hash_key() {
  // The random draw happens once per thread; adding one to k0 gives each later call a different
  // key without another system call.
  thread_local SipKey key = draw_key();
  const SipKey current = key;
  ++key.k0;
  return current;
}

}  // namespace kestrum::hash
