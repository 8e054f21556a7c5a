#pragma once
// The error values the cast kernels share.
#include <cstdint>
#include <string_view>

#include "kestrum/error/record_error.h"

namespace kestrum::cast {

// "masked Arrow cast target index exceeds UInt32".
ArrowRecordError error_masked_target_index();
// "masked Arrow cast source index exceeds UInt32".
ArrowRecordError error_masked_source_index();
// "Arrow dictionary key is negative or exceeds usize".
ArrowRecordError error_dictionary_key_range();
// "nested Arrow offset is negative or exceeds usize".
ArrowRecordError error_nested_offset();
// Row numbers in cast messages count from the first row of the column the
// caller handed over. While one piece of a column cast in pieces runs, a
// PieceRows in scope names the column row that piece starts at, and
// column_row turns a kernel's row position into the column's row number.
// Per thread: a cast runs its kernels on the thread that called it.
class PieceRows {
 public:
  explicit PieceRows(int64_t first) noexcept;
  ~PieceRows();
  PieceRows(const PieceRows&) = delete;
  PieceRows& operator=(const PieceRows&) = delete;

 private:
  int64_t saved_;
};
uint64_t column_row(int64_t row) noexcept;

// "field {name} row {row}: expected WKB bytes {purpose}, got {error}", the
// name quoted: stored bytes that do not read as WKB geometry.
ArrowRecordError error_wkb_row(std::string_view name, uint64_t row, std::string_view purpose, const Error& error);

// "field {name} row {row}: {error}", the name as it is and, for an
// InvalidRecord error, its reason alone: a row a string leaf refuses.
ArrowRecordError error_row_failure(std::string_view name, uint64_t row, const Error& error);

// "field {name} row {row}: {value} does not read as {kind}: {error}", the
// name and the value quoted: a text that names no value of the kind. `row`
// is the kernel's row position (column_row gives the number shown).
ArrowRecordError error_text_cast(std::string_view name, uint64_t row, std::string_view value, std::string_view kind,
                                 const Error& error);

// "field {name} row {row}: the value does not convert to {type}, and a
// required field holds no null", the name quoted: a present value that a
// cast under `safe` cannot read, at a position its default may not fill.
ArrowRecordError error_required_unconverted(std::string_view name, uint64_t row, std::string_view type);

}  // namespace kestrum::cast
