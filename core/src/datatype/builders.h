#pragma once
// Builders that assemble nested data types from fields and members, with
// the checks of their kind: struct types from one, two or any number of
// fields, union types from members, the dense-union variant that numbers
// its members itself, dictionary types from Arrow key and value types, and
// the walk over the child fields of a nested type.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::datatype {

// A struct of exactly two, or exactly one, fields; repeated names are
// refused as struct_type_from_fields refuses them.
Result<DataType> struct_type_from_field_pair(Field first, Field second);
Result<DataType> struct_type_from_field(Field field);

// A struct of the fields a range yields, in its order (elements are moved
// out of it).
template <class Range>
Result<DataType> struct_type_from_field_iter(Range&& fields) {
  std::vector<Field> list;
  for (auto&& f : fields) list.push_back(Field(std::move(f)));
  return struct_type_from_fields(std::move(list));
}

// A union keeping the ids it is given; the second form takes (field, type
// id) pairs. Refusals are those of union_datatype.
Result<DataType> union_type_from_members(std::vector<UnionMember> members, UnionMode mode);
Result<DataType> union_type_from_pairs(std::vector<std::pair<Field, int8_t>> pairs, UnionMode mode);

// The dense union of the fields numbered 0, 1, 2, ...; more than 128 fields
// are refused (InvalidDataType "Variant") before any other check.
Result<DataType> variant_type_from_fields(std::vector<Field> fields);

// A dictionary type of two Arrow types: the key converts first, then the
// value; each conversion's failure is returned as it is, then the key must
// be an integer type.
Result<DataType> dictionary_type_from_arrow(const arrow::DataType& key, const arrow::DataType& value,
                                            uint32_t depth);

// The next child field (a copy) of a walk over child positions from
// `position` up to `end`; the position moves past the child. None at `end`
// or at a position the kind does not have.
std::optional<Field> datatype_children_next(const DataType& t, std::size_t& position, std::size_t end);

}  // namespace kestrum::datatype
