/*
 * Resolves a selector once against a struct root, then applies it to rows, record batches or
 * streams. Binding computes the published root and one bound term per expanded projection;
 * application evaluates term i, casts its answer to the type of output column i and checks that
 * column's nullability. The projections, output fields and cast caches are therefore parallel by
 * position. The stream path wraps the batch path, and a selector flagged as identity hands its
 * input straight back on all three.
 */
#include "kestrum/expression/bound_selector.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include <string>
#include <utility>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/mapped.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/cache.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/cast_value.h"
#include "kestrum/expression/eval_batch.h"
#include "kestrum/expression/eval_row.h"
#include "kestrum/expression/simplify.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/value/canonical/struct_root.h"

namespace kestrum::expression {

namespace {

// The record path an error points at: column price gives "$.price". The name is appended as it
// stands, so a.b gives "$.a.b", which reads like a nested step.
Text column_path(const Text& name) { return Text::from_lossy("$." + std::string(name.view())); }

// Used by the batch path when a cast fails. The cause should already be stripped by
// cast_failure_text, since this error names the column and its path itself.
Error unfit_column_error(const Text& name, const std::string& cause) {
  std::string reason = "expected every value to fit the required column ";
  write_quoted(reason, name.view());
  reason += ", got ";
  reason += cause;
  return Error::invalid_record(column_path(name), Text::from_lossy(reason));
}

// What a failed cast says, without the prefixes its carrier adds: a record
// error's reason (the column is named already), an Arrow error's message
// without its status code.
std::string cast_failure_text(ArrowRecordError e) {
  if (const Error* core = e.core_error()) {
    if (const auto* record = error_as<errors::InvalidRecord>(*core)) return std::string(record->reason.view());
    return core->message();
  }
  if (const arrow::Status* status = e.arrow_status()) return status->message();
  return e.message();
}

// The record error's own text, carried once: not read back into an Arrow
// status of its own, whose code name would stand before it.
Error from_record_error(ArrowRecordError&& e) { return arrow_bridge::error_from_record_error(std::move(e)); }

// The selector the output root is typed from: each projection with its
// parameters replaced by their values, under the name it publishes as
// written (a computed term is named by its text before substitution).
Result<Selector> with_parameter_values(const Selector& s, ParameterValues values) {
  std::vector<Projection> items;
  items.reserve(s.projections().size());
  for (const Projection& p : s.projections()) {
    Projection typed = p;
    KS_ASSIGN_OR_RETURN(typed.term, substitute_parameters(p.term, values));
    // The name is taken from p, not from typed, whose term already holds the parameter values.
    // Otherwise the published column name would change with each set of values.
    if (!p.alias()) typed.set_alias(projection_output_name(p));
    items.push_back(std::move(typed));
  }
  return Selector(std::move(items));
}

}  // namespace

Error required_column_error(const Text& name) {
  std::string reason = "expected a value for the required column ";
  write_quoted(reason, name.view());
  reason += ", got null";
  return Error::invalid_record(column_path(name), Text::from_lossy(reason));
}

// Fails when root is no struct root, when the output cannot be typed or when a term does not bind.
// Without parameters the selector is typed as written.
Result<BoundSelector> bind_selector(const Selector& s, const Field& root, std::optional<ParameterValues> parameters) {
  KS_TRY(value::struct_root_fields(root));
  BoundSelector b;
  b.schema = root;
  if (parameters && !s.projections().empty()) {
    KS_ASSIGN_OR_RETURN(Selector typed, with_parameter_values(s, *parameters));
    KS_ASSIGN_OR_RETURN(b.output, selector_apply_field(typed, root));
  } else {
    KS_ASSIGN_OR_RETURN(b.output, selector_apply_field(s, root));
  }
  // Expanded from s, not from the substituted copy: bind_term receives the parameters and replaces
  // them itself. The order of items fixes the order of projections and caches.
  std::vector<Projection> items = expand_projections(s, root);
  b.projections.reserve(items.size());
  for (const Projection& p : items) {
    KS_ASSIGN_OR_RETURN(Bound bound, bind_term(p.term, root, parameters));
    b.projections.push_back(std::move(bound));
  }
  std::span<const Field> in = root.dtype().struct_fields();
  std::span<const Field> out = b.output.dtype().struct_fields();
  // Identity needs equal column counts and, at each position, an equal field and a term that is
  // that very column. For a root (a, b), selecting b, a fails at position 0, and renaming a fails
  // because the output field differs.
  bool identity = in.size() == out.size() && items.size() == in.size();
  for (std::size_t i = 0; identity && i < in.size(); ++i) {
    std::optional<Text> column = as_column(items[i].term);
    identity = in[i] == out[i] && column && column->view() == in[i].name().view();
  }
  b.identity = identity;
  // One cache per projection, created at full size so that application only indexes it. The shared
  // pointer lets a const selector fill its caches and lets copies reuse them.
  b.caches = std::make_shared<std::vector<cast::CastPlanCache>>(items.size());
  return b;
}

// Evaluates against the input row as a whole, so a projection never sees another projection's
// result. The first failing evaluation, cast or null check ends the row.
Result<Scalar> apply_bound_selector_to_row(const BoundSelector& b, const Scalar& row) {
  if (b.identity) return row;
  std::span<const Field> out = b.output.dtype().struct_fields();
  const std::size_t n = std::min(out.size(), b.projections.size());
  std::vector<Scalar> values;
  values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    KS_ASSIGN_OR_RETURN(Scalar v, eval_bound_row(b.projections[i], row));
    KS_ASSIGN_OR_RETURN(v, cast_value(out[i].dtype(), v, out[i].nullable()));
    // Checked on the cast value, so a null that the cast itself leaves behind is refused as well.
    if (v.is_null() && !out[i].nullable()) return required_column_error(out[i].name());
    values.push_back(std::move(v));
  }
  return scalar::serie_scalar_from_values(std::move(values));
}

Result<std::shared_ptr<arrow::RecordBatch>> apply_bound_selector_to_batch(
    const BoundSelector& b, const std::shared_ptr<arrow::RecordBatch>& batch) {
  if (b.identity) return batch;
  // A batch's root is never null, whatever the root the selector was bound to allows.
  Field root = b.output;
  root.set_nullable(false);
  // The Arrow schema comes from the non-null copy of the root, while the loop below reads
  // nullability from the columns of b.output.
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::expect_tabular_field(root);
  if (!schema) return from_record_error(std::move(schema.error()));
  std::span<const Field> out = b.output.dtype().struct_fields();
  const std::size_t n = std::min(out.size(), b.projections.size());
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  arrays.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ArrowResult<std::shared_ptr<arrow::Array>> evaluated = evaluate_bound_batch_sliced(b.projections[i], *batch);
    if (!evaluated) return from_record_error(std::move(evaluated.error()));
    std::shared_ptr<arrow::Array> array = std::move(*evaluated);
    // A null bound for a required column is refused before the cast, which
    // would fill it with the column's default.
    if (!out[i].nullable() && array->null_count() > 0) return required_column_error(out[i].name());
    const std::shared_ptr<arrow::DataType>& want = (*schema)->field(static_cast<int>(i))->type();
    // An answer already of the column's Arrow type skips the cast and leaves the cache untouched.
    if (!array->type()->Equals(*want)) {
      cast::CastOptions options;
      // The option follows the column's nullability, so required and nullable columns are cast
      // under different rules for values that do not fit.
      options.safe = out[i].nullable();
      ArrowResult<std::shared_ptr<arrow::Array>> cast =
          cast::cast_with_plan_cache((*b.caches)[i], out[i], nullptr, array, options);
      if (!cast) {
        return unfit_column_error(out[i].name(), cast_failure_text(std::move(cast.error())));
      }
      array = std::move(*cast);
    }
    // The second null check catches nulls the cast produced from values that were not null before
    // it, which the check above could not see.
    if (!out[i].nullable() && array->null_count() > 0) return required_column_error(out[i].name());
    arrays.push_back(std::move(array));
  }
  // The row count comes from the input, not from an array: with no projected column there is no
  // array to take it from.
  return arrow::RecordBatch::Make(*schema, batch->num_rows(), std::move(arrays));
}

Result<std::shared_ptr<arrow::RecordBatchReader>> apply_bound_selector_to_stream(
    const BoundSelector& b, std::shared_ptr<arrow::RecordBatchReader> reader) {
  if (b.identity) return reader;
  // The schema is computed before any batch is pulled, so a root that has no tabular form fails
  // here and not in the middle of the stream.
  Field root = b.output;
  root.set_nullable(false);
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::expect_tabular_field(root);
  if (!schema) return from_record_error(std::move(schema.error()));
  // The reader outlives this call, so the lambda holds its own copy of the selector instead of the
  // caller's reference. The copy still shares the cast caches, and plans made for one batch serve
  // the next.
  auto bound = std::make_shared<const BoundSelector>(b);
  return arrow_bridge::mapped_reader(
      std::move(reader), *schema,
      [bound](const std::shared_ptr<arrow::RecordBatch>& batch) -> ArrowResult<std::shared_ptr<arrow::RecordBatch>> {
        Result<std::shared_ptr<arrow::RecordBatch>> out = apply_bound_selector_to_batch(*bound, batch);
        if (!out) return ArrowRecordError::core(std::move(out.error()));
        return std::move(*out);
      });
}

}  // namespace kestrum::expression
