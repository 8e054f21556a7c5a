#pragma once
// Data type merge: reconciling two data types into one.
//
// `upscale` (wide) meets at the type that holds both; narrow meets at the
// tightest type that names both. `strict` keeps a leaf from turning into
// bytes or text just to hold a value of another family. Each step answers a
// merged type, "does not apply" (an empty optional, the next step is tried)
// or an error that ends the whole merge.
#include <cstdint>
#include <optional>
#include <utility>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::datatype {

using MergeStep = Result<std::optional<DataType>>;

// The two data types merged: equal types, null sides, the wrapper kinds, then
// the nested merge and the leaf merge; the merge error when nothing applies.
Result<DataType> merge_datatypes(const DataType& left, const DataType& right, bool upscale, bool strict);

MergeStep merge_nested_datatypes(const DataType& left, const DataType& right, bool upscale, bool strict);
MergeStep merge_leaf_datatypes(const DataType& left, const DataType& right, bool upscale, bool strict);

// InvalidDataType "DataType": "expected a datatype that merges with {left}, got {right}".
Error merge_error(const DataType& left, const DataType& right);

// A string kind's leaf index and width or bound; a code kind counts as a
// sized US-ASCII string bounded by its code width; none for anything else.
std::optional<std::pair<uint8_t, uint32_t>> string_leaf_of(const DataType& t) noexcept;

// The left field's name, nullable when either side is, the two data types
// merged with the same flags and the two metadata lists combined (the left
// value wins where both carry a key).
Result<Field> merge_fields(const Field& left, const Field& right, bool upscale, bool strict);

}  // namespace kestrum::datatype
