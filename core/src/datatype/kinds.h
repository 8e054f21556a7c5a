#pragma once
// The numberings of data type kinds, generated from kinds.def:
//   DataTypeKindTag  the kind's ordinal in declaration order (0 to 82);
//   DataTypeId       the one-byte, parameter-free identity (85 named ids);
//   DataTypeKind     the twelve coarse families.
// Each numbering is its own enum class; conversions go through the named
// functions below, never through casts between them.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::datatype {

inline constexpr int kKindCount = 83;

enum class DataTypeKindTag : uint8_t {
#define X(ord, V, id, name, fam, shape, fw, cw, pos) V = ord,
#include "kestrum/datatype/kinds.def"
#undef X
};

enum class DataTypeId : uint8_t {
#define X(ord, V, id, name, fam, shape, fw, cw, pos) V = id,
#include "kestrum/datatype/kinds.def"
#undef X
  Int128 = 21,
  UInt128 = 29,
};

enum class DataTypeKind : uint8_t {
  Null,
  Boolean,
  Integer,
  Floating,
  Decimal,
  Temporal,
  Text,
  Code,
  Bytes,
  Nested,
  Geospatial,
  Uuid,
};
inline constexpr int kFamilyCount = 12;

// What parameters a kind carries.
enum class ParamShape : uint8_t {
  None,
  UnitZone,    // a resolution and a time zone id
  Unit,        // a unit
  Layout,      // an interval layout
  Width,       // a fixed width word
  Bound,       // a bound word
  Decimal,     // precision and scale
  Item,        // the item field
  ItemCount,   // the item field and the item count word
  Children,    // child fields
  Members,     // union members and a mode
  Dictionary,  // key and value types
  Map,         // the entries field
  RunEnd,      // run-ends and values fields
  Geo,         // coordinate reference system and edge algorithm
};

namespace kinds_internal {
inline constexpr uint8_t W = 0xFF;  // fixed width given by the width parameter

struct KindRow {
  DataTypeKindTag tag;
  DataTypeId id;
  std::string_view name;
  DataTypeKind family;
  ParamShape shape;
  uint8_t fixed_width;
  uint8_t code_width;
  uint8_t order_position;
};

inline constexpr std::array<KindRow, kKindCount> kKindRows = {{
#define X(ord, V, id, name, fam, shape, fw, cw, pos)                                        \
  {DataTypeKindTag::V, DataTypeId::V, name, DataTypeKind::fam, ParamShape::shape, fw, cw, \
   pos},
#include "kestrum/datatype/kinds.def"
#undef X
}};

inline constexpr std::array<std::string_view, kFamilyCount> kFamilyNames = {
    "null", "boolean", "integer", "floating", "decimal", "temporal",
    "text", "code",    "bytes",   "nested",   "geospatial", "uuid"};

// The family of every id below 192, by the id block it falls in.
constexpr std::array<DataTypeKind, 192> build_family_table() {
  std::array<DataTypeKind, 192> t{};
  for (int id = 0; id < 192; ++id) {
    DataTypeKind f = DataTypeKind::Null;
    if (id < 8) f = DataTypeKind::Null;
    else if (id < 16) f = DataTypeKind::Boolean;
    else if (id < 32) f = DataTypeKind::Integer;
    else if (id < 40) f = DataTypeKind::Floating;
    else if (id < 48) f = DataTypeKind::Decimal;
    else if (id < 64) f = DataTypeKind::Temporal;
    else if (id < 80) f = DataTypeKind::Bytes;
    else if (id < 112) f = DataTypeKind::Text;
    else if (id < 128) f = DataTypeKind::Code;
    else if (id < 144) f = DataTypeKind::Uuid;
    else if (id < 176) f = DataTypeKind::Nested;
    else f = DataTypeKind::Geospatial;
    t[id] = f;
  }
  return t;
}
inline constexpr std::array<DataTypeKind, 192> kFamilyById = build_family_table();

// Names of the 85 named ids, indexed by id; empty for an unnamed id.
constexpr std::array<std::string_view, 256> build_id_names() {
  std::array<std::string_view, 256> t{};
  for (const KindRow& row : kKindRows) t[static_cast<uint8_t>(row.id)] = row.name;
  t[21] = "int128";
  t[29] = "uint128";
  return t;
}
inline constexpr std::array<std::string_view, 256> kIdNames = build_id_names();
}  // namespace kinds_internal

constexpr const kinds_internal::KindRow& kind_row(DataTypeKindTag tag) noexcept {
  return kinds_internal::kKindRows[static_cast<uint8_t>(tag)];
}
constexpr DataTypeId kind_id(DataTypeKindTag tag) noexcept { return kind_row(tag).id; }
// The canonical name of the kind (the name of its id).
constexpr std::string_view kind_name(DataTypeKindTag tag) noexcept { return kind_row(tag).name; }
constexpr ParamShape kind_shape(DataTypeKindTag tag) noexcept { return kind_row(tag).shape; }
// The serie kinds (one item field, with or without a count) and the map kinds.
constexpr bool is_serie_family(DataTypeKindTag tag) noexcept {
  const ParamShape s = kind_shape(tag);
  return s == ParamShape::Item || s == ParamShape::ItemCount;
}
constexpr bool is_map_family(DataTypeKindTag tag) noexcept {
  return tag == DataTypeKindTag::Map || tag == DataTypeKindTag::SortedMap;
}
// The first key of the total order of data types.
constexpr uint8_t datatype_order_position(DataTypeKindTag tag) noexcept {
  return kind_row(tag).order_position;
}

// The family of an id, from the 192-entry block table. Ids from 192 up
// belong to no block; asking is a broken invariant.
DataTypeKind datatype_id_family(DataTypeId id);
constexpr bool is_named_id(DataTypeId id) noexcept {
  return !kinds_internal::kIdNames[static_cast<uint8_t>(id)].empty();
}
// The canonical name of one of the 85 named ids. An unnamed id is a broken
// invariant: ids only come from kinds and from successful parses.
std::string_view datatype_id_name(DataTypeId id);
// The kind that carries an id; none for int128, uint128 and unnamed ids.
std::optional<DataTypeKindTag> kind_of_id(DataTypeId id) noexcept;

std::string_view datatype_kind_name(DataTypeKind family) noexcept;

// Reads an id from its canonical name (or a legacy serie name), ASCII
// letters compared without case; UnknownDataType otherwise.
Result<DataTypeId> parse_datatype_id(std::string_view text);
// Reads a family from its name, ASCII letters compared without case.
Result<DataTypeKind> parse_datatype_kind(std::string_view text);

// ---- Consistency of the tables, checked when the header compiles ----------
namespace kinds_internal {
constexpr bool tables_consistent() {
  for (int i = 0; i < kKindCount; ++i) {
    const KindRow& r = kKindRows[i];
    if (static_cast<int>(r.tag) != i) return false;
    uint8_t id = static_cast<uint8_t>(r.id);
    if (id >= 192 || kFamilyById[id] != r.family) return false;
    for (int j = 0; j < i; ++j) {
      if (kKindRows[j].id == r.id || kKindRows[j].name == r.name) return false;
    }
    if (r.id == DataTypeId::Int128 || r.id == DataTypeId::UInt128) return false;
    bool code = r.family == DataTypeKind::Code;
    if (code != (r.code_width != 0)) return false;
  }
  // The string grid: ordinal = 27 + 6 * charset + layout, ids 81 + the same.
  for (int charset = 0; charset < 3; ++charset) {
    for (int layout = 0; layout < 6; ++layout) {
      const KindRow& r = kKindRows[27 + 6 * charset + layout];
      if (static_cast<int>(r.id) != 81 + 6 * charset + layout) return false;
      if (r.family != DataTypeKind::Text) return false;
      ParamShape want = layout == 4 ? ParamShape::Width
                        : layout == 5 ? ParamShape::Bound
                                      : ParamShape::None;
      if (r.shape != want || (layout == 4) != (r.fixed_width == W)) return false;
    }
  }
  // The byte layouts: same six layouts, no charset.
  for (int layout = 0; layout < 6; ++layout) {
    const KindRow& r = kKindRows[21 + layout];
    if (static_cast<int>(r.id) != 65 + layout || r.family != DataTypeKind::Bytes) return false;
  }
  int named = 0;
  for (std::size_t i = 0; i < kIdNames.size(); ++i) named += kIdNames[i].empty() ? 0 : 1;
  return named == 85;
}
static_assert(tables_consistent(), "the data type kind tables disagree");
}  // namespace kinds_internal

}  // namespace kestrum::datatype
