#pragma once
// Comparing fields and data types at three strengths:
//   full equality    everything a field carries: names, nullability,
//                    metadata at every level, dictionary options;
//   without metadata the same, but no metadata map is looked at, at any
//                    level of the nesting;
//   layout equality  only whether two schemas store their values the same
//                    way: metadata and dictionary ids never count, and the
//                    names of single children count only when asked.
// Child fields and children lists are shared blocks, so two data types often
// hold the very same child; every comparison takes the same block as equal
// without looking inside it. The cached Arrow projection never takes part.
// Thread-safety: pure reads of immutable values.
#include <string>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"

namespace kestrum::field {

// Whether the two data types are one value: the same kind holding the same
// parameter block (and, for fixed_size_serie and union, the same size and
// mode, which live beside the block). Kinds without a block never are.
bool same_datatype_object(const DataType& a, const DataType& b) noexcept;

// Equality with metadata (full) or without it at every level.
bool field_equals(const Field& a, const Field& b, bool with_metadata);

// Whether the two store their values the same way. `compare_names` decides
// only whether the name of the single child of the serie kinds,
// fixed_size_serie, map and sorted_map counts; struct, union and run-end
// children are always compared by name.
bool datatype_layout_eq(const DataType& a, const DataType& b, bool compare_names);
// Own name (when `compare_own_name`), nullability, then the layouts.
bool child_layout_eq(const Field& a, const Field& b, bool compare_own_name, bool compare_names);

// The text form of a field: the dictionary layout for a dictionary field,
// the plain layout otherwise.
void field_to_text(std::string& out, const Field& field);
std::string field_to_text(const Field& field);

}  // namespace kestrum::field
