#pragma once
// Canonical rows laid out as Arrow arrays: column at a time, with a row at a
// time as the road a batch takes when the column-at-a-time laying fails on it.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <span>

#include "kestrum/error/error.h"
#include "kestrum/serie/serie.h"

namespace kestrum::serie {

// Canonical rows laid out as the Arrow array of `field`'s projected type.
Result<std::shared_ptr<arrow::Array>> arrow_array_from_rows(const Field& field, std::span<const Scalar> rows);
// arrow_array_from_rows of rows while they pass rows_canonical_for, each
// part tested just before it is laid; nothing when a row does not pass.
std::optional<Result<std::shared_ptr<arrow::Array>>> arrow_array_from_rows_in_form(const Field& field,
                                                                                   std::span<const Scalar> rows);

}  // namespace kestrum::serie
