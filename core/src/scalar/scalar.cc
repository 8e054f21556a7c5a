/*
 * Builds, copies, releases and reads the tagged payload of a Scalar, and answers simple questions
 * about its kind. A factory starts from an all-zero object, sets the kind, then writes numbers as
 * bytes or constructs owning handles in place in raw_. The kind's row in the table gives its slot,
 * and that slot alone tells copy_from, destroy and the readers how to interpret raw_, so the
 * factories and these switches must agree on the type and offset of every handle. The free
 * functions at the end go through the public readers and never touch raw_ themselves.
 */
#include "kestrum/scalar/scalar.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>

#include "kestrum/decimal/decimal.h"
#include "kestrum/error/panic.h"

namespace kestrum::scalar {

// ---- Payload layout -----------------------------------------------------------
// raw_ holds, by slot:
//   Plain    numbers at 0 (up to 32 bytes), interval months/days/nanos at
//            0/4/8, temporal count at 0, UUID bytes at 0, version at 0;
//   Text     a Text at 0;
//   Bytes    inline: bytes at 0..29, length at 30; static: pointer at 0,
//            length at 8; shared: Arc<ByteBlock> at 0; the form at 31;
//   Block    Arc<ByteBlock> at 0 (geometry, geography);
//   Variant  Arc<ByteBlock> metadata at 0, value at 8;
//   Run      Arc<Run> at 0, the shared_ptr of its typed column (or none)
//            at 8;
//   Pairs / Record / Uri / Media: the Arc at 0.

Scalar& Scalar::operator=(const Scalar& other) noexcept {
  // Self-assignment is skipped, as the value already holds what it would be given.
  if (this != &other) {
    // The copy takes its own hold on the blocks before the move releases the old payload. That
    // order matters when other is an element inside a run or mapping that only this value keeps
    // alive: releasing first would destroy other before it was read.
    Scalar copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Expects a destination that holds nothing; the copy constructor zeroes the whole object just
// before calling. The handles are built with placement new, which releases no earlier payload, so
// a call on a value that still owns a block would lose that block's count.
void Scalar::copy_from(const Scalar& other) noexcept {
  kind_ = other.kind_;
  small_ = other.small_;
  word_ = other.word_;
  switch (other.slot()) {
    case PayloadSlot::Plain:
      // All 32 bytes are copied however few the kind uses, so unused bytes stay zero and
      // same_representation can compare a copy with its original by memcmp.
      std::memcpy(raw_, other.raw_, sizeof raw_);
      return;
    case PayloadSlot::Text:
      new (raw_) Text(other.at<Text>(0));
      return;
    case PayloadSlot::Bytes:
      // The byte copy brings over the form at 31 and, for inline bytes, the length at 30. For the
      // shared form it also duplicates the bare pointer without counting it, so the handle is then
      // constructed properly over the same place to register the new holder.
      std::memcpy(raw_, other.raw_, sizeof raw_);
      if (other.byte_form() == ByteForm::Shared) new (raw_) Arc<ByteBlock>(other.at<Arc<ByteBlock>>(0));
      return;
    case PayloadSlot::Block:
      new (raw_) Arc<ByteBlock>(other.at<Arc<ByteBlock>>(0));
      return;
    case PayloadSlot::Variant:
      new (raw_) Arc<ByteBlock>(other.at<Arc<ByteBlock>>(0));
      new (raw_ + 8) Arc<ByteBlock>(other.at<Arc<ByteBlock>>(8));
      return;
    case PayloadSlot::Run:
      new (raw_) Arc<Run>(other.at<Arc<Run>>(0));
      // The column is held separately from the run, so a copy registers as a holder of both; the
      // hold may be empty.
      new (raw_ + 8) ColumnHold(other.at<ColumnHold>(8));
      return;
    case PayloadSlot::Pairs:
      new (raw_) Arc<Pairs>(other.at<Arc<Pairs>>(0));
      return;
    case PayloadSlot::Record:
      new (raw_) Arc<RecordEntries>(other.at<Arc<RecordEntries>>(0));
      return;
    case PayloadSlot::Uri:
      new (raw_) Arc<UriParts>(other.at<Arc<UriParts>>(0));
      return;
    case PayloadSlot::Media:
      new (raw_) Arc<MediaTypeParts>(other.at<Arc<MediaTypeParts>>(0));
      return;
  }
}

// Runs the destructor of whatever handle the slot places in raw_, at the same offsets copy_from
// uses. A new slot, or a second handle in an existing one, has to be added in both methods as well
// as in holds_release.
void Scalar::destroy() noexcept {
  switch (slot()) {
    case PayloadSlot::Plain:
      break;
    case PayloadSlot::Text:
      at<Text>(0).~Text();
      break;
    case PayloadSlot::Bytes:
      // Only the shared form has a handle at 0. In the inline form those bytes are the data
      // itself, and in the static form a pointer this value does not own, so neither may be
      // released.
      if (byte_form() == ByteForm::Shared) at<Arc<ByteBlock>>(0).~Arc();
      break;
    case PayloadSlot::Block:
      at<Arc<ByteBlock>>(0).~Arc();
      break;
    case PayloadSlot::Variant:
      at<Arc<ByteBlock>>(0).~Arc();
      at<Arc<ByteBlock>>(8).~Arc();
      break;
    case PayloadSlot::Run:
      at<Arc<Run>>(0).~Arc();
      at<ColumnHold>(8).~ColumnHold();
      break;
    case PayloadSlot::Pairs:
      at<Arc<Pairs>>(0).~Arc();
      break;
    case PayloadSlot::Record:
      at<Arc<RecordEntries>>(0).~Arc();
      break;
    case PayloadSlot::Uri:
      at<Arc<UriParts>>(0).~Arc();
      break;
    case PayloadSlot::Media:
      at<Arc<MediaTypeParts>>(0).~Arc();
      break;
  }
  // Only the kind is reset; raw_ keeps its old bytes. That is enough because the object is either
  // ending its life or about to be overwritten whole by take_from.
  kind_ = 0;
}

// ---- Construction -------------------------------------------------------------

Scalar Scalar::boolean(bool v) noexcept {
  Scalar s(ScalarKind::Boolean);
  s.raw_[0] = v ? 1 : 0;
  return s;
}

// Each generated factory stores the value at its own width, with the rest of raw_ left zero.
// Readers must load the same type: as_i128 picks the width by kind, so a changed type here needs
// the matching change there. The Float16 factory takes the bit pattern, not a numeric value.
#define KS_SCALAR_NUMBER(fn, K, T) \
  Scalar Scalar::fn(T v) noexcept { \
    Scalar s(ScalarKind::K);        \
    s.store(0, v);                  \
    return s;                       \
  }
KS_SCALAR_NUMBER(i8, Int8, int8_t)
KS_SCALAR_NUMBER(i16, Int16, int16_t)
KS_SCALAR_NUMBER(i32, Int32, int32_t)
KS_SCALAR_NUMBER(i64, Int64, int64_t)
KS_SCALAR_NUMBER(u8, UInt8, uint8_t)
KS_SCALAR_NUMBER(u16, UInt16, uint16_t)
KS_SCALAR_NUMBER(u32, UInt32, uint32_t)
KS_SCALAR_NUMBER(u64, UInt64, uint64_t)
KS_SCALAR_NUMBER(i128, Int128, int128)
KS_SCALAR_NUMBER(u128, UInt128, uint128)
KS_SCALAR_NUMBER(f16_bits, Float16, uint16_t)
KS_SCALAR_NUMBER(f32, Float32, float)
KS_SCALAR_NUMBER(f64, Float64, double)
#undef KS_SCALAR_NUMBER

Scalar Scalar::d32(int32_t coefficient, int8_t scale) noexcept {
  // The scale passes through an unsigned byte and decimal_scale casts it back, so negative scales
  // survive: -2 is kept as 254 and read as -2.
  Scalar s(ScalarKind::Decimal32);
  s.store(0, coefficient);
  s.small_ = static_cast<uint8_t>(scale);
  return s;
}
Scalar Scalar::d64(int64_t coefficient, int8_t scale) noexcept {
  Scalar s(ScalarKind::Decimal64);
  s.store(0, coefficient);
  s.small_ = static_cast<uint8_t>(scale);
  return s;
}
Scalar Scalar::d128(int128 coefficient, int8_t scale) noexcept {
  Scalar s(ScalarKind::Decimal128);
  s.store(0, coefficient);
  s.small_ = static_cast<uint8_t>(scale);
  return s;
}
Scalar Scalar::d256(const I256& coefficient, int8_t scale) noexcept {
  Scalar s(ScalarKind::Decimal256);
  // The coefficient is stored as its four 64-bit words, which decimal_coefficient hands back to
  // from_words in the same order.
  s.store(0, coefficient.words());
  s.small_ = static_cast<uint8_t>(scale);
  return s;
}

// The count takes a 64-bit slot for every kind, including the 32-bit ones, so temporal() can read
// it without looking at the kind. Unit and zone are stored as given, with no check that they suit
// the kind.
Scalar Scalar::temporal(ScalarKind kind, int64_t count, TimeUnit unit, uint32_t timezone) {
  KS_ASSERT(is_temporal_count_kind(kind), "a temporal scalar is built with a date, time, datetime or duration kind");
  Scalar s(kind);
  switch (kind) {
    case ScalarKind::Date32:
    case ScalarKind::Time32:
    case ScalarKind::Duration32:
      // Narrowing and then widening drops the high half and extends the sign: 4294967301 (2^32 +
      // 5) is kept as 5, and 2147483648 as -2147483648.
      s.store(0, static_cast<int64_t>(static_cast<int32_t>(count)));
      break;
    default:
      s.store(0, count);
  }
  s.small_ = static_cast<uint8_t>(unit);
  s.word_ = timezone;
  return s;
}

Scalar Scalar::interval(const Interval& v) noexcept {
  Scalar s(ScalarKind::Interval);
  s.store(0, v.months);
  s.store(4, v.days);
  s.store(8, v.nanoseconds);
  s.small_ = static_cast<uint8_t>(v.unit);
  return s;
}

Scalar Scalar::string_of(ScalarKind kind, Text text, uint32_t width) {
  KS_ASSERT(is_string_kind(kind), "a string scalar is built with one of the string kinds");
  Scalar s(kind);
  new (s.raw_) Text(std::move(text));
  int layout = string_layout_index(kind);
  // Layouts 4 and 5 are the fixed and sized ones. Tag 38 gives (38 - 27) % 6 = 5 and keeps its
  // width, while tag 27 gives 0 and drops it. Dropping a meaningless width keeps it from making
  // two otherwise identical strings differ in representation.
  s.word_ = layout >= 4 ? width : 0;
  return s;
}

Scalar Scalar::code(ScalarKind kind, Text text) {
  // Side is refused because its payload is a number in small_, set by side(), and not a Text in
  // raw_.
  KS_ASSERT(scalar_value_rank(kind) == 18 && kind != ScalarKind::Side,
            "a code scalar held as text is built with a code kind other than side");
  Scalar s(kind);
  new (s.raw_) Text(std::move(text));
  return s;
}

Scalar Scalar::side(uint8_t code) {
  // scalar_text indexes kSideNames with this code without checking it again, so the range has to
  // be enforced here.
  KS_ASSERT(code < 18, "a side code indexes the 18 side names");
  Scalar s(ScalarKind::Side);
  s.small_ = code;
  return s;
}

Scalar Scalar::uuid(const uuid::UuidBytes& bytes) noexcept {
  Scalar s(ScalarKind::Uuid);
  std::memcpy(s.raw_, bytes.data(), 16);
  return s;
}

Scalar Scalar::version(Version v) noexcept {
  Scalar s(ScalarKind::Version);
  // The three fields take four bytes, major at 0, minor at 1 and patch at 2; version_value reads
  // the same offsets and widths.
  s.store(0, v.major);
  s.store(1, v.minor);
  s.store(2, v.patch);
  return s;
}

Scalar Scalar::url(UriParts parts) {
  Scalar s(ScalarKind::Url);
  new (s.raw_) Arc<UriParts>(Arc<UriParts>::make(std::move(parts)));
  return s;
}
Scalar Scalar::urn(UriParts parts) {
  Scalar s(ScalarKind::Urn);
  new (s.raw_) Arc<UriParts>(Arc<UriParts>::make(std::move(parts)));
  return s;
}

Scalar Scalar::timezone(uint32_t zone) noexcept {
  Scalar s(ScalarKind::Timezone);
  // The zone id goes in word_, the same field a temporal value uses for its zone, and raw_ stays
  // zero.
  s.word_ = zone;
  return s;
}

Scalar Scalar::mime_type(Text text) {
  Scalar s(ScalarKind::MimeType);
  new (s.raw_) Text(std::move(text));
  return s;
}

Scalar Scalar::media_type(MediaTypeParts parts) {
  Scalar s(ScalarKind::MediaType);
  new (s.raw_) Arc<MediaTypeParts>(Arc<MediaTypeParts>::make(std::move(parts)));
  return s;
}

Scalar Scalar::bytes_of(ScalarKind kind, std::string_view bytes, uint32_t width) {
  KS_ASSERT(is_byte_kind(kind), "a byte scalar is built with one of the byte kinds");
  Scalar s(kind);
  s.word_ = width;
  // Up to 30 bytes fit below the length at 30 and the form at 31; 31 bytes already go to a shared
  // block.
  if (bytes.size() <= kInlineBytes) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(s.raw_, bytes.data(), bytes.size());
    s.raw_[30] = static_cast<unsigned char>(bytes.size());
    s.raw_[31] = static_cast<unsigned char>(ByteForm::Inline);
  } else {
    new (s.raw_) Arc<ByteBlock>(Arc<ByteBlock>::make(bytes));
    // The handle takes only the front of raw_, so the form byte at the far end can be written
    // without disturbing it.
    s.raw_[31] = static_cast<unsigned char>(ByteForm::Shared);
  }
  return s;
}

Scalar Scalar::static_bytes_of(ScalarKind kind, std::string_view bytes, uint32_t width) {
  KS_ASSERT(is_byte_kind(kind), "a byte scalar is built with one of the byte kinds");
  Scalar s(kind);
  s.word_ = width;
  // Only the pointer and length are kept, and copies of the scalar repeat that pointer, so the
  // bytes must outlive every copy. Even a short string stays static here and is not moved inline.
  s.store(0, bytes.data());
  s.store(8, static_cast<uint64_t>(bytes.size()));
  s.raw_[31] = static_cast<unsigned char>(ByteForm::Static);
  return s;
}

Scalar Scalar::geometry(std::string_view wkb) {
  Scalar s(ScalarKind::Geometry);
  new (s.raw_) Arc<ByteBlock>(Arc<ByteBlock>::make(wkb));
  return s;
}
Scalar Scalar::geography(std::string_view wkb) {
  Scalar s(ScalarKind::Geography);
  new (s.raw_) Arc<ByteBlock>(Arc<ByteBlock>::make(wkb));
  return s;
}

Scalar Scalar::variant(std::string_view metadata, std::string_view value) {
  Scalar s(ScalarKind::Variant);
  new (s.raw_) Arc<ByteBlock>(Arc<ByteBlock>::make(metadata));
  // Metadata and value are separate blocks, each with its own count, so copy_from and destroy
  // handle both.
  new (s.raw_ + 8) Arc<ByteBlock>(Arc<ByteBlock>::make(value));
  return s;
}

Scalar Scalar::serie_of(ScalarKind kind, Arc<Run> run) {
  KS_ASSERT(is_serie_kind(kind), "a sequence scalar is built with one of the five sequence kinds");
  KS_ASSERT(static_cast<bool>(run), "a sequence scalar holds a run");
  Scalar s(kind);
  new (s.raw_) Arc<Run>(std::move(run));
  // An empty hold is constructed even without a column, because copy_from copies it and destroy
  // runs its destructor for every sequence kind.
  new (s.raw_ + 8) ColumnHold();
  return s;
}

Scalar Scalar::serie_of_column(ScalarKind kind, Arc<Run> run, std::shared_ptr<const SequenceColumn> column) {
  Scalar s = serie_of(kind, std::move(run));
  // Assigns over the empty hold that serie_of constructed. A null column leaves the sequence as a
  // schema-free run. Nothing here checks that the column's rows match the run, so the caller has
  // to pass a matching pair.
  s.at<ColumnHold>(8) = std::move(column);
  return s;
}

Scalar Scalar::mapping_of(ScalarKind kind, Arc<Pairs> pairs) {
  KS_ASSERT(is_mapping_kind(kind), "a mapping scalar is built with map or sorted_map");
  KS_ASSERT(static_cast<bool>(pairs), "a mapping scalar holds its pairs");
  Scalar s(kind);
  new (s.raw_) Arc<Pairs>(std::move(pairs));
  return s;
}

Scalar Scalar::record_of(Arc<RecordEntries> entries) {
  // Only the presence of the block is checked. That names are unique and ascending is the caller's
  // duty.
  KS_ASSERT(static_cast<bool>(entries), "a record scalar holds its entries");
  Scalar s(ScalarKind::Struct);
  new (s.raw_) Arc<RecordEntries>(std::move(entries));
  return s;
}

// ---- Reading --------------------------------------------------------------------

int128 Scalar::as_i128() const noexcept {
  // Loads at the stored width, letting the conversion to 128 bits extend the sign or zeros. A
  // UInt128 of 2^127 or more comes out negative, so callers that may meet one use as_u128 or
  // scalar_signed_integer. Other kinds give 0, which only a check of the kind tells from a real
  // zero.
  switch (kind()) {
    case ScalarKind::Int8: return load<int8_t>(0);
    case ScalarKind::Int16: return load<int16_t>(0);
    case ScalarKind::Int32: return load<int32_t>(0);
    case ScalarKind::Int64: return load<int64_t>(0);
    case ScalarKind::Int128: return load<int128>(0);
    case ScalarKind::UInt8: return load<uint8_t>(0);
    case ScalarKind::UInt16: return load<uint16_t>(0);
    case ScalarKind::UInt32: return load<uint32_t>(0);
    case ScalarKind::UInt64: return load<uint64_t>(0);
    case ScalarKind::UInt128: return static_cast<int128>(load<uint128>(0));
    default: return 0;
  }
}

uint128 Scalar::as_u128() const noexcept {
  if (kind() == ScalarKind::UInt128) return load<uint128>(0);
  // A negative value wraps modulo 2^128, so Int8 -1 becomes 2^128 - 1; is_negative_integer tells
  // the two apart.
  return static_cast<uint128>(as_i128());
}

bool Scalar::is_negative_integer() const noexcept {
  switch (kind()) {
    case ScalarKind::Int8:
    case ScalarKind::Int16:
    case ScalarKind::Int32:
    case ScalarKind::Int64:
    case ScalarKind::Int128:
      return as_i128() < 0;
    // Unsigned kinds answer false without going through as_i128, which would make a UInt128 of
    // 2^127 or more look negative.
    default:
      return false;
  }
}

namespace {
// Splits the 16 bits into sign (1), exponent (5) and mantissa (10). For 0xC000 the sign is 1, the
// exponent 16 and the mantissa 0, giving 1024 * 2^(16 - 25) = 2 and then -2. Every half value fits
// a double exactly, so nothing is rounded.
double half_to_double(uint16_t h) noexcept {
  int sign = (h >> 15) & 1;
  int exponent = (h >> 10) & 0x1F;
  int mantissa = h & 0x3FF;
  double v;
  if (exponent == 0) {
    // Zero and subnormals have no implied leading bit: mantissa 1 is 2^-24, the smallest positive
    // half.
    v = std::ldexp(static_cast<double>(mantissa), -24);
  } else if (exponent == 31) {
    v = mantissa == 0 ? HUGE_VAL : std::nan("");
  } else {
    // Or-ing in 0x400 restores the implied leading bit. The 25 is the exponent bias of 15 plus the
    // 10 mantissa bits now read as an integer.
    v = std::ldexp(static_cast<double>(mantissa | 0x400), exponent - 25);
  }
  // The sign is applied last by negation, so 0x8000 gives -0.0 and not plain zero.
  return sign ? -v : v;
}
}  // namespace

double Scalar::float_value() const noexcept {
  switch (kind()) {
    case ScalarKind::Float16: return half_to_double(f16_bits());
    case ScalarKind::Float32: return static_cast<double>(as_f32());
    case ScalarKind::Float64: return as_f64();
    default: return 0.0;
  }
}

// Gives the unscaled coefficient; the scale has to be read separately. A Decimal64 with
// coefficient 12 and scale 2 answers 12.
I256 Scalar::decimal_coefficient() const noexcept {
  switch (kind()) {
    case ScalarKind::Decimal32: return I256::from_i64(load<int32_t>(0));
    case ScalarKind::Decimal64: return I256::from_i64(load<int64_t>(0));
    case ScalarKind::Decimal128: return I256::from_i128(load<int128>(0));
    case ScalarKind::Decimal256: return I256::from_words(load<std::array<uint64_t, 4>>(0));
    default: return I256();
  }
}

TemporalValue Scalar::temporal() const noexcept {
  // Reads the full 64 bits for every temporal kind, relying on the factory having sign-extended
  // the 32-bit ones.
  return TemporalValue{load<int64_t>(0), static_cast<TimeUnit>(small_), word_};
}

Interval Scalar::interval_value() const noexcept {
  return Interval{load<int32_t>(0), load<int32_t>(4), load<int64_t>(8), static_cast<TimeUnit>(small_)};
}

uuid::UuidBytes Scalar::uuid_bytes() const noexcept {
  uuid::UuidBytes b;
  std::memcpy(b.data(), raw_, 16);
  return b;
}

Version Scalar::version_value() const noexcept {
  return Version{load<uint8_t>(0), load<uint8_t>(1), load<uint16_t>(2)};
}

const Text& Scalar::text_payload() const noexcept {
  KS_ASSERT(slot() == PayloadSlot::Text, "text is read only from a kind that holds text");
  return at<Text>(0);
}

std::string_view Scalar::byte_payload() const noexcept {
  // Geometry and geography have a handle at 0 but no form byte, so they must be answered before
  // byte_form() is consulted.
  if (slot() == PayloadSlot::Block) {
    const ByteBlock& b = *at<Arc<ByteBlock>>(0);
    return b;
  }
  KS_ASSERT(slot() == PayloadSlot::Bytes, "bytes are read only from a kind that holds bytes");
  switch (byte_form()) {
    case ByteForm::Inline:
      // This view points into the scalar itself, so it ends when the scalar is moved, assigned or
      // destroyed. A static view depends only on the constant storage, and a shared one on the
      // block staying held.
      return {reinterpret_cast<const char*>(raw_), raw_[30]};
    case ByteForm::Static:
      return {load<const char*>(0), static_cast<std::size_t>(load<uint64_t>(8))};
    case ByteForm::Shared:
      return *at<Arc<ByteBlock>>(0);
  }
  return {};
}

bool Scalar::bytes_are_inline() const noexcept {
  return slot() == PayloadSlot::Bytes && byte_form() == ByteForm::Inline;
}
bool Scalar::bytes_are_shared() const noexcept {
  return slot() == PayloadSlot::Block || (slot() == PayloadSlot::Bytes && byte_form() == ByteForm::Shared);
}

// These four readers do not check the slot. The caller must have established the kind first, or
// other payload bytes would be taken for a handle.
std::string_view Scalar::variant_metadata() const noexcept { return *at<Arc<ByteBlock>>(0); }
std::string_view Scalar::variant_value() const noexcept { return *at<Arc<ByteBlock>>(8); }
const UriParts& Scalar::uri() const noexcept { return *at<Arc<UriParts>>(0); }
const MediaTypeParts& Scalar::media_type_parts() const noexcept { return *at<Arc<MediaTypeParts>>(0); }

std::span<const std::pair<Scalar, Scalar>> Scalar::mapping_pairs() const noexcept {
  // Other kinds give an empty span, so an empty answer does not prove the value is a mapping;
  // pairs_block asserts the kind instead.
  if (slot() != PayloadSlot::Pairs) return {};
  const Pairs& p = *at<Arc<Pairs>>(0);
  return {p.data(), p.size()};
}
std::span<const std::pair<Text, Scalar>> Scalar::record_entries() const noexcept {
  if (slot() != PayloadSlot::Record) return {};
  const RecordEntries& e = *at<Arc<RecordEntries>>(0);
  return {e.data(), e.size()};
}
const Arc<Run>& Scalar::run_block() const noexcept {
  KS_ASSERT(slot() == PayloadSlot::Run, "a run is read only from a sequence kind");
  return at<Arc<Run>>(0);
}
const SequenceColumn* Scalar::sequence_column() const noexcept {
  // Null covers both a value that is not a sequence and a sequence without a column.
  if (slot() != PayloadSlot::Run) return nullptr;
  return at<ColumnHold>(8).get();
}
const Arc<Pairs>& Scalar::pairs_block() const noexcept {
  KS_ASSERT(slot() == PayloadSlot::Pairs, "pairs are read only from a mapping kind");
  return at<Arc<Pairs>>(0);
}

// Compares slots and not kinds, so a map and a sorted_map built over the same pairs do share a
// block.
bool Scalar::shares_block_with(const Scalar& other) const noexcept {
  if (slot() != other.slot()) return false;
  auto same_pointer = [&](std::size_t offset) {
    // A null handle is no block, so two nulls do not count as sharing.
    return load<const void*>(offset) != nullptr && load<const void*>(offset) == other.load<const void*>(offset);
  };
  switch (slot()) {
    case PayloadSlot::Plain:
      return false;
    case PayloadSlot::Text: {
      const Text& a = at<Text>(0);
      const Text& b = other.at<Text>(0);
      // Both texts must be shared before their data pointers mean anything here: text kept inside
      // the value or in constant storage has no counted block.
      return a.is_shared() && b.is_shared() && a.data() == b.data();
    }
    case PayloadSlot::Bytes:
      return byte_form() == ByteForm::Shared && other.byte_form() == ByteForm::Shared && same_pointer(0);
    default:
      // The remaining slots start with a handle at 0, and only that one is compared: the metadata
      // block for a variant, and the run, not its column, for a sequence.
      return same_pointer(0);
  }
}

// ---- Queries ----------------------------------------------------------------

DataTypeKind scalar_family(const Scalar& s) noexcept {
  // Goes from kind to data type id to family, each step a table lookup by number.
  return datatype::kinds_internal::kFamilyById[static_cast<uint8_t>(scalar_datatype_id(s))];
}

std::string_view scalar_family_name(const Scalar& s) noexcept {
  return datatype::kinds_internal::kFamilyNames[static_cast<uint8_t>(scalar_family(s))];
}

bool scalar_is_integer(const Scalar& s) noexcept {
  // Masking off the low four bits leaves 16 exactly for ids 16 to 31: 23 (0x17) gives 0x10, while
  // 32 (0x20) gives 0x20.
  return (static_cast<uint8_t>(scalar_datatype_id(s)) & 0xF0) == 16;
}

std::optional<int128> scalar_signed_integer(const Scalar& s) noexcept {
  if (!is_integer_kind(s.kind())) return std::nullopt;
  // The range is tested on the unsigned value before as_i128 is called, since afterwards an
  // oversized value would already look negative. The narrower unsigned kinds always fit.
  if (s.kind() == ScalarKind::UInt128 && s.as_u128() > static_cast<uint128>(std::numeric_limits<int128>::max())) {
    return std::nullopt;
  }
  return s.as_i128();
}

bool scalar_is_number(const Scalar& s) noexcept {
  DataTypeKind f = scalar_family(s);
  return f == DataTypeKind::Integer || f == DataTypeKind::Floating || f == DataTypeKind::Decimal;
}

std::optional<std::string_view> scalar_text(const Scalar& s) noexcept {
  ScalarKind k = s.kind();
  // A side has no Text payload, so its name comes from the table before the slot is tested.
  if (k == ScalarKind::Side) return kSideNames[s.side_code()];
  // A MIME type is also stored in a Text slot, so it has to be turned away before the slot test
  // below would accept it.
  if (k == ScalarKind::MimeType) return std::nullopt;
  // The view borrows from the scalar, and short text lies inside it, so the result must not
  // outlive s, least of all when s is a temporary.
  if (scalar_kind_row(k).slot == PayloadSlot::Text) return s.text_payload().view();
  return std::nullopt;
}

namespace {
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

std::string i128_text(int128 v) {
  // Widening to 256 bits lets signed, unsigned and 128-bit values share one decimal conversion.
  return int256::i256_text(I256::from_i128(v));
}
}  // namespace

std::optional<std::string> scalar_payload_display(const Scalar& s) {
  ScalarKind k = s.kind();
  if (is_integer_kind(k)) {
    // UInt128 is widened as unsigned, so values of 2^127 and above print as positive numbers.
    if (k == ScalarKind::UInt128) return int256::i256_text(I256::from_u128(s.as_u128()));
    return i128_text(s.as_i128());
  }
  // Formatted as a float, because widening first would expose the extra digits: 0.1f would print
  // as 0.10000000149011612 and not 0.1.
  if (k == ScalarKind::Float32) return fmt::format("{}", s.as_f32());
  if (is_float_kind(k)) return float_text(s.float_value());
  if (is_decimal_kind(k)) return decimal::decimal_text(s.decimal_coefficient(), s.decimal_scale());
  if (is_temporal_count_kind(k)) {
    TemporalValue t = s.temporal();
    return fmt::format("{} {}", t.count, datatype::time_unit_short_name(t.unit));
  }
  if (k == ScalarKind::Interval) {
    Interval i = s.interval_value();
    return fmt::format("{} months {} days {} ns", i.months, i.days, i.nanoseconds);
  }
  // Containers print only their size, so the text stays short and nested values are not visited.
  if (is_serie_kind(k)) return fmt::format("[{} items]", s.serie_items().size());
  // Doubled braces are fmt's escape for a literal one, so three pairs print as {3 pairs}.
  if (is_mapping_kind(k)) return fmt::format("{{{} pairs}}", s.mapping_pairs().size());
  if (k == ScalarKind::Struct) return fmt::format("{{{} fields}}", s.record_entries().size());
  if (k == ScalarKind::Variant) {
    return fmt::format("variant({} metadata bytes, {} value bytes)", s.variant_metadata().size(),
                       s.variant_value().size());
  }
  return std::nullopt;
}

}  // namespace kestrum::scalar
