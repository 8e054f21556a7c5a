#pragma once
// Column bounds of data files measured from their rows.
//
// Thread-safety: pure functions over the caller's values.
#include <arrow/type_fwd.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::iceberg {

// The single-value bytes of the smallest (or, with `largest`, the largest)
// non-null value of `array`, a column laid out as `field` describes.
// Nothing when every row is null (an empty array too) or the value has no
// single-value form; NaN never bounds a floating-point column. A failing
// sort kernel is an Arrow error, an unreadable cell an "iceberg" Codec error.
Result<std::optional<std::string>> column_bound_bytes(const arrow::Array& array, const Field& field, bool largest);

}  // namespace kestrum::iceberg
