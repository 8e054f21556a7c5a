#pragma once
// The wire view of a data type: the one variant of a data type document that
// a DataType is written as, with the parameters that variant writes, and the
// writers of the single members of data type and field documents.
//
// The view folds the 83 kinds into 60 variants: the six byte layouts are
// "binary", the eighteen string layouts "string", map and sorted_map "map";
// every other kind is its own variant. A view borrows every child, text and
// nested type from the data type it was made from and must not outlive it.
//
// The member writers append one member, `"key":value`, with no separator
// before it: the caller writes the surrounding object and its commas.
// Thread-safety: pure functions over borrowed values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::wire {

struct DataTypeWire {
  uint8_t variant = 0;                              // 0 to 59, the tag table's numbering
  std::optional<datatype::TimeUnit> unit;           // temporal variants
  std::optional<std::string_view> timezone;         // datetime64 with a zone; none when naive
  std::optional<datatype::DataTypeKindTag> layout;  // "binary"/"string" other than the plain layout
  std::optional<uint32_t> max;                      // sized layouts
  std::optional<uint32_t> fixed;                    // fixed layouts
  const field::Field* field = nullptr;              // serie item, map entries
  int32_t length = 0;                               // fixed_size_serie
  std::span<const field::Field> fields;             // struct children
  std::span<const datatype::UnionMember> members;   // union members
  datatype::UnionMode mode = datatype::UnionMode::Sparse;
  const DataType* key = nullptr;                    // dictionary
  const DataType* value = nullptr;
  uint8_t precision = 0;                            // decimals
  int8_t scale = 0;
  bool keys_sorted = false;                         // map
  const field::Field* run_ends = nullptr;           // run_end_encoded
  const field::Field* values = nullptr;
  std::string_view crs;                             // geometry, geography
  uint8_t algorithm = 0;                            // geography; an unset algorithm is 0
};

// The view of a data type; never fails, allocates nothing.
DataTypeWire datatype_wire_of(const DataType& dtype) noexcept;

// The written "type" name of a variant number (0 to 59).
std::string_view wire_variant_name(uint8_t variant) noexcept;

// ---- Member writers --------------------------------------------------------------

void write_type_tag(std::string& out, std::string_view name);
// "layout": the byte kind of layout number 0 to 5 ("binary" … "sized_binary").
void write_binary_layout(std::string& out, uint8_t layout);
// "layout": the string kind of layout number 0 to 17 ("utf8" … "sized_cp1252").
void write_string_layout(std::string& out, uint8_t layout);
void write_timezone_member(std::string& out, std::string_view zone);
// "mode": "dense" for 1, "sparse" for any other number.
void write_union_mode(std::string& out, uint8_t mode);
// "algorithm": by number 0 to 4, "spherical" … "karney".
void write_edge_algorithm(std::string& out, uint8_t algorithm);
// The time unit name of a code 0 to 7 as a JSON string ("day" … "month_day_nano").
void write_time_unit(std::string& out, uint8_t code);
// "unit": the time unit name of a code.
void write_unit_member(std::string& out, uint8_t code);
// "dictionary_id": the id's decimal digits as a JSON string, never a number.
void write_dictionary_id(std::string& out, int64_t id);
// "fields" of a union: [{"type_id":n,"field":{...}}, ...].
Status write_union_fields(std::string& out, std::span<const datatype::UnionMember> members);
// "fields" of a struct: the children's field documents in order.
Status write_struct_fields(std::string& out, std::span<const field::Field> fields);

// The data type document of a view. A data type or field met inside (a
// dictionary's key and value, a field's data type) is first checked, and its
// refusal ends the write with Error::json carrying the refusal's text;
// what was written stays in `out`, for the caller to discard.
Status write_datatype_wire(std::string& out, const DataTypeWire& view);

}  // namespace kestrum::wire
