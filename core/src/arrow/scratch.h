#pragma once
// Scratch buffers and byte charges of the kernels that materialise selected
// rows of Arrow arrays: each is charged against the operation's byte budget
// before anything is allocated.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrum/budget/budget.h"
#include "kestrum/budget/selection.h"
#include "kestrum/error/record_error.h"

namespace kestrum::arrow_bridge {

// An empty buffer with room for `n` entries (row ranges of 16 bytes, or 8-byte
// row indices), charged n × width bytes first. A count whose size does not fit
// 64 bits is refused before the charge; an allocation refused is
// "masked Arrow {label} allocation failed: ..." with the charge kept.
ArrowResult<std::vector<budget::RowRange>> alloc_range_buffer(budget::SizeBudget& budget, uint64_t n,
                                                              std::string_view label);
ArrowResult<std::vector<uint64_t>> alloc_index_buffer(budget::SizeBudget& budget, uint64_t n,
                                                      std::string_view label = "gather indices");

// A charge of `n` elements of `width` bytes (8, 4 or 2), nothing allocated.
ArrowStatus charge_fixed_bytes(budget::SizeBudget& budget, uint64_t n, uint64_t width);

// The byte layouts whose value bytes are charged.
enum class ValueLayout : uint8_t { Binary, LargeBinary, Utf8, LargeUtf8 };
enum class ViewLayout : uint8_t { Binary, Utf8 };

// The value bytes of the present rows of an array of that exact layout
// (offsets and validity are not charged).
ArrowStatus charge_value_bytes(budget::SizeBudget& budget, const arrow::Array& array, ValueLayout layout);

// The data buffers of a view array that `reference` (of the same layout) does
// not also hold.
ArrowStatus charge_view_buffers(budget::SizeBudget& budget, const arrow::Array& array, const arrow::Array& reference,
                                ViewLayout layout);

}  // namespace kestrum::arrow_bridge
