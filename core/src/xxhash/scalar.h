#pragma once
// The canonical feed of a value: the byte sequence that identifies a Scalar
// independently of the width, layout and storage chosen for it, written into
// any hash sink. Equal values of one family feed equal bytes, so digests and
// stable hashes of values agree across runs, processes and implementations.
//
// Every number is little-endian; a count or length is 8 bytes; "counted
// bytes" are a length then the bytes. One tag byte (a data type id) names
// the family; 0xFF marks a value cut off at nesting depth 64.
// The primitive writers are shared with the column feeds, which read Arrow
// cells without building scalars.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/digest/digest.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/wire/hash_sink.h"

namespace kestrum::xxhash {

using wire::HashSink;

inline constexpr uint32_t kFeedDepthLimit = 64;

// Tags of the families (data type ids).
namespace feed_tag {
inline constexpr uint8_t kNull = 0;
inline constexpr uint8_t kBoolean = 9;
inline constexpr uint8_t kNegative = 21;
inline constexpr uint8_t kNonNegative = 29;
inline constexpr uint8_t kFloat = 35;
inline constexpr uint8_t kDecimal = 44;
inline constexpr uint8_t kDateTime = 49;
inline constexpr uint8_t kDate = 51;
inline constexpr uint8_t kTime = 53;
inline constexpr uint8_t kDuration = 55;
inline constexpr uint8_t kInterval = 56;
inline constexpr uint8_t kBinary = 65;
inline constexpr uint8_t kText = 81;
inline constexpr uint8_t kUuid = 129;
inline constexpr uint8_t kSerie = 145;
inline constexpr uint8_t kStruct = 150;
inline constexpr uint8_t kMap = 151;
inline constexpr uint8_t kVariant = 156;
inline constexpr uint8_t kGeometry = 177;
inline constexpr uint8_t kCut = 0xFF;
}  // namespace feed_tag

// ---- Primitive writers ---------------------------------------------------------

void feed_byte(HashSink& sink, uint8_t byte);
void feed_u64(HashSink& sink, uint64_t value);
void feed_zero_byte(HashSink& sink);
void feed_counted_bytes(HashSink& sink, std::string_view bytes);
// 9, then 0 or 1.
void feed_bool(HashSink& sink, bool value);
// 35 and the double's bits; every NaN as 0x7FF8000000000000.
void feed_float(HashSink& sink, double value);
// 65 and counted bytes.
void feed_binary(HashSink& sink, std::string_view bytes);
// 81 and counted bytes of UTF-8 text.
void feed_text(HashSink& sink, std::string_view text);
// 21 (negative) or 29, then the 16-byte magnitude.
void feed_integer(HashSink& sink, bool negative, int256::uint128 magnitude);
// 177 and counted WKB bytes.
void feed_geometry(HashSink& sink, std::string_view wkb);
// 145 and the element count.
void feed_sequence_header(HashSink& sink, uint64_t count);
// 150, the field count, then each field's counted name and value at depth
// + 1, in ascending byte-wise order of names.
void feed_struct(HashSink& sink, std::span<const std::pair<Text, Scalar>> fields, uint32_t depth);

// The order a struct's fields are fed in: positions by ascending byte-wise
// order of their names (a name that is a prefix of another first; equal
// names keep their order). Small structs are ordered without the heap.
class NameOrder {
 public:
  template <class NameAt>
  NameOrder(std::size_t n, NameAt name_at) : n_(n) {
    uint32_t* at = n <= inline_.size() ? inline_.data() : (heap_.resize(n), heap_.data());
    for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<uint32_t>(i);
    std::stable_sort(at, at + n, [&](uint32_t a, uint32_t b) {
      return std::string_view(name_at(a)) < std::string_view(name_at(b));
    });
  }
  std::span<const uint32_t> positions() const noexcept {
    return {n_ <= inline_.size() ? inline_.data() : heap_.data(), n_};
  }

 private:
  std::array<uint32_t, 16> inline_{};
  std::vector<uint32_t> heap_;
  std::size_t n_;
};

// The temporal body after the tag: class byte, nanosecond count (16 bytes,
// or the count unscaled for an interval layout), counted zone name.
void feed_temporal_body(HashSink& sink, int64_t count, datatype::TimeUnit unit, uint32_t timezone);
// The decimal body after the tag: the reduced coefficient (32 bytes) and
// the reduced scale (1 byte).
void feed_decimal_body(HashSink& sink, const int256::I256& coefficient, int8_t scale);

// ---- Values --------------------------------------------------------------------

// Feeds `value` at nesting `depth` (0 for a top-level value).
void hash_scalar(const Scalar& value, HashSink& sink, uint32_t depth = 0);

// XXH3-64 (seed 0, default secret) of the canonical feed.
uint64_t scalar_stable_hash(const Scalar& value);
// The digest of one value by `algorithm` (seed 0, default secret).
digest::Digest scalar_digest(const Scalar& value, digest::DigestAlgorithm algorithm);

// The payload of a value: no tag, no length. Borrowed bytes, or up to 32
// bytes held here, or nothing for kinds without one.
class PayloadBytes {
 public:
  PayloadBytes() = default;
  static PayloadBytes borrowed(std::string_view bytes) noexcept;
  static PayloadBytes inline_copy(const void* bytes, std::size_t size) noexcept;
  std::string_view view() const noexcept { return borrowed_ ? borrowed_view_ : std::string_view(inline_.data(), size_); }

 private:
  std::array<char, 32> inline_{};
  std::size_t size_ = 0;
  bool borrowed_ = false;
  std::string_view borrowed_view_;
};
std::optional<PayloadBytes> value_payload_bytes(const Scalar& value);

}  // namespace kestrum::xxhash
