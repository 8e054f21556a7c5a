// The typed passes behind column digests: one loop per layout and algorithm,
// each cell's canonical feed written into a block buffer and digested in one
// shot, the answer stored straight into the digest column's buffer. The
// choice of layout and algorithm is made once per column, never per cell,
// and nothing is allocated per cell.
#include "kestrum/xxhash/cell_digests_internal.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/float16.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrum/xxhash/scalar.h"
#include "kestrum/xxhash/short_copy.h"

// Inlined here so the short fixed-width feeds compile to straight-line code.
#define XXH_STATIC_LINKING_ONLY
#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start their results from a deliberately
// undefined vector, which its uninitialized-use check then reports at every
// call: the check is silenced for those headers alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace kestrum::xxhash {
namespace {

using digest::DigestAlgorithm;

// The prototype's one-shot digest, as HashState::digest_from_start answers
// it: XXH32 on the seed's low 32 bits; XXH3 on the seed and the default
// secret up to 240 bytes, on the custom secret alone above.
// `kPlain`: seed 0 and the default secret, the common case, whose secret
// words the compiler folds into the code.
template <DigestAlgorithm A, bool kPlain = false>
struct OneShot {
  static constexpr bool kPlainXxh3 = kPlain && A == DigestAlgorithm::Xxh3_64;
  uint64_t seed;
  const std::string* secret;

  auto operator()(const char* p, std::size_t n) const noexcept {
    if constexpr (A == DigestAlgorithm::Xxh32) {
      return XXH32(p, n, static_cast<uint32_t>(seed));
    } else if constexpr (A == DigestAlgorithm::Xxh64) {
      return XXH64(p, n, seed);
    } else if constexpr (A == DigestAlgorithm::Xxh3_64) {
      if constexpr (kPlain) return XXH3_64bits(p, n);
      if (secret != nullptr && n > 240) return XXH3_64bits_withSecret(p, n, secret->data(), secret->size());
      return XXH3_64bits_withSeed(p, n, seed);
    } else {
      if constexpr (kPlain) return XXH3_128bits(p, n);
      if (secret != nullptr && n > 240) return XXH3_128bits_withSecret(p, n, secret->data(), secret->size());
      return XXH3_128bits_withSeed(p, n, seed);
    }
  }
};

// Where each algorithm's answer goes: uint32, uint64, or 16 big-endian bytes.
template <DigestAlgorithm A>
struct Store {
  uint8_t* out;
  void operator()(int64_t row, uint64_t h) const noexcept
    requires(A != DigestAlgorithm::Xxh3_128)
  {
    if constexpr (A == DigestAlgorithm::Xxh32) {
      const auto v = static_cast<uint32_t>(h);
      std::memcpy(out + 4 * row, &v, 4);
    } else {
      std::memcpy(out + 8 * row, &h, 8);
    }
  }
  void operator()(int64_t row, XXH128_hash_t h) const noexcept
    requires(A == DigestAlgorithm::Xxh3_128)
  {
    const uint64_t high = __builtin_bswap64(h.high64);
    const uint64_t low = __builtin_bswap64(h.low64);
    std::memcpy(out + 16 * row, &high, 8);
    std::memcpy(out + 16 * row + 8, &low, 8);
  }
};

void put_le64(char* at, uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (8 * i));
  }
}

// Rows go in blocks: every feed of a block is written first and digested
// afterwards. Digesting a feed right after writing it would load words that
// straddle the narrower stores still in flight, and each such load waits
// for them; a block apart, the stores have long landed. Block state lives in
// locals, so the loops keep it in registers.
constexpr int64_t kBlockRows = 256;
constexpr char kNullFeed[1] = {static_cast<char>(feed_tag::kNull)};

const uint8_t* validity_of(const arrow::Array& column) {
  return column.null_count() > 0 ? column.null_bitmap_data() : nullptr;
}

// Feeds of one width, `write(row, feed)` filling the `kFeed` bytes of a
// row's feed (null rows too: their slot is written and not read).
template <std::size_t kFeed, DigestAlgorithm A, class Digest, class Write>
void fixed_cells(const arrow::Array& column, const Digest& digest, const Store<A>& store, Write&& write) {
  static_assert(kFeed <= 32);
  alignas(64) char feeds[kBlockRows][32];
  const auto null_digest = digest(kNullFeed, 1);
  const uint8_t* validity = validity_of(column);
  const int64_t offset = column.offset();
  const int64_t n = column.length();
  for (int64_t start = 0; start < n; start += kBlockRows) {
    const int64_t m = std::min(kBlockRows, n - start);
    for (int64_t i = 0; i < m; ++i) write(start + i, feeds[i]);
    if (validity == nullptr) {
      for (int64_t i = 0; i < m; ++i) store(start + i, digest(feeds[i], kFeed));
    } else {
      for (int64_t i = 0; i < m; ++i) {
        if (arrow::bit_util::GetBit(validity, offset + start + i)) store(start + i, digest(feeds[i], kFeed));
        else store(start + i, null_digest);
      }
    }
  }
}

// Counted feeds: the tag, the 8-byte length and the bytes `view(row)`
// answers. A block's feeds share one buffer, grown (never per cell) when a
// block needs more.
template <DigestAlgorithm A, class Digest, class View, class BlockBytes>
void counted_cells(const arrow::Array& column, uint8_t tag, const Digest& digest, const Store<A>& store,
                   View&& view, BlockBytes&& block_bytes) {
  std::vector<char> buffer(64 * 1024);
  std::array<std::size_t, kBlockRows + 1> ends;
  const uint8_t* validity = validity_of(column);
  const int64_t offset = column.offset();
  const int64_t n = column.length();
  for (int64_t start = 0; start < n; start += kBlockRows) {
    const int64_t m = std::min(kBlockRows, n - start);
    // At most: every row's header and the bytes the valid rows span.
    const std::size_t need = 9 * static_cast<std::size_t>(m) + block_bytes(start, m, validity, offset);
    if (need > buffer.size()) buffer.resize(std::max(need, 2 * buffer.size()));
    char* base = buffer.data();
    std::size_t at = 0;
    ends[0] = 0;
    for (int64_t i = 0; i < m; ++i) {
      char* feed = base + at;
      if (validity == nullptr || arrow::bit_util::GetBit(validity, offset + start + i)) {
        const std::string_view bytes = view(start + i);
        feed[0] = static_cast<char>(tag);
        put_le64(feed + 1, bytes.size());
        copy_short_bytes(feed + 9, bytes);
        at += 9 + bytes.size();
      } else {
        feed[0] = kNullFeed[0];
        at += 1;
      }
      ends[i + 1] = at;
    }
    for (int64_t i = 0; i < m; ++i) store(start + i, digest(base + ends[i], ends[i + 1] - ends[i]));
  }
}

// XXH3-64 with seed 0 and the default secret of a counted feed (the tag,
// the 8-byte length, the bytes) read where its pieces lie: the feed is
// never written out. The library's steps for feeds of up to 128 bytes,
// over the feed's words: a word inside the bytes is read from the value, a
// word across the header is put together from the length and the value's
// first word. `first` (the value's first 8 bytes) is read only when the
// caller has checked that 8 bytes lie there; for values of 8 bytes and more
// every read stays inside the value. Longer feeds answer nothing.
struct CountedFeed {
  uint64_t head;  // tag | length << 8
  uint64_t n;
  const char* p;
  uint64_t first;

  [[gnu::always_inline]] uint64_t word(std::size_t k) const noexcept {
    if (k >= 9) return XXH_readLE64(p + k - 9);
    if (k == 0) return head;
    if (k == 1) return n;
    return (n >> (8 * (k - 1))) | (first << (8 * (9 - k)));
  }
  [[gnu::always_inline]] uint64_t mix(std::size_t k, std::size_t s) const noexcept {
    return XXH3_mul128_fold64(word(k) ^ XXH_readLE64(XXH3_kSecret + s), word(k + 8) ^ XXH_readLE64(XXH3_kSecret + s + 8));
  }
};

[[gnu::always_inline]] inline uint64_t xxh3_of_counted(const CountedFeed& f) noexcept {
  const std::size_t len = 9 + f.n;
  if (len <= 16) {
    const uint64_t lo = f.head ^ (XXH_readLE64(XXH3_kSecret + 24) ^ XXH_readLE64(XXH3_kSecret + 32));
    const uint64_t hi = f.word(len - 8) ^ (XXH_readLE64(XXH3_kSecret + 40) ^ XXH_readLE64(XXH3_kSecret + 48));
    return XXH3_avalanche(len + XXH_swap64(lo) + hi + XXH3_mul128_fold64(lo, hi));
  }
  uint64_t acc = len * XXH_PRIME64_1;
  if (len > 32) {
    if (len > 64) {
      if (len > 96) {
        acc += f.mix(48, 96);
        acc += f.mix(len - 64, 112);
      }
      acc += f.mix(32, 64);
      acc += f.mix(len - 48, 80);
    }
    acc += f.mix(16, 32);
    acc += f.mix(len - 32, 48);
  }
  acc += f.mix(0, 0);
  acc += f.mix(len - 16, 16);
  return XXH3_avalanche(acc);
}

// The digest of a counted feed written out in full: the cells the word
// reads above do not serve.
[[gnu::noinline]] uint64_t written_feed_xxh3(std::vector<char>& scratch, uint8_t tag, std::string_view bytes) {
  scratch.resize(9 + bytes.size());
  scratch[0] = static_cast<char>(tag);
  put_le64(scratch.data() + 1, bytes.size());
  if (!bytes.empty()) std::memcpy(scratch.data() + 9, bytes.data(), bytes.size());
  return XXH3_64bits(scratch.data(), scratch.size());
}

// One cell of an offset layout: its feed read in place, or written out
// when it is too long or lies too near the end of the bytes.
template <class Offset>
[[gnu::always_inline]] inline uint64_t offset_cell_xxh3(const Offset* offsets, const char* data, int64_t data_size,
                                                       uint8_t tag, int64_t row, std::vector<char>& scratch) {
  const Offset start = offsets[row];
  const uint64_t size = static_cast<uint64_t>(offsets[row + 1] - start);
  const char* p = data + start;
  if (size <= 119 && (size >= 8 || static_cast<int64_t>(start) + 8 <= data_size)) [[likely]]
    return xxh3_of_counted(CountedFeed{tag | (size << 8), size, p, XXH_readLE64(p)});
  return written_feed_xxh3(scratch, tag, std::string_view(p, size));
}

#if defined(__x86_64__)
namespace lanes {
template <class Offset>
[[gnu::target("avx2")]] int64_t text_rows(const Offset* offsets, const char* data, int64_t data_size, uint8_t tag,
                                          int64_t n, uint64_t* out, std::vector<char>& scratch);
template <class Offset>
[[gnu::target("avx512f,avx512dq")]] int64_t text_rows_avx512(const Offset* offsets, const char* data,
                                                             int64_t data_size, uint8_t tag, int64_t n, uint64_t* out,
                                                             std::vector<char>& scratch);
}  // namespace lanes
#endif

// Every cell of an offset layout (binary or text, 32- or 64-bit offsets)
// under XXH3-64 with seed 0 and the default secret, straight from the
// offsets and the bytes. A value of fewer than 8 bytes too near the end of
// the data buffer to read a word at its start, and a feed over 128 bytes,
// go through the written feed instead.
template <class Offset, DigestAlgorithm A>
void plain_xxh3_offset_cells(const arrow::Array& column, uint8_t tag, const Store<A>& store) {
  const Offset* offsets = column.data()->GetValues<Offset>(1);
  const std::shared_ptr<arrow::Buffer>& data_buffer = column.data()->buffers[2];
  const char* data = data_buffer != nullptr ? reinterpret_cast<const char*>(data_buffer->data()) : "";
  const int64_t data_size = data_buffer != nullptr ? data_buffer->size() : 0;
  const int64_t n = column.length();
  const uint8_t* validity = validity_of(column);
  const int64_t offset = column.offset();
  const uint64_t null_digest = XXH3_64bits(kNullFeed, 1);
  std::vector<char> scratch;
  const Store<A> into{store.out};  // a local copy: the loop keeps the address in a register
  if (validity == nullptr) {
    int64_t row = 0;
#if defined(__x86_64__)
    if constexpr (std::endian::native == std::endian::little) {
      static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
      static const bool avx2 = __builtin_cpu_supports("avx2");
      auto* digests = reinterpret_cast<uint64_t*>(into.out);
      if (avx512) row = lanes::text_rows_avx512(offsets, data, data_size, tag, n, digests, scratch);
      else if (avx2) row = lanes::text_rows(offsets, data, data_size, tag, n, digests, scratch);
    }
#endif
    for (; row < n; ++row) into(row, offset_cell_xxh3(offsets, data, data_size, tag, row, scratch));
  } else {
    // A null row's offsets are not read: its span may be anything.
    for (int64_t row = 0; row < n; ++row)
      into(row, arrow::bit_util::GetBit(validity, offset + row)
                    ? offset_cell_xxh3(offsets, data, data_size, tag, row, scratch)
                    : null_digest);
  }
}

template <class T>
const T* values_of(const arrow::Array& column) {
  return column.data()->GetValues<T>(1);
}

// An integer's feed tag, 21 (negative) or 29, and its magnitude; without a
// branch, since signs in real data are as good as random.
template <class T>
std::pair<uint64_t, uint64_t> integer_tag_and_magnitude(T v) {
  if constexpr (std::is_signed_v<T>) {
    const auto wide = static_cast<int64_t>(v);
    const uint64_t negative = static_cast<uint64_t>(wide >> 63);  // all ones or zero
    return {feed_tag::kNonNegative - (negative & (feed_tag::kNonNegative - feed_tag::kNegative)),
            (static_cast<uint64_t>(wide) ^ negative) - negative};
  } else {
    return {feed_tag::kNonNegative, static_cast<uint64_t>(v)};
  }
}

// XXH3-64 with seed 0 and the default secret of an integer's 17-byte feed
// (the tag, the magnitude, eight zero bytes), taken straight from the words
// those bytes make: the library's own steps for inputs of 17 to 32 bytes,
// which read the words at offsets 0, 8, 1 and 9. The tag fills the low byte
// the shifted magnitude leaves zero, so it is folded into the secret word:
// 29, or 21 (29 with bit 3 cleared) for a negative value.
template <class T>
[[gnu::always_inline]] inline uint64_t xxh3_of_integer(T v) noexcept {
  uint64_t negative = 0;  // all ones or zero
  uint64_t magnitude = static_cast<uint64_t>(v);
  if constexpr (std::is_signed_v<T>) {
    const auto wide = static_cast<int64_t>(v);
    negative = static_cast<uint64_t>(wide >> 63);
    magnitude = (static_cast<uint64_t>(wide) ^ negative) - negative;
  }
  static_assert((feed_tag::kNonNegative ^ feed_tag::kNegative) == (feed_tag::kNonNegative - feed_tag::kNegative));
  const uint64_t word0 = (magnitude << 8) ^ (XXH_readLE64(XXH3_kSecret) ^ feed_tag::kNonNegative) ^
                         (negative & (feed_tag::kNonNegative ^ feed_tag::kNegative));
  uint64_t acc = 17 * XXH_PRIME64_1;
  acc += XXH3_mul128_fold64(word0, (magnitude >> 56) ^ XXH_readLE64(XXH3_kSecret + 8));
  acc += XXH3_mul128_fold64(magnitude ^ XXH_readLE64(XXH3_kSecret + 16), XXH_readLE64(XXH3_kSecret + 24));
  return XXH3_avalanche(acc);
}

#if defined(__x86_64__)
// Rows of a 64-bit integer column eight at a time: four in the 64-bit lanes
// of AVX2 (which has no 64-bit multiply, so each product is put together
// from 32-bit ones) and four through xxh3_of_integer beside them, so the
// vector and the scalar units work at once. The answers are
// xxh3_of_integer's. Answers how many rows it digested (a multiple of 8).
namespace lanes {

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i mul128_fold64(__m256i a, __m256i b) {
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i a_high = _mm256_srli_epi64(a, 32);
  const __m256i b_high = _mm256_srli_epi64(b, 32);
  const __m256i p00 = _mm256_mul_epu32(a, b);
  const __m256i p01 = _mm256_mul_epu32(a, b_high);
  const __m256i p10 = _mm256_mul_epu32(a_high, b);
  const __m256i p11 = _mm256_mul_epu32(a_high, b_high);
  const __m256i middle = _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(p00, 32), _mm256_and_si256(p01, low32)),
                                          _mm256_and_si256(p10, low32));
  const __m256i low = _mm256_or_si256(_mm256_and_si256(p00, low32), _mm256_slli_epi64(middle, 32));
  const __m256i high = _mm256_add_epi64(_mm256_add_epi64(p11, _mm256_srli_epi64(p01, 32)),
                                        _mm256_add_epi64(_mm256_srli_epi64(p10, 32), _mm256_srli_epi64(middle, 32)));
  return _mm256_xor_si256(low, high);
}

// The low 64 bits of x * c, c's high half given apart.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i mul_low64(__m256i x, __m256i c, __m256i c_high) {
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), c), _mm256_mul_epu32(x, c_high));
  return _mm256_add_epi64(_mm256_mul_epu32(x, c), _mm256_slli_epi64(cross, 32));
}

template <class T>
[[gnu::target("avx2")]] int64_t integer_rows(const T* typed, int64_t n, uint64_t* out) noexcept {
  static_assert(sizeof(T) == 8);
  constexpr bool kSigned = std::is_signed_v<T>;
  const auto* values = reinterpret_cast<const int64_t*>(typed);
  const __m256i secret0 = _mm256_set1_epi64x(static_cast<int64_t>(XXH_readLE64(XXH3_kSecret)));
  const __m256i secret8 = _mm256_set1_epi64x(static_cast<int64_t>(XXH_readLE64(XXH3_kSecret + 8)));
  const __m256i secret16 = _mm256_set1_epi64x(static_cast<int64_t>(XXH_readLE64(XXH3_kSecret + 16)));
  const __m256i secret24 = _mm256_set1_epi64x(static_cast<int64_t>(XXH_readLE64(XXH3_kSecret + 24)));
  const __m256i start = _mm256_set1_epi64x(static_cast<int64_t>(17 * XXH_PRIME64_1));
  const __m256i prime = _mm256_set1_epi64x(static_cast<int64_t>(0x165667919E3779F9ULL));
  const __m256i prime_high = _mm256_srli_epi64(prime, 32);
  const __m256i non_negative = _mm256_set1_epi64x(feed_tag::kNonNegative);
  const __m256i tag_step = _mm256_set1_epi64x(feed_tag::kNonNegative - feed_tag::kNegative);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
    __m256i magnitude = v;
    __m256i tag = non_negative;
    if constexpr (kSigned) {
      const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), v);  // all ones or zero
      magnitude = _mm256_sub_epi64(_mm256_xor_si256(v, negative), negative);
      tag = _mm256_sub_epi64(non_negative, _mm256_and_si256(negative, tag_step));
    }
    const __m256i word0 = _mm256_or_si256(tag, _mm256_slli_epi64(magnitude, 8));
    const __m256i word8 = _mm256_srli_epi64(magnitude, 56);
    __m256i acc = _mm256_add_epi64(start, mul128_fold64(_mm256_xor_si256(word0, secret0), _mm256_xor_si256(word8, secret8)));
    acc = _mm256_add_epi64(acc, mul128_fold64(_mm256_xor_si256(magnitude, secret16), secret24));
    acc = _mm256_xor_si256(acc, _mm256_srli_epi64(acc, 37));
    acc = mul_low64(acc, prime, prime_high);
    acc = _mm256_xor_si256(acc, _mm256_srli_epi64(acc, 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), acc);
    for (int64_t j = 4; j < 8; ++j) out[i + j] = xxh3_of_integer(typed[i + j]);
  }
  return i;
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i broadcast(uint64_t v) {
  return _mm256_set1_epi64x(static_cast<int64_t>(v));
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i words_at(const char* a, const char* b, const char* c,
                                                                    const char* d) {
  return _mm256_set_epi64x(static_cast<int64_t>(XXH_readLE64(d)), static_cast<int64_t>(XXH_readLE64(c)),
                           static_cast<int64_t>(XXH_readLE64(b)), static_cast<int64_t>(XXH_readLE64(a)));
}

// Four rows of an offset layout whose values are 8 to 23 bytes long (feeds
// of 17 to 32 bytes, the commonest text), in the 64-bit lanes: the steps of
// xxh3_of_counted for that range. The feed's words at 0 and 8 are the header
// and the value's first bytes; the word at len - 8 lies in the value; the
// word at len - 16 lies in the value from 16 bytes on and straddles the
// length below (the variable shifts answer 0 where their count passes 63,
// which drops the side that does not apply). Every read stays inside the
// four values. Answers false, having stored nothing, when a value is outside
// that range.
template <class Offset>
[[gnu::target("avx2"), gnu::always_inline]] inline bool text_quad(const Offset* offsets, const char* data, uint8_t tag,
                                                                  uint64_t* out) noexcept {
  const auto o0 = static_cast<uint64_t>(offsets[0]), o1 = static_cast<uint64_t>(offsets[1]),
             o2 = static_cast<uint64_t>(offsets[2]), o3 = static_cast<uint64_t>(offsets[3]),
             o4 = static_cast<uint64_t>(offsets[4]);
  const uint64_t n0 = o1 - o0, n1 = o2 - o1, n2 = o3 - o2, n3 = o4 - o3;
  if (((n0 - 8) | (n1 - 8) | (n2 - 8) | (n3 - 8)) > 15) return false;
  const char *q0 = data + o0, *q1 = data + o1, *q2 = data + o2, *q3 = data + o3;
  auto back = [](uint64_t m) { return m >= 16 ? m - 16 : 0; };
  const __m256i size = _mm256_set_epi64x(static_cast<int64_t>(n3), static_cast<int64_t>(n2), static_cast<int64_t>(n1),
                                         static_cast<int64_t>(n0));
  const __m256i first = words_at(q0, q1, q2, q3);
  const __m256i last = words_at(q0 + n0 - 8, q1 + n1 - 8, q2 + n2 - 8, q3 + n3 - 8);
  const __m256i inner = words_at(q0 + back(n0), q1 + back(n1), q2 + back(n2), q3 + back(n3));
  const __m256i bits = _mm256_slli_epi64(size, 3);
  const __m256i head = _mm256_or_si256(broadcast(tag), _mm256_slli_epi64(size, 8));
  const __m256i word8 = _mm256_slli_epi64(first, 8);
  const __m256i straddling = _mm256_or_si256(_mm256_srlv_epi64(size, _mm256_sub_epi64(bits, broadcast(64))),
                                             _mm256_sllv_epi64(word8, _mm256_sub_epi64(broadcast(120), bits)));
  const __m256i long_value = _mm256_cmpgt_epi64(size, broadcast(15));
  const __m256i word_back16 = _mm256_or_si256(straddling, _mm256_and_si256(long_value, inner));
  const __m256i prime1 = broadcast(XXH_PRIME64_1);
  __m256i acc = _mm256_add_epi64(broadcast(9 * XXH_PRIME64_1), mul_low64(size, prime1, _mm256_srli_epi64(prime1, 32)));
  acc = _mm256_add_epi64(acc, mul128_fold64(_mm256_xor_si256(head, broadcast(XXH_readLE64(XXH3_kSecret))),
                                            _mm256_xor_si256(word8, broadcast(XXH_readLE64(XXH3_kSecret + 8)))));
  acc = _mm256_add_epi64(acc, mul128_fold64(_mm256_xor_si256(word_back16, broadcast(XXH_readLE64(XXH3_kSecret + 16))),
                                            _mm256_xor_si256(last, broadcast(XXH_readLE64(XXH3_kSecret + 24)))));
  acc = _mm256_xor_si256(acc, _mm256_srli_epi64(acc, 37));
  const __m256i prime = broadcast(0x165667919E3779F9ULL);
  acc = mul_low64(acc, prime, _mm256_srli_epi64(prime, 32));
  acc = _mm256_xor_si256(acc, _mm256_srli_epi64(acc, 32));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), acc);
  return true;
}

// Rows of an offset layout without nulls six at a time: four through
// text_quad where it takes them, two through offset_cell_xxh3 beside them,
// so the vector and the scalar units work at once (the share that kept both
// busiest). Answers how many rows it digested (a multiple of 6).
template <class Offset>
[[gnu::target("avx2")]] int64_t text_rows(const Offset* offsets, const char* data, int64_t data_size, uint8_t tag,
                                          int64_t n, uint64_t* out, std::vector<char>& scratch) {
  constexpr int64_t kVector = 4;
  constexpr int64_t kStep = kVector + 2;
  int64_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    if (!text_quad(offsets + i, data, tag, out + i)) {
      for (int64_t j = 0; j < kVector; ++j)
        out[i + j] = offset_cell_xxh3(offsets, data, data_size, tag, i + j, scratch);
    }
    for (int64_t j = kVector; j < kStep; ++j) out[i + j] = offset_cell_xxh3(offsets, data, data_size, tag, i + j, scratch);
  }
  return i;
}

[[gnu::target("avx512f"), gnu::always_inline]] inline __m512i broadcast8(uint64_t v) {
  return _mm512_set1_epi64(static_cast<int64_t>(v));
}

// Which word of each of eight values words_at8 reads: the first, the last,
// or the one 16 bytes before the end (the first for a value shorter than 16
// bytes, whose lane the caller clears).
enum WordOfValue { kFirstWord, kLastWord, kBackWord };

template <WordOfValue kWhich, class Offset>
[[gnu::always_inline]] inline int64_t word_of_value(const Offset* offsets, const char* data, int k) noexcept {
  const auto start = static_cast<int64_t>(offsets[k]);
  const auto end = static_cast<int64_t>(offsets[k + 1]);
  const int64_t at = kWhich == kFirstWord ? start : kWhich == kLastWord ? end - 8 : std::max(end - 16, start);
  return static_cast<int64_t>(XXH_readLE64(data + at));
}

// The chosen word of the values of rows 0 to 7, one to a lane.
template <WordOfValue kWhich, class Offset>
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512i words_at8(const Offset* offsets, const char* data) {
  return _mm512_set_epi64(word_of_value<kWhich>(offsets, data, 7), word_of_value<kWhich>(offsets, data, 6),
                          word_of_value<kWhich>(offsets, data, 5), word_of_value<kWhich>(offsets, data, 4),
                          word_of_value<kWhich>(offsets, data, 3), word_of_value<kWhich>(offsets, data, 2),
                          word_of_value<kWhich>(offsets, data, 1), word_of_value<kWhich>(offsets, data, 0));
}

// mul128_fold64 in the eight 64-bit lanes of AVX-512.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512i mul128_fold64x8(__m512i a, __m512i b) {
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  const __m512i a_high = _mm512_srli_epi64(a, 32);
  const __m512i b_high = _mm512_srli_epi64(b, 32);
  const __m512i p00 = _mm512_mul_epu32(a, b);
  const __m512i p01 = _mm512_mul_epu32(a, b_high);
  const __m512i p10 = _mm512_mul_epu32(a_high, b);
  const __m512i p11 = _mm512_mul_epu32(a_high, b_high);
  const __m512i middle = _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(p00, 32), _mm512_and_si512(p01, low32)),
                                          _mm512_and_si512(p10, low32));
  const __m512i low = _mm512_or_si512(_mm512_and_si512(p00, low32), _mm512_slli_epi64(middle, 32));
  const __m512i high = _mm512_add_epi64(_mm512_add_epi64(p11, _mm512_srli_epi64(p01, 32)),
                                        _mm512_add_epi64(_mm512_srli_epi64(p10, 32), _mm512_srli_epi64(middle, 32)));
  return _mm512_xor_si512(low, high);
}

// Eight rows of an offset layout whose values are 8 to 23 bytes long, in the
// 64-bit lanes of AVX-512: text_quad's steps. The words are read one by one
// and put into the lanes: three gathers measured slower than the rest of the
// step together, and the whole step a third slower than these loads.
// The word 16 bytes back is kept only where a value has 16 bytes or more.
// Every read stays inside the eight values. Answers false, having stored
// nothing, when a value is outside that range.
template <class Offset>
[[gnu::target("avx512f,avx512dq"), gnu::always_inline]] inline bool text_oct(const Offset* offsets, const char* data,
                                                                             uint8_t tag, uint64_t* out) noexcept {
  __m512i at;
  __m512i next;
  if constexpr (sizeof(Offset) == 4) {
    at = _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets)));
    next = _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + 1)));
  } else {
    at = _mm512_loadu_si512(offsets);
    next = _mm512_loadu_si512(offsets + 1);
  }
  const __m512i size = _mm512_sub_epi64(next, at);
  if (_mm512_cmpgt_epu64_mask(_mm512_sub_epi64(size, broadcast8(8)), broadcast8(15)) != 0) return false;
  const __mmask8 long_value = _mm512_cmpgt_epu64_mask(size, broadcast8(15));
  const __m512i first = words_at8<kFirstWord>(offsets, data);
  const __m512i last = words_at8<kLastWord>(offsets, data);
  const __m512i inner = _mm512_maskz_mov_epi64(long_value, words_at8<kBackWord>(offsets, data));
  const __m512i bits = _mm512_slli_epi64(size, 3);
  const __m512i head = _mm512_or_si512(broadcast8(tag), _mm512_slli_epi64(size, 8));
  const __m512i word8 = _mm512_slli_epi64(first, 8);
  const __m512i straddling = _mm512_or_si512(_mm512_srlv_epi64(size, _mm512_sub_epi64(bits, broadcast8(64))),
                                             _mm512_sllv_epi64(word8, _mm512_sub_epi64(broadcast8(120), bits)));
  const __m512i word_back16 = _mm512_or_si512(straddling, inner);
  __m512i acc = _mm512_mullo_epi64(_mm512_add_epi64(size, broadcast8(9)), broadcast8(XXH_PRIME64_1));
  acc = _mm512_add_epi64(acc, mul128_fold64x8(_mm512_xor_si512(head, broadcast8(XXH_readLE64(XXH3_kSecret))),
                                   _mm512_xor_si512(word8, broadcast8(XXH_readLE64(XXH3_kSecret + 8)))));
  acc = _mm512_add_epi64(acc, mul128_fold64x8(_mm512_xor_si512(word_back16, broadcast8(XXH_readLE64(XXH3_kSecret + 16))),
                                   _mm512_xor_si512(last, broadcast8(XXH_readLE64(XXH3_kSecret + 24)))));
  acc = _mm512_xor_si512(acc, _mm512_srli_epi64(acc, 37));
  acc = _mm512_mullo_epi64(acc, broadcast8(0x165667919E3779F9ULL));
  acc = _mm512_xor_si512(acc, _mm512_srli_epi64(acc, 32));
  _mm512_storeu_si512(out, acc);
  return true;
}

// Rows of an offset layout without nulls eight at a time, through text_oct
// where it takes them (unlike the AVX2 rows, no rows go through the scalar
// units beside the vector ones: with eight lanes that measured no faster).
// Answers how many rows it digested (a multiple of 8).
template <class Offset>
[[gnu::target("avx512f,avx512dq")]] int64_t text_rows_avx512(const Offset* offsets, const char* data,
                                                             int64_t data_size, uint8_t tag, int64_t n, uint64_t* out,
                                                             std::vector<char>& scratch) {
  constexpr int64_t kVector = 8;
  int64_t i = 0;
  for (; i + kVector <= n; i += kVector) {
    if (!text_oct(offsets + i, data, tag, out + i)) {
      for (int64_t j = 0; j < kVector; ++j)
        out[i + j] = offset_cell_xxh3(offsets, data, data_size, tag, i + j, scratch);
    }
  }
  _mm256_zeroupper();
  return i;
}

}  // namespace lanes
#endif

// The same for every row of an integer column: no feed goes through memory.
// 64-bit columns go eight rows at a time where the machine has AVX2. A
// column without nulls takes a loop that never looks at validity; the
// other stores the null digest over its null rows afterwards.
template <class T, DigestAlgorithm A, class Digest>
void plain_xxh3_integer_cells(const arrow::Array& column, const Digest& digest, const Store<A>& store) {
  const T* values = column.data()->GetValues<T>(1);
  const int64_t n = column.length();
  int64_t row = 0;
#if defined(__x86_64__)
  if constexpr (sizeof(T) == 8 && A == DigestAlgorithm::Xxh3_64 && std::endian::native == std::endian::little) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) row = lanes::integer_rows(values, n, reinterpret_cast<uint64_t*>(store.out));
  }
#endif
#pragma GCC unroll 4
  for (; row < n; ++row) store(row, xxh3_of_integer(values[row]));
  const uint8_t* validity = validity_of(column);
  if (validity == nullptr) return;
  const uint64_t null_digest = digest(kNullFeed, 1);
  const int64_t offset = column.offset();
  for (row = 0; row < n; ++row) {
    if (!arrow::bit_util::GetBit(validity, offset + row)) store(row, null_digest);
  }
}

// 21 (negative) or 29 and the 16-byte little-endian magnitude, written as
// three aligned words.
template <class T>
auto integer_feed(const arrow::Array& column) {
  return [values = values_of<T>(column)](int64_t row, char* feed) {
    const auto [tag, magnitude] = integer_tag_and_magnitude(values[row]);
    put_le64(feed, tag | (magnitude << 8));
    put_le64(feed + 8, magnitude >> 56);
    put_le64(feed + 16, 0);
  };
}

// 35 and the double's bits, every NaN as one NaN.
template <class Read>
auto float_feed(Read read) {
  return [read](int64_t row, char* feed) {
    const double value = read(row);
    const uint64_t bits = std::isnan(value) ? uint64_t{0x7FF8000000000000ULL} : std::bit_cast<uint64_t>(value);
    put_le64(feed, feed_tag::kFloat | (bits << 8));
    put_le64(feed + 8, bits >> 56);
  };
}

template <class ArrayType>
auto view_of(const arrow::Array& column) {
  return [&typed = static_cast<const ArrayType&>(column)](int64_t row) { return std::string_view(typed.GetView(row)); };
}

// The bytes rows [start, start + m) span: one subtraction of offsets, or the
// sum of the valid views' lengths (a null view's length is unspecified).
template <class ArrayType>
auto block_bytes_of(const arrow::Array& column) {
  const auto& typed = static_cast<const ArrayType&>(column);
  return [&typed](int64_t start, int64_t m, const uint8_t* validity, int64_t offset) -> std::size_t {
    if constexpr (requires { typed.value_offset(start); }) {
      return static_cast<std::size_t>(typed.value_offset(start + m) - typed.value_offset(start));
    } else {
      std::size_t sum = 0;
      for (int64_t i = 0; i < m; ++i) {
        if (validity == nullptr || arrow::bit_util::GetBit(validity, offset + start + i))
          sum += std::string_view(typed.GetView(start + i)).size();
      }
      return sum;
    }
  };
}

template <DigestAlgorithm A, class Digest>
bool run_layout(const arrow::Array& column, bool bytes_as_text, const Digest& digest, const Store<A>& store) {
  auto ints = [&]<class T>(std::type_identity<T>) {
    if constexpr (Digest::kPlainXxh3) plain_xxh3_integer_cells<T, A>(column, digest, store);
    else fixed_cells<17, A>(column, digest, store, integer_feed<T>(column));
  };
  auto floats = [&](auto&& write) { fixed_cells<9, A>(column, digest, store, write); };
  const uint8_t binary_tag = bytes_as_text ? feed_tag::kText : feed_tag::kBinary;
  switch (column.type_id()) {
    case arrow::Type::BOOL: {
      const uint8_t* bits = column.data()->buffers[1]->data();
      const int64_t offset = column.offset();
      fixed_cells<2, A>(column, digest, store, [bits, offset](int64_t row, char* feed) {
        feed[0] = static_cast<char>(feed_tag::kBoolean);
        feed[1] = static_cast<char>(arrow::bit_util::GetBit(bits, offset + row) ? 1 : 0);
      });
      return true;
    }
    case arrow::Type::INT8: ints(std::type_identity<int8_t>{}); return true;
    case arrow::Type::INT16: ints(std::type_identity<int16_t>{}); return true;
    case arrow::Type::INT32: ints(std::type_identity<int32_t>{}); return true;
    case arrow::Type::INT64: ints(std::type_identity<int64_t>{}); return true;
    case arrow::Type::UINT8: ints(std::type_identity<uint8_t>{}); return true;
    case arrow::Type::UINT16: ints(std::type_identity<uint16_t>{}); return true;
    case arrow::Type::UINT32: ints(std::type_identity<uint32_t>{}); return true;
    case arrow::Type::UINT64: ints(std::type_identity<uint64_t>{}); return true;
    case arrow::Type::HALF_FLOAT:
      floats(float_feed([values = values_of<uint16_t>(column)](int64_t row) {
        return arrow::util::Float16::FromBits(values[row]).ToDouble();
      }));
      return true;
    case arrow::Type::FLOAT:
      floats(float_feed([values = values_of<float>(column)](int64_t row) { return static_cast<double>(values[row]); }));
      return true;
    case arrow::Type::DOUBLE:
      floats(float_feed([values = values_of<double>(column)](int64_t row) { return values[row]; }));
      return true;
    case arrow::Type::BINARY:
      if constexpr (Digest::kPlainXxh3) return plain_xxh3_offset_cells<int32_t>(column, binary_tag, store), true;
      counted_cells<A>(column, binary_tag, digest, store, view_of<arrow::BinaryArray>(column), block_bytes_of<arrow::BinaryArray>(column)); return true;
    case arrow::Type::LARGE_BINARY:
      if constexpr (Digest::kPlainXxh3) return plain_xxh3_offset_cells<int64_t>(column, binary_tag, store), true;
      counted_cells<A>(column, binary_tag, digest, store, view_of<arrow::LargeBinaryArray>(column), block_bytes_of<arrow::LargeBinaryArray>(column)); return true;
    case arrow::Type::BINARY_VIEW: counted_cells<A>(column, binary_tag, digest, store, view_of<arrow::BinaryViewArray>(column), block_bytes_of<arrow::BinaryViewArray>(column)); return true;
    case arrow::Type::FIXED_SIZE_BINARY: counted_cells<A>(column, binary_tag, digest, store, view_of<arrow::FixedSizeBinaryArray>(column), block_bytes_of<arrow::FixedSizeBinaryArray>(column)); return true;
    case arrow::Type::STRING:
      if constexpr (Digest::kPlainXxh3) return plain_xxh3_offset_cells<int32_t>(column, feed_tag::kText, store), true;
      counted_cells<A>(column, feed_tag::kText, digest, store, view_of<arrow::StringArray>(column), block_bytes_of<arrow::StringArray>(column)); return true;
    case arrow::Type::LARGE_STRING:
      if constexpr (Digest::kPlainXxh3) return plain_xxh3_offset_cells<int64_t>(column, feed_tag::kText, store), true;
      counted_cells<A>(column, feed_tag::kText, digest, store, view_of<arrow::LargeStringArray>(column), block_bytes_of<arrow::LargeStringArray>(column)); return true;
    case arrow::Type::STRING_VIEW: counted_cells<A>(column, feed_tag::kText, digest, store, view_of<arrow::StringViewArray>(column), block_bytes_of<arrow::StringViewArray>(column)); return true;
    default: return false;
  }
}

template <DigestAlgorithm A>
std::expected<std::shared_ptr<arrow::Array>, ArrowRecordError> digest_pass(const HashState& prototype,
                                                                           const arrow::Array& column,
                                                                           bool bytes_as_text) {
  constexpr int64_t width = A == DigestAlgorithm::Xxh32 ? 4 : A == DigestAlgorithm::Xxh3_128 ? 16 : 8;
  const int64_t n = column.length();
  arrow::Result<std::unique_ptr<arrow::Buffer>> buffer = arrow::AllocateBuffer(n * width);
  if (!buffer.ok()) return std::unexpected(ArrowRecordError::arrow(buffer.status()));
  std::shared_ptr<arrow::Buffer> out(std::move(*buffer));
  std::shared_ptr<const std::string> secret = prototype.secret();
  const Store<A> store{out->mutable_data()};
  const bool plain = prototype.seed() == 0 && secret == nullptr;
  const bool known = plain ? run_layout<A>(column, bytes_as_text, OneShot<A, true>{0, nullptr}, store)
                           : run_layout<A>(column, bytes_as_text, OneShot<A>{prototype.seed(), secret.get()}, store);
  if (!known) return nullptr;
  std::shared_ptr<arrow::DataType> type = A == DigestAlgorithm::Xxh32      ? arrow::uint32()
                                          : A == DigestAlgorithm::Xxh3_128 ? arrow::fixed_size_binary(16)
                                                                           : arrow::uint64();
  return arrow::MakeArray(arrow::ArrayData::Make(std::move(type), n, {nullptr, std::move(out)}, 0));
}

}  // namespace

std::expected<std::shared_ptr<arrow::Array>, ArrowRecordError> typed_cell_digests(const HashState& prototype,
                                                                                  const arrow::Array& column,
                                                                                  bool bytes_as_text) {
  switch (prototype.algorithm()) {
    case DigestAlgorithm::Xxh32: return digest_pass<DigestAlgorithm::Xxh32>(prototype, column, bytes_as_text);
    case DigestAlgorithm::Xxh64: return digest_pass<DigestAlgorithm::Xxh64>(prototype, column, bytes_as_text);
    case DigestAlgorithm::Xxh3_64: return digest_pass<DigestAlgorithm::Xxh3_64>(prototype, column, bytes_as_text);
    case DigestAlgorithm::Xxh3_128: return digest_pass<DigestAlgorithm::Xxh3_128>(prototype, column, bytes_as_text);
  }
  return nullptr;
}

}  // namespace kestrum::xxhash
