/*
 * Builds the errors a cast reports, each an incompatible-schema record: fixed texts for index, key
 * and offset failures, composed ones for failures at a row. The composed ones pass their row
 * through `column_row`, which adds the first row held for the current thread. A `PieceRows` object
 * sets that first row for its lifetime, so it must be alive when the error is built, not just when
 * it is read.
 */
#include "kestrum/cast/errors.h"

#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"

namespace kestrum::cast {

namespace {
// Per thread: a `PieceRows` made on one thread does not shift rows reported on another, which
// count from 0 until they make their own.
thread_local int64_t piece_first_row = 0;
}  // namespace

// Replaces the first row rather than adding to it, and the destructor puts the previous one back.
// With 1000 outside and 1200 inside, row 5 reads as 1205, then as 1005 once the inner object is
// gone.
PieceRows::PieceRows(int64_t first) noexcept : saved_(piece_first_row) { piece_first_row = first; }
PieceRows::~PieceRows() { piece_first_row = saved_; }

uint64_t column_row(int64_t row) noexcept { return static_cast<uint64_t>(piece_first_row + row); }

ArrowRecordError error_masked_target_index() {
  return ArrowRecordError::incompatible_schema(Text::from_static("masked Arrow cast target index exceeds UInt32"));
}

ArrowRecordError error_masked_source_index() {
  return ArrowRecordError::incompatible_schema(Text::from_static("masked Arrow cast source index exceeds UInt32"));
}

ArrowRecordError error_dictionary_key_range() {
  return ArrowRecordError::incompatible_schema(Text::from_static("Arrow dictionary key is negative or exceeds usize"));
}

ArrowRecordError error_nested_offset() {
  return ArrowRecordError::incompatible_schema(Text::from_static("nested Arrow offset is negative or exceeds usize"));
}

// `row` counts within the piece; one already passed through `column_row` would be shifted twice.
ArrowRecordError error_text_cast(std::string_view name, uint64_t row, std::string_view value, std::string_view kind,
                                 const Error& error) {
  std::string detail = "field ";
  write_quoted(detail, name);
  detail.append(" row ").append(std::to_string(column_row(static_cast<int64_t>(row)))).append(": ");
  // A binary row need not be UTF-8: it is shown with replacement characters.
  write_quoted(detail, Text::from_lossy(value).view());
  detail.append(" does not read as ").append(kind).append(": ");
  error.write_message(detail);
  return ArrowRecordError::incompatible_schema(Text::copy_unchecked(detail));
}

ArrowRecordError error_row_failure(std::string_view name, uint64_t row, const Error& error) {
  std::string detail = "field ";
  detail.append(name);
  detail.append(" row ").append(std::to_string(column_row(static_cast<int64_t>(row)))).append(": ");
  // An `InvalidRecord` contributes its bare reason; other errors write their whole message.
  if (const auto* record = error_as<errors::InvalidRecord>(error)) {
    detail.append(record->reason.view());
  } else {
    error.write_message(detail);
  }
  return ArrowRecordError::incompatible_schema(Text::copy_unchecked(detail));
}

// `purpose` continues the phrase "expected WKB bytes", and the error's message follows "got".
ArrowRecordError error_wkb_row(std::string_view name, uint64_t row, std::string_view purpose, const Error& error) {
  std::string detail = "field ";
  write_quoted(detail, name);
  detail.append(" row ").append(std::to_string(column_row(static_cast<int64_t>(row))));
  detail.append(": expected WKB bytes ").append(purpose).append(", got ");
  error.write_message(detail);
  return ArrowRecordError::incompatible_schema(Text::copy_unchecked(detail));
}

// Takes no underlying error, so the text names the target type but not the value.
ArrowRecordError error_required_unconverted(std::string_view name, uint64_t row, std::string_view type) {
  std::string detail = "field ";
  write_quoted(detail, name);
  detail.append(" row ").append(std::to_string(column_row(static_cast<int64_t>(row))));
  detail.append(": the value does not convert to ").append(type).append(", and a required field holds no null");
  return ArrowRecordError::incompatible_schema(Text::copy_unchecked(detail));
}

}  // namespace kestrum::cast
