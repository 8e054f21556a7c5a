#pragma once
// Dictionary unification: two dictionary columns of one field re-expressed
// over one shared values array, so that their rows can be mixed. Every
// exposed, non-null row keeps its value (its new key points at an equal
// value); hidden rows keep their nullness under a placeholder key. Values are
// equal as the system orders values of the dictionary's value type. Only the
// values exposed rows reach enter a merged vocabulary.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/exposure.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"

namespace kestrum::cast {

using DictionaryPair = std::pair<std::shared_ptr<arrow::Array>, std::shared_ptr<arrow::Array>>;

// The left and right dictionary columns of `field` over one values array.
ArrowResult<DictionaryPair> unify_dictionaries(const Field& field, const std::shared_ptr<arrow::Array>& left,
                                               const std::shared_ptr<arrow::Array>& right, const Exposure& left_mask,
                                               const Exposure& right_mask, budget::SizeBudget& budget);

// Whether the data type holds a dictionary anywhere: itself, or through
// sequence items, struct fields, union members, map entries or run-end values.
bool contains_dictionary(const DataType& dtype);

// The pair re-expressed so that every dictionary inside `field`'s layout is
// shared by both sides: nested layouts are walked with the exposure of their
// children and rebuilt around aligned children; whatever holds no
// dictionary comes back as the very same arrays.
ArrowResult<DictionaryPair> align_dictionaries(const Field& field, const std::shared_ptr<arrow::Array>& left,
                                               const std::shared_ptr<arrow::Array>& right, const Exposure& left_mask,
                                               const Exposure& right_mask, budget::SizeBudget& budget);

// The nested array with its children replaced (validated by the Arrow
// library); the array itself when the children are its own.
ArrowResult<std::shared_ptr<arrow::Array>> replace_child_arrays(const std::shared_ptr<arrow::Array>& array,
                                                                const std::vector<std::shared_ptr<arrow::Array>>& children,
                                                                budget::SizeBudget& budget);

// The eight integer key data types (int8 … uint64) pass; any other is
// Unsupported, named by its id.
ArrowStatus check_key_datatype(const DataType& key);

// The ascending, distinct keys that exposed non-null rows use, each read as
// an unsigned 64-bit number (a negative key is past every values array, and
// refused like any key past the values). Charges 8 bytes per row first.
ArrowResult<std::vector<uint64_t>> dictionary_live_keys(const arrow::Array& source, const Exposure& mask,
                                                        budget::SizeBudget& budget);

// (source key, target key) pairs, ascending by source key without repeats.
using KeyRemap = std::vector<std::pair<uint64_t, uint64_t>>;

// The source's rows over `values`: null keys stay null, hidden rows take key
// 0 (null over empty values), exposed keys are translated through `remap`
// and must fit the key type. Charged as `dictionary_type` for the rows.
ArrowResult<std::shared_ptr<arrow::Array>> remap_dictionary_keys(const DataType& dictionary_type,
                                                                 const arrow::Array& source, const Exposure& mask,
                                                                 std::span<const std::pair<uint64_t, uint64_t>> remap,
                                                                 const std::shared_ptr<arrow::Array>& values,
                                                                 budget::SizeBudget& budget);

// A required dictionary column's shown null rows filled with the default of
// its value type: the dictionary is rebuilt from the values kept rows (hidden
// or present) name, equal values merged and ordered by value, the default
// found among them or appended; the source itself when nothing is filled.
// Only the default row is charged to `budget`: the rebuilt keys and values
// are the column's own.
ArrowResult<std::shared_ptr<arrow::Array>> fill_dictionary_defaults(const Field& target,
                                                                    const std::shared_ptr<arrow::Array>& source,
                                                                    const Exposure& mask, budget::SizeBudget& budget);

// The values of a dictionary array whose keys are `key` (shared, not copied).
ArrowResult<std::shared_ptr<arrow::Array>> dictionary_values_of(const arrow::Array& array, const DataType& key);

// How many distinct values keys of this Arrow integer type can address, or
// nothing when no realistic count passes it.
std::optional<uint64_t> key_capacity(const arrow::DataType& key_type);

// A dictionary column whose values hold nulls (values no exposed row used,
// or values a cast made null) re-expressed with its nulls in the keys: the
// null values are dropped, a key naming one becomes null and every other key
// names the same value in the shorter values array. The column itself when
// its values hold no null.
ArrowResult<std::shared_ptr<arrow::Array>> nulls_into_keys(const std::shared_ptr<arrow::Array>& column);

}  // namespace kestrum::cast
