#pragma once
// Small operations on byte, text and time cells shared by the column builders
// and row readers: the slot a time column stores, a fixed-width byte buffer
// spliced, and text values checked against a windows-1252 column.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::arrow_bridge {

// What a time column stores per row: a 32-bit count of seconds or
// milliseconds (time32), a 64-bit count of microseconds or nanoseconds
// (time64).
struct TimeSlot {
  datatype::TimeUnit unit;
  uint64_t rows;
};
ArrowResult<TimeSlot> time32_slot_of(const DataType& dtype, uint64_t rows);
ArrowResult<TimeSlot> time64_slot_of(const DataType& dtype, uint64_t rows);

// A new buffer of rows `width` bytes wide: the rows before `first`, then
// `replacement`, then the rows from `end` on.
std::shared_ptr<arrow::Buffer> splice_fixed_width(const arrow::Buffer& buffer, uint64_t width, uint64_t first,
                                                  uint64_t end, std::string_view replacement);

// For a windows-1252 field, every value's text must be one the charset holds:
// the first that is not is InvalidRecord at "{field}[{row}]" (rows counted
// from `first_row`). Any other field passes unread.
Status charset_bytes_of_scalar(const Field& field, uint64_t first_row, std::span<const Scalar> values);

// One present or null row of a string array laid out as the string layout of
// leaf index `leaf` (utf8, ascii and cp1252 families, six layouts each) and
// `width`: the array must be the Arrow class that layout is stored in, else
// IncompatibleSchema "expected Arrow array {class}, got {type}".
ArrowResult<Scalar> string_cell_scalar(uint8_t leaf, uint32_t width, const arrow::Array& array, int64_t row);

// Every row of the array, read as values of `item`, as one sequence value.
ArrowResult<Scalar> sequence_scalar_of_array(const Field& item, const arrow::Array& array);

// The rows of sequence values, row by row: nothing for a null row, else the
// row's items; any other value is InvalidValue "expected {expected}".
ArrowResult<std::vector<std::optional<std::vector<Scalar>>>> collect_sequence_rows(std::span<const Scalar> rows,
                                                                                   std::string_view expected);

}  // namespace kestrum::arrow_bridge
