#pragma once
// Element collectors: the rows of a typed column, one value per row, turned
// into the elements its buffers hold. Each decides which value kinds the
// column takes, gives nothing for a null row and stops at the first refused
// row: the rows before it are dropped and its error, "invalid Arrow record
// value at $: expected {label}, got {kind}", is the result. Byte elements
// borrow the values' bytes.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrum/error/record_error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::typed {

template <class T>
using Collected = ArrowResult<std::vector<std::optional<T>>>;

// The bytes of the six byte kinds ("bytes").
Collected<std::string_view> collect_bytes(std::span<const Scalar> rows);

// The items of a struct row, one per child ("a sequence for a struct
// column"): only the five sequence kinds; a null row is refused too.
ArrowResult<std::span<const Scalar>> struct_row_items(const Scalar& row);

}  // namespace kestrum::typed
