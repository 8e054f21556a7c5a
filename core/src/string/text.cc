#include "kestrum/string/text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kestrum/mem/alloc.h"

namespace kestrum {

struct Text::SharedBuffer {
  std::atomic<uint32_t> refs;
  uint32_t size;
  char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
};

Text::Text(const Text& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  retain();
}

Text& Text::operator=(const Text& other) noexcept {
  if (this != &other) {
    other.retain();
    release();
    std::memcpy(raw_, other.raw_, sizeof raw_);
  }
  return *this;
}

void Text::retain() const noexcept {
  if (is_shared()) shared()->refs.fetch_add(1, std::memory_order_relaxed);
}

void Text::release_shared() noexcept {
  SharedBuffer* s = shared();
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    s->~SharedBuffer();
    mem::release(s);
  }
}

void Text::set_external(const char* p, SharedBuffer* s, uint32_t n, unsigned char tag) noexcept {
  std::memcpy(raw_, &p, sizeof p);
  std::memcpy(raw_ + 8, &s, sizeof s);
  std::memcpy(raw_ + 16, &n, sizeof n);
  raw_[kTag] = tag;
}

Text Text::from_static_unchecked(std::string_view text) noexcept {
  Text t;
  if (text.size() > std::numeric_limits<uint32_t>::max()) std::abort();
  t.set_external(text.data(), nullptr, static_cast<uint32_t>(text.size()), kStaticTag);
  return t;
}

Text Text::copy_unchecked(std::string_view text) {
  Text t;
  if (text.size() <= kInlineCapacity) {
    if (!text.empty()) std::memcpy(t.raw_, text.data(), text.size());
    t.raw_[kTag] = static_cast<unsigned char>(text.size());
    return t;
  }
  if (text.size() > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  void* block = mem::alloc(sizeof(SharedBuffer) + text.size());
  auto* s = new (block) SharedBuffer{{1}, static_cast<uint32_t>(text.size())};
  std::memcpy(s->bytes(), text.data(), text.size());
  t.set_external(s->bytes(), s, s->size, kSharedTag);
  return t;
}

namespace {

// Length of the valid UTF-8 sequence at `p`, or 0 when it is invalid.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) noexcept {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0; // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0; // above U+10FFFF
    return 4;
  }
  return 0;
}

// Length of the maximal prefix of an invalid sequence that a decoder replaces
// by one U+FFFD (at least one byte).
std::size_t invalid_prefix(const unsigned char* p, std::size_t left) noexcept {
  unsigned char c = p[0];
  std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
  if (want == 1 || c > 0xF4) return 1;
  std::size_t n = 1;
  while (n < want && n < left && (p[n] & 0xC0) == 0x80) {
    if (n == 1) {
      if (c == 0xE0 && p[1] < 0xA0) break;
      if (c == 0xED && p[1] >= 0xA0) break;
      if (c == 0xF0 && p[1] < 0x90) break;
      if (c == 0xF4 && p[1] >= 0x90) break;
    }
    ++n;
  }
  return n;
}

#if defined(__x86_64__)
// UTF-8 checked 32 bytes at a time by table look-ups on each byte and the
// one before it: the high nibble of the byte before, its low nibble and the
// high nibble of the byte itself each name the faults their pair may show
// (a lead without its continuation, a continuation without its lead, an
// overlong form, a surrogate, a code point above U+10FFFF), and a pair is
// bad when all three tables agree on one fault. The third and fourth bytes
// of a sequence are told by the bytes two and three before. Blocks of ASCII
// only check that the block before did not end inside a character.
namespace utf8_avx2 {

constexpr uint8_t kTooShort = 1 << 0;    // a lead followed by no continuation
constexpr uint8_t kTooLong = 1 << 1;     // ASCII followed by a continuation
constexpr uint8_t kOverlong3 = 1 << 2;   // E0 followed by 80..9F
constexpr uint8_t kTooLarge = 1 << 3;    // F4 followed by 90..BF, or F5..FF
constexpr uint8_t kSurrogate = 1 << 4;   // ED followed by A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;   // C0 or C1
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;   // F0 followed by 80..8F
constexpr uint8_t kTwoConts = 1 << 7;    // a continuation after a continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) inline __m256i table(uint8_t t0, uint8_t t1, uint8_t t2, uint8_t t3, uint8_t t4,
                                                     uint8_t t5, uint8_t t6, uint8_t t7, uint8_t t8, uint8_t t9,
                                                     uint8_t t10, uint8_t t11, uint8_t t12, uint8_t t13,
                                                     uint8_t t14, uint8_t t15) noexcept {
  return _mm256_setr_epi8(static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
                          static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
                          static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10),
                          static_cast<char>(t11), static_cast<char>(t12), static_cast<char>(t13),
                          static_cast<char>(t14), static_cast<char>(t15), static_cast<char>(t0),
                          static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3), static_cast<char>(t4),
                          static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7), static_cast<char>(t8),
                          static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
                          static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14),
                          static_cast<char>(t15));
}

// The block shifted by `N` bytes, the last bytes of `prev` moved in front.
template <int N>
__attribute__((target("avx2"))) inline __m256i before(__m256i input, __m256i prev) noexcept {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) noexcept {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The faults of one block given the block before it.
__attribute__((target("avx2"))) inline __m256i block_faults(__m256i input, __m256i prev) noexcept {
  const __m256i prev1 = before<1>(input, prev);
  const __m256i byte_1_high =
      _mm256_shuffle_epi8(table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                                kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                                kTooShort | kOverlong3 | kSurrogate,
                                kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
                          high_nibbles(prev1));
  constexpr uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
            kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  constexpr uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
  const __m256i byte_2_high = _mm256_shuffle_epi8(
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            kCont | kOverlong3 | kTooLarge1000 | kOverlong4, kCont | kOverlong3 | kTooLarge,
            kCont | kSurrogate | kTooLarge, kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort,
            kTooShort),
      high_nibbles(input));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
  // A byte two after a lead of three or four bytes, or three after one of
  // four, must be a continuation after a continuation, and only those.
  const __m256i third = _mm256_subs_epu8(before<2>(input, prev), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(before<3>(input, prev), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must, special);
}

// Set where a block's last bytes open a character it does not finish.
__attribute__((target("avx2"))) inline __m256i ends_inside(__m256i input) noexcept {
  const __m256i limit = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                         static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  return _mm256_subs_epu8(input, limit);
}

// One block into the running fault bits.
__attribute__((target("avx2"))) inline void step(__m256i input, __m256i& error, __m256i& prev,
                                                 __m256i& incomplete) noexcept {
  if (_mm256_movemask_epi8(input) == 0) {
    error = _mm256_or_si256(error, incomplete);
  } else {
    error = _mm256_or_si256(error, block_faults(input, prev));
    incomplete = ends_inside(input);
  }
  prev = input;
}

__attribute__((target("avx2"))) bool valid(const unsigned char* p, std::size_t n) noexcept {
  __m256i error = _mm256_setzero_si256();
  __m256i prev = _mm256_setzero_si256();
  __m256i incomplete = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), error, prev, incomplete);
    step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)), error, prev, incomplete);
    if (!_mm256_testz_si256(error, error)) return false;
  }
  for (; i < n; i += 32) {
    // The last bytes padded with ASCII zeros: a character they cut short
    // is refused as the end of the text would refuse it.
    alignas(32) unsigned char tail[32] = {};
    std::memcpy(tail, p + i, std::min<std::size_t>(32, n - i));
    step(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)), error, prev, incomplete);
  }
  error = _mm256_or_si256(error, incomplete);
  return _mm256_testz_si256(error, error) != 0;
}

}  // namespace utf8_avx2
#endif

}  // namespace

namespace {

template <class Word>
uint64_t load(const unsigned char* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The bytes from `i` to `n` (fewer than eight) ORed into one word, possibly
// with some of the bytes before `i`.
uint64_t ascii_tail(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  if (n >= 8) return load<uint64_t>(p + n - 8);
  const std::size_t left = n - i;
  if (left >= 4) return load<uint32_t>(p + i) | load<uint32_t>(p + n - 4);
  if (left >= 2) return load<uint16_t>(p + i) | load<uint16_t>(p + n - 2);
  return p[i];
}

}  // namespace

namespace {

// The first sequence of `bytes` that is no UTF-8: where it starts, how many
// of its bytes were read before the one that fails it, and whether the
// input ended inside it; `index` is the size of `bytes` when all are valid.
struct Utf8Scan {
  std::size_t index;
  std::size_t read = 0;
  bool incomplete = false;
};

Utf8Scan scan_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // The second byte's range narrows for the first bytes whose plain range
    // would allow overlong forms, surrogates or values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return {i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return {i, k, true};
      const unsigned char c = p[i + k];
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {i, k};
    }
    i += width;
  }
  return {n};
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) noexcept { return scan_utf8(bytes).index; }

std::string utf8_fault_detail(std::string_view bytes) {
  const Utf8Scan fault = scan_utf8(bytes);
  if (fault.index == bytes.size()) return {};
  if (fault.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
  return "invalid utf-8 sequence of " + std::to_string(fault.read) + " bytes from index " + std::to_string(fault.index);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && n >= 64) return utf8_avx2::valid(p, n);
#endif
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (i < n) {
    // Runs of ASCII, the common case, are passed 32 bytes at a time.
    while (i + 32 <= n) {
      uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) != 0) break;
      i += 32;
    }
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & kHighBits) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    // Fewer than eight bytes left (all of a short name or key): when they
    // are ASCII, settled by loads that cover them and may overlap bytes
    // already passed (themselves ASCII), with no call to copy them.
    if (n - i < 8 && (ascii_tail(p, i, n) & kHighBits) == 0) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t k = utf8_sequence(p + i, n - i);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

bool Text::try_copy(std::string_view bytes, Text& out) {
  if (!is_valid_utf8(bytes)) return false;
  out = copy_unchecked(bytes);
  return true;
}

Text Text::from_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return copy_unchecked(bytes);
  std::string fixed;
  fixed.reserve(bytes.size() + 8);
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    std::size_t k = utf8_sequence(p + i, n - i);
    if (k != 0) {
      fixed.append(bytes.data() + i, k);
      i += k;
    } else {
      fixed.append("\xEF\xBF\xBD");
      i += invalid_prefix(p + i, n - i);
    }
  }
  return copy_unchecked(fixed);
}

}  // namespace kestrum
