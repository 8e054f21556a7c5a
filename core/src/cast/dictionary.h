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

// The ascending, distinct value indices that exposed non-null rows reference.
ArrowResult<std::vector<int64_t>> dictionary_live_values(const arrow::Array& dictionary, const Exposure& mask);

// How many distinct values keys of this Arrow integer type can address, or
// nothing when no realistic count passes it.
std::optional<uint64_t> key_capacity(const arrow::DataType& key_type);

}  // namespace kestrum::cast
