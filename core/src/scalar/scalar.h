#pragma once
// Scalar: one immutable value of any data type. A one-byte kind (82 kinds,
// numbered by their own tags in kinds.def) and the kind's payload. Numbers,
// temporal counts, UUIDs, versions, zone ids and side codes live inside the
// value; text up to 23 bytes and byte strings up to 30 bytes live inside too;
// longer text and bytes, geometry, variant bytes, URIs, media types and the
// three containers live in shared, reference-counted, never-changed blocks,
// so a copy costs at most one count increment.
//
// Copies, reads and releases are safe on any thread: counts are atomic and a
// shared block is never changed.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/kinds.h"
#include "kestrum/int256/int256.h"
#include "kestrum/mem/arc.h"
#include "kestrum/string/text.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::string {
class DiagnosticWriter;
}  // namespace kestrum::string

namespace kestrum::scalar {

using datatype::DataTypeId;
using datatype::DataTypeKind;
using datatype::TimeUnit;
using int256::I256;
using int256::int128;
using int256::uint128;

inline constexpr int kScalarKindCount = 82;

enum class ScalarKind : uint8_t {
#define X(tag, V, name, id, rank, slot) V = tag,
#include "kestrum/scalar/kinds.def"
#undef X
};

// How a kind holds its payload.
enum class PayloadSlot : uint8_t { Plain, Text, Bytes, Block, Variant, Run, Pairs, Record, Uri, Media };

namespace kinds_internal {
struct ScalarKindRow {
  ScalarKind kind;
  std::string_view name;
  DataTypeId id;
  uint8_t rank;
  PayloadSlot slot;
};
inline constexpr ScalarKindRow kScalarKindRows[kScalarKindCount] = {
#define X(tag, V, name, id, rank, slot) \
  {ScalarKind::V, name, static_cast<DataTypeId>(id), rank, PayloadSlot::slot},
#include "kestrum/scalar/kinds.def"
#undef X
};
constexpr bool scalar_tables_consistent() {
  for (int i = 0; i < kScalarKindCount; ++i) {
    const ScalarKindRow& r = kScalarKindRows[i];
    if (static_cast<int>(r.kind) != i) return false;
    if (!datatype::is_named_id(r.id)) return false;
    for (int j = 0; j < i; ++j) {
      if (kScalarKindRows[j].id == r.id || kScalarKindRows[j].name == r.name) return false;
    }
  }
  // The string grid: tag = 27 + 6 * charset + layout, id = 81 + the same.
  for (int k = 0; k < 18; ++k) {
    if (static_cast<int>(kScalarKindRows[27 + k].id) != 81 + k) return false;
  }
  for (int k = 0; k < 6; ++k) {
    if (static_cast<int>(kScalarKindRows[63 + k].id) != 65 + k) return false;
  }
  return true;
}
static_assert(scalar_tables_consistent(), "the scalar kind table disagrees with itself");
}  // namespace kinds_internal

constexpr const kinds_internal::ScalarKindRow& scalar_kind_row(ScalarKind kind) noexcept {
  return kinds_internal::kScalarKindRows[static_cast<uint8_t>(kind)];
}
// "null", "boolean", "i8" … "unit".
constexpr std::string_view scalar_kind_name(ScalarKind kind) noexcept { return scalar_kind_row(kind).name; }
constexpr DataTypeId scalar_kind_datatype_id(ScalarKind kind) noexcept { return scalar_kind_row(kind).id; }
constexpr uint8_t scalar_value_rank(ScalarKind kind) noexcept { return scalar_kind_row(kind).rank; }

constexpr bool is_string_kind(ScalarKind k) noexcept { return k >= ScalarKind::Utf8String && k <= ScalarKind::SizedCp1252String; }
constexpr bool is_byte_kind(ScalarKind k) noexcept { return k >= ScalarKind::Binary && k <= ScalarKind::SizedBinary; }
constexpr bool is_serie_kind(ScalarKind k) noexcept { return k >= ScalarKind::Serie && k <= ScalarKind::LargeSerieView; }
constexpr bool is_mapping_kind(ScalarKind k) noexcept { return k == ScalarKind::Map || k == ScalarKind::SortedMap; }
constexpr bool is_decimal_kind(ScalarKind k) noexcept { return k >= ScalarKind::Decimal32 && k <= ScalarKind::Decimal256; }
constexpr bool is_float_kind(ScalarKind k) noexcept { return k >= ScalarKind::Float16 && k <= ScalarKind::Float64; }
constexpr bool is_integer_kind(ScalarKind k) noexcept { return k >= ScalarKind::Int8 && k <= ScalarKind::UInt128; }
constexpr bool is_temporal_count_kind(ScalarKind k) noexcept { return k >= ScalarKind::Date32 && k <= ScalarKind::Duration64; }
// The string kind of a charset (0 utf-8, 1 us-ascii, 2 windows-1252) and a
// layout (0 plain … 5 sized); the byte kind of a layout.
constexpr ScalarKind string_kind_of(int charset, int layout) noexcept {
  return static_cast<ScalarKind>(27 + 6 * charset + layout);
}
constexpr ScalarKind byte_kind_of(int layout) noexcept { return static_cast<ScalarKind>(63 + layout); }
// The layout (0 to 5) of a string or byte kind.
constexpr int string_layout_index(ScalarKind k) noexcept { return (static_cast<int>(k) - 27) % 6; }
constexpr int string_charset_index(ScalarKind k) noexcept { return (static_cast<int>(k) - 27) / 6; }
constexpr int byte_layout_index(ScalarKind k) noexcept { return static_cast<int>(k) - 63; }

// The 18 side names, indexed by the side code.
inline constexpr std::string_view kSideNames[18] = {
    "UNKNOWN", "BUY",      "SELL",  "BUYMINUS", "SELLPLUS", "SSHORT",
    "SSHORTEX", "UNDISC",  "CROSS", "CROSSSH",  "CROSSSHX", "ASDEF",
    "OPPOSITE", "SUBSCR",  "REDEEM", "LEND",    "BORROW",   "SELLUND"};

class Scalar;

// The shared blocks.
using ByteBlock = std::string;
using Run = std::vector<Scalar>;
using Pairs = std::vector<std::pair<Scalar, Scalar>>;
// The typed column a sequence value was read from, held beside its stored
// values. Opaque here: the column layer above gives it its meaning.
class SequenceColumn {
 public:
  virtual ~SequenceColumn() = default;
  // The column's debug text: its structure with its field and counts.
  virtual void render_debug(string::DiagnosticWriter& w) const = 0;
};
// Names unique, ascending by their bytes.
using RecordEntries = std::vector<std::pair<Text, Scalar>>;

// A parsed URI as the order reads it: components as text, the optional ones
// absent or present.
struct UriParts {
  Text scheme;
  Text authority;
  Text path;
  bool has_authority = false;
  std::optional<Text> query;
  std::optional<Text> fragment;
};
// A media type: its base MIME text, its charset code and its transparent
// encodings (MIME texts in order).
struct MediaTypeParts {
  Text base;
  std::optional<uint8_t> charset;
  std::optional<std::vector<Text>> encodings;
};

struct Version {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint16_t patch = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

struct Interval {
  int32_t months = 0;
  int32_t days = 0;
  int64_t nanoseconds = 0;
  TimeUnit unit = TimeUnit::MonthDayNano;
};

struct TemporalValue {
  int64_t count = 0;
  TimeUnit unit = TimeUnit::Day;
  uint32_t timezone = 1;
};

class Scalar {
 public:
  Scalar() noexcept { std::memset(raw_, 0, sizeof raw_); }
  // A payload that holds nothing to release (numbers, inline or static text
  // and bytes, ...) is copied as its bytes; only a block or shared text takes
  // the out-of-line copy that counts the new holder.
  [[gnu::always_inline]] Scalar(const Scalar& other) noexcept {
    if (other.holds_release()) {
      std::memset(static_cast<void*>(this), 0, sizeof(Scalar));
      copy_from(other);
    } else {
      std::memcpy(static_cast<void*>(this), &other, sizeof(Scalar));
    }
  }
  // Every payload is trivially relocatable: a move copies the bytes and leaves
  // the source null without running its destructor on the moved blocks. Only a
  // payload holding a block or text needs the out-of-line release.
  [[gnu::always_inline]] Scalar(Scalar&& other) noexcept { take_from(other); }
  Scalar& operator=(const Scalar& other) noexcept;
  [[gnu::always_inline]] Scalar& operator=(Scalar&& other) noexcept {
    if (this != &other) {
      if (holds_release()) destroy();
      take_from(other);
    }
    return *this;
  }
  [[gnu::always_inline]] ~Scalar() {
    if (holds_release()) destroy();
  }

  // ---- Construction ------------------------------------------------------
  static Scalar null() noexcept { return Scalar(); }
  static Scalar boolean(bool v) noexcept;
  static Scalar i8(int8_t v) noexcept;
  static Scalar i16(int16_t v) noexcept;
  static Scalar i32(int32_t v) noexcept;
  static Scalar i64(int64_t v) noexcept;
  static Scalar u8(uint8_t v) noexcept;
  static Scalar u16(uint16_t v) noexcept;
  static Scalar u32(uint32_t v) noexcept;
  static Scalar u64(uint64_t v) noexcept;
  static Scalar i128(int128 v) noexcept;
  static Scalar u128(uint128 v) noexcept;
  static Scalar f16_bits(uint16_t bits) noexcept;
  static Scalar f32(float v) noexcept;
  static Scalar f64(double v) noexcept;
  static Scalar d32(int32_t coefficient, int8_t scale) noexcept;
  static Scalar d64(int64_t coefficient, int8_t scale) noexcept;
  static Scalar d128(int128 coefficient, int8_t scale) noexcept;
  static Scalar d256(const I256& coefficient, int8_t scale) noexcept;
  // A date, time, datetime or duration kind; a 32-bit kind keeps the low
  // 32 bits of `count` (callers narrow first).
  static Scalar temporal(ScalarKind kind, int64_t count, TimeUnit unit, uint32_t timezone = 1);
  static Scalar interval(const Interval& v) noexcept;
  // One of the 18 string kinds; `width` is kept for the fixed and sized ones.
  static Scalar string_of(ScalarKind kind, Text text, uint32_t width = 0);
  static Scalar string(Text text) { return string_of(ScalarKind::Utf8String, std::move(text)); }
  // One of the twelve code kinds held as text.
  static Scalar code(ScalarKind kind, Text text);
  static Scalar side(uint8_t code);
  static Scalar uuid(const uuid::UuidBytes& bytes) noexcept;
  static Scalar version(Version v) noexcept;
  static Scalar url(UriParts parts);
  static Scalar urn(UriParts parts);
  static Scalar timezone(uint32_t zone) noexcept;
  // The canonical "type/subtype" text of a MIME type.
  static Scalar mime_type(Text text);
  static Scalar media_type(MediaTypeParts parts);
  // One of the six byte kinds: inline up to 30 bytes, else a shared copy.
  // The width is kept as given (it means something for fixed and sized).
  static Scalar bytes_of(ScalarKind kind, std::string_view bytes, uint32_t width = 0);
  static Scalar bytes(std::string_view b) { return bytes_of(ScalarKind::Binary, b); }
  // A byte kind over bytes in the program's own constant storage, not copied.
  static Scalar static_bytes_of(ScalarKind kind, std::string_view bytes, uint32_t width = 0);
  static Scalar geometry(std::string_view wkb);
  static Scalar geography(std::string_view wkb);
  static Scalar variant(std::string_view metadata, std::string_view value);
  // A sequence of one of the five sequence kinds over a shared run.
  static Scalar serie_of(ScalarKind kind, Arc<Run> run);
  // The same over the rows of a typed column, holding the column too.
  static Scalar serie_of_column(ScalarKind kind, Arc<Run> run, std::shared_ptr<const SequenceColumn> column);
  static Scalar mapping_of(ScalarKind kind, Arc<Pairs> pairs);
  static Scalar record_of(Arc<RecordEntries> entries);

  // ---- Reading -----------------------------------------------------------
  ScalarKind kind() const noexcept { return static_cast<ScalarKind>(kind_); }
  bool is_null() const noexcept { return kind() == ScalarKind::Null; }

  bool as_bool() const noexcept { return raw_[0] != 0; }
  // The value of an integer kind, sign-extended or zero-extended.
  int128 as_i128() const noexcept;
  uint128 as_u128() const noexcept;
  bool is_negative_integer() const noexcept;
  uint16_t f16_bits() const noexcept { return load<uint16_t>(0); }
  float as_f32() const noexcept { return load<float>(0); }
  double as_f64() const noexcept { return load<double>(0); }
  // Any float kind widened exactly to 64 bits.
  double float_value() const noexcept;
  // A decimal's coefficient widened to 256 bits, and its scale.
  I256 decimal_coefficient() const noexcept;
  int8_t decimal_scale() const noexcept { return static_cast<int8_t>(small_); }
  TemporalValue temporal() const noexcept;
  Interval interval_value() const noexcept;
  uint8_t side_code() const noexcept { return small_; }
  uuid::UuidBytes uuid_bytes() const noexcept;
  Version version_value() const noexcept;
  uint32_t timezone_id() const noexcept { return word_; }
  // The width of a fixed or sized string or byte kind.
  uint32_t width() const noexcept { return word_; }
  // The text of the string kinds, code kinds and mimetype.
  const Text& text_payload() const noexcept;
  // The bytes of a byte kind, geometry or geography.
  std::string_view byte_payload() const noexcept;
  bool bytes_are_inline() const noexcept;
  bool bytes_are_shared() const noexcept;
  std::string_view variant_metadata() const noexcept;
  std::string_view variant_value() const noexcept;
  const UriParts& uri() const noexcept;
  const MediaTypeParts& media_type_parts() const noexcept;
  std::span<const Scalar> serie_items() const noexcept;
  std::span<const std::pair<Scalar, Scalar>> mapping_pairs() const noexcept;
  std::span<const std::pair<Text, Scalar>> record_entries() const noexcept;
  const Arc<Run>& run_block() const noexcept;
  // The typed column a sequence holds, or null for a schema-free run.
  const SequenceColumn* sequence_column() const noexcept;
  const Arc<Pairs>& pairs_block() const noexcept;

  // Whether two scalars hold the same shared block (tests and sharing checks).
  bool shares_block_with(const Scalar& other) const noexcept;
  // Whether two scalars are laid out byte for byte alike (a copy and its
  // original are): the same kind, payload and shared block, so the same
  // value. Equal values may still differ here.
  bool same_representation(const Scalar& other) const noexcept {
    return kind_ == other.kind_ && std::memcmp(this, &other, sizeof(Scalar)) == 0;
  }

 private:
  static constexpr std::size_t kInlineBytes = 30;
  // A sequence's typed column: two words at 8, moved as its bytes like
  // every other payload.
  using ColumnHold = std::shared_ptr<const SequenceColumn>;
  enum class ByteForm : uint8_t { Inline, Static, Shared };

  explicit Scalar(ScalarKind kind) noexcept : Scalar() { kind_ = static_cast<uint8_t>(kind); }
  PayloadSlot slot() const noexcept { return scalar_kind_row(kind()).slot; }
  // Whether the payload holds something to release: a block, or text or
  // bytes kept in a shared buffer (inline and static ones hold none).
  [[gnu::always_inline]] bool holds_release() const noexcept {
    PayloadSlot s = slot();
    if (s == PayloadSlot::Plain) return false;
    if (s == PayloadSlot::Text) return at<Text>(0).is_shared();
    if (s == PayloadSlot::Bytes) return byte_form() == ByteForm::Shared;
    return true;
  }
  template <class T>
  T load(std::size_t offset) const noexcept {
    T v;
    std::memcpy(&v, raw_ + offset, sizeof v);
    return v;
  }
  template <class T>
  void store(std::size_t offset, const T& v) noexcept {
    std::memcpy(raw_ + offset, &v, sizeof v);
  }
  template <class T>
  T& at(std::size_t offset) noexcept {
    return *std::launder(reinterpret_cast<T*>(raw_ + offset));
  }
  template <class T>
  const T& at(std::size_t offset) const noexcept {
    return *std::launder(reinterpret_cast<const T*>(raw_ + offset));
  }
  ByteForm byte_form() const noexcept { return static_cast<ByteForm>(raw_[31]); }
  void copy_from(const Scalar& other) noexcept;
  // The spare bytes are zero in every scalar, so the whole object moves as
  // its bytes and the source is left all zero: null.
  [[gnu::always_inline]] void take_from(Scalar& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof(Scalar));
    std::memset(static_cast<void*>(&other), 0, sizeof(Scalar));
  }
  void destroy() noexcept;

  uint8_t kind_ = 0;
  // Decimal scale, temporal unit, interval layout or side code.
  uint8_t small_ = 0;
  uint8_t spare_[2] = {0, 0};
  // String or byte width, or a time-zone id.
  uint32_t word_ = 0;
  alignas(8) unsigned char raw_[32];
};
static_assert(sizeof(Scalar) <= 40);
static_assert(sizeof(std::shared_ptr<const SequenceColumn>) <= 24, "a sequence's column fits beside its run");

inline std::span<const Scalar> Scalar::serie_items() const noexcept {
  if (slot() != PayloadSlot::Run) return {};
  const Run& r = *at<Arc<Run>>(0);
  return {r.data(), r.size()};
}

// ---- Queries -----------------------------------------------------------------

inline std::string_view scalar_kind_name(const Scalar& s) noexcept { return scalar_kind_name(s.kind()); }
inline DataTypeId scalar_datatype_id(const Scalar& s) noexcept { return scalar_kind_datatype_id(s.kind()); }
DataTypeKind scalar_family(const Scalar& s) noexcept;
std::string_view scalar_family_name(const Scalar& s) noexcept;
// An integer: its data type id lies in 16 to 31.
bool scalar_is_integer(const Scalar& s) noexcept;
// An integer kind's value as a signed 128-bit value; nothing for the other
// kinds and for a uint128 beyond the signed range.
std::optional<int128> scalar_signed_integer(const Scalar& s) noexcept;
// A number: family integer, floating or decimal.
bool scalar_is_number(const Scalar& s) noexcept;
// The text of a string kind, a code kind held as text, or a side's name;
// nothing for every other kind.
std::optional<std::string_view> scalar_text(const Scalar& s) noexcept;
// The text form of the payload of the number, temporal, interval, sequence,
// mapping, record and variant kinds; nothing for the others.
std::optional<std::string> scalar_payload_display(const Scalar& s);

// A copy that shares every block of the original.
inline Scalar clone_value(const Scalar& s) noexcept { return s; }

// ---- Order -----------------------------------------------------------------

// The total order of values: -1, 0 or 1. Never fails, never allocates.
int compare_scalars(const Scalar& a, const Scalar& b) noexcept;
// The order of two time-zone ids by their names.
int timezone_order(uint32_t a, uint32_t b) noexcept;

inline bool operator==(const Scalar& a, const Scalar& b) noexcept { return compare_scalars(a, b) == 0; }
inline std::strong_ordering operator<=>(const Scalar& a, const Scalar& b) noexcept {
  int c = compare_scalars(a, b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace kestrum::scalar

namespace kestrum {
using scalar::Scalar;
}  // namespace kestrum
