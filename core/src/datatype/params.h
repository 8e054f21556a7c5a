#pragma once
// The shared parameter records of the nested and geospatial kinds, and the
// block that a DataType holds them in.
#include <optional>
#include <variant>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"
#include "kestrum/string/text.h"

namespace kestrum::datatype {

// A map's entries: the non-null struct field of the key and value children.
struct MapType {
  Field entries;
};

struct DictionaryType {
  DataType key;    // the index type: one of the eight integer kinds
  DataType value;  // the encoded value type
};

struct RunEndEncodedType {
  Field run_ends;
  Field values;
};

inline constexpr std::string_view kDefaultCrs = "OGC:CRS84";

struct GeospatialParameters {
  Text crs;                                 // never empty
  std::optional<EdgeAlgorithm> algorithm;   // absent on Geometry
};

struct UnionMember {
  int8_t type_id;
  Field field;
};

// One parameter block; the alternative follows the kind's shape.
struct ParamBlock {
  std::variant<Field,                     // serie item
               std::vector<Field>,        // struct children
               std::vector<UnionMember>,  // union members
               MapType, DictionaryType, RunEndEncodedType, GeospatialParameters>
      value;
};

}  // namespace kestrum::datatype
