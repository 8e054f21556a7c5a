/*
 * Implements the DataType value: its names and id look-ups, accessors, total order, equality and
 * checked constructors. A value holds a kind tag, a few small inline parameters and an optional
 * shared block for children, and the kind's ParamShape decides which of these carry meaning.
 * Constructors check their arguments and end in from_raw, which checks nothing. Order, equality,
 * fingerprint and structural key each walk the same parameters and have to agree, so a new
 * parameter or shape must be added to all four. Fingerprints and keys are cached on the block,
 * where later comparisons find them.
 */
#include "kestrum/string/fold.h"
#include "kestrum/datatype/datatype.h"

#include <algorithm>
#include <bitset>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/string/repeats.h"
#include "kestrum/hash/xxh3.h"

namespace kestrum::datatype {

namespace {
using Tag = DataTypeKindTag;

constexpr uint8_t tag_index(Tag t) noexcept { return static_cast<uint8_t>(t); }
constexpr uint8_t id_byte(DataTypeId id) noexcept { return static_cast<uint8_t>(id); }

Text own(std::string text) { return Text::copy_unchecked(text); }

Error invalid(Word kind, std::string reason) { return Error::invalid_data_type(kind, own(std::move(reason))); }


template <class T>
const T* block_as(const ParamBlock* block) noexcept {
  // Answers null both for a missing block and for a block holding another alternative. That is why
  // map_type(), dictionary_type(), run_end_type() and geospatial() need no test of the tag.
  return block ? std::get_if<T>(&block->value) : nullptr;
}
}  // namespace

// ---- Names of the small enumerations ----------------------------------------

std::string_view time_unit_name(TimeUnit unit) noexcept {
  // The names follow the declaration order of TimeUnit, whose value is the index; the mask keeps
  // the index within the eight entries. The short names below must stay in the same order.
  static constexpr std::string_view kNames[] = {"day",         "second",     "millisecond",
                                                "microsecond", "nanosecond", "year_month",
                                                "day_time",    "month_day_nano"};
  return kNames[static_cast<uint8_t>(unit) & 7];
}
std::string_view time_unit_short_name(TimeUnit unit) noexcept {
  static constexpr std::string_view kNames[] = {"d",  "s",          "ms",       "us",
                                                "ns", "year_month", "day_time", "month_day_nano"};
  return kNames[static_cast<uint8_t>(unit) & 7];
}
std::string_view union_mode_name(UnionMode mode) noexcept {
  return mode == UnionMode::Sparse ? "sparse" : "dense";
}
std::string_view edge_algorithm_name(EdgeAlgorithm algorithm) noexcept {
  static constexpr std::string_view kNames[] = {"spherical", "vincenty", "thomas", "andoyer",
                                                "karney"};
  // The remainder keeps the index inside the table, so the names must match the enumerators of
  // EdgeAlgorithm in order and number. charset_name depends on Charset in the same way.
  return kNames[static_cast<uint8_t>(algorithm) % 5];
}
std::string_view charset_name(Charset charset) noexcept {
  static constexpr std::string_view kNames[] = {"utf-8", "us-ascii", "windows-1252"};
  return kNames[static_cast<uint8_t>(charset) % 3];
}

// ---- Id tables --------------------------------------------------------------

DataTypeKind datatype_id_family(DataTypeId id) {
  // Ids and tags are separate numberings. An id's position gives its family, which the id ranges
  // further down rely on, while the tag is the dense index stored in a DataType.
  uint8_t b = id_byte(id);
  KS_ASSERT(b < 192, "a data type id lies below 192, inside the family blocks");
  return kinds_internal::kFamilyById[b];
}

std::string_view datatype_id_name(DataTypeId id) {
  std::string_view name = kinds_internal::kIdNames[id_byte(id)];
  // Unused ids have an empty name in the table, so an empty result means the caller passed a
  // number that is no data type id.
  KS_ASSERT(!name.empty(), "a data type id asked for its name is one of the 85 named ids");
  return name;
}

std::optional<DataTypeKindTag> kind_of_id(DataTypeId id) noexcept {
  // Built at compile time by inverting the kind rows. Entries are int16_t so that -1 can mark an
  // id without a kind beside the tags 0 to 82.
  static constexpr auto kTable = [] {
    std::array<int16_t, 256> t{};
    t.fill(-1);
    for (const auto& row : kinds_internal::kKindRows) t[id_byte(row.id)] = tag_index(row.tag);
    return t;
  }();
  int16_t tag = kTable[id_byte(id)];
  if (tag < 0) return std::nullopt;
  return static_cast<DataTypeKindTag>(tag);
}

std::string_view datatype_kind_name(DataTypeKind family) noexcept {
  return kinds_internal::kFamilyNames[static_cast<uint8_t>(family) % kFamilyCount];
}

// Tries the current names first and the list spellings after them, all without regard to ASCII
// case: "LARGE_LIST" finds no current name and answers LargeSerie through the second table,
// provided no id carries that name itself.
Result<DataTypeId> parse_datatype_id(std::string_view text) {
  for (int id = 0; id < 256; ++id) {
    std::string_view name = kinds_internal::kIdNames[id];
    // Unused ids have empty names; without this test an empty input would match the first of them.
    if (!name.empty() && kestrum::string::equal_ignoring_ascii_case(name, text)) return static_cast<DataTypeId>(id);
  }
  static constexpr std::pair<std::string_view, DataTypeId> kLegacy[] = {
      {"list", DataTypeId::Serie},
      {"large_list", DataTypeId::LargeSerie},
      {"list_view", DataTypeId::SerieView},
      {"large_list_view", DataTypeId::LargeSerieView},
      {"fixed_size_list", DataTypeId::FixedSizeSerie},
  };
  for (const auto& [name, id] : kLegacy) {
    if (kestrum::string::equal_ignoring_ascii_case(name, text)) return id;
  }
  return Error::unknown_data_type(Text::copy_unchecked(text));
}

// Family names match without regard to ASCII case. On failure the message lists all the names from
// the same table, so it stays right when a family is added.
Result<DataTypeKind> parse_datatype_kind(std::string_view text) {
  for (int i = 0; i < kFamilyCount; ++i) {
    if (kestrum::string::equal_ignoring_ascii_case(kinds_internal::kFamilyNames[i], text)) return static_cast<DataTypeKind>(i);
  }
  std::string reason = "expected one of ";
  for (int i = 0; i < kFamilyCount; ++i) {
    if (i) reason += ", ";
    reason += kinds_internal::kFamilyNames[i];
  }
  reason += ", got ";
  write_quoted(reason, text);
  return Error::parse("datatype kind", 0, own(std::move(reason)));
}

// ---- DataType ---------------------------------------------------------------

DataType::DataType() noexcept = default;
DataType::DataType(const DataType& other) noexcept = default;
DataType::DataType(DataType&& other) noexcept = default;
DataType& DataType::operator=(const DataType& other) noexcept = default;
DataType& DataType::operator=(DataType&& other) noexcept = default;
DataType::~DataType() = default;

DataType::Raw::Raw(DataTypeKindTag tag, uint8_t byte, int8_t scale, uint32_t word, Arc<ParamBlock> block)
    : tag(tag), byte(byte), scale(scale), word(word), block(std::move(block)) {}
DataType::Raw::~Raw() = default;
const ParamBlock* DataType::block() const noexcept { return block_.get(); }

// Copies the parts in without checking them. The caller answers for a byte, word and block that
// fit the tag, since the accessors below reinterpret them by kind.
DataType DataType::from_raw(Raw raw) noexcept {
  DataType t;
  t.tag_ = tag_index(raw.tag);
  t.byte_ = raw.byte;
  t.scale_ = raw.scale;
  t.word_ = raw.word;
  t.block_ = std::move(raw.block);
  return t;
}

DataType DataType::of(DataTypeKindTag tag) {
  KS_ASSERT(tag_index(tag) < kKindCount, "a data type kind tag lies between 0 and 82");
  // A kind with parameters must go through its own constructor: built here it would have zeroed
  // parameters and no block, and code that follows item_field() or dictionary_type() would meet a
  // null pointer.
  KS_ASSERT(kind_shape(tag) == ParamShape::None,
            "a data type built without parameters is of a kind that takes none");
  return from_raw({tag});
}

DataTypeKind DataType::family() const noexcept { return kind_row(tag()).family; }
std::string_view DataType::kind() const noexcept { return datatype_kind_name(family()); }

// The byte is shared between shapes: a unit for temporal kinds, the precision for decimals, the
// mode for unions. The asserts in these accessors keep one meaning from being read as another.
TimeUnit DataType::unit() const {
  ParamShape s = kind_shape(tag());
  KS_ASSERT(s == ParamShape::UnitZone || s == ParamShape::Unit || s == ParamShape::Layout,
            "a data type asked for its unit is a temporal kind");
  return static_cast<TimeUnit>(byte_);
}
uint32_t DataType::timezone() const {
  KS_ASSERT(tag() == Tag::DateTime64, "a data type asked for its time zone is a datetime64");
  return word_;
}
// The same word holds the time zone id of a datetime64, the width of fixed and sized kinds, and
// the length of a fixed-size serie.
uint32_t DataType::width_word() const {
  ParamShape s = kind_shape(tag());
  KS_ASSERT(s == ParamShape::Width || s == ParamShape::Bound || s == ParamShape::ItemCount,
            "a data type asked for its width is a fixed or sized kind or a fixed-size serie");
  return word_;
}
uint8_t DataType::precision() const {
  KS_ASSERT(kind_shape(tag()) == ParamShape::Decimal, "a data type asked for its precision is a decimal");
  return byte_;
}
int8_t DataType::scale() const {
  KS_ASSERT(kind_shape(tag()) == ParamShape::Decimal, "a data type asked for its scale is a decimal");
  return scale_;
}
UnionMode DataType::union_mode() const {
  KS_ASSERT(tag() == Tag::Union, "a data type asked for its union mode is a union");
  return static_cast<UnionMode>(byte_);
}

// Null for kinds without an item, so callers that have not looked at the shape must test the
// result.
const Field* DataType::item_field() const noexcept {
  ParamShape s = kind_shape(tag());
  if (s != ParamShape::Item && s != ParamShape::ItemCount) return nullptr;
  return block_as<Field>(block_.get());
}
std::span<const Field> DataType::struct_fields() const noexcept {
  if (tag() != Tag::Struct) return {};
  const auto* v = block_as<std::vector<Field>>(block_.get());
  // An empty struct has no block, so a missing block reads as an empty list. The union accessor
  // below does the same.
  return v ? std::span<const Field>(*v) : std::span<const Field>();
}
std::span<const UnionMember> DataType::union_members() const noexcept {
  if (tag() != Tag::Union) return {};
  const auto* v = block_as<std::vector<UnionMember>>(block_.get());
  return v ? std::span<const UnionMember>(*v) : std::span<const UnionMember>();
}
const MapType* DataType::map_type() const noexcept { return block_as<MapType>(block_.get()); }
const DictionaryType* DataType::dictionary_type() const noexcept {
  return block_as<DictionaryType>(block_.get());
}
const RunEndEncodedType* DataType::run_end_type() const noexcept {
  return block_as<RunEndEncodedType>(block_.get());
}
const GeospatialParameters* DataType::geospatial() const noexcept {
  return block_as<GeospatialParameters>(block_.get());
}

// ---- Derived properties -----------------------------------------------------

namespace {
// Both ends are included.
bool id_in(const DataType& t, int lo, int hi) noexcept {
  int id = id_byte(t.id());
  return id >= lo && id <= hi;
}
}  // namespace

// These ranges follow the layout of the ids, where a family occupies a block of neighbouring
// numbers. The signed and unsigned ranges lie inside the integer block, so an id added at its edge
// counts as an integer without being either.
bool DataType::is_integer() const noexcept { return id_in(*this, 16, 31); }
bool DataType::is_signed_integer() const noexcept { return id_in(*this, 17, 21); }
bool DataType::is_unsigned_integer() const noexcept { return id_in(*this, 25, 29); }
bool DataType::is_floating() const noexcept { return id_in(*this, 32, 39); }
bool DataType::is_decimal() const noexcept { return id_in(*this, 40, 47); }
bool DataType::is_temporal() const noexcept { return id_in(*this, 48, 63); }
bool DataType::is_binary() const noexcept { return id_in(*this, 64, 79); }
// Tests the tag, unlike its neighbours, which test the id. The 18 string kinds have the tags 27 to
// 44, six layouts for each of three charsets.
bool DataType::is_string() const noexcept { return tag_ >= 27 && tag_ <= 44; }
bool DataType::is_code() const noexcept { return id_in(*this, 112, 127); }
bool DataType::is_numeric() const noexcept {
  DataTypeKind f = family();
  return f == DataTypeKind::Integer || f == DataTypeKind::Floating || f == DataTypeKind::Decimal;
}
bool DataType::is_bytes() const noexcept {
  DataTypeKind f = family();
  return f == DataTypeKind::Text || f == DataTypeKind::Code || f == DataTypeKind::Bytes;
}
bool DataType::is_ordered() const noexcept {
  DataTypeKind f = family();
  return f != DataTypeKind::Nested && f != DataTypeKind::Geospatial;
}
bool DataType::is_wrapper() const noexcept { return id_in(*this, 154, 155); }
// A dictionary or run-end encoded type answers for its values, however many wrappers lie on top of
// each other: a dictionary whose values are structs is nested, one whose values are integers is
// not.
bool DataType::is_nested() const noexcept {
  const DataType* t = this;
  // Wrappers answer for what they encode; their own chains are finite
  // because every block was built before the value that holds it.
  while (true) {
    if (const DictionaryType* d = t->dictionary_type()) {
      t = &d->value;
    } else if (const RunEndEncodedType* r = t->run_end_type()) {
      t = &r->values.dtype();
    } else {
      break;
    }
  }
  return id_in(*t, 145, 153) || id_byte(t->id()) == 156;
}
bool DataType::is_parameterized() const noexcept {
  return kind_shape(tag()) != ParamShape::None;
}
// A table width of 0 means the kind has no fixed width, and the marker W means the width is a
// parameter kept in the word. Other numbers are the width in bytes.
std::optional<uint32_t> DataType::fixed_byte_width() const noexcept {
  uint8_t w = kind_row(tag()).fixed_width;
  if (w == 0) return std::nullopt;
  if (w == kinds_internal::W) return word_;
  return w;
}
std::optional<std::string_view> DataType::code_name() const noexcept {
  if (!is_code()) return std::nullopt;
  return name();
}
std::optional<uint32_t> DataType::code_width() const noexcept {
  uint8_t w = kind_row(tag()).code_width;
  if (w == 0) return std::nullopt;
  return w;
}
std::optional<std::string_view> DataType::charset() const noexcept {
  if (!is_string()) return std::nullopt;
  // Undoes the tag arithmetic of string_datatype. Tag 35 gives (35 - 27) / 6 = 1, which is
  // us-ascii.
  return charset_name(static_cast<Charset>((tag_ - 27) / 6));
}
// The leaf index, 0 to 17, and the width are the two arguments string_datatype_by_leaf takes to
// build the same type again.
std::optional<std::pair<uint8_t, uint32_t>> DataType::string_leaf() const noexcept {
  if (!is_string()) return std::nullopt;
  return std::pair<uint8_t, uint32_t>(static_cast<uint8_t>(tag_ - 27), word_);
}
std::optional<bool> DataType::keys_sorted() const noexcept {
  if (tag() == Tag::Map) return false;
  if (tag() == Tag::SortedMap) return true;
  return std::nullopt;
}
std::optional<std::string_view> DataType::union_mode_text() const noexcept {
  if (tag() != Tag::Union) return std::nullopt;
  return union_mode_name(static_cast<UnionMode>(byte_));
}
// Ids come in member order. A union without members gives an empty vector, while another kind
// gives no value at all.
std::optional<std::vector<int8_t>> DataType::union_type_ids() const {
  if (tag() != Tag::Union) return std::nullopt;
  std::vector<int8_t> ids;
  for (const UnionMember& m : union_members()) ids.push_back(m.type_id);
  return ids;
}
std::optional<DataType> DataType::dictionary_key() const {
  if (const DictionaryType* d = dictionary_type()) return d->key;
  return std::nullopt;
}
std::optional<DataType> DataType::dictionary_value() const {
  if (const DictionaryType* d = dictionary_type()) return d->value;
  return std::nullopt;
}

// ---- Order ------------------------------------------------------------------

namespace {
// Turns an ordering into -1, 0 or 1, so that the comparisons below can chain with "if (int c =
// ...) return c", where 0 means level so far.
int sign(std::strong_ordering o) noexcept { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

template <class T>
int cmp(const T& a, const T& b) {
  return sign(a <=> b);
}

// Compares child by child; when one list is a prefix of the other, the shorter one comes first.
int compare_fields(std::span<const Field> a, std::span<const Field> b) {
  return sign(std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end()));
}

// Both types must be of the same kind, which compare_datatypes has settled before calling. Inline
// parameters are not looked at here, so the caller compares those itself.
int compare_blocks(const DataType& a, const DataType& b) {
  if (a.shares_block(b)) return 0;
  switch (kind_shape(a.tag())) {
    case ParamShape::Item:
    case ParamShape::ItemCount: {
      const Field* x = a.item_field();
      const Field* y = b.item_field();
      return cmp(*x, *y);
    }
    case ParamShape::Children:
      return compare_fields(a.struct_fields(), b.struct_fields());
    case ParamShape::Members: {
      auto x = a.union_members();
      auto y = b.union_members();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        // The id decides before the field, member by member. The counts matter only when all the
        // shared positions are level.
        if (int c = cmp(x[i].type_id, y[i].type_id)) return c;
        if (int c = cmp(x[i].field, y[i].field)) return c;
      }
      return cmp(x.size(), y.size());
    }
    case ParamShape::Dictionary: {
      const DictionaryType* x = a.dictionary_type();
      const DictionaryType* y = b.dictionary_type();
      if (int c = compare_datatypes(x->key, y->key)) return c;
      return compare_datatypes(x->value, y->value);
    }
    case ParamShape::Map:
      return cmp(a.map_type()->entries, b.map_type()->entries);
    case ParamShape::RunEnd: {
      const RunEndEncodedType* x = a.run_end_type();
      const RunEndEncodedType* y = b.run_end_type();
      if (int c = cmp(x->run_ends, y->run_ends)) return c;
      return cmp(x->values, y->values);
    }
    case ParamShape::Geo: {
      const GeospatialParameters* x = a.geospatial();
      const GeospatialParameters* y = b.geospatial();
      if (int c = cmp(x->crs, y->crs)) return c;
      // Two optionals compare with the empty one first, so a missing algorithm sorts before a
      // named one.
      return cmp(x->algorithm, y->algorithm);
    }
    default:
      return 0;
  }
}
}  // namespace

// The position sorts kinds first and the tag breaks ties between kinds that share one. Past these
// two steps both sides have the same tag, so the shape of a holds for b as well.
int compare_datatypes(const DataType& a, const DataType& b) {
  if (int c = cmp(datatype_order_position(a.tag()), datatype_order_position(b.tag()))) return c;
  // Kinds that share a position (the byte layouts, the string grid) order
  // by their declaration order.
  if (int c = cmp(static_cast<uint8_t>(a.tag()), static_cast<uint8_t>(b.tag()))) return c;
  switch (kind_shape(a.tag())) {
    case ParamShape::None:
      return 0;
    case ParamShape::UnitZone:
      if (int c = cmp(a.unit(), b.unit())) return c;
      // Zones order by their names, so the order does not depend on the
      // order in which a process happened to register them.
      if (a.timezone() == b.timezone()) return 0;
      return cmp(timezone_id_name(a.timezone()), timezone_id_name(b.timezone()));
    case ParamShape::Unit:
    case ParamShape::Layout:
      return cmp(a.unit(), b.unit());
    case ParamShape::Width:
    case ParamShape::Bound:
      return cmp(a.width_word(), b.width_word());
    case ParamShape::Decimal:
      if (int c = cmp(a.precision(), b.precision())) return c;
      return cmp(a.scale(), b.scale());
    case ParamShape::ItemCount:
      // The item decides first and the length breaks ties, so two fixed-size series over the same
      // item sort by length.
      if (int c = compare_blocks(a, b)) return c;
      return cmp(a.width_word(), b.width_word());
    case ParamShape::Members:
      if (int c = cmp(a.union_mode(), b.union_mode())) return c;
      return compare_blocks(a, b);
    default:
      return compare_blocks(a, b);
  }
}

std::strong_ordering operator<=>(const DataType& a, const DataType& b) {
  int c = compare_datatypes(a, b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}
// ---- Equality -----------------------------------------------------------------
//
// Equality agrees with the total order (equal exactly when the order puts
// two types level) but takes a shorter road: blocks shared by both sides are
// equal at once, blocks whose fingerprints differ are unequal at once, and
// the rest are confirmed in one walk, which meets the same shortcuts one
// level down.

namespace {

// Folds v into the running hash h. The result depends on the order of the calls, so two fields
// that swap places give a different fingerprint. Since fingerprints are cached, the callers must
// feed the parts in one fixed order.
uint64_t mix(uint64_t h, uint64_t v) noexcept {
  uint64_t x = h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

uint64_t mix_text(uint64_t h, std::string_view text) noexcept { return mix(h, xxhash::xxh3_64(text)); }

uint64_t datatype_fingerprint(const DataType& t);

// The block that equality compares: none for an empty child list, which
// stands for the same type as no block at all.
const ParamBlock* compared_block(const DataType& t) noexcept {
  const bool empty_list = (t.tag() == Tag::Struct && t.struct_fields().empty()) ||
                          (t.tag() == Tag::Union && t.union_members().empty());
  return empty_list ? nullptr : t.block();
}

// Everything the equality of fields compares.
uint64_t field_fingerprint(const Field& f) {
  // Feeds in the name, data type, nullability, metadata, dictionary id and ordered flag.
  // fields_equal and write_field_key read the same six parts. A part hashed here but ignored by
  // equality would make equal fields look different.
  uint64_t h = mix_text(mix(0, f.metadata().size()), f.name().view());
  h = mix(h, datatype_fingerprint(f.dtype()));
  h = mix(h, f.nullable());
  for (const auto& [key, value] : f.metadata()) h = mix_text(mix_text(h, key.view()), value.view());
  h = mix(h, static_cast<uint64_t>(f.dictionary_id()));
  return mix(h, f.dictionary_ordered());
}

uint64_t block_fingerprint(const ParamBlock& block) {
  // A fingerprint of 0 means none has been computed yet. The first caller computes it over the
  // whole subtree and stores it, and later callers stop here.
  if (uint64_t known = block.fingerprint.get()) return known;
  // The index of the alternative goes in first, so a lone field and a list holding that one field
  // start from different states.
  uint64_t h = mix(0, block.value.index());
  std::visit(
      [&]<class T>(const T& p) {
        if constexpr (std::is_same_v<T, Field>) {
          h = mix(h, field_fingerprint(p));
        } else if constexpr (std::is_same_v<T, std::vector<Field>>) {
          h = mix(h, p.size());
          for (const Field& f : p) h = mix(h, field_fingerprint(f));
        } else if constexpr (std::is_same_v<T, std::vector<UnionMember>>) {
          h = mix(h, p.size());
          for (const UnionMember& m : p) h = mix(mix(h, static_cast<uint8_t>(m.type_id)), field_fingerprint(m.field));
        } else if constexpr (std::is_same_v<T, MapType>) {
          h = mix(h, field_fingerprint(p.entries));
        } else if constexpr (std::is_same_v<T, DictionaryType>) {
          h = mix(mix(h, datatype_fingerprint(p.key)), datatype_fingerprint(p.value));
        } else if constexpr (std::is_same_v<T, RunEndEncodedType>) {
          h = mix(mix(h, field_fingerprint(p.run_ends)), field_fingerprint(p.values));
        } else {
          static_assert(std::is_same_v<T, GeospatialParameters>);
          // Shifted by one so that a missing algorithm, 0, stays apart from Spherical, whose own
          // value is 0 and which goes in as 1.
          h = mix(mix_text(h, p.crs.view()), p.algorithm ? 1 + static_cast<uint64_t>(*p.algorithm) : 0);
        }
      },
      block.value);
  return block.fingerprint.set(h);
}

// The kind and the parameters beside the block, as the order reads them.
uint64_t datatype_fingerprint(const DataType& t) {
  uint64_t h = mix(0, tag_index(t.tag()));
  switch (kind_shape(t.tag())) {
    case ParamShape::UnitZone:
      // Hashes the zone's name rather than its id. Equality accepts two ids with the same name, so
      // they have to produce the same fingerprint.
      h = mix_text(mix(h, static_cast<uint8_t>(t.unit())), timezone_id_name(t.timezone()));
      break;
    case ParamShape::Unit:
    case ParamShape::Layout:
      h = mix(h, static_cast<uint8_t>(t.unit()));
      break;
    case ParamShape::Width:
    case ParamShape::Bound:
    case ParamShape::ItemCount:
      // The length of a fixed-size serie sits beside the block, so two series that differ in
      // length alone can share one block and its cached fingerprint.
      h = mix(h, t.width_word());
      break;
    case ParamShape::Decimal:
      h = mix(mix(h, t.precision()), static_cast<uint8_t>(t.scale()));
      break;
    case ParamShape::Members:
      h = mix(h, static_cast<uint8_t>(t.union_mode()));
      break;
    default:
      break;
  }
  const ParamBlock* block = compared_block(t);
  if (block == nullptr) return h;
  return mix(h, block_fingerprint(*block));
}

// ---- The structural key ----
// Everything equality compares, written as a byte sequence that can be read
// back one way only: counts and lengths lead what they count, every optional
// part says whether it is there, and numbers take a fixed or self-delimiting
// width. Two blocks with equal keys are therefore equal, with no 64-bit
// collision to rule out by a walk.

void key_varint(std::string& out, uint64_t v) {
  // Writes seven bits per byte, lowest first, with the top bit set while more follow. 300 becomes
  // 0xAC 0x02: the low seven bits are 0x2C, marked with 0x80, and 300 >> 7 leaves 2. Zero still
  // writes one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void key_byte(std::string& out, uint8_t b) { out.push_back(static_cast<char>(b)); }

void key_text(std::string& out, std::string_view text) {
  // Without the length in front, the texts "ab" and "c" would run together into the same bytes as
  // "a" and "bc".
  key_varint(out, text.size());
  out.append(text);
}

void write_datatype_key(std::string& out, const DataType& t);
void write_block_key(std::string& out, const ParamBlock& block);

// One flags byte says which of the optional parts follow, so that a plain
// field (no dictionary id, no metadata) costs its name, that byte and its
// data type's key.
void write_field_key(std::string& out, const Field& f) {
  key_text(out, f.name().view());
  // An id of 0 is shown by its missing flag alone. No other id leaves the flag clear, so nothing
  // is confused.
  const bool has_id = f.dictionary_id() != 0;
  const bool has_metadata = !f.metadata().empty();
  // Bit 0 is nullable, bit 1 the ordered flag, bit 2 a dictionary id and bit 3 metadata. A
  // nullable field with metadata and no id writes 1 | 8 = 9.
  key_byte(out, static_cast<uint8_t>(static_cast<uint8_t>(f.nullable()) | (f.dictionary_ordered() << 1) |
                                     (has_id << 2) | (has_metadata << 3)));
  if (has_id) {
    // Zigzag, so that a negative id stays short and distinct.
    const auto id = static_cast<uint64_t>(f.dictionary_id());
    // The shift by 63 gives all ones for a negative id and zero otherwise, so 0, -1, 1 and -2
    // become 0, 1, 2 and 3.
    key_varint(out, (id << 1) ^ static_cast<uint64_t>(f.dictionary_id() >> 63));
  }
  if (has_metadata) {
    key_varint(out, f.metadata().size());
    for (const auto& [key, value] : f.metadata()) {
      key_text(out, key.view());
      key_text(out, value.view());
    }
  }
  write_datatype_key(out, f.dtype());
}

void write_block_key(std::string& out, const ParamBlock& block) {
  // The stored key holds the same bytes this function would write, so appending it gives the
  // parent an identical key without walking the subtree again.
  if (const std::string* known = block.fingerprint.key()) {
    out.append(*known);
    return;
  }
  key_byte(out, static_cast<uint8_t>(block.value.index()));
  std::visit(
      [&]<class T>(const T& p) {
        if constexpr (std::is_same_v<T, Field>) {
          write_field_key(out, p);
        } else if constexpr (std::is_same_v<T, std::vector<Field>>) {
          key_varint(out, p.size());
          for (const Field& f : p) write_field_key(out, f);
        } else if constexpr (std::is_same_v<T, std::vector<UnionMember>>) {
          key_varint(out, p.size());
          for (const UnionMember& m : p) {
            key_byte(out, static_cast<uint8_t>(m.type_id));
            write_field_key(out, m.field);
          }
        } else if constexpr (std::is_same_v<T, MapType>) {
          write_field_key(out, p.entries);
        } else if constexpr (std::is_same_v<T, DictionaryType>) {
          write_datatype_key(out, p.key);
          write_datatype_key(out, p.value);
        } else if constexpr (std::is_same_v<T, RunEndEncodedType>) {
          write_field_key(out, p.run_ends);
          write_field_key(out, p.values);
        } else {
          static_assert(std::is_same_v<T, GeospatialParameters>);
          key_text(out, p.crs.view());
          // 0 stands for no algorithm and 1 for Spherical, the same shift as in the fingerprint.
          key_byte(out, p.algorithm ? 1 + static_cast<uint8_t>(*p.algorithm) : 0);
        }
      },
      block.value);
}

// The kind and the parameters beside the block, as equality reads them.
void write_datatype_key(std::string& out, const DataType& t) {
  // The kind's index (below 128) with the top bit saying whether a block
  // follows the parameters.
  static_assert(kKindCount <= 0x80);
  const ParamBlock* block = compared_block(t);
  key_byte(out, static_cast<uint8_t>(tag_index(t.tag()) | (block != nullptr ? 0x80 : 0)));
  switch (kind_shape(t.tag())) {
    case ParamShape::UnitZone:
      key_byte(out, static_cast<uint8_t>(t.unit()));
      // Written by name for the same reason the fingerprint uses the name: two ids of one zone
      // must give equal keys.
      key_text(out, timezone_id_name(t.timezone()));
      break;
    case ParamShape::Unit:
    case ParamShape::Layout:
      key_byte(out, static_cast<uint8_t>(t.unit()));
      break;
    case ParamShape::Width:
    case ParamShape::Bound:
    case ParamShape::ItemCount:
      key_varint(out, t.width_word());
      break;
    case ParamShape::Decimal:
      key_byte(out, t.precision());
      key_byte(out, static_cast<uint8_t>(t.scale()));
      break;
    case ParamShape::Members:
      key_byte(out, static_cast<uint8_t>(t.union_mode()));
      break;
    default:
      break;
  }
  // No marker is needed between the parameters and the block. The tag in the first byte fixes the
  // shape, and with it how many parameter bytes come before.
  if (block != nullptr) write_block_key(out, *block);
}

// The block's key, written once and kept on the block. Only blocks that are
// compared keep theirs; the blocks below are read through, not filled.
const std::string& block_key(const ParamBlock& block) {
  // The reference points into the block's own cache, so it must not outlive the block.
  if (const std::string* known = block.fingerprint.key()) return *known;
  std::string out;
  write_block_key(out, block);
  return block.fingerprint.set_key(std::move(out));
}

// Field equality as the order has it, the cheap parts first and the data
// type through operator== with its shortcuts.
bool fields_equal(const Field& a, const Field& b) {
  // Two fields with the same representation are the same field, which saves the walk for copies.
  if (a.shares_rep(b)) return true;
  if (a.name() != b.name() || a.nullable() != b.nullable() || a.dictionary_id() != b.dictionary_id() ||
      a.dictionary_ordered() != b.dictionary_ordered()) {
    return false;
  }
  // Metadata held in one shared map is equal at once; otherwise the entries themselves are
  // compared.
  if (!a.metadata_map().same_map(b.metadata_map()) && a.metadata() != b.metadata()) return false;
  return a.dtype() == b.dtype();
}

// Compares the blocks alone. The tag, width and union mode must already be known to match, as
// operator== sees to before it calls.
bool blocks_equal(const DataType& a, const DataType& b) {
  if (a.shares_block(b)) return true;
  const ParamBlock* x = a.block();
  const ParamBlock* y = b.block();
  if (x != nullptr && y != nullptr) {
    // Different fingerprints prove the blocks unequal. Equal ones may still be a collision, so the
    // structural keys have the last word. Both results stay on the blocks for the next comparison.
    if (block_fingerprint(*x) != block_fingerprint(*y)) return false;
    return block_key(*x) == block_key(*y);
  }
  // Reached when at least one side has no block. For structs and unions a missing block reads as
  // an empty list, so it equals a block holding an empty vector.
  switch (kind_shape(a.tag())) {
    case ParamShape::Item:
    case ParamShape::ItemCount:
      return fields_equal(*a.item_field(), *b.item_field());
    case ParamShape::Children:
      return std::ranges::equal(a.struct_fields(), b.struct_fields(), fields_equal);
    case ParamShape::Members:
      return std::ranges::equal(a.union_members(), b.union_members(), [](const auto& m, const auto& n) {
        return m.type_id == n.type_id && fields_equal(m.field, n.field);
      });
    case ParamShape::Dictionary:
      return a.dictionary_type()->key == b.dictionary_type()->key &&
             a.dictionary_type()->value == b.dictionary_type()->value;
    case ParamShape::Map:
      return fields_equal(a.map_type()->entries, b.map_type()->entries);
    case ParamShape::RunEnd:
      return fields_equal(a.run_end_type()->run_ends, b.run_end_type()->run_ends) &&
             fields_equal(a.run_end_type()->values, b.run_end_type()->values);
    case ParamShape::Geo:
      return a.geospatial()->crs == b.geospatial()->crs && a.geospatial()->algorithm == b.geospatial()->algorithm;
    default:
      return true;
  }
}

}  // namespace

// Once the tags match, one shape describes both sides. Inline parameters are compared before the
// blocks because they cost no walk.
bool operator==(const DataType& a, const DataType& b) {
  if (a.tag() != b.tag()) return false;
  switch (kind_shape(a.tag())) {
    case ParamShape::None:
      return true;
    case ParamShape::UnitZone:
      return a.unit() == b.unit() &&
             (a.timezone() == b.timezone() || timezone_id_name(a.timezone()) == timezone_id_name(b.timezone()));
    case ParamShape::Unit:
    case ParamShape::Layout:
      return a.unit() == b.unit();
    case ParamShape::Width:
    case ParamShape::Bound:
      return a.width_word() == b.width_word();
    case ParamShape::Decimal:
      return a.precision() == b.precision() && a.scale() == b.scale();
    case ParamShape::ItemCount:
      return a.width_word() == b.width_word() && blocks_equal(a, b);
    case ParamShape::Members:
      return a.union_mode() == b.union_mode() && blocks_equal(a, b);
    default:
      return blocks_equal(a, b);
  }
}

// Gives an answer only when it can be had from the inline parameters and from what the blocks have
// already cached. An empty optional means undecided, not unequal, and the caller then has to use
// operator==. Nothing is computed for or stored on a block here.
std::optional<bool> settled_equality(const DataType& a, const DataType& b) noexcept {
  if (a.tag() != b.tag()) return false;
  switch (kind_shape(a.tag())) {
    case ParamShape::UnitZone:
      // Two zone ids name one zone only through a look-up.
      if (a.timezone() != b.timezone()) return std::nullopt;
      return a.unit() == b.unit();
    case ParamShape::ItemCount:
      if (a.width_word() != b.width_word()) return false;
      break;
    case ParamShape::Members:
      if (a.union_mode() != b.union_mode()) return false;
      break;
    default:
      break;
  }
  const ParamBlock* x = a.block();
  const ParamBlock* y = b.block();
  // With no blocks on either side operator== reads inline parameters alone, and differing zone ids
  // have already left above.
  if (x == nullptr && y == nullptr) return a == b;
  if (a.shares_block(b)) return true;
  // Undecided rather than unequal, because a block with an empty child list equals no block at
  // all.
  if (x == nullptr || y == nullptr) return std::nullopt;
  const uint64_t fx = x->fingerprint.get();
  const uint64_t fy = y->fingerprint.get();
  // A 0 means the fingerprint has not been computed. Computing it here would be the walk this
  // function avoids.
  if (fx == 0 || fy == 0) return std::nullopt;
  if (fx != fy) return false;
  const std::string* kx = x->fingerprint.key();
  const std::string* ky = y->fingerprint.key();
  // The fingerprints are equal here, but without both keys a collision cannot be ruled out.
  if (kx == nullptr || ky == nullptr) return std::nullopt;
  return *kx == *ky;
}

// ---- Constructors -----------------------------------------------------------

Status check_decimal_precision_scale(Word name, uint8_t precision, int8_t scale, uint8_t largest) {
  if (precision == 0 || precision > largest) {
    return invalid(name, fmt::format("precision must be between 1 and {}: {}", largest, precision));
  }
  if (scale > 0 && scale > precision) {
    return invalid(name, fmt::format("positive scale cannot exceed precision: {} > {}", scale, precision));
  }
  return ok();
}

namespace {
Result<DataType> decimal_of(Tag tag, Word name, uint8_t largest, uint8_t precision, int8_t scale) {
  KS_TRY(check_decimal_precision_scale(name, precision, scale, largest));
  return DataType::from_raw({tag, precision, scale});
}
}  // namespace

// The limits 9, 18, 38 and 76 are the most decimal digits that a signed integer of 32, 64, 128 and
// 256 bits can hold in full.
Result<DataType> decimal32_datatype(uint8_t p, int8_t s) { return decimal_of(Tag::Decimal32, "Decimal32", 9, p, s); }
Result<DataType> decimal64_datatype(uint8_t p, int8_t s) { return decimal_of(Tag::Decimal64, "Decimal64", 18, p, s); }
Result<DataType> decimal128_datatype(uint8_t p, int8_t s) { return decimal_of(Tag::Decimal128, "Decimal128", 38, p, s); }
Result<DataType> decimal256_datatype(uint8_t p, int8_t s) { return decimal_of(Tag::Decimal256, "Decimal256", 76, p, s); }
// Picks the narrowest kind whose limit covers the precision: 9 gives Decimal32 and 10 gives
// Decimal64. Precision 0 and precisions above 76 are not caught here; they reach the Decimal32 and
// Decimal256 constructors, which refuse them.
Result<DataType> decimal_datatype_by_width(uint8_t p, int8_t s) {
  if (p <= 9) return decimal32_datatype(p, s);
  if (p <= 18) return decimal64_datatype(p, s);
  if (p <= 38) return decimal128_datatype(p, s);
  return decimal256_datatype(p, s);
}

// The zone id is stored as given, without a look-up. Interval layouts are refused because they
// share the TimeUnit enum with the resolutions.
Result<DataType> datetime64_datatype(TimeUnit unit, uint32_t timezone) {
  if (!is_resolution(unit)) return invalid("datetime64", "unit must be a temporal resolution");
  return DataType::from_raw({Tag::DateTime64, static_cast<uint8_t>(unit), 0, timezone});
}
Result<DataType> time32_datatype(TimeUnit unit) {
  // Time32 and Time64 divide the units between them: seconds and milliseconds go here,
  // microseconds and nanoseconds there. A day is accepted by neither.
  if (unit != TimeUnit::Second && unit != TimeUnit::Millisecond)
    return invalid("Time32", "unit must be second or millisecond");
  return DataType::from_raw({Tag::Time32, static_cast<uint8_t>(unit)});
}
Result<DataType> time64_datatype(TimeUnit unit) {
  if (unit != TimeUnit::Microsecond && unit != TimeUnit::Nanosecond)
    return invalid("Time64", "unit must be microsecond or nanosecond");
  return DataType::from_raw({Tag::Time64, static_cast<uint8_t>(unit)});
}
namespace {
Result<DataType> duration_of(Tag tag, Word name, TimeUnit unit) {
  // Refuses the interval layouts alone, so the five units from day to nanosecond pass for both
  // widths.
  if (is_interval_layout(unit))
    return invalid(name, "unit must be day, second, millisecond, microsecond, or nanosecond");
  return DataType::from_raw({tag, static_cast<uint8_t>(unit)});
}
}  // namespace
Result<DataType> duration32_datatype(TimeUnit unit) { return duration_of(Tag::Duration32, "Duration32", unit); }
Result<DataType> duration64_datatype(TimeUnit unit) { return duration_of(Tag::Duration64, "Duration64", unit); }
Result<DataType> interval_datatype(TimeUnit layout) {
  if (!is_interval_layout(layout)) return invalid("Interval", "unit must be an interval layout");
  return DataType::from_raw({Tag::Interval, static_cast<uint8_t>(layout)});
}

Error zero_width_error(Word kind) { return invalid(kind, "expected a width of at least one byte, got 0"); }

namespace {
// Shared by the byte and string kinds; the ordinal becomes the tag without a check, so the
// callers' arithmetic must land on a real kind.
Result<DataType> layout_kind(uint8_t ordinal, Layout layout, uint32_t width, Word kind) {
  bool takes_width = layout == Layout::Fixed || layout == Layout::Sized;
  if (takes_width && width == 0) return zero_width_error(kind);
  // A width given for a layout that takes none is dropped rather than stored, because
  // string_leaf() hands the word back to callers as it is.
  return DataType::from_raw({static_cast<Tag>(ordinal), 0, 0, takes_width ? width : 0});
}
}  // namespace

Result<DataType> binary_datatype(Layout layout, uint32_t width) {
  // The byte layouts have the tags from 21 on, in the order of Layout. Reordering either enum
  // would build a different kind without an error.
  return layout_kind(static_cast<uint8_t>(21 + static_cast<uint8_t>(layout)), layout, width, "bytes");
}
Result<DataType> string_datatype(Charset charset, Layout layout, uint32_t width) {
  // The tag is 27 plus six per charset plus the layout: charset 1 with layout 2 gives 27 + 6 + 2 =
  // 35. charset(), string_leaf() and is_string() depend on the same numbers.
  uint8_t ordinal = static_cast<uint8_t>(27 + 6 * static_cast<uint8_t>(charset) + static_cast<uint8_t>(layout));
  return layout_kind(ordinal, layout, width, "string");
}
Result<DataType> string_datatype_by_leaf(uint8_t leaf, uint32_t width) {
  KS_ASSERT(leaf < 18, "a string leaf index lies between 0 and 17");
  // Splits the index again: leaf 8 gives charset 8 / 6 = 1 and layout 8 % 6 = 2.
  return string_datatype(static_cast<Charset>(leaf / 6), static_cast<Layout>(leaf % 6), width);
}

DataType serie_datatype(DataTypeKindTag tag, Field item) {
  // A fixed-size serie has the shape ItemCount and is not accepted here, since it would lack its
  // length; it has its own constructor.
  KS_ASSERT(kind_shape(tag) == ParamShape::Item, "a serie is built for one of the four serie kinds");
  return DataType::from_raw({tag, 0, 0, 0, Arc<ParamBlock>::make(ParamBlock{std::move(item)})});
}

Status check_fixed_size_length(int32_t length) {
  // Zero is a valid length. The sign must be tested before fixed_size_serie_datatype casts to the
  // unsigned word, where -1 would turn into 4294967295.
  if (length < 0) return invalid("FixedSizeSerie", fmt::format("length must be non-negative: {}", length));
  return ok();
}
Result<DataType> fixed_size_serie_datatype(Field item, int32_t length) {
  KS_TRY(check_fixed_size_length(length));
  return DataType::from_raw({Tag::FixedSizeSerie, 0, 0, static_cast<uint32_t>(length),
                             Arc<ParamBlock>::make(ParamBlock{std::move(item)})});
}

DataType struct_datatype(std::vector<Field> children) {
  Arc<ParamBlock> block;
  // No block is made for an empty list, which spares an allocation and is the form the fingerprint
  // and the key reduce empty lists to.
  if (!children.empty()) block = Arc<ParamBlock>::make(ParamBlock{std::move(children)});
  return DataType::from_raw({Tag::Struct, 0, 0, 0, std::move(block)});
}

Status check_union_members(std::span<const UnionMember> members) {
  // Members are checked in order, a member's id before its name: the ids
  // are checked up to the first member whose name repeats an earlier one.
  auto repeat = first_repeated_name(members.size(), [&](std::size_t i) { return members[i].field.name().view(); });
  // Includes the id of the repeating member itself. With members (0, a), (1, a), (1, b) the ids of
  // the first two are checked and pass, then the repeated name a is reported; the repeated id 1 of
  // the third is not reached.
  const std::size_t id_end = repeat ? *repeat + 1 : members.size();
  std::bitset<128> seen;
  for (std::size_t i = 0; i < id_end; ++i) {
    int8_t id = members[i].type_id;
    // The sign test must come first: a negative id cast to size_t would lie far outside the 128
    // bits and make test() throw. Ids 0 to 127 fit exactly.
    if (id < 0) return invalid("Union", fmt::format("type id must be non-negative: {}", id));
    if (seen.test(static_cast<std::size_t>(id))) return invalid("Union", fmt::format("duplicate type id: {}", id));
    seen.set(static_cast<std::size_t>(id));
  }
  if (!repeat) return ok();
  std::string reason = "duplicate field name ";
  write_quoted(reason, members[*repeat].field.name().view());
  return invalid("Union", std::move(reason));
}
Result<DataType> union_datatype(std::vector<UnionMember> members, UnionMode mode) {
  // The members are checked while the vector is still whole, before it is moved into the block.
  KS_TRY(check_union_members(members));
  Arc<ParamBlock> block;
  if (!members.empty()) block = Arc<ParamBlock>::make(ParamBlock{std::move(members)});
  return DataType::from_raw({Tag::Union, static_cast<uint8_t>(mode), 0, 0, std::move(block)});
}

// Signedness does not matter, but decimals and floating types are refused. The value type of a
// dictionary is not checked at all.
Status check_dictionary_key(const DataType& key) {
  if (key.is_integer()) return ok();
  return invalid("Dictionary",
                 "expected an integer key datatype (int8, int16, int32, int64, uint8, uint16, "
                 "uint32, or uint64), got " +
                     key.to_string());
}
Result<DataType> dictionary_datatype(DataType key, DataType value) {
  KS_TRY(check_dictionary_key(key));
  return DataType::from_raw({Tag::Dictionary, 0, 0, 0,
                             Arc<ParamBlock>::make(ParamBlock{DictionaryType{std::move(key), std::move(value)}})});
}

Status check_map_entries(const Field& entries) {
  if (entries.nullable()) return invalid("Map", "entries field must be non-null");
  // Another kind gives an empty span here, so the size test below also guards the access to
  // children[0].
  auto children = entries.dtype().struct_fields();
  if (entries.dtype().tag() != Tag::Struct || children.size() != 2)
    return invalid("Map", "entries field must contain a key and a value");
  // The value field may be nullable; just the key may not.
  if (children[0].nullable()) return invalid("Map", "key field must be non-null");
  return ok();
}
Result<DataType> map_datatype(Field entries, bool keys_sorted) {
  // The builder states the two shape refusals in its own words; what is left
  // for the shared entries rule is the nullable key.
  if (entries.nullable()) return invalid("map", "entries field must be non-null");
  if (entries.dtype().tag() != Tag::Struct || entries.dtype().struct_fields().size() != 2)
    return invalid("map", "entries field must hold a key and a value");
  KS_TRY(check_map_entries(entries));
  return DataType::from_raw({keys_sorted ? Tag::SortedMap : Tag::Map, 0, 0, 0,
                             Arc<ParamBlock>::make(ParamBlock{MapType{std::move(entries)}})});
}
// Builds the entries struct in the form the map rules ask for, with a non-null key, a nullable
// value and a non-null entries field around them. What comes back is the finished map type, not
// the field.
Result<DataType> map_entries_field(DataType key, DataType value, bool keys_sorted) {
  std::vector<Field> children;
  children.emplace_back(Text::from_static("key"), std::move(key), false);
  children.emplace_back(Text::from_static("value"), std::move(value), true);
  Field entries(Text::from_static("entries"), struct_datatype(std::move(children)), false);
  return map_datatype(std::move(entries), keys_sorted);
}

// Constrains the run ends alone: they must be non-null signed integers of 16, 32 or 64 bits. The
// values field is taken as it is by run_end_datatype.
Status check_run_end_fields(const Field& run_ends) {
  if (run_ends.nullable()) {
    std::string reason = "expected a non-null run_ends field, got nullable field ";
    write_quoted(reason, run_ends.name().view());
    return invalid("RunEndEncoded", std::move(reason));
  }
  Tag t = run_ends.dtype().tag();
  if (t != Tag::Int16 && t != Tag::Int32 && t != Tag::Int64) {
    return invalid("RunEndEncoded", "expected a run_ends datatype of int16, int32, or int64, got " +
                                        run_ends.dtype().to_string());
  }
  return ok();
}
Result<DataType> run_end_datatype(Field run_ends, Field values) {
  KS_TRY(check_run_end_fields(run_ends));
  return DataType::from_raw(
      {Tag::RunEndEncoded, 0, 0, 0,
       Arc<ParamBlock>::make(ParamBlock{RunEndEncodedType{std::move(run_ends), std::move(values)}})});
}

namespace {
// Tells an omitted name from an empty one: omitted gives the default, while empty is an error and
// is not replaced silently.
Result<Text> checked_crs(std::optional<Text> crs) {
  if (!crs) return Text::from_static("OGC:CRS84");
  if (crs->empty()) {
    return invalid("geospatial",
                   "expected a coordinate reference system name, got an empty string; omit it to "
                   "fill the OGC:CRS84 default");
  }
  return std::move(*crs);
}
}  // namespace

// A geometry carries no edge algorithm, so that member stays empty and the compact text has
// nothing to name.
Result<DataType> new_geometry_type(std::optional<Text> crs) {
  KS_ASSIGN_OR_RETURN(Text name, checked_crs(std::move(crs)));
  return DataType::from_raw({Tag::Geometry, 0, 0, 0,
                             Arc<ParamBlock>::make(ParamBlock{GeospatialParameters{std::move(name), std::nullopt}})});
}
// An omitted algorithm is stored as Spherical, so leaving it out and asking for it by name build
// equal types.
Result<DataType> new_geography_type(std::optional<Text> crs, std::optional<EdgeAlgorithm> algorithm) {
  KS_ASSIGN_OR_RETURN(Text name, checked_crs(std::move(crs)));
  return DataType::from_raw(
      {Tag::Geography, 0, 0, 0,
       Arc<ParamBlock>::make(ParamBlock{
           GeospatialParameters{std::move(name), algorithm.value_or(EdgeAlgorithm::Spherical)}})});
}

}  // namespace kestrum::datatype
