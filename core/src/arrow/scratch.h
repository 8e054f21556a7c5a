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

// An empty buffer with room for `n` row ranges of 16 bytes, charged n × 16
// bytes first. A count whose size does not fit
// 64 bits is refused before the charge; an allocation refused is
// "masked Arrow {label} allocation failed: ..." with the charge kept.
ArrowResult<std::vector<budget::RowRange>> alloc_range_buffer(budget::SizeBudget& budget, uint64_t n,
                                                              std::string_view label);

// A charge of `n` elements of `width` bytes (8, 4 or 2), nothing allocated.
ArrowStatus charge_fixed_bytes(budget::SizeBudget& budget, uint64_t n, uint64_t width);

}  // namespace kestrum::arrow_bridge
