#include "kestrum/serie/serie.h"

#include <arrow/array.h>
#include <arrow/c/bridge.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "kestrum/budget/defaults.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/field_path.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/field/arrow.h"
#include "kestrum/field/equality.h"
#include "kestrum/messages/diagnostic.h"
#include "kestrum/scalar/render.h"
#include "kestrum/serie/infer.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/serie/proven.h"
#include "kestrum/string/text.h"

namespace kestrum::serie {
namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;
using Tag = DataTypeKindTag;
using V = SerieVariant;

constexpr std::string_view kStoredRowPanic = "a stored row is one its field accepts: the door proved it";

constexpr std::string_view kStructureNames[kSerieVariantCount] = {
    "Run", "NullSerie", "BooleanSerie",
    "Int8Serie", "Int16Serie", "Int32Serie", "Int64Serie",
    "UInt8Serie", "UInt16Serie", "UInt32Serie", "UInt64Serie",
    "Float16Serie", "Float32Serie", "Float64Serie",
    "DateTimeSecondSerie", "DateTimeMillisecondSerie", "DateTimeMicrosecondSerie", "DateTimeNanosecondSerie",
    "Date32Serie", "Date64Serie",
    "Time32SecondSerie", "Time32MillisecondSerie", "Time64MicrosecondSerie", "Time64NanosecondSerie",
    "DurationSecondSerie", "DurationMillisecondSerie", "DurationMicrosecondSerie", "DurationNanosecondSerie",
    "IntervalYearMonthSerie", "IntervalDayTimeSerie", "IntervalMonthDayNanoSerie",
    "BinarySerie", "LargeBinarySerie", "BinaryViewSerie", "FixedBytesSerie",
    "Utf8StringSerie", "LargeUtf8StringSerie", "Utf8ViewStringSerie",
    "BinaryStringSerie", "LargeBinaryStringSerie", "BinaryViewStringSerie",
    "FixedStringSerie",
    "Utf8StringSerie", "Utf8StringSerie", "Utf8StringSerie", "Utf8StringSerie", "Utf8StringSerie",
    "Utf8StringSerie", "Utf8StringSerie", "Utf8StringSerie", "Utf8StringSerie", "Utf8StringSerie",
    "Utf8StringSerie", "Utf8StringSerie", "Utf8StringSerie", "Utf8StringSerie", "Utf8StringSerie",
    "Utf8StringSerie", "Utf8StringSerie", "Utf8StringSerie", "Utf8StringSerie",
    "FixedBytesSerie",
    "SerieSerie", "SerieViewSerie", "FixedSizeSerieSerie", "LargeSerieSerie", "LargeSerieViewSerie",
    "StructSerie", "UnionSerie", "DictionarySerie",
    "Decimal32Serie", "Decimal64Serie", "Decimal128Serie", "Decimal256Serie",
    "MapSerie", "MapSerie", "RunEndEncodedSerie", "VariantSerie", "BinarySerie", "BinarySerie",
};

V by_unit(TimeUnit unit, V second) {
  switch (unit) {
    case TimeUnit::Second: return second;
    case TimeUnit::Millisecond: return static_cast<V>(static_cast<int>(second) + 1);
    case TimeUnit::Microsecond: return static_cast<V>(static_cast<int>(second) + 2);
    default: return static_cast<V>(static_cast<int>(second) + 3);
  }
}

Error layout_error(const Field& field, std::string_view what) {
  return Error::invalid_record(Text::copy_unchecked(field.name().view()), Text::copy_unchecked(what));
}

uint64_t typed_len(const TypedSerie& t) noexcept { return static_cast<uint64_t>(t.array->length()); }

bool has_logical_nulls(V v) noexcept { return v == V::Union || v == V::Dictionary || v == V::RunEndEncoded; }

// The null rows an encoded column shows. Runs over values of the null type
// are all null, though those values carry no validity bitmap to say so.
int64_t logical_null_count(const arrow::Array& array) {
  if (array.type_id() == arrow::Type::RUN_END_ENCODED &&
      static_cast<const arrow::RunEndEncodedType&>(*array.type()).value_type()->id() == arrow::Type::NA) {
    return array.length();
  }
  return array.ComputeLogicalNullCount();
}

// One row's logical null state, without counting the whole column.
bool logical_row_is_null(const arrow::Array& array, int64_t row) {
  return logical_null_count(*array.Slice(row, 1)) == 1;
}


// Whether reading a stored row of this kind can be refused: kinds whose rows
// are checked as they are read (text-coded kinds, non-UTF-8 and bounded
// strings, sized bytes, duration32, variants).
bool leaf_read_can_fail(const DataType& t) {
  if (t.tag() == Tag::Duration32 || t.tag() == Tag::SizedBinary || t.tag() == Tag::Variant) return true;
  if (t.is_code() || t.tag() == Tag::Version || t.tag() == Tag::Url || t.tag() == Tag::Urn ||
      t.tag() == Tag::Timezone || t.tag() == Tag::MimeType || t.tag() == Tag::MediaType) {
    return true;
  }
  std::optional<std::pair<uint8_t, uint32_t>> leaf = t.string_leaf();
  return leaf.has_value() && leaf->first >= 3;
}

#if defined(__x86_64__)
// The whole 128-byte blocks at the start of `bytes` that hold only ASCII,
// four AVX2 vectors or-ed together before one test.
__attribute__((target("avx2"))) std::size_t ascii_blocks_avx2(const uint8_t* bytes, std::size_t n) noexcept {
  std::size_t at = 0;
  for (; at + 128 <= n; at += 128) {
    const auto* v = reinterpret_cast<const __m256i*>(bytes + at);
    __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                                  _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
    if (_mm256_movemask_epi8(any) != 0) break;
  }
  return at;
}
#endif

// The length of the ASCII run that starts `bytes`, found a block at a time
// (a whole block's words or-ed together before one test).
std::size_t ascii_prefix(const uint8_t* bytes, std::size_t n) noexcept {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t at = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) at = ascii_blocks_avx2(bytes, n);
#endif
  for (; at + 64 <= n; at += 64) {
    uint64_t w[8];
    std::memcpy(w, bytes + at, 64);
    if (((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & kHigh) != 0) break;
  }
  while (at < n && bytes[at] < 0x80) ++at;
  return at;
}

// The UTF-8 of a string array's present values, checked in one pass over
// its bytes: the bytes from the first offset to the last are valid UTF-8 and
// no value starts inside a character, so every value is valid UTF-8 on its
// own. ASCII is the common text: its run from the start is found a block at
// a time, and neither a character nor a value start can lie inside it, so
// only the bytes after it and the offsets that point there are looked at.
// Absent rows may span bytes the check refuses; then the answer is nothing
// and the caller checks value by value. The offsets are known monotonic.
template <class ArrayType>
bool utf8_in_one_pass(const arrow::Array& array) {
  const auto& strings = static_cast<const ArrayType&>(array);
  const int64_t n = strings.length();
  if (n == 0) return true;
  const auto* offsets = strings.raw_value_offsets();
  const uint8_t* data = strings.raw_data();
  const int64_t first = offsets[0];
  const int64_t last = offsets[n];
  if (last == first) return true;
  const int64_t rest = first + static_cast<int64_t>(ascii_prefix(data + first, static_cast<std::size_t>(last - first)));
  if (rest == last) return true;
  if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data + rest), static_cast<std::size_t>(last - rest)))) {
    return false;
  }
  // The value starts past the ASCII run and before the end, each looked at
  // without a branch.
  const auto* from = std::lower_bound(offsets + 1, offsets + n, rest);
  const auto* to = std::lower_bound(from, offsets + n, last);
  uint8_t inside = 0;
  for (const auto* at = from; at < to; ++at) inside |= static_cast<uint8_t>((data[*at] & 0xC0) == 0x80);
  return inside == 0;
}

#if defined(__x86_64__)
// How many of the first `length` offset steps were checked as ascending,
// four AVX2 vectors at a time; -1 when one of them descends.
template <class Offset>
__attribute__((target("avx2"))) int64_t offsets_ascend_avx2(const Offset* offsets, int64_t length) noexcept {
  constexpr int kLanes = 32 / sizeof(Offset);
  int64_t i = 0;
  for (; i + 4 * kLanes <= length; i += 4 * kLanes) {
    __m256i descending = _mm256_setzero_si256();
    for (int k = 0; k < 4 * kLanes; k += kLanes) {
      __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + i + k));
      __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + i + k + 1));
      __m256i down = sizeof(Offset) == 4 ? _mm256_cmpgt_epi32(here, next) : _mm256_cmpgt_epi64(here, next);
      descending = _mm256_or_si256(descending, down);
    }
    if (!_mm256_testz_si256(descending, descending)) return -1;
  }
  return i;
}
#endif

// The offsets of a string array checked as Arrow's full check of its bytes
// checks them (each within the data, none below the one before), in one
// branch-free pass; the buffers' sizes were checked first. A refusal is left
// to Arrow's check for its message.
template <class Offset>
bool offsets_in_order(const arrow::ArrayData& d) {
  if (d.length == 0) return true;
  const Offset* offsets = d.GetValues<Offset>(1);
  const int64_t size = d.buffers.size() > 2 && d.buffers[2] ? d.buffers[2]->size() : 0;
  if (offsets == nullptr || offsets[0] < 0 || offsets[d.length] > size) return false;
  int64_t i = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    i = offsets_ascend_avx2(offsets, d.length);
    if (i < 0) return false;
  }
#endif
  // Blocks of a fixed count, which the compiler turns into vector compares.
  constexpr int64_t kBlock = 16;
  for (; i + kBlock <= d.length; i += kBlock) {
    Offset descending = 0;
    for (int64_t k = 0; k < kBlock; ++k) descending |= static_cast<Offset>(offsets[i + k + 1] < offsets[i + k]);
    if (descending != 0) return false;
  }
  for (; i < d.length; ++i) {
    if (offsets[i + 1] < offsets[i]) return false;
  }
  return true;
}

// Whether the `n` bytes at `at` are all ASCII: a short value a word at a
// time, a long one a block at a time.
bool all_ascii(const uint8_t* at, std::size_t n) noexcept {
  if (n >= 128) return ascii_prefix(at, n) == n;
  uint64_t any = 0;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t word = 0;
    std::memcpy(&word, at + k, sizeof word);
    any |= word;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, at + k, n - k);
  return ((any | tail) & 0x8080808080808080ULL) == 0;
}

// The views of a binary or string view array checked as Arrow's full check
// checks them, in one pass over the views: every present view's size is not
// negative; an inline view's bytes past its size are zero; any other names a
// data buffer that holds its bytes, and its prefix is their first four; and,
// for text, its bytes are UTF-8, an ASCII view passed without a call. Absent
// rows are not read. The layout was checked first (the views cover the rows).
bool views_hold(const arrow::ArrayData& d, bool text) {
  using View = arrow::BinaryViewType::c_type;
  if (d.length == 0) return true;
  const View* views = d.GetValues<View>(1);
  if (views == nullptr) return false;
  const uint8_t* bits = d.buffers[0] != nullptr ? d.buffers[0]->data() : nullptr;
  const std::size_t data_count = d.buffers.size() - 2;
  const std::shared_ptr<arrow::Buffer>* data = d.buffers.data() + 2;
  constexpr int kInline = arrow::BinaryViewType::kInlineSize;
  for (int64_t i = 0; i < d.length; ++i) {
    if (bits != nullptr && !arrow::bit_util::GetBit(bits, d.offset + i)) continue;
    const View& v = views[i];
    // The view as two words: the size and the first four inline bytes, then
    // the other eight.
    uint64_t w[2];
    std::memcpy(w, &v, sizeof w);
    const int32_t size = v.size();
    if (size >= 0 && size <= kInline) {
      // Inline: the bytes past the size are zero, and a value none of whose
      // bytes has its high bit is ASCII.
      const uint64_t past0 = size >= 4 ? 0 : ~uint64_t{0} << (32 + 8 * size);
      const uint64_t past1 = size <= 4 ? ~uint64_t{0} : size == kInline ? 0 : ~uint64_t{0} << (8 * (size - 4));
      if (((w[0] & past0) | (w[1] & past1)) != 0) return false;
      const bool ascii = ((w[0] & 0x8080808000000000ULL) | (w[1] & 0x8080808080808080ULL)) == 0;
      if (text && !ascii &&
          !is_valid_utf8(std::string_view(reinterpret_cast<const char*>(v.inlined.data.data()),
                                          static_cast<std::size_t>(size)))) {
        return false;
      }
      continue;
    }
    if (size < 0) return false;
    const int32_t index = v.ref.buffer_index;
    const int32_t offset = v.ref.offset;
    if (index < 0 || offset < 0 || static_cast<std::size_t>(index) >= data_count) return false;
    const arrow::Buffer* buffer = data[index].get();
    if (buffer == nullptr || static_cast<int64_t>(size) + offset > buffer->size()) return false;
    const uint8_t* at = buffer->data() + offset;
    if (std::memcmp(at, v.ref.prefix.data(), arrow::BinaryViewType::kPrefixSize) != 0) return false;
    if (text) {
      const auto n = static_cast<std::size_t>(size);
      if (!all_ascii(at, n) && !is_valid_utf8(std::string_view(reinterpret_cast<const char*>(at), n))) return false;
    }
  }
  return true;
}

#if defined(__x86_64__)
// The count of set bits of each of 32 bytes, at most 8 each: each byte's
// two nibbles looked up in a table of their counts.
__attribute__((target("avx2"))) inline __m256i byte_counts(const uint8_t* at) noexcept {
  const __m256i counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                          2, 2, 3, 2, 3, 3, 4);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i low = _mm256_shuffle_epi8(counts, _mm256_and_si256(v, nibble));
  const __m256i high = _mm256_shuffle_epi8(counts, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  return _mm256_add_epi8(low, high);
}

// The set bits of `n` whole bytes, 128 at a time: four blocks of 32 byte
// counts summed per byte (at most 32), then per lane. The bytes left over
// are counted a word, then a byte, at a time.
__attribute__((target("avx2,popcnt"))) uint64_t set_bits_avx2(const uint8_t* p, std::size_t n) noexcept {
  const __m256i zero = _mm256_setzero_si256();
  __m256i lanes = zero;
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i bytes = _mm256_add_epi8(_mm256_add_epi8(byte_counts(p + i), byte_counts(p + i + 32)),
                                          _mm256_add_epi8(byte_counts(p + i + 64), byte_counts(p + i + 96)));
    lanes = _mm256_add_epi64(lanes, _mm256_sad_epu8(bytes, zero));
  }
  for (; i + 32 <= n; i += 32) lanes = _mm256_add_epi64(lanes, _mm256_sad_epu8(byte_counts(p + i), zero));
  uint64_t total = static_cast<uint64_t>(_mm256_extract_epi64(lanes, 0)) +
                   static_cast<uint64_t>(_mm256_extract_epi64(lanes, 1)) +
                   static_cast<uint64_t>(_mm256_extract_epi64(lanes, 2)) +
                   static_cast<uint64_t>(_mm256_extract_epi64(lanes, 3));
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    total += static_cast<uint64_t>(__builtin_popcountll(w));
  }
  for (; i < n; ++i) total += static_cast<uint64_t>(__builtin_popcount(p[i]));
  return total;
}

// The same 256 bytes at a time in 64-byte blocks, where the processor has
// AVX-512BW; the bytes left over are counted as above.
__attribute__((target("avx512f,avx512bw"))) inline __m512i byte_counts_512(const uint8_t* at) noexcept {
  const __m512i counts = _mm512_set4_epi32(0x04030302, 0x03020201, 0x03020201, 0x02010100);
  const __m512i nibble = _mm512_set1_epi8(0x0f);
  const __m512i v = _mm512_loadu_si512(at);
  const __m512i low = _mm512_shuffle_epi8(counts, _mm512_and_si512(v, nibble));
  const __m512i high = _mm512_shuffle_epi8(counts, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
  return _mm512_add_epi8(low, high);
}

__attribute__((target("avx512f,avx512bw,avx2,popcnt"))) uint64_t set_bits_avx512(const uint8_t* p,
                                                                                 std::size_t n) noexcept {
  const __m512i zero = _mm512_setzero_si512();
  __m512i lanes = zero;
  std::size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    const __m512i bytes = _mm512_add_epi8(_mm512_add_epi8(byte_counts_512(p + i), byte_counts_512(p + i + 64)),
                                          _mm512_add_epi8(byte_counts_512(p + i + 128), byte_counts_512(p + i + 192)));
    lanes = _mm512_add_epi64(lanes, _mm512_sad_epu8(bytes, zero));
  }
  alignas(64) uint64_t sums[8];
  _mm512_store_si512(sums, lanes);
  uint64_t total = 0;
  for (uint64_t s : sums) total += s;
  return total + set_bits_avx2(p + i, n - i);
}
#endif

// The set bits of `length` bits from bit `offset`: a long bitmap's whole
// bytes counted 128 or 256 at a time where the processor can, its first and last
// part bytes (and any short bitmap) by Arrow's count.
int64_t set_bits(const uint8_t* bits, int64_t offset, int64_t length) noexcept {
#if defined(__x86_64__)
  constexpr int64_t kLong = 4096;
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  if (avx2 && length >= kLong) {
    const int64_t head = (8 - offset % 8) % 8;
    const int64_t whole = (length - head) / 8;
    const int64_t tail = length - head - whole * 8;
    const int64_t first = (offset + head) / 8;
    return arrow::internal::CountSetBits(bits, offset, head) +
           static_cast<int64_t>((avx512 ? set_bits_avx512 : set_bits_avx2)(bits + first, static_cast<std::size_t>(whole))) +
           arrow::internal::CountSetBits(bits, (first + whole) * 8, tail);
  }
#endif
  return arrow::internal::CountSetBits(bits, offset, length);
}

}  // namespace

bool null_count_holds(const arrow::ArrayData& d) noexcept {
  const int64_t stated = d.null_count.load(std::memory_order_relaxed);
  if (stated == arrow::kUnknownNullCount) return true;
  const uint8_t* bits = !d.buffers.empty() && d.buffers[0] != nullptr ? d.buffers[0]->data() : nullptr;
  if (bits == nullptr) return stated == 0;
  return set_bits(bits, d.offset, d.length) == d.length - stated;
}

// Arrow's full check of an array from outside. The offset byte and string
// layouts are first checked as bytes (offsets and lengths), the strings then
// for their UTF-8 in one pass, which costs a fraction of Arrow's check value
// by value; the views are checked in one pass over them. A refusal falls back
// to Arrow's own check for its message.
arrow::Status validate_arrow_array_full(const arrow::Array& array) {
  std::shared_ptr<arrow::DataType> bytes;
  switch (array.type_id()) {
    case arrow::Type::STRING: bytes = arrow::binary(); break;
    case arrow::Type::LARGE_STRING: bytes = arrow::large_binary(); break;
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY: break;
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY_VIEW: {
      ARROW_RETURN_NOT_OK(array.Validate());
      const arrow::ArrayData& d = *array.data();
      const bool held = null_count_holds(d) && views_hold(d, array.type_id() == arrow::Type::STRING_VIEW);
      return held ? arrow::Status::OK() : array.ValidateFull();
    }
    default: return array.ValidateFull();
  }
  ARROW_RETURN_NOT_OK(array.Validate());
  // Arrow's full check holds the stated null count to the bitmap.
  if (!null_count_holds(*array.data())) return array.ValidateFull();
  const bool narrow = array.type_id() == arrow::Type::STRING || array.type_id() == arrow::Type::BINARY;
  const bool ordered = narrow ? offsets_in_order<int32_t>(*array.data()) : offsets_in_order<int64_t>(*array.data());
  if (bytes == nullptr) return ordered ? arrow::Status::OK() : array.ValidateFull();
  if (!ordered) {
    auto as_bytes = array.View(bytes);
    if (!as_bytes.ok()) return array.ValidateFull();
    ARROW_RETURN_NOT_OK((*as_bytes)->ValidateFull());
  }
  const bool valid = array.type_id() == arrow::Type::STRING ? utf8_in_one_pass<arrow::StringArray>(array)
                                                             : utf8_in_one_pass<arrow::LargeStringArray>(array);
  return valid ? arrow::Status::OK() : array.ValidateFull();
}

bool reads_can_fail(const DataType& t) { return leaf_read_can_fail(t) || any_type_below(t, &leaf_read_can_fail); }

bool any_type_below(const DataType& t, const std::function<bool(const DataType&)>& pred) {
  for (std::size_t i = 0; i < datatype::child_count(t); ++i) {
    const DataType& child = datatype::child_at(t, i)->dtype();
    if (pred(child) || any_type_below(child, pred)) return true;
  }
  if (t.tag() == Tag::Dictionary) {
    const DataType& value = t.dictionary_type()->value;
    return pred(value) || any_type_below(value, pred);
  }
  return false;
}

std::string_view serie_structure_name(SerieVariant variant) noexcept {
  return kStructureNames[static_cast<uint8_t>(variant)];
}

void render_serie_debug(string::DiagnosticWriter& w, const Serie& column) {
  if (column.is_run()) {
    const Arc<Run> rows = serie_scalars(column);
    std::vector<string::RenderItem> items;
    for (const Scalar& row : *rows) {
      items.emplace_back([&row](string::DiagnosticWriter& x) { scalar::render_scalar(x, row); });
    }
    w.tuple1("Run", [&items](string::DiagnosticWriter& x) { x.list(items); });
    return;
  }
  const Field& field = column.typed()->field;
  const uint64_t len = serie_len(column);
  const uint64_t nulls = serie_null_count(column);
  const string::RenderField entries[3] = {
      {"field", [&field](string::DiagnosticWriter& x) { x.write(field::field_to_text(field)); }},
      {"len", [len](string::DiagnosticWriter& x) { x.unsigned_integer(len); }},
      {"nulls", [nulls](string::DiagnosticWriter& x) { x.unsigned_integer(nulls); }},
  };
  w.record(serie_structure_name(column.variant()), entries);
}

// ---- The model ---------------------------------------------------------------------

namespace {
// Every empty run shares one block.
const Arc<Run>& empty_run() {
  static const Arc<Run> empty = Arc<Run>::make();
  return empty;
}
}  // namespace

Serie::Serie() : run_(empty_run()) {}

Serie Serie::from_run(Arc<Run> run) {
  Serie s;
  s.run_ = std::move(run);
  return s;
}

Serie::Serie(SerieVariant variant, Arc<TypedSerie> structure) noexcept
    : variant_(variant), typed_(std::move(structure)) {}

Serie Serie::from_typed(SerieVariant variant, Arc<TypedSerie> structure) {
  KS_ASSERT(variant != SerieVariant::Run, "a typed column names a typed variant");
  return Serie(variant, std::move(structure));
}

bool Serie::shares_structure_with(const Serie& other) const noexcept {
  return variant_ == other.variant_ && (is_run() ? run_.same_block(other.run_) : typed_.same_block(other.typed_));
}

TypedSerie& Serie::make_unique() {
  KS_ASSERT(!is_run(), "a run is never changed in place");
  return typed_.make_mut();
}

// ---- Building ------------------------------------------------------------------------

Result<SerieVariant> serie_variant_of(const Field& field) {
  const DataType& t = field.dtype();
  switch (t.tag()) {
    case Tag::Null: return V::Null;
    case Tag::Boolean: return V::Boolean;
    case Tag::Int8: return V::Int8;
    case Tag::Int16: return V::Int16;
    case Tag::Int32: return V::Int32;
    case Tag::Int64: return V::Int64;
    case Tag::UInt8: return V::UInt8;
    case Tag::UInt16: return V::UInt16;
    case Tag::UInt32: return V::UInt32;
    case Tag::UInt64: return V::UInt64;
    case Tag::Float16: return V::Float16;
    case Tag::Float32: return V::Float32;
    case Tag::Float64: return V::Float64;
    case Tag::DateTime64: return by_unit(t.unit(), V::DateTimeSecond);
    case Tag::Date32: return V::Date32;
    case Tag::Date64: return V::Date64;
    case Tag::Time32: return t.unit() == TimeUnit::Second ? V::Time32Second : V::Time32Millisecond;
    case Tag::Time64: return t.unit() == TimeUnit::Microsecond ? V::Time64Microsecond : V::Time64Nanosecond;
    case Tag::Duration32:
    case Tag::Duration64: return by_unit(t.unit(), V::DurationSecond);
    case Tag::Interval:
      return t.unit() == TimeUnit::YearMonth ? V::IntervalYearMonth
             : t.unit() == TimeUnit::DayTime ? V::IntervalDayTime
                                             : V::IntervalMonthDayNano;
    case Tag::Country: return V::Country;
    case Tag::Ccy: return V::Ccy;
    case Tag::MicCode: return V::Mic;
    case Tag::CfiCode: return V::Cfi;
    case Tag::IsinCode: return V::Isin;
    case Tag::Side: return V::Side;
    case Tag::State: return V::State;
    case Tag::TimeInForce: return V::TimeInForce;
    case Tag::Version: return V::Version;
    case Tag::Url: return V::Url;
    case Tag::Urn: return V::Urn;
    case Tag::Timezone: return V::Timezone;
    case Tag::MimeType: return V::MimeType;
    case Tag::MediaType: return V::MediaType;
    case Tag::CusipCode: return V::Cusip;
    case Tag::SedolCode: return V::Sedol;
    case Tag::BloombergCode: return V::Bloomberg;
    case Tag::FIGICode: return V::Figi;
    case Tag::Unit: return V::Unit;
    case Tag::Uuid: return V::Uuid;
    case Tag::Serie: return V::Serie;
    case Tag::SerieView: return V::SerieView;
    case Tag::FixedSizeSerie: return V::FixedSizeSerie;
    case Tag::LargeSerie: return V::LargeSerie;
    case Tag::LargeSerieView: return V::LargeSerieView;
    case Tag::Struct: return V::Struct;
    case Tag::Union: return V::Union;
    case Tag::Dictionary: return V::Dictionary;
    case Tag::Decimal32: return V::Decimal32;
    case Tag::Decimal64: return V::Decimal64;
    case Tag::Decimal128: return V::Decimal128;
    case Tag::Decimal256: return V::Decimal256;
    case Tag::Map: return V::Map;
    case Tag::SortedMap: return V::SortedMap;
    case Tag::RunEndEncoded: return V::RunEndEncoded;
    case Tag::Variant: return V::Variant;
    case Tag::Geometry: return V::Geometry;
    case Tag::Geography: return V::Geography;
    default: break;
  }
  // Byte and string kinds follow the Arrow layout their field projects to.
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::DataType> arrow_type, datatype::datatype_to_arrow(t));
  bool text = t.is_string();
  switch (arrow_type->id()) {
    case arrow::Type::BINARY: return text ? V::BinaryString : V::Binary;
    case arrow::Type::LARGE_BINARY: return text ? V::LargeBinaryString : V::LargeBinary;
    case arrow::Type::BINARY_VIEW: return text ? V::BinaryViewString : V::BinaryView;
    case arrow::Type::FIXED_SIZE_BINARY: return text ? V::FixedString : V::FixedBytes;
    case arrow::Type::STRING: return V::Utf8String;
    case arrow::Type::LARGE_STRING: return V::LargeUtf8String;
    case arrow::Type::STRING_VIEW: return V::Utf8ViewString;
    default: break;
  }
  panic("every data type kind has a column variant: the kind table lists them all");
}

Result<Serie> serie_from_arrow(Field field, std::shared_ptr<arrow::Array> array, BufferCheck check) {
  KS_ASSERT(array != nullptr, "a column is built over an array");
  KS_ASSIGN_OR_RETURN(SerieVariant variant, serie_variant_of(field));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::DataType> projected, datatype::datatype_to_arrow(field.dtype()));
  if (array->type_id() == arrow::Type::EXTENSION) {
    array = static_cast<const arrow::ExtensionArray&>(*array).storage();
  }
  if (!array->type()->Equals(*projected)) {
    if (!same_layout(*array->type(), *projected)) {
      return layout_error(field, fmt::format("Arrow datatype {} differs from the {} field's {}",
                                             array->type()->ToString(), field.name().view(), projected->ToString()));
    }
    auto viewed = array->View(projected);
    if (!viewed.ok()) return Error::arrow(viewed.status());
    array = std::move(viewed).ValueUnsafe();
  }
  // Every later read trusts offsets, views, run ends and type ids: they are
  // checked once here, reading the buffers without copying them.
  if (check == BufferCheck::Full) {
    if (arrow::Status st = validate_arrow_array_full(*array); !st.ok()) return Error::arrow(st);
  }
  if (std::optional<std::string> refused = absent_rows_refusal(field, *array)) return layout_error(field, *refused);
  return Serie::from_typed(variant, Arc<TypedSerie>::make(TypedSerie{std::move(field), std::move(array),
                                                                      &arrow_row_scalar}));
}

namespace {

// Rows of an array to look at: every row (no flags) or the flagged ones.
using RowFlags = std::vector<bool>;

bool has_logical_nulls(arrow::Type::type id) noexcept {
  return id == arrow::Type::SPARSE_UNION || id == arrow::Type::DENSE_UNION || id == arrow::Type::DICTIONARY ||
         id == arrow::Type::RUN_END_ENCODED;
}

// The absent rows among those looked at: the array's own validity, or the
// logical nulls of union, dictionary and run-end arrays, which hold their
// nulls in their children.
int64_t absent_rows(const arrow::Array& array, const RowFlags* rows) {
  const bool logical = has_logical_nulls(array.type_id());
  if (rows == nullptr) return logical ? logical_null_count(array) : array.null_count();
  if (!logical && array.null_count() == 0) return 0;
  int64_t absent = 0;
  for (int64_t i = 0; i < array.length(); ++i) {
    if (!(*rows)[static_cast<std::size_t>(i)]) continue;
    if (!logical) {
      absent += array.IsNull(i) ? 1 : 0;
      continue;
    }
    absent += logical_row_is_null(array, i) ? 1 : 0;
  }
  return absent;
}

// The field of a list-like array's items: a sequence's item field, a map's
// entries field.
const Field* item_field_of(const DataType& t, const arrow::Array& array) {
  if (array.type_id() != arrow::Type::MAP) return t.item_field();
  return t.map_type() != nullptr ? &t.map_type()->entries : nullptr;
}

// Whether a field that is not nullable, at or below `field`, meets an
// absent row anywhere in `array` (before looking at which rows count).
bool may_refuse(const Field& field, const arrow::Array& array) {
  if (!field.nullable() && absent_rows(array, nullptr) > 0) return true;
  const DataType& t = field.dtype();
  switch (array.type_id()) {
    case arrow::Type::STRUCT: {
      if (t.tag() != Tag::Struct) return false;
      const auto& record = static_cast<const arrow::StructArray&>(array);
      std::span<const Field> children = t.struct_fields();
      const std::size_t n = std::min<std::size_t>(children.size(), static_cast<std::size_t>(record.num_fields()));
      for (std::size_t c = 0; c < n; ++c) {
        if (may_refuse(children[c], *record.field(static_cast<int>(c)))) return true;
      }
      return false;
    }
    case arrow::Type::LIST: case arrow::Type::LARGE_LIST: case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::LIST_VIEW: case arrow::Type::LARGE_LIST_VIEW: case arrow::Type::MAP: {
      const Field* item = item_field_of(t, array);
      return item != nullptr && may_refuse(*item, *arrow::MakeArray(array.data()->child_data[0]));
    }
    default:
      return false;
  }
}

// The rows of `array` that are looked at and present.
RowFlags present_rows(const arrow::Array& array, const RowFlags* rows) {
  RowFlags out(static_cast<std::size_t>(array.length()));
  for (int64_t i = 0; i < array.length(); ++i) {
    out[static_cast<std::size_t>(i)] = (rows == nullptr || (*rows)[static_cast<std::size_t>(i)]) && array.IsValid(i);
  }
  return out;
}

// The items of the present rows of a list-like array, flagged over its
// values array (items outside every present row are hidden).
template <class ListArray>
RowFlags present_items(const ListArray& list, const RowFlags* rows) {
  RowFlags items(static_cast<std::size_t>(list.values()->length()));
  for (int64_t i = 0; i < list.length(); ++i) {
    if ((rows != nullptr && !(*rows)[static_cast<std::size_t>(i)]) || list.IsNull(i)) continue;
    const auto start = static_cast<int64_t>(list.value_offset(i));
    const auto end = start + static_cast<int64_t>(list.value_length(i));
    for (int64_t k = start; k < end; ++k) items[static_cast<std::size_t>(k)] = true;
  }
  return items;
}

std::optional<std::string> refusal_at(const Field& field, const arrow::Array& array, const RowFlags* rows);

template <class ListArray>
std::optional<std::string> items_refusal(const Field& item, const arrow::Array& array, const RowFlags* rows) {
  const auto& list = static_cast<const ListArray&>(array);
  RowFlags items = present_items(list, rows);
  return refusal_at(item, *list.values(), &items);
}

std::optional<std::string> refusal_at(const Field& field, const arrow::Array& array, const RowFlags* rows) {
  if (!field.nullable()) {
    const int64_t absent = absent_rows(array, rows);
    // A type whose default is a null (the null type, and encodings over
    // it) holds absent rows under any nullability.
    Result<bool> null_default = absent > 0 ? budget::default_is_null(field.dtype()) : Result<bool>(true);
    if (absent > 0 && !(null_default && *null_default)) {
      return fmt::format("column {} is not null, got {} absent of {} rows", field.name().view(), absent,
                         array.length());
    }
  }
  const DataType& t = field.dtype();
  switch (array.type_id()) {
    case arrow::Type::STRUCT: {
      if (t.tag() != Tag::Struct) return std::nullopt;
      const auto& record = static_cast<const arrow::StructArray&>(array);
      std::span<const Field> children = t.struct_fields();
      const std::size_t n = std::min<std::size_t>(children.size(), static_cast<std::size_t>(record.num_fields()));
      // A child's row under an absent record is not the child's to hold.
      std::optional<RowFlags> present;
      if (rows != nullptr || array.null_count() > 0) present = present_rows(array, rows);
      for (std::size_t c = 0; c < n; ++c) {
        std::shared_ptr<arrow::Array> child = record.field(static_cast<int>(c));
        if (!may_refuse(children[c], *child)) continue;
        if (auto refused = refusal_at(children[c], *child, present ? &*present : nullptr)) return refused;
      }
      return std::nullopt;
    }
    case arrow::Type::LIST: case arrow::Type::LARGE_LIST: case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::LIST_VIEW: case arrow::Type::LARGE_LIST_VIEW: case arrow::Type::MAP: {
      const Field* item = item_field_of(t, array);
      if (item == nullptr) return std::nullopt;
      switch (array.type_id()) {
        case arrow::Type::LIST: case arrow::Type::MAP: return items_refusal<arrow::ListArray>(*item, array, rows);
        case arrow::Type::LARGE_LIST: return items_refusal<arrow::LargeListArray>(*item, array, rows);
        case arrow::Type::FIXED_SIZE_LIST: return items_refusal<arrow::FixedSizeListArray>(*item, array, rows);
        case arrow::Type::LIST_VIEW: return items_refusal<arrow::ListViewArray>(*item, array, rows);
        default: return items_refusal<arrow::LargeListViewArray>(*item, array, rows);
      }
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> absent_rows_refusal(const Field& field, const arrow::Array& array) {
  if (!may_refuse(field, array)) return std::nullopt;
  return refusal_at(field, array, nullptr);
}

Result<Serie> serie_from_foreign_arrow(Field field, std::shared_ptr<arrow::Array> array, BufferCheck check) {
  KS_ASSIGN_OR_RETURN(Serie column, serie_from_arrow(std::move(field), std::move(array), check));
  KS_TRY(check_outside_rows(column));
  return column;
}

namespace {

// Timestamps of one unit whose zones name one zone, the one by an alias of
// the other ("Etc/UTC" and "UTC", "Asia/Calcutta" and "Asia/Kolkata"): the
// zone a peer writes is the zone the system reads.
bool same_timestamp_layout(const arrow::DataType& a, const arrow::DataType& b) {
  const auto& ta = static_cast<const arrow::TimestampType&>(a);
  const auto& tb = static_cast<const arrow::TimestampType&>(b);
  if (ta.unit() != tb.unit()) return false;
  if (ta.timezone() == tb.timezone()) return true;
  if (ta.timezone().empty() || tb.timezone().empty()) return false;
  Result<uint32_t> za = datatype::parse_timezone_id(ta.timezone());
  Result<uint32_t> zb = datatype::parse_timezone_id(tb.timezone());
  return za && zb && *za == *zb;
}

}  // namespace

bool same_layout(const arrow::DataType& a, const arrow::DataType& b) {
  // An extension type lays out as its storage.
  if (a.id() == arrow::Type::EXTENSION) {
    return same_layout(*static_cast<const arrow::ExtensionType&>(a).storage_type(), b);
  }
  if (b.id() == arrow::Type::EXTENSION) {
    return same_layout(a, *static_cast<const arrow::ExtensionType&>(b).storage_type());
  }
  if (a.id() != b.id()) return false;
  if (a.id() == arrow::Type::TIMESTAMP) return same_timestamp_layout(a, b);
  if (a.num_fields() == 0 && a.id() != arrow::Type::DICTIONARY) return a.Equals(b, false);
  switch (a.id()) {
    case arrow::Type::FIXED_SIZE_LIST:
      if (static_cast<const arrow::FixedSizeListType&>(a).list_size() !=
          static_cast<const arrow::FixedSizeListType&>(b).list_size())
        return false;
      break;
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
      if (static_cast<const arrow::UnionType&>(a).type_codes() != static_cast<const arrow::UnionType&>(b).type_codes())
        return false;
      break;
    case arrow::Type::DICTIONARY: {
      const auto& da = static_cast<const arrow::DictionaryType&>(a);
      const auto& db = static_cast<const arrow::DictionaryType&>(b);
      return same_layout(*da.index_type(), *db.index_type()) && same_layout(*da.value_type(), *db.value_type());
    }
    default:
      break;
  }
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    if (!same_layout(*a.field(i)->type(), *b.field(i)->type())) return false;
  }
  return true;
}

Status check_outside_rows(const Serie& column) { return check_rows_with(column, ProvenValues::unknown()); }

Status serie_into_arrow_c(const Serie& column, ArrowSchema* schema_out, ArrowArray* array_out) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> array, serie_to_arrow(column));
  KS_ASSIGN_OR_RETURN(ArrowSchema schema, field::into_arrow_c_schema(column.typed()->field));
  if (arrow::Status st = arrow::ExportArray(*array, array_out); !st.ok()) {
    schema.release(&schema);
    return Error::arrow(st);
  }
  *schema_out = schema;
  return {};
}

// ---- Row bounds -------------------------------------------------------------------------

Status check_row_index(std::string_view column, uint64_t index, uint64_t len) {
  if (index < len) return {};
  return Error::invalid_record(Text::copy_unchecked(column),
                               Text::copy_unchecked(fmt::format("row {} is past the {} rows {} holds", index, len, column)));
}

Status check_row_range(std::string_view column, uint64_t start, uint64_t end, uint64_t len) {
  if (end < start) {
    return Error::invalid_record(Text::copy_unchecked(column),
                                 Text::copy_unchecked(fmt::format("rows {}..{} run backwards in {}", start, end, column)));
  }
  if (end > len) {
    return Error::invalid_record(
        Text::copy_unchecked(column),
        Text::copy_unchecked(fmt::format("rows {}..{} reach past the {} rows {} holds", start, end, len, column)));
  }
  return {};
}

Error error_window_past_end(std::string_view column, uint64_t length, uint64_t offset, uint64_t len) {
  return Error::invalid_record(
      Text::copy_unchecked(column),
      Text::copy_unchecked(
          fmt::format("a window of {} rows from {} reaches past the {} rows {} holds", length, offset, len, column)));
}

Error error_not_record_column(const Serie& column, std::string_view what) {
  std::string_view name = serie_name(column);
  std::string reason = column.is_run() ? fmt::format("a schema-free run {}", what)
                                       : fmt::format("{} is not a record column, so it {}", name, what);
  return Error::invalid_record(Text::copy_unchecked(name), Text::copy_unchecked(reason));
}

// ---- Reads -------------------------------------------------------------------------------

std::string_view serie_name(const Serie& column) noexcept {
  return column.is_run() ? std::string_view("$") : column.typed()->field.name().view();
}

uint64_t serie_len(const Serie& column) noexcept {
  return column.is_run() ? column.run_block()->size() : typed_len(*column.typed());
}

uint64_t serie_null_count(const Serie& column) noexcept {
  if (column.is_run()) {
    uint64_t n = 0;
    for (const Scalar& s : *column.run_block()) n += s.is_null() ? 1 : 0;
    return n;
  }
  const arrow::Array& array = *column.typed()->array;
  if (has_logical_nulls(column.variant())) return static_cast<uint64_t>(logical_null_count(array));
  return static_cast<uint64_t>(array.null_count());
}

const Field* serie_field(const Serie& column) noexcept {
  return column.is_run() ? nullptr : &column.typed()->field;
}

std::optional<Field> serie_field_handle(const Serie& column) {
  if (column.is_run()) return std::nullopt;
  return column.typed()->field;
}

Result<bool> serie_is_null(const Serie& column, uint64_t row) {
  KS_TRY(check_row_index(serie_name(column), row, serie_len(column)));
  if (column.is_run()) return (*column.run_block())[row].is_null();
  const arrow::Array& array = *column.typed()->array;
  if (has_logical_nulls(column.variant())) return logical_row_is_null(array, static_cast<int64_t>(row));
  return array.IsNull(static_cast<int64_t>(row));
}

Result<Scalar> serie_get(const Serie& column, uint64_t row) {
  KS_TRY(check_row_index(serie_name(column), row, serie_len(column)));
  if (column.is_run()) return scalar::clone_value((*column.run_block())[row]);
  const TypedSerie& t = *column.typed();
  auto at = static_cast<int64_t>(row);
  if (column.variant() == V::Null) return Scalar::null();
  if (!has_logical_nulls(column.variant()) && t.array->IsNull(at)) return Scalar::null();
  return t.to_scalar(t.field.dtype(), *t.array, at);
}

std::optional<Scalar> serie_scalar(const Serie& column, uint64_t row) {
  if (row >= serie_len(column)) return std::nullopt;
  if (column.is_run()) return (*column.run_block())[row];
  Result<Scalar> s = serie_get(column, row);
  if (!s) panic(kStoredRowPanic);
  return std::move(*s);
}

Arc<Run> serie_scalars(const Serie& column) {
  if (column.is_run()) return column.run_block();
  uint64_t n = serie_len(column);
  Run rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    Result<Scalar> s = serie_get(column, i);
    if (!s) panic(kStoredRowPanic);
    rows.push_back(std::move(*s));
  }
  return Arc<Run>::make(std::move(rows));
}

Result<Serie> serie_slice(const Serie& column, uint64_t offset, uint64_t length) {
  std::string_view name = serie_name(column);
  uint64_t len = serie_len(column);
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) return error_window_past_end(name, length, offset, len);
  KS_TRY(check_row_range(name, offset, end, len));
  if (column.is_run()) {
    const Run& run = *column.run_block();
    return Serie::from_run(Arc<Run>::make(run.begin() + static_cast<std::ptrdiff_t>(offset),
                                          run.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  const TypedSerie& t = *column.typed();
  return Serie::from_typed(column.variant(),
                           Arc<TypedSerie>::make(TypedSerie{
                               t.field, t.array->Slice(static_cast<int64_t>(offset), static_cast<int64_t>(length)),
                               t.to_scalar}));
}

std::shared_ptr<arrow::Array> serie_as_arrow(const Serie& column) {
  if (column.is_run()) return nullptr;
  // A new handle over the same array data: the buffers are shared.
  return arrow::MakeArray(column.typed()->array->data());
}

Result<std::shared_ptr<arrow::Array>> serie_to_arrow(const Serie& column) {
  if (column.is_run()) {
    return Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field"));
  }
  return serie_as_arrow(column);
}

Result<DataType> serie_dtype(const Serie& column) {
  if (column.is_run()) return infer_field_from_value(Scalar::serie_of(scalar::ScalarKind::Serie, column.run_block()));
  Field item = column.typed()->field.with_name(Text::from_static("item"));
  return datatype::serie_datatype(DataTypeKindTag::Serie, std::move(item));
}

Serie serie_into_run(Serie column) {
  if (column.is_run()) return column;
  return Serie::from_run(serie_scalars(column));
}

namespace {

// The child column of a nested column by position, over the child's own
// array (sharing its buffers).
std::optional<Serie> child_column(const Field& field, std::shared_ptr<arrow::Array> array) {
  Result<SerieVariant> v = serie_variant_of(field);
  if (!v) return std::nullopt;
  return Serie::from_typed(*v, Arc<TypedSerie>::make(TypedSerie{field, std::move(array), &arrow_row_scalar}));
}

std::optional<Serie> items_column(const Serie& column) {
  const TypedSerie& t = *column.typed();
  const Field& item = *t.field.dtype().item_field();
  std::shared_ptr<arrow::Array> values;
  switch (t.array->type_id()) {
    case arrow::Type::LIST: values = static_cast<const arrow::ListArray&>(*t.array).values(); break;
    case arrow::Type::LARGE_LIST: values = static_cast<const arrow::LargeListArray&>(*t.array).values(); break;
    case arrow::Type::LIST_VIEW: values = static_cast<const arrow::ListViewArray&>(*t.array).values(); break;
    case arrow::Type::LARGE_LIST_VIEW:
      values = static_cast<const arrow::LargeListViewArray&>(*t.array).values();
      break;
    case arrow::Type::FIXED_SIZE_LIST:
      values = static_cast<const arrow::FixedSizeListArray&>(*t.array).values();
      break;
    default: return std::nullopt;
  }
  return child_column(item, std::move(values));
}

}  // namespace

std::optional<Serie> serie_child_by_path(const Serie& column, const datatype::FieldPath& path) {
  std::optional<Serie> current = column;
  for (const datatype::PathSegment& segment : path.segments) {
    const auto* name = std::get_if<datatype::NameSegment>(&segment);
    if (name == nullptr || current->is_run()) return std::nullopt;
    bool used = false;
    while (!used) {
      const TypedSerie& t = *current->typed();
      switch (current->variant()) {
        case V::Serie:
        case V::SerieView:
        case V::FixedSizeSerie:
        case V::LargeSerie:
        case V::LargeSerieView: {
          current = items_column(*current);
          if (!current) return std::nullopt;
          used = current->typed()->field.name() == name->name;
          break;
        }
        case V::Map:
        case V::SortedMap: {
          const Field& entries = t.field.dtype().map_type()->entries;
          if (entries.name() != name->name) return std::nullopt;
          current = child_column(entries, static_cast<const arrow::MapArray&>(*t.array).values());
          // The entries are seen as a struct of key and value.
          if (!current) return std::nullopt;
          used = true;
          break;
        }
        case V::Struct: {
          std::span<const Field> children = t.field.dtype().struct_fields();
          const auto& sa = static_cast<const arrow::StructArray&>(*t.array);
          std::optional<Serie> found;
          for (std::size_t i = 0; i < children.size() && !found; ++i) {
            if (children[i].name() == name->name && static_cast<int>(i) < sa.num_fields()) {
              found = child_column(children[i], sa.field(static_cast<int>(i)));
            }
          }
          if (!found) return std::nullopt;
          current = std::move(found);
          used = true;
          break;
        }
        case V::Union: {
          const auto& ua = static_cast<const arrow::UnionArray&>(*t.array);
          std::span<const datatype::UnionMember> members = t.field.dtype().union_members();
          std::optional<Serie> found;
          for (std::size_t i = 0; i < members.size() && !found; ++i) {
            if (members[i].field.name() != name->name) continue;
            // The first member holding this type id decides the child.
            for (std::size_t j = 0; j < members.size(); ++j) {
              if (members[j].type_id == members[i].type_id) {
                if (static_cast<int>(j) < ua.num_fields()) {
                  found = child_column(members[j].field, ua.field(static_cast<int>(j)));
                }
                break;
              }
            }
            break;
          }
          if (!found) return std::nullopt;
          current = std::move(found);
          used = true;
          break;
        }
        default:
          return std::nullopt;
      }
    }
  }
  return current;
}

std::vector<Serie> serie_children(const Serie& column) {
  std::vector<Serie> children;
  if (column.is_run()) return children;
  const TypedSerie& t = *column.typed();
  if (column.variant() == V::Struct) {
    const auto& sa = static_cast<const arrow::StructArray&>(*t.array);
    std::span<const Field> fields = t.field.dtype().struct_fields();
    for (std::size_t i = 0; i < fields.size() && static_cast<int>(i) < sa.num_fields(); ++i) {
      if (std::optional<Serie> child = child_column(fields[i], sa.field(static_cast<int>(i)))) {
        children.push_back(std::move(*child));
      }
    }
  } else if (column.variant() == V::Union) {
    const auto& ua = static_cast<const arrow::UnionArray&>(*t.array);
    std::span<const datatype::UnionMember> members = t.field.dtype().union_members();
    for (std::size_t i = 0; i < members.size() && static_cast<int>(i) < ua.num_fields(); ++i) {
      if (std::optional<Serie> child = child_column(members[i].field, ua.field(static_cast<int>(i)))) {
        children.push_back(std::move(*child));
      }
    }
  }
  return children;
}

std::optional<Serie> serie_items(const Serie& column) {
  if (column.is_run()) return std::nullopt;
  const TypedSerie& t = *column.typed();
  switch (column.variant()) {
    case V::Serie:
    case V::SerieView:
    case V::FixedSizeSerie:
    case V::LargeSerie:
    case V::LargeSerieView: return items_column(column);
    case V::Map:
    case V::SortedMap:
      return child_column(t.field.dtype().map_type()->entries, static_cast<const arrow::MapArray&>(*t.array).values());
    case V::Dictionary: return dictionary_values(column);
    case V::RunEndEncoded:
      return child_column(t.field.dtype().run_end_type()->values,
                          static_cast<const arrow::RunEndEncodedArray&>(*t.array).values());
    default: return std::nullopt;
  }
}

}  // namespace kestrum::serie
