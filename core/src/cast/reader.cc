/*
 * Moves record data between Arrow record-batch readers and the library's own SerieReader, in both
 * directions. Building a SerieReader compiles the cast plan up front and wraps it with the table
 * schema in a shared step object. That step turns batches into record columns, and columns back
 * into batches. On the way back to Arrow, the reader's source is taken out and wrapped in a pull
 * function that shares the step, so batches are converted as they are asked for.
 */
#include "kestrum/cast/reader.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <functional>
#include <utility>

#include "kestrum/arrow/columns.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/batch.h"
#include "kestrum/cast/plan.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/field/accessors.h"

namespace kestrum::cast {
namespace {

using serie::Serie;

// A compiled record-batch plan as a reader's batch step.
class PlanStep final : public serie::ReaderBatchStep {
 public:
  PlanStep(std::shared_ptr<const ArrowCastPlan> plan, std::shared_ptr<arrow::Schema> schema,
           serie::BufferCheck check = serie::BufferCheck::Full)
      : plan_(std::move(plan)), schema_(std::move(schema)), check_(check) {}

  ArrowResult<std::shared_ptr<arrow::RecordBatch>> cast_batch(
      const std::shared_ptr<arrow::RecordBatch>& batch) const override {
    return apply_cast_plan_to_batch(*plan_, batch);
  }
  // The cast runs first, so the column is read under the plan's target field, not the batch's own
  // schema. A failed cast returns before any column is built.
  ArrowResult<Serie> column_of_batch(const std::shared_ptr<arrow::RecordBatch>& batch) const override {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> cast, cast_batch(batch));
    return arrow_bridge::serie_from_record_batch(plan_->target(), *cast, check_);
  }
  // The plan is not consulted in this direction: the column is laid out under `schema_` as it
  // stands.
  ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch_of_column(const Serie& column) const override {
    return arrow_bridge::record_batch_from_serie(schema_, column);
  }
  bool is_identity() const noexcept override { return plan_->is_identity(); }

 private:
  std::shared_ptr<const ArrowCastPlan> plan_;
  std::shared_ptr<arrow::Schema> schema_;
  serie::BufferCheck check_;
};

// Batches of a schema from a pull function; after the end it drops what it
// pulls from and yields nothing more. A failure does the same, unless each
// pull stands alone (`failure_ends` false): then the next pull goes on.
class PullReader final : public arrow::RecordBatchReader {
 public:
  using Pull = std::function<arrow::Status(std::shared_ptr<arrow::RecordBatch>*)>;
  PullReader(std::shared_ptr<arrow::Schema> schema, Pull pull, bool failure_ends = true)
      : schema_(std::move(schema)), pull_(std::move(pull)), failure_ends_(failure_ends) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    // Cleared first because Arrow's readers signal the end by OK with a null batch; a finished
    // reader then needs no more than to return OK.
    out->reset();
    // An empty function is the finished state, reached after the end, a final failure or `Close`,
    // or from the start when built with a null pull.
    if (!pull_) return arrow::Status::OK();
    arrow::Status status = pull_(out);
    if (!status.ok()) {
      // A pull may have set the batch before it failed; the caller must not see both.
      out->reset();
      // Dropping the function also releases what its closure holds, such as the inner reader or
      // the columns.
      if (failure_ends_) pull_ = nullptr;
    } else if (*out == nullptr) {
      pull_ = nullptr;
    }
    return status;
  }
  arrow::Status Close() override {
    pull_ = nullptr;
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  Pull pull_;
  bool failure_ends_;
};

}  // namespace

ArrowResult<SerieReader> reader_from_arrow_reader(std::optional<Field> root,
                                                  std::shared_ptr<arrow::RecordBatchReader> reader,
                                                  const CastOptions& options) {
  std::shared_ptr<arrow::Schema> source = reader->schema();
  if (!root) {
    KS_ASSIGN_OR_RETURN(Field own, arrow_bridge::field_from_arrow_schema("row", *source));
    root = std::move(own);
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<ArrowCastPlan> plan, compile_batch_cast_plan(source, *root, options));
  // The plan has a target schema just for a non-nullable struct root, so a null here means the
  // root lays out no table. Compile failures are reported ahead of this one.
  if (plan->target_schema() == nullptr) {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        "cast target " + quoted(root->name().view()) + " is not a non-null record root, so it is not a table"));
  }
  std::shared_ptr<arrow::Schema> schema = plan->target_schema();
  // A checked stream's batches reach the columns as they are under an
  // identity plan: their buffers were checked where they entered.
  const serie::BufferCheck check = plan->is_identity() && arrow_bridge::is_checked_reader(*reader)
                                       ? serie::BufferCheck::Done
                                       : serie::BufferCheck::Full;
  // The step gets its own reference to the schema, since the next statement moves the local one
  // away. A cast that changes anything keeps the full check even over a checked reader.
  auto step = std::make_shared<PlanStep>(plan, schema, check);
  return SerieReader(plan->target(), std::move(schema), std::move(step),
                     SerieReader::OverArrow{std::move(reader)});
}

std::shared_ptr<arrow::RecordBatchReader> reader_into_arrow_reader(SerieReader reader) {
  // The step is held by its own shared pointer because the closures below outlive `reader`, which
  // ends with this call.
  std::shared_ptr<const serie::ReaderBatchStep> step = reader.step();
  std::shared_ptr<arrow::Schema> schema = reader.schema();
  SerieReader::Source source = reader.take_source();
  if (auto* held = std::get_if<SerieReader::OverColumns>(&source)) {
    // A held column that does not make a batch is consumed all the same:
    // the next pull turns the column after it.
    auto columns = std::make_shared<SerieReader::OverColumns>(std::move(*held));
    // The columns sit behind a shared pointer because `std::function` may copy its closure, and
    // copies must advance one common `next`. That cursor moves over with the columns, so pulling
    // starts where it stands, not at zero.
    return std::make_shared<PullReader>(
        schema,
        [columns, step](std::shared_ptr<arrow::RecordBatch>* out) {
          // Returning OK with the batch left null is what PullReader takes as the end.
          if (columns->next >= columns->columns.size()) return arrow::Status::OK();
          // `next` advances before the result is looked at. With three columns and the one at
          // index 1 failing, `next` is already 2, so the following pull yields the third column; a
          // fourth pull finds 3 >= 3 and ends.
          ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch =
              step->batch_of_column(columns->columns[columns->next++]);
          if (!batch) return arrow_bridge::external_arrow_status(std::move(batch.error()));
          *out = std::move(*batch);
          return arrow::Status::OK();
        },
        false);
  }
  if (auto* inner = std::get_if<SerieReader::OverArrow>(&source)) {
    // With nothing to cast, the inner reader is handed back directly and no wrapper is added to
    // its pulls.
    if (step->is_identity()) return std::move(inner->inner);
    std::shared_ptr<arrow::RecordBatchReader> from = std::move(inner->inner);
    // Failures end this stream, by the constructor's default: an error of the inner reader passes
    // through unchanged, a cast error is wrapped as an external one, and after either the inner
    // reader is released.
    return std::make_shared<PullReader>(schema, [from, step](std::shared_ptr<arrow::RecordBatch>* out) {
      std::shared_ptr<arrow::RecordBatch> batch;
      ARROW_RETURN_NOT_OK(from->ReadNext(&batch));
      if (batch == nullptr) return arrow::Status::OK();
      ArrowResult<std::shared_ptr<arrow::RecordBatch>> cast = step->cast_batch(batch);
      if (!cast) return arrow_bridge::external_arrow_status(std::move(cast.error()));
      *out = std::move(*cast);
      return arrow::Status::OK();
    });
  }
  // Neither source is held, so the reader is finished: the result still answers the schema, and
  // its first pull is the end.
  return std::make_shared<PullReader>(schema, nullptr);
}

ArrowResult<SerieReader> reader_from_record_columns(Field root, std::vector<Serie> columns) {
  // The root is cast onto itself under default options, which gives the step a plan although the
  // columns are already in memory.
  KS_ASSIGN_OR_RETURN(std::shared_ptr<ArrowCastPlan> plan, compile_cast_plan_for_field(root, root, CastOptions{}));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Schema> schema, arrow_bridge::expect_tabular_field(root));
  auto step = std::make_shared<PlanStep>(plan, schema);
  return SerieReader(std::move(root), std::move(schema), std::move(step),
                     SerieReader::OverColumns{std::move(columns), 0});
}

}  // namespace kestrum::cast
