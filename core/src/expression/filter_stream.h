#pragma once
// A predicate applied to a stream of record batches: each row is one record of
// the struct root "row" whose children are the stream's columns.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/error/record_error.h"
#include "kestrum/expression/term.h"

namespace kestrum::expression {

// Binds and checks the predicate against the stream's schema before any batch
// is read, so an unknown column or a non-boolean predicate fails at once. A
// predicate that keeps every row, as written or once folded, hands the source
// back untouched; otherwise each pulled batch is filtered.
ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> filter_term_reader(
    const Term& predicate, std::shared_ptr<arrow::RecordBatchReader> source);
// The same of a source whose batches are not checked yet (see
// filter_unchecked_reader); a predicate that keeps every row hands back the
// source checked in full.
ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> filter_term_unchecked_reader(
    const Term& predicate, std::shared_ptr<arrow::RecordBatchReader> source);

}  // namespace kestrum::expression
