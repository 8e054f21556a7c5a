#pragma once
// Child values that no visible row of a list-like or map array exposes: the
// child validity that masks them, and the offsets and child array without
// the values hidden behind null rows. Also the two type walks that tell
// whether an Arrow type holds a union without members or a dictionary.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kestrum/budget/budget.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"

namespace kestrum::arrow_bridge {

// A parent's validity bitmap: `length` bits from bit `offset`.
struct ParentValidity {
  const uint8_t* bits = nullptr;
  int64_t offset = 0;
  int64_t length = 0;
  int64_t null_count = 0;
};

// The validity of `child_length` child values such that exactly the values
// valid parent rows expose are valid; nothing when every value is (or when
// no parent row is null).
ArrowResult<std::shared_ptr<arrow::Buffer>> child_validity_from_parent(std::span<const int32_t> offsets,
                                                                       uint64_t child_length,
                                                                       const ParentValidity* validity,
                                                                       budget::SizeBudget& budget);
ArrowResult<std::shared_ptr<arrow::Buffer>> child_validity_from_parent(std::span<const int64_t> offsets,
                                                                       uint64_t child_length,
                                                                       const ParentValidity* validity,
                                                                       budget::SizeBudget& budget);

// New offsets (null rows made empty) and the child with the values hidden
// behind null rows dropped; nothing when there is nothing to drop (no null
// row hides a value, or the child's values need no check). The values are
// gathered in stretches of rows, each charged to a budget of its own rather
// than to the call's, so that a long column is not refused for its length; a
// stretch its budget refuses is halved, and a single row refused fails.
struct HiddenDrop {
  std::shared_ptr<arrow::Buffer> offsets;
  std::shared_ptr<arrow::Array> child;
};
ArrowResult<std::optional<HiddenDrop>> drop_hidden_values(std::span<const int32_t> offsets,
                                                          const std::shared_ptr<arrow::Array>& child,
                                                          const DataType& child_type, const ParentValidity* validity,
                                                          budget::SizeBudget& budget);
ArrowResult<std::optional<HiddenDrop>> drop_hidden_values(std::span<const int64_t> offsets,
                                                          const std::shared_ptr<arrow::Array>& child,
                                                          const DataType& child_type, const ParentValidity* validity,
                                                          budget::SizeBudget& budget);

// The same for list views: new offsets and sizes (each view starting where
// the one before it ends, a null row empty) and the child holding only the
// valid rows' items, in row order; nothing when the views already lie so
// (no null row holds items, and no row starts anywhere but where the one
// before it ends). No validity counts every row valid.
struct HiddenViewDrop {
  std::shared_ptr<arrow::Buffer> offsets;
  std::shared_ptr<arrow::Buffer> sizes;
  std::shared_ptr<arrow::Array> child;
};
ArrowResult<std::optional<HiddenViewDrop>> drop_hidden_views(std::span<const int32_t> offsets,
                                                             std::span<const int32_t> sizes,
                                                             const std::shared_ptr<arrow::Array>& child,
                                                             const DataType& child_type, const ParentValidity* validity,
                                                             budget::SizeBudget& budget);
ArrowResult<std::optional<HiddenViewDrop>> drop_hidden_views(std::span<const int64_t> offsets,
                                                             std::span<const int64_t> sizes,
                                                             const std::shared_ptr<arrow::Array>& child,
                                                             const DataType& child_type, const ParentValidity* validity,
                                                             budget::SizeBudget& budget);

// Whether a union with no members lies anywhere in the Arrow type.
bool has_empty_union(const arrow::DataType& type);
// Whether a dictionary lies anywhere in the Arrow type.
bool has_dictionary(const arrow::DataType& type);

}  // namespace kestrum::arrow_bridge
