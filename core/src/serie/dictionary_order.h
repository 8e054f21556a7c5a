#pragma once
// Dictionary arrays laid out from one value per row: each distinct value is
// stored once, in ascending order of the system's total order of values,
// so that equal rows give equal arrays whatever order they arrived in.
#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::serie {

// `values` (one row per row, laid under `value_type`) as the Arrow dictionary
// type `target`. `rows`, when given, are the rows' own values (one per row of
// `values`) and spare reading them back. Values equal in the total order
// share one entry, the first row's. A vocabulary past what the key type
// numbers is refused at "dictionary_array::key_capacity".
arrow::Result<std::shared_ptr<arrow::Array>> dictionary_in_value_order(const DataType& value_type,
                                                                       const std::shared_ptr<arrow::DataType>& target,
                                                                       const std::shared_ptr<arrow::Array>& values,
                                                                       std::span<const scalar::Scalar> rows = {});

}  // namespace kestrum::serie
