#pragma once
// The layers a record read puts around the reader its decoder opened: the
// declared field applied to every batch, then the `where` and `select`
// sections. The row and byte bounds come last (limited_reader.h).
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>

#include "kestrum/error/error.h"
#include "kestrum/expression/plan.h"
#include "kestrum/options/record_options.h"

namespace kestrum::options {

using BatchReader = std::shared_ptr<arrow::RecordBatchReader>;

// The reader's batches in the shape `root` declares: cast onto it, then its
// digest holders filled (the cast's refusal of an unconvertible value turns
// it into a null when `safe`). The application is prepared once, from the
// reader's schema, before any batch is pulled; a declaration the schema
// cannot satisfy fails here. A failure on a batch ends that pull with an
// external Arrow error boxing the system's error.
Result<BatchReader> apply_options_cast(const Field& root, BatchReader reader, bool safe);
// The same for rows about to be written: a null in a column whose field is
// not nullable is refused ("expected a value for a required column, got
// null"), never given the field's default, and the refusal reaches the
// caller as it is.
Result<BatchReader> apply_write_cast(const Field& root, BatchReader reader, bool safe);
// The same for stored rows a rewrite writes again: none is given a value it
// does not hold. A null under a required field (which a peer's file may
// carry) is refused at its column, naming the stored row ("expected a value
// for a required column, got null in stored row 3", rows counted from 0).
Result<BatchReader> apply_stored_cast(const Field& root, BatchReader reader, bool safe);

// The `where` and `select` sections applied to the reader: the filter first,
// unless it reads a column that is not stored but that the selection
// publishes, in which case the selection runs first. A `where` that keeps
// every row and a `select *` pass the reader itself through.
Result<BatchReader> shape_record_reader(const RecordOptions& options, BatchReader reader);

// The declared field (when the options declare one), then the sections, then
// a cast onto `existing` (the root a resource already holds) with `safe` set,
// so that rows are completed against what is stored.
Result<BatchReader> apply_record_reader(const RecordOptions& options, BatchReader reader,
                                        const Field* existing = nullptr);

// Spreads a plan over the options: the declared root of its `create`
// schema, its `where`, its `select`, its merge keys, and its `limit` as the
// bound on result rows (no limit keeps the bound). A merge key named twice
// (ASCII case ignored) is refused at "$.merge_by".
Status set_options_from_plan(RecordOptions& options, const expression::Plan& plan);

// A plan given to options by a caller: one with a source, a write target, a
// delete, an ordering or an offset the options cannot carry is refused at
// "$.plan", since its rows would come back unordered, or from the wrong
// place.
Status check_plan_for_options(const expression::Plan& plan);

// Refuses merge keys that name one column twice (ASCII case ignored) at
// "$.merge_by", naming the later spelling; every road that sets merge keys
// runs it.
Status check_merge_keys(const expression::Selector& keys);

}  // namespace kestrum::options
