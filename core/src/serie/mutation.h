#pragma once
// Serie mutation: "replace rows start..end by rows", the one change a column
// knows, and the operations built on it (set, insert, remove, resize, append
// another column).
//
// Every mutation either changes the column completely or, on any error,
// leaves it exactly as it was: range checks, the field's acceptance and the
// layout limits all run before anything is written. A typed column makes its
// structure its own first (copy on write) and builds new buffers for what it
// changes; buffers other holders share are never written.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/serie/build.h"
#include "kestrum/serie/serie.h"

namespace kestrum::serie {

using Rows = std::vector<Scalar>;

// Checked splice: the range, then each row through the field's acceptance
// (`coerce_to_field`), then the layout limits, then the write.
Status serie_splice(Serie& column, uint64_t start, uint64_t end, Rows rows);
// Rows already canonical for the column's field, in a range already checked.
void serie_splice_canonical(Serie& column, uint64_t start, uint64_t end, Rows rows);
// Rows start..end (a checked range) of a typed column with a plain layout
// replaced by `middle`, an array of the column's own Arrow type: appends and
// one-row writes go into solely held buffers where they can.
void serie_splice_array(Serie& column, uint64_t start, uint64_t end, std::shared_ptr<arrow::Array> middle);
// Whether replacing start..end by `rows` stays within the layout's limits
// (offset totals, a dictionary's key width).
Status check_splice_fits(const Serie& column, uint64_t start, uint64_t end, std::span<const Scalar> rows);
// For a windows-1252 field, every row's text must be one the charset holds:
// the first that is not is InvalidRecord at "{field}[{row}]" (rows counted
// from `first_row`) with the charset's refusal. Any other field passes unread.
Status check_charset_rows(const Field& field, uint64_t first_row, std::span<const Scalar> rows);

Status serie_set_row(Serie& column, uint64_t row, Scalar value);
Status serie_insert_row(Serie& column, uint64_t position, Scalar value);
Result<Scalar> serie_remove_row(Serie& column, uint64_t row);
Status serie_resize(Serie& column, uint64_t len, Scalar fill);
// Every row of `other`: buffer to buffer when the data types agree and the
// receiving field takes the other's nulls, else row by row through the
// checked splice.
Status serie_extend_from_serie(Serie& column, const Serie& other);
// The buffer path alone: whether `other`'s rows were appended (same variant
// and joinable buffers); nothing changes when it answers false.
bool append_serie_buffers(Serie& column, const Serie& other);

// "{count} items are past the {limit} an offset of {width} bytes reaches".
Error offsets_overrun_error(std::string_view column, uint64_t count, uint64_t limit, uint32_t width);
// A run-end column of `rows` rows: its last run end must fit the run-end
// width, else "{rows} rows are past the last run end a {datatype} reaches in
// {name}".
Status check_run_end_rows(const Field& field, uint64_t rows);

// A typed column of `field` holding `rows` (canonical for the field).
Result<Serie> serie_from_rows(Field field, Rows rows);
// A new column of `field` from rows of any form: each row converted to the
// field's form in order (the first refusal is the answer), then laid as
// serie_from_rows lays them.
Result<Serie> serie_from_values(Field field, Rows rows);
// The same column over rows read where they are: only a dictionary or
// run-end column takes a copy of them.
Result<Serie> serie_from_canonical_rows(Field field, std::span<const Scalar> rows);
// serie_from_canonical_rows of rows that pass rows_canonical_for, tested as
// they are laid; nothing when a row does not pass.
std::optional<Result<Serie>> serie_from_rows_in_form(Field field, std::span<const Scalar> rows);
// A typed column of `field` over `array`, an array built in this process
// under the field's projection from values already held to the field's
// rules: neither its buffers nor its rows are read again.
Result<Serie> serie_from_built_array(Field field, std::shared_ptr<arrow::Array> array);

// ---- Dictionary columns -------------------------------------------------------------

// The result of interning one batch against a vocabulary: a key per row
// (nothing for a null row) and the values the vocabulary lacks, in order of
// first appearance.
struct InternedRows {
  std::vector<std::optional<uint64_t>> keys;
  Rows new_values;
};
// The key of a dictionary column's row, or nothing for a null key or a row
// past the end.
std::optional<int64_t> dictionary_key_at(const Serie& column, uint64_t row);
InternedRows intern_rows(const Serie& column, std::span<const Scalar> rows);
// "{total} distinct values are past the {limit} a {key type} key indexes in {name}".
Status check_vocabulary_fits(const Serie& column, const InternedRows& interned);
// The vocabulary and the keys of a dictionary column, as columns sharing its
// buffers.
Serie dictionary_values(const Serie& column);

}  // namespace kestrum::serie
