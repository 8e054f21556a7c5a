/*
 * Builds and edits nested scalars, checks the widths of byte scalars, and feeds a scalar's
 * canonical bytes to a hash. Records made here go through build_record or through an edit that
 * keeps their names sorted, which lets a lookup use binary search; mappings keep insertion order
 * and are searched pair by pair. Builders look for repeats before a block is wrapped in an Arc,
 * and edits fill a new block instead of writing to the old one. The repeated-key check relies on
 * the same hash, so feed must agree with compare_scalars about which values are equal.
 */
#include "kestrum/scalar/containers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/hash/siphash.h"
#include "kestrum/once/tables.h"

#include <fmt/format.h>

namespace kestrum::scalar {

// ---- Shared empty blocks ------------------------------------------------------
// Built once, on first use, and never released: every empty value shares them.

const Arc<Run>& empty_run() {
  // The static is a raw pointer, so no destructor runs at exit and other static objects may still
  // use the block while they are destroyed. The language makes the first call's initialisation
  // thread-safe.
  static const Arc<Run>* block = new Arc<Run>(Arc<Run>::make());
  return *block;
}
const Arc<Pairs>& empty_pairs() {
  static const Arc<Pairs>* block = new Arc<Pairs>(Arc<Pairs>::make());
  return *block;
}
const Arc<RecordEntries>& empty_record_entries() {
  static const Arc<RecordEntries>* block = new Arc<RecordEntries>(Arc<RecordEntries>::make());
  return *block;
}

Scalar empty_serie_scalar() { return Scalar::serie_of(ScalarKind::Serie, empty_run()); }
Scalar empty_mapping_scalar() { return Scalar::mapping_of(ScalarKind::Map, empty_pairs()); }
Scalar empty_record_scalar() { return Scalar::record_of(empty_record_entries()); }

namespace {

Error duplicate_name(std::size_t index) {
  return Error::codec("value", index, Text::from_static("record contains a duplicate field name"));
}
Error duplicate_key(std::size_t index) {
  return Error::codec("value", index, Text::from_static("mapping contains a duplicate key"));
}
// The kind name is appended directly to `expected`, so the caller's text must end with its own
// trailing space, as in "got ".
Error wrong_kind(std::string_view expected, const Scalar& value) {
  std::string reason(expected);
  reason += scalar_kind_name(value);
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// Compares an entry with a bare name, as std::lower_bound needs. It must stay the same byte order
// that build_record sorts by, or the searches over record entries miss names.
bool name_less(const std::pair<Text, Scalar>& a, std::string_view b) { return a.first.view() < b; }

// The entries are kept sorted by their bytes; a repeated name is reported
// at its own index, the first index whose name an earlier entry has. One
// sort of positions, so a wide record costs n log n comparisons and each
// entry moves once.
Result<Scalar> build_record(std::vector<OwnedNamedValue> entries) {
  if (entries.empty()) return empty_record_scalar();
  std::vector<uint32_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  // Sorts positions, not entries, so `entries` keeps its input order and a position is still the
  // index to report. Stability matters: among equal names the earlier position comes first, so the
  // first of them is never taken for the repeat.
  std::stable_sort(order.begin(), order.end(), [&entries](uint32_t a, uint32_t b) {
    return entries[a].first.view() < entries[b].first.view();
  });
  std::optional<std::size_t> repeated;
  // Equal names are now neighbours, but runs come in name order, so the smallest repeating
  // position has to be sought over all of them. Names b, a, b, a give the order 1, 3, 0, 2:
  // position 3 is found first, then 2, and 2 is reported.
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (entries[order[k]].first.view() != entries[order[k - 1]].first.view()) continue;
    // Within equal names the order is the input order.
    if (!repeated || order[k] < *repeated) repeated = order[k];
  }
  if (repeated) return duplicate_name(*repeated);
  RecordEntries sorted;
  sorted.reserve(entries.size());
  // Moving starts only after the last comparison, since the sort and the repeat search both read
  // the names in place.
  for (uint32_t i : order) sorted.push_back(std::move(entries[i]));
  return Scalar::record_of(Arc<RecordEntries>::make(std::move(sorted)));
}

// Copies each viewed name into a Text, so the caller's name buffers need to live only until the
// call returns. The values are moved, not copied.
std::vector<OwnedNamedValue> own_names(std::vector<NamedValue> entries) {
  std::vector<OwnedNamedValue> owned;
  owned.reserve(entries.size());
  for (auto& [name, value] : entries) owned.emplace_back(Text::copy_unchecked(name), std::move(value));
  return owned;
}

// Hash and equality work through pointers, so the set below holds no copies of keys. Both look at
// the value pointed to: two distinct pointers to equal scalars count as one key.
struct ScalarHash {
  std::size_t operator()(const Scalar* s) const noexcept { return scalar_hash(*s); }
};
struct ScalarEqual {
  bool operator()(const Scalar* a, const Scalar* b) const noexcept { return compare_scalars(*a, *b) == 0; }
};

// The smallest index whose key repeats an earlier key.
std::optional<std::size_t> first_repeated_key(const Pairs& pairs) {
  // Up to 16 keys are compared pairwise, at most 120 comparisons, without hashing or allocating a
  // set. The outer loop goes upward, so the first hit is the smallest repeating index.
  if (pairs.size() <= 16) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (compare_scalars(pairs[i].first, pairs[j].first) == 0) return i;
      }
    }
    return std::nullopt;
  }
  // The set points into `pairs`, which therefore must not change or move while the set is in use.
  std::unordered_set<const Scalar*, ScalarHash, ScalarEqual> seen;
  seen.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // A refused insertion means that an equal key came earlier, so this branch reports the same
    // index as the pairwise one.
    if (!seen.insert(&pairs[i].first).second) return i;
  }
  return std::nullopt;
}

}  // namespace

// ---- Records ------------------------------------------------------------------

Result<Scalar> record_scalar_from_fields(std::vector<NamedValue> entries) {
  return build_record(own_names(std::move(entries)));
}
Result<Scalar> record_scalar_from_fields(std::vector<OwnedNamedValue> entries) {
  return build_record(std::move(entries));
}
// The fixed-size overloads push by move because a braced initialiser list would copy every scalar.
// They all end in the vector overload, so sorting and the repeat check are the same for each.
Result<Scalar> record_scalar_from_fields(NamedValue a, NamedValue b) {
  std::vector<NamedValue> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return record_scalar_from_fields(std::move(v));
}
Result<Scalar> record_scalar_from_fields(NamedValue a, NamedValue b, NamedValue c) {
  std::vector<NamedValue> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  v.push_back(std::move(c));
  return record_scalar_from_fields(std::move(v));
}
Result<Scalar> record_scalar_from_fields(NamedValue a, NamedValue b, NamedValue c, NamedValue d) {
  std::vector<NamedValue> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  v.push_back(std::move(c));
  v.push_back(std::move(d));
  return record_scalar_from_fields(std::move(v));
}

Result<Scalar> record_scalar_from_map_entries(std::vector<std::pair<Scalar, Scalar>> pairs) {
  std::vector<OwnedNamedValue> owned;
  owned.reserve(pairs.size());
  for (auto& [key, value] : pairs) {
    std::optional<std::string_view> text = scalar_text(key);
    // A key without text breaks the caller's contract and panics; it is not returned as an error
    // the way a repeated name is.
    if (!text) panic("Iceberg map object keys are always strings");
    owned.emplace_back(Text::copy_unchecked(*text), std::move(value));
  }
  return build_record(std::move(owned));
}

// ---- Mappings -----------------------------------------------------------------

Result<Scalar> mapping_scalar_from_pairs(std::vector<std::pair<Scalar, Scalar>> pairs) {
  if (pairs.empty()) return empty_mapping_scalar();
  // Moves the pairs into the block type first, because the repeat check reads a Pairs. On a repeat
  // the block is dropped and the caller's pairs are already consumed.
  Pairs block(std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
  if (std::optional<std::size_t> repeated = first_repeated_key(block)) return duplicate_key(*repeated);
  return Scalar::mapping_of(ScalarKind::Map, Arc<Pairs>::make(std::move(block)));
}

Result<Scalar> mapping_scalar_from_pairs(std::pair<Scalar, Scalar> a, std::pair<Scalar, Scalar> b) {
  std::vector<std::pair<Scalar, Scalar>> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return mapping_scalar_from_pairs(std::move(v));
}
Result<Scalar> mapping_scalar_from_pairs(std::pair<Scalar, Scalar> a, std::pair<Scalar, Scalar> b,
                                         std::pair<Scalar, Scalar> c) {
  std::vector<std::pair<Scalar, Scalar>> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  v.push_back(std::move(c));
  return mapping_scalar_from_pairs(std::move(v));
}
Result<Scalar> mapping_scalar_from_pairs(std::pair<Scalar, Scalar> a, std::pair<Scalar, Scalar> b,
                                         std::pair<Scalar, Scalar> c, std::pair<Scalar, Scalar> d) {
  std::vector<std::pair<Scalar, Scalar>> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  v.push_back(std::move(c));
  v.push_back(std::move(d));
  return mapping_scalar_from_pairs(std::move(v));
}

// ---- Sequences ------------------------------------------------------------------

Scalar serie_scalar_from_values(std::vector<Scalar> values) {
  if (values.empty()) return empty_serie_scalar();
  return Scalar::serie_of(ScalarKind::Serie, Arc<Run>::make(std::move(values)));
}

Scalar serie_scalar_from_pair(Scalar a, Scalar b) {
  std::vector<Scalar> v;
  v.reserve(2);
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return serie_scalar_from_values(std::move(v));
}

Scalar serie_scalar_from_i32s(std::span<const int32_t> values) {
  std::vector<Scalar> v;
  v.reserve(values.size());
  // Each 32-bit value is widened to a 64-bit integer scalar, so the items are not of a 32-bit
  // kind.
  for (int32_t x : values) v.push_back(Scalar::i64(x));
  return serie_scalar_from_values(std::move(v));
}

Scalar serie_scalar_from_uuids(std::span<const uuid::UuidBytes> values) {
  std::vector<Scalar> v;
  v.reserve(values.size());
  for (const uuid::UuidBytes& x : values) v.push_back(Scalar::uuid(x));
  return serie_scalar_from_values(std::move(v));
}

// ---- Lookup and edits ---------------------------------------------------------

const Scalar* scalar_member(const Scalar& value, std::string_view name) noexcept {
  // The result points at the stored child and holds only as long as that storage does. A struct is
  // searched in logarithmic time because its names are sorted.
  if (value.kind() == ScalarKind::Struct) {
    auto entries = value.record_entries();
    auto at = std::lower_bound(entries.begin(), entries.end(), name, name_less);
    if (at != entries.end() && at->first.view() == name) return &at->second;
    return nullptr;
  }
  // Mapping pairs stand in insertion order, so this has to be a linear walk. Keys that hold no
  // text are passed over and never match.
  for (const auto& [key, item] : value.mapping_pairs()) {
    std::optional<std::string_view> text = scalar_text(key);
    if (text && *text == name) return &item;
  }
  return nullptr;
}

Result<Scalar> record_set_field(const Scalar& record, std::string_view name, Scalar value) {
  if (record.kind() != ScalarKind::Struct) return wrong_kind("expected a record to set a field on, got ", record);
  auto entries = record.record_entries();
  RecordEntries next(entries.begin(), entries.end());
  // The lower bound is both the place of an existing name and the place where a new one belongs.
  // Setting b on the fields a and c finds c and inserts before it, giving a, b, c; order and
  // uniqueness hold without another run of build_record.
  auto at = std::lower_bound(next.begin(), next.end(), name, name_less);
  if (at != next.end() && at->first.view() == name) {
    at->second = std::move(value);
  } else {
    next.emplace(at, Text::copy_unchecked(name), std::move(value));
  }
  return Scalar::record_of(Arc<RecordEntries>::make(std::move(next)));
}

Result<Scalar> record_remove_field(const Scalar& record, std::string_view name) {
  if (record.kind() != ScalarKind::Struct) {
    return wrong_kind("expected a record to remove a field from, got ", record);
  }
  auto entries = record.record_entries();
  auto at = std::lower_bound(entries.begin(), entries.end(), name, name_less);
  // Removing an absent name is not an error: the record comes back as it is and no new block is
  // built.
  if (at == entries.end() || at->first.view() != name) return record;
  // Removing the only field must give the shared empty block, which keeps empty records from
  // allocating.
  if (entries.size() == 1) return empty_record_scalar();
  RecordEntries next;
  next.reserve(entries.size() - 1);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it != at) next.push_back(*it);
  }
  return Scalar::record_of(Arc<RecordEntries>::make(std::move(next)));
}

Result<Scalar> mapping_set_key(const Scalar& mapping, std::string_view key, Scalar value) {
  return mapping_set_key(mapping, Scalar::string(Text::copy_unchecked(key)), std::move(value));
}

Result<Scalar> mapping_set_key(const Scalar& mapping, Scalar new_key, Scalar value) {
  if (!is_mapping_kind(mapping.kind())) return wrong_kind("expected a mapping to set a key on, got ", mapping);
  std::vector<std::pair<Scalar, Scalar>> pairs;
  auto old = mapping.mapping_pairs();
  pairs.reserve(old.size() + 1);
  bool replaced = false;
  for (const auto& pair : old) {
    // `value` is moved out at the first match, so the flag keeps it from being used twice; it also
    // spares the remaining comparisons.
    if (!replaced && compare_scalars(pair.first, new_key) == 0) {
      // The stored key stays: only the child is replaced.
      pairs.emplace_back(pair.first, std::move(value));
      replaced = true;
    } else {
      pairs.push_back(pair);
    }
  }
  // A new key goes to the end, while a replaced child keeps its pair's position.
  if (!replaced) pairs.emplace_back(std::move(new_key), std::move(value));
  // Rebuilding through the common builder runs the repeat check over all pairs again, so an edit
  // costs at least a pass over the whole mapping.
  return mapping_scalar_from_pairs(std::move(pairs));
}

Result<Scalar> mapping_remove_key(const Scalar& mapping, std::string_view key) {
  if (!is_mapping_kind(mapping.kind())) {
    return wrong_kind("expected a mapping to remove a key from, got ", mapping);
  }
  std::vector<std::pair<Scalar, Scalar>> pairs;
  for (const auto& pair : mapping.mapping_pairs()) {
    // Every pair whose key text equals `key` is dropped, not just the first, and keys without text
    // stay. If nothing matches, the result holds the same pairs; if nothing is left, it is the
    // shared empty mapping.
    std::optional<std::string_view> text = scalar_text(pair.first);
    if (!text || *text != key) pairs.push_back(pair);
  }
  return mapping_scalar_from_pairs(std::move(pairs));
}

// ---- Byte scalars ---------------------------------------------------------------

Status check_byte_width(int layout, uint32_t width, std::string_view bytes) {
  // Only layouts 4 and 5 have a width to obey; the others pass whatever `width` is. With width 4,
  // three bytes fail layout 4 but pass layout 5, and five bytes fail both. A zero width is refused
  // first, even for empty bytes.
  if ((layout == 4 || layout == 5) && width == 0) return datatype::zero_width_error("bytes");
  if (layout == 4 && bytes.size() != width) {
    return Error::invalid_record(
        Text::from_static("$"),
        Text::copy_unchecked(fmt::format("expected exactly {} bytes, got {} bytes", width, bytes.size())));
  }
  if (layout == 5 && bytes.size() > width) {
    return Error::invalid_record(
        Text::from_static("$"),
        Text::copy_unchecked(fmt::format("expected at most {} bytes, got {} bytes", width, bytes.size())));
  }
  return ok();
}

Result<Scalar> binary_scalar_of_layout(int layout, uint32_t width, std::string_view bytes) {
  // The layout number is asserted before anything uses it, since byte_kind_of is given it
  // unchecked below.
  KS_ASSERT(layout >= 0 && layout < 6, "a byte layout is numbered 0 to 5");
  KS_TRY(check_byte_width(layout, width, bytes));
  return Scalar::bytes_of(byte_kind_of(layout), bytes, width);
}

// ---- Hashing ----------------------------------------------------------------------

namespace {
// Writes the canonical bytes of a value into any sink: words little-endian,
// counts and lengths as 8-byte words, a text as its bytes closed by 0xFF
// (a byte UTF-8 never holds), a byte string after its length, an optional
// part as a presence word and then the part.
struct Hasher {
  hash::HashSink& sink;
  void byte(uint8_t v) noexcept {
    const char c = static_cast<char>(v);
    sink.write(std::string_view(&c, 1));
  }
  // `width` must be at most 8, the size of the buffer. The shift makes the result independent of
  // the machine's byte order: 0x0102 with width 4 is written as 02 01 00 00.
  void le(uint64_t v, int width) noexcept {
    char b[8];
    for (int i = 0; i < width; ++i) b[i] = static_cast<char>(v >> (8 * i));
    sink.write(std::string_view(b, static_cast<std::size_t>(width)));
  }
  void word(uint64_t v) noexcept { le(v, 8); }
  // The low half goes first, so the 16 bytes are little-endian as a whole.
  void wide(uint128 v) noexcept {
    word(static_cast<uint64_t>(v));
    word(static_cast<uint64_t>(v >> 64));
  }
  // The closing byte marks where a text ends; without it the neighbours "ab", "c" and "a", "bc"
  // would feed the same bytes.
  void text(std::string_view t) noexcept {
    sink.write(t);
    byte(0xFF);
  }
  void bytes(std::string_view b) noexcept {
    word(b.size());
    sink.write(b);
  }
  // The presence word keeps an absent text apart from an empty one.
  void optional_text(const std::optional<Text>& t) noexcept {
    word(t.has_value());
    if (t) text(t->view());
  }
};

// The process's keyed SipHash-1-3, so that outside keys cannot be chosen to
// collide in a table of scalars.
struct SipSink final : hash::HashSink {
  hash::SipHasher13 sip{hash::process_hash_key()};
  void write(std::string_view bytes) override { sip.write(bytes); }
};

void feed(Hasher& h, const Scalar& s) noexcept;

// Trailing zeros are folded into the scale, so that 1.5 and 1.50 feed alike:
// the limb count, the four limbs (least significant first), the scale byte.
void feed_decimal(Hasher& h, const Scalar& s) {
  I256 c = s.decimal_coefficient();
  int scale = s.decimal_scale();
  // Zero is the same number at any scale, so its scale is set to 0. Dividing it by ten always
  // succeeds, and the loop below would run all the way down to -128.
  if (c.is_zero()) {
    scale = 0;
  } else {
    // 1.50 is coefficient 150 at scale 2 and becomes 15 at scale 1, as 1.5 already is; 100 at
    // scale 0 becomes 1 at scale -2. The bound keeps the scale within the signed byte written at
    // the end.
    while (scale > -128) {
      std::optional<I256> q = int256::div10_exact(c);
      if (!q) break;
      c = *q;
      --scale;
    }
  }
  h.word(4);
  for (uint64_t w : c.words()) h.word(w);
  h.byte(static_cast<uint8_t>(static_cast<int8_t>(scale)));
}

void feed(Hasher& h, const Scalar& s) noexcept {
  ScalarKind k = s.kind();
  uint8_t rank = scalar_value_rank(k);
  // The rank goes first, so different ranks start with different bytes. Kinds that share a rank
  // must feed the same form for equal values, which is why the cases below normalise.
  h.byte(rank);
  switch (rank) {
    case 0:
      return;
    case 1:
      h.byte(s.as_bool() ? 1 : 0);
      return;
    case 2: {
      // The sign, then the magnitude: equal numbers of any width feed alike.
      bool negative = s.is_negative_integer();
      // Negation is done in unsigned arithmetic because the smallest int128 has no positive
      // counterpart and negating it as signed would overflow. -5 feeds sign 1 and magnitude 5.
      // UInt128 is read separately, as its upper half does not fit int128.
      uint128 magnitude = k == ScalarKind::UInt128 ? s.as_u128()
                          : negative              ? uint128{0} - static_cast<uint128>(s.as_i128())
                                                  : static_cast<uint128>(s.as_i128());
      h.byte(negative ? 1 : 0);
      h.wide(magnitude);
      return;
    }
    case 3: {
      double v = s.float_value();
      // NaN has many bit patterns; they are folded into one so that they all feed alike.
      h.word(std::isnan(v) ? 0x7FF8000000000000ull : std::bit_cast<uint64_t>(v));
      return;
    }
    case 4:
      feed_decimal(h, s);
      return;
    case 5:
    case 22:
      h.text(s.text_payload().view());
      return;
    case 6:
    case 14:
      h.bytes(s.byte_payload());
      return;
    case 7:
    case 8:
    case 9:
    case 10: {
      TemporalValue t = s.temporal();
      // Counts in different units may be equal: feed the instant the order reads.
      int128 count = t.count;
      if (!datatype::is_interval_layout(t.unit)) {
        // Nanoseconds per unit, indexed by the unit's number, so the order must match TimeUnit. A
        // count of 2 with factor 1,000,000,000 and a count of 2,000 with factor 1,000,000 both
        // feed 2,000,000,000. A 64-bit count times the largest factor still fits in 128 bits.
        static constexpr int64_t kNanos[] = {86'400'000'000'000, 1'000'000'000, 1'000'000, 1'000, 1};
        count *= kNanos[static_cast<int>(t.unit)];
        h.byte(0);
      } else {
        // Interval counts are not converted, so their unit is fed with them. Adding 1 to the
        // distance from YearMonth keeps this byte apart from the 0 written for the other units.
        h.byte(static_cast<uint8_t>(static_cast<int>(t.unit) - static_cast<int>(TimeUnit::YearMonth) + 1));
      }
      h.wide(static_cast<uint128>(count));
      h.le(t.timezone, 4);
      return;
    }
    case 11:
      // Sequences, mappings, records and variants each write their own tag word after the rank: 0,
      // 1, 2 and 3.
      h.word(0);
      scalar_run_hash_feed(s.serie_items(), h.sink);
      return;
    case 12:
      // Pairs feed in stored order, each key before its value; the count marks where the mapping
      // ends inside an outer value.
      h.word(1);
      h.word(s.mapping_pairs().size());
      for (const auto& [key, value] : s.mapping_pairs()) {
        feed(h, key);
        feed(h, value);
      }
      return;
    case 13:
      // Entries are stored sorted by name, so records built from the same fields in another order
      // feed alike.
      h.word(2);
      h.word(s.record_entries().size());
      for (const auto& [name, value] : s.record_entries()) {
        h.text(name.view());
        feed(h, value);
      }
      return;
    case 16: {
      Interval i = s.interval_value();
      // The parts are fed separately and not folded into one length, so one month and thirty days
      // differ. The unit is fed too, so the same parts under another unit also differ.
      h.word(7);
      h.le(static_cast<uint32_t>(i.months), 4);
      h.le(static_cast<uint32_t>(i.days), 4);
      h.word(static_cast<uint64_t>(i.nanoseconds));
      h.word(static_cast<uint64_t>(i.unit));
      return;
    }
    case 17: {
      // The array has a fixed size, so its bytes need no length before them.
      uuid::UuidBytes b = s.uuid_bytes();
      h.sink.write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return;
    }
    case 18:
      h.byte(static_cast<uint8_t>(scalar_datatype_id(s)));
      // The dereference relies on every scalar of this rank having a text.
      h.text(*scalar_text(s));
      return;
    case 19: {
      Version v = s.version_value();
      // Fixed widths need no separators: major 1, minor 2, patch 3 feeds 01 02 03 00.
      h.byte(v.major);
      h.byte(v.minor);
      h.le(v.patch, 2);
      return;
    }
    case 20:
    case 25: {
      // Schemes are held by their canonical names, so a known scheme and the
      // same text held as a custom scheme feed alike.
      const UriParts& u = s.uri();
      h.text(u.scheme.view());
      h.text(u.authority.view());
      h.text(u.path.view());
      // An empty authority that is present and one that is absent give the same text above; this
      // byte tells them apart.
      h.byte(u.has_authority ? 1 : 0);
      h.optional_text(u.query);
      h.optional_text(u.fragment);
      return;
    }
    case 21:
      h.le(s.timezone_id(), 4);
      return;
    case 23: {
      // The base, the charset (or its absence) and the encodings in order,
      // so that media types equal but for a charset or an encoding differ.
      const MediaTypeParts& m = s.media_type_parts();
      h.bytes(m.base.view());
      h.word(m.charset.has_value());
      if (m.charset) h.word(*m.charset);
      // As with the charset, the presence word separates no encodings at all from an empty list,
      // which feeds a 1 and then a count of 0.
      h.word(m.encodings.has_value());
      if (m.encodings) {
        h.word(m.encodings->size());
        for (const Text& encoding : *m.encodings) h.bytes(encoding.view());
      }
      return;
    }
    case 26:
      h.word(3);
      h.bytes(s.variant_metadata());
      h.bytes(s.variant_value());
      return;
    // A rank without a case feeds its rank byte alone, which still lets equal values hash alike.
    default:
      return;
  }
}
}  // namespace

uint64_t scalar_hash(const Scalar& value) noexcept {
  // Each call starts a fresh sink with the process key, so the result depends on the value and the
  // process, not on earlier calls.
  SipSink sink;
  scalar_hash_feed(value, sink);
  return sink.sip.finish();
}

void scalar_hash_feed(const Scalar& value, hash::HashSink& sink) noexcept {
  Hasher h{sink};
  feed(h, value);
}

void hash_feed_count(uint64_t count, hash::HashSink& sink) noexcept { Hasher{sink}.word(count); }

// feed calls this for a nested sequence and this calls feed for each row, so the recursion goes as
// deep as the nesting. Hasher holds nothing but the sink reference, so a new one continues the
// same byte stream.
void scalar_run_hash_feed(std::span<const Scalar> rows, hash::HashSink& sink) noexcept {
  Hasher h{sink};
  h.word(rows.size());
  for (const Scalar& row : rows) feed(h, row);
}

}  // namespace kestrum::scalar
