#pragma once
// The helpers the message's own files share: the tag tables, instants and
// their texts, the value texts, byte feeds and scratch room. Included only by
// message.cc, message_settling.cc and message_writes.cc.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/timezone_id.h"
#include "kestrum/fix/message.h"
#include "kestrum/xxhash/once.h"

namespace kestrum::fix::message_internal {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;
using scalar::ScalarKind;

inline constexpr std::array<int32_t, 23> kLifted = {6,   11,  14,  17,  31,  32,  37,  38,  41,  44,  53,  117,
                                                    131, 151, 188, 189, 190, 191, 194, 195, 198, 262, 1003};
inline constexpr std::array<int32_t, 35> kSchemaTags = {6,   8,   10,  11,  14,  17,  31,  32,  34,  35,  37,  38,
                                                        41,  43,  44,  49,  52,  53,  56,  58,  89,  93,  117, 131,
                                                        151, 188, 189, 190, 191, 194, 195, 198, 262, 385, 1003};
inline constexpr int64_t kNanosPerDay = 86'400'000'000'000;

template <std::size_t N>
bool holds(const std::array<int32_t, N>& table, int32_t tag) noexcept {
  return std::find(table.begin(), table.end(), tag) != table.end();
}

// A table of tags below 1024 as one bit each.
template <std::size_t N>
constexpr std::array<uint64_t, 16> tag_bits(const std::array<int32_t, N>& table) {
  std::array<uint64_t, 16> bits{};
  for (int32_t t : table) bits[std::size_t(t) / 64] |= uint64_t(1) << (std::size_t(t) % 64);
  return bits;
}

inline bool holds_bit(const std::array<uint64_t, 16>& bits, int32_t tag) noexcept {
  if (tag < 0 || tag >= 1024) return false;
  return (bits[std::size_t(tag) / 64] >> (std::size_t(tag) % 64)) & 1;
}

// Whether kSchemaTags holds a tag.
inline bool is_standard_schema_tag(int32_t tag) noexcept {
  static constexpr std::array<uint64_t, 16> kBits = tag_bits(kSchemaTags);
  static_assert(*std::max_element(kSchemaTags.begin(), kSchemaTags.end()) < 1024);
  return holds_bit(kBits, tag);
}

// XXH3-64, seed 0, of the bytes in one piece.
inline uint64_t xxh3_of(std::string_view bytes) { return xxhash::xxh3_64_once(bytes); }

template <class Sink>
void put_u64(Sink& sink, uint64_t v) {
  char b[8];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(b, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  }
  sink.write(std::string_view(b, 8));
}

// Room for `n` items of a trivial type: on the stack up to N, else on the heap.
template <class T, std::size_t N>
class ScratchList {
 public:
  explicit ScratchList(std::size_t n) {
    if (n > N) {
      spilled_.resize(n);
      slots_ = spilled_;
    }
  }
  void push_back(T item) { slots_[count_++] = item; }
  std::span<T> items() noexcept { return slots_.first(count_); }

 private:
  std::array<T, N> inline_;
  std::vector<T> spilled_;
  std::span<T> slots_{inline_};
  std::size_t count_ = 0;
};

inline int64_t unit_nanos(TimeUnit unit) noexcept {
  switch (unit) {
    case TimeUnit::Day: return kNanosPerDay;
    case TimeUnit::Second: return 1'000'000'000;
    case TimeUnit::Millisecond: return 1'000'000;
    case TimeUnit::Microsecond: return 1'000;
    default: return 1;
  }
}

inline bool is_temporal_instant(const Scalar& v) noexcept {
  return v.kind() == ScalarKind::DateTime64 || v.kind() == ScalarKind::Date32 || v.kind() == ScalarKind::Date64;
}

// The instant a temporal value states, in nanoseconds; nothing on overflow.
inline std::optional<int64_t> instant_nanos(const Scalar& v) {
  if (!is_temporal_instant(v)) return std::nullopt;
  scalar::TemporalValue t = v.temporal();
  int64_t out = 0;
  if (__builtin_mul_overflow(t.count, unit_nanos(t.unit), &out)) return std::nullopt;
  return out;
}

// Text::from_lossy's text: an ASCII one (valid as it stands) is copied
// without the UTF-8 walk.
inline Text lossy_text(std::string_view s) {
  uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  if ((high & 0x8080808080808080ull) == 0) return Text::copy_unchecked(s);
  return Text::from_lossy(s);
}

inline Scalar utc_nanos(int64_t ns) { return Scalar::temporal(ScalarKind::DateTime64, ns, TimeUnit::Nanosecond, datatype::kUtcZoneId); }

// A value's text as the wire states it (nothing for a null).
std::optional<std::string> scalar_wire_text(const Scalar& v);

// Whether `text` holds a control character: a byte below 0x20, DEL, or a
// C1 control (U+0080 to U+009F, spelled 0xC2 0x80 to 0xC2 0x9F in UTF-8).
// No text a frame carries holds one: the reader drops it (all but a tab)
// and the text form refuses it.
inline bool holds_wire_control(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

inline std::optional<std::string> text_of(const Scalar& v) { return scalar_wire_text(v); }

inline bool is_group_field(const Field& f) {
  const DataType& t = f.dtype();
  if (t.tag() != DataTypeKindTag::Serie && t.tag() != DataTypeKindTag::LargeSerie) return false;
  const Field* item = t.item_field();
  return item != nullptr && item->dtype().tag() == DataTypeKindTag::Struct;
}

// root_child_by_name with the name's fold given (or made when none is).
std::optional<std::size_t> child_by_name(std::span<const Field> kids, const std::array<uint64_t, 4>& name_filter,
                                         std::string_view name, const std::string* given_fold);

}  // namespace kestrum::fix::message_internal
