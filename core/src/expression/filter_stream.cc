/*
 * Turns a predicate and a batch stream into a reader of the kept rows. The stream's schema becomes
 * one struct field, the predicate is bound against it, and the bound form goes to the readers that
 * filter batch by batch.
 */
#include "kestrum/expression/filter_stream.h"

#include <arrow/record_batch.h>

#include <optional>

#include "kestrum/arrow/readers.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/eval_batch.h"

namespace kestrum::expression {

ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> filter_term_reader(
    const Term& predicate, std::shared_ptr<arrow::RecordBatchReader> source) {
  // Tested before binding, so this path never converts the schema and cannot fail on it.
  if (is_always_true(predicate)) return source;
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *source->schema());
  if (!root) return std::move(root.error());
  Result<Bound> bound = bind_filter(predicate, *root, std::nullopt);
  if (!bound) return ArrowRecordError::core(std::move(bound.error()));
  if (is_always_true(bound->term)) return source;
  return filter_reader(*bound, std::move(source));
}

ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> filter_term_unchecked_reader(
    const Term& predicate, std::shared_ptr<arrow::RecordBatchReader> source) {
  if (is_always_true(predicate)) return arrow_bridge::checked_reader(std::move(source));
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *source->schema());
  if (!root) return std::move(root.error());
  Result<Bound> bound = bind_filter(predicate, *root, std::nullopt);
  if (!bound) return ArrowRecordError::core(std::move(bound.error()));
  // No test of the folded term is needed here: filter_unchecked_reader tests the bound root for a
  // literal true itself and then returns the checked source.
  return filter_unchecked_reader(*bound, std::move(source));
}

}  // namespace kestrum::expression
