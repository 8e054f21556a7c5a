#pragma once
// Rows under one struct root, handed out one at a time: from the batches of a
// record-batch reader, from rows already laid out as a column, kept by a
// predicate, and gathered back into record batches as a reader is pulled.
#include <arrow/type_fwd.h>

#include <memory>
#include <vector>

#include "kestrum/arrow/rows.h"
#include "kestrum/error/record_error.h"
#include "kestrum/expression/selector.h"
#include "kestrum/expression/term.h"
#include "kestrum/field/field.h"
#include "kestrum/serie/serie.h"

namespace kestrum::expression {

// The rows of one root and the source that yields them in order.
struct Records {
  Field root;
  std::unique_ptr<arrow_bridge::RowSource> rows;
  // The rows are read out of a column of the root, so they are in its
  // canonical form and go into batches without checks.
  bool canonical = false;
};

// The most rows one batch of `records_into_batch_reader` holds.
inline constexpr uint64_t kRecordBatchRows = 65'536;

// The rows of a reader's batches, one batch read when the rows of the one
// before are used up. The root ("row") is the reader's schema taken as a
// struct root.
ArrowResult<Records> records_from_batch_reader(std::shared_ptr<arrow::RecordBatchReader> reader);

// The rows of a column of `root`'s struct type, in order.
Records records_of_column(Field root, Serie column);

// Rows given as values, pulled from `rows` one at a time and each brought
// into the form `root` declares when it is pulled: a row that does not fit
// is handed out as its error and the rows after it follow. With `inferred`,
// `root` was inferred from the first row, and a row holding a member the
// root lacks, or no value where the first row had one, is refused rather
// than dropped or filled.
Records records_of_rows(Field root, std::unique_ptr<arrow_bridge::RowSource> rows, bool inferred);

// The remaining rows as a reader of batches of at most `kRecordBatchRows`
// rows, cut as the reader is pulled. A root that is not a struct is refused
// (the rows are dropped either way).
ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> records_into_batch_reader(Records records);

// The rows the predicate holds true for (null and false drop the row), bound
// once against the records' root and checked to be boolean first.
Result<Records> filter_records(const Term& predicate, Records records);

// The rows the selector publishes, each evaluated when it is pulled; bound
// once against the records' root, with no parameter values. The answer's
// root is the bound selector's output root. A failed row is handed out as
// its error and the rows after it follow.
Result<Records> select_records(const Selector& selector, Records records);

}  // namespace kestrum::expression
