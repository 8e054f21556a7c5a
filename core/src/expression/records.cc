#include "kestrum/expression/records.h"

#include <arrow/record_batch.h>
#include <arrow/status.h>

#include <optional>
#include <utility>

#include "kestrum/arrow/columns.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/bound_selector.h"
#include "kestrum/expression/eval_row.h"
#include "kestrum/expression/typing.h"
#include "kestrum/serie/infer.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::expression {

namespace {

using arrow_bridge::RowPull;
using arrow_bridge::RowSource;

// The rows of one column, by position.
class ColumnRows final : public RowSource {
 public:
  explicit ColumnRows(Serie column) : column_(std::move(column)), rows_(serie::serie_len(column_)) {}

  RowPull next(uint64_t) override {
    if (at_ >= rows_) return RowPull::end();
    Result<Scalar> row = serie::serie_get(column_, at_++);
    if (!row) {
      at_ = rows_;
      return RowPull::failed(std::move(row.error()));
    }
    return RowPull::of(std::move(*row));
  }

 private:
  Serie column_;
  uint64_t rows_ = 0;
  uint64_t at_ = 0;
};

// The rows of a reader's batches: the next batch is pulled only when the
// rows of the current one are used up. A failed pull ends the rows.
class ReaderRows final : public RowSource {
 public:
  ReaderRows(Field root, std::shared_ptr<arrow::RecordBatchReader> reader)
      : root_(std::move(root)), reader_(std::move(reader)) {}

  RowPull next(uint64_t index) override {
    for (;;) {
      if (done_) return RowPull::end();
      if (current_) {
        RowPull pull = current_->next(index);
        if (pull.kind != RowPull::Kind::End) return pull;
        current_.reset();
      }
      std::shared_ptr<arrow::RecordBatch> batch;
      if (arrow::Status st = reader_->ReadNext(&batch); !st.ok()) return fail(arrow_bridge::error_from_arrow_status(st));
      if (!batch) {
        done_ = true;
        return RowPull::end();
      }
      ArrowResult<Serie> column = arrow_bridge::serie_from_record_batch(root_, *batch);
      if (!column) return fail(arrow_bridge::error_from_record_error(std::move(column.error())));
      current_.emplace(std::move(*column));
    }
  }

 private:
  RowPull fail(Error error) {
    done_ = true;
    current_.reset();
    return RowPull::failed(std::move(error));
  }

  Field root_;
  std::shared_ptr<arrow::RecordBatchReader> reader_;
  std::optional<ColumnRows> current_;
  bool done_ = false;
};

// Rows given as values, pulled from a source one at a time and each laid
// out under the root as it is pulled, so one that does not fit fails alone.
class ShapedRows final : public RowSource {
 public:
  ShapedRows(Field root, std::unique_ptr<RowSource> raw, bool inferred)
      : root_(std::move(root)),
        raw_(std::move(raw)),
        inferred_(inferred),
        direct_(!serie::any_type_below(root_.dtype(), [](const DataType& below) {
          return below.tag() == datatype::DataTypeKindTag::Dictionary ||
                 below.tag() == datatype::DataTypeKindTag::RunEndEncoded;
        })) {}

  RowPull next(uint64_t) override {
    RowPull pull = raw_->next(at_);
    if (pull.kind != RowPull::Kind::Row) return pull;
    const uint64_t i = at_++;
    Result<Scalar> row = shaped(std::move(pull.row), i);
    if (!row) return RowPull::failed(std::move(row.error()));
    return RowPull::of(std::move(*row));
  }

 private:
  Result<Scalar> shaped(Scalar row, uint64_t i) {
    if (inferred_) KS_TRY(serie::check_rows_within_root(root_, std::span<const Scalar>(&row, 1), i));
    // A root with no dictionary or run-end layout below it takes a row as
    // its field's gate restates it; any other is laid out as a column of one
    // row, whose encodings check what the gate does not.
    if (direct_) return value::coerce_to_field(root_, std::move(row));
    KS_ASSIGN_OR_RETURN(Serie column, serie::serie_from_rows(root_, {}));
    serie::Rows one;
    one.push_back(std::move(row));
    KS_TRY(serie::serie_splice(column, 0, 0, std::move(one)));
    return serie::serie_get(column, 0);
  }

  Field root_;
  std::unique_ptr<RowSource> raw_;
  uint64_t at_ = 0;
  bool inferred_;
  bool direct_;
};

// The rows of a source the bound predicate holds true for.
class KeptRows final : public RowSource {
 public:
  KeptRows(Bound bound, std::unique_ptr<RowSource> source) : bound_(std::move(bound)), source_(std::move(source)) {}

  RowPull next(uint64_t index) override {
    for (;;) {
      RowPull pull = source_->next(index);
      if (pull.kind != RowPull::Kind::Row) return pull;
      Result<bool> keep = bound_matches(bound_, pull.row);
      if (!keep) return RowPull::failed(std::move(keep.error()));
      if (*keep) return pull;
    }
  }

 private:
  Bound bound_;
  std::unique_ptr<RowSource> source_;
};

// The rows a bound selector publishes from a source's rows.
class SelectedRows final : public RowSource {
 public:
  SelectedRows(BoundSelector bound, std::unique_ptr<RowSource> source)
      : bound_(std::move(bound)), source_(std::move(source)) {}

  RowPull next(uint64_t index) override {
    RowPull pull = source_->next(index);
    if (pull.kind != RowPull::Kind::Row) return pull;
    Result<Scalar> row = apply_bound_selector_to_row(bound_, pull.row);
    if (!row) return RowPull::failed(std::move(row.error()));
    return RowPull::of(std::move(*row));
  }

 private:
  BoundSelector bound_;
  std::unique_ptr<RowSource> source_;
};

}  // namespace

ArrowResult<Records> records_from_batch_reader(std::shared_ptr<arrow::RecordBatchReader> reader) {
  KS_ASSIGN_OR_RETURN(Field root, arrow_bridge::field_from_arrow_schema("row", *reader->schema()));
  Field source_root = root;
  return Records{std::move(root), std::make_unique<ReaderRows>(std::move(source_root), std::move(reader)), true};
}

Records records_of_column(Field root, Serie column) {
  return Records{std::move(root), std::make_unique<ColumnRows>(std::move(column)), true};
}

Records records_of_rows(Field root, std::unique_ptr<RowSource> rows, bool inferred) {
  Field source_root = root;
  return Records{std::move(root), std::make_unique<ShapedRows>(std::move(source_root), std::move(rows), inferred), true};
}

ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> records_into_batch_reader(Records records) {
  arrow_bridge::RowBatchOptions options;
  options.batch_rows = kRecordBatchRows;
  options.rows_canonical = records.canonical;
  // A batch's root is never null, whatever the root the records were declared under allows.
  Field root = std::move(records.root);
  root.set_nullable(false);
  KS_ASSIGN_OR_RETURN(arrow_bridge::RowBatches batches,
                      arrow_bridge::RowBatches::make(std::move(root), std::move(records.rows), std::move(options)));
  return arrow_bridge::row_batch_reader(std::move(batches));
}

Result<Records> filter_records(const Term& predicate, Records records) {
  if (is_always_true(predicate)) return records;
  KS_ASSIGN_OR_RETURN(Bound bound, bind_filter(predicate, records.root, std::nullopt));
  if (is_always_true(bound.term)) return records;
  Field root = records.root;
  return Records{std::move(root), std::make_unique<KeptRows>(std::move(bound), std::move(records.rows)), records.canonical};
}

Result<Records> select_records(const Selector& selector, Records records) {
  KS_ASSIGN_OR_RETURN(BoundSelector bound, bind_selector(selector, records.root, std::nullopt));
  Field output = bound.output;
  return Records{std::move(output), std::make_unique<SelectedRows>(std::move(bound), std::move(records.rows)), false};
}

}  // namespace kestrum::expression
