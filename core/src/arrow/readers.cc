/*
 * Wraps pull-based Arrow readers in small adapters that join, check, cut or trim a stream of
 * batches, and merges two schemas into one root field. Each adapter owns its inner reader and
 * works inside ReadNext, passing a failed status up and treating a null batch as the end of the
 * stream. The checking adapter gives each batch to the column check, which tests shape before
 * contents. Trimming leading empty batches pulls at once, so it has to put the first batch with
 * rows back in front of the rest. The schema merge stands apart and touches no batches.
 */
#include "kestrum/arrow/readers.h"

#include <arrow/array.h>
#include <arrow/array/data.h>
#include <arrow/array/validate.h>
#include <arrow/type.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/serie/serie.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/words.h"
#include "kestrum/error/quoted.h"
#include "kestrum/string/fold.h"

namespace kestrum::arrow_bridge {

namespace {

// The given schema is only reported, not applied: batches pass through as their own reader made
// them, so those of both readers have to fit it already.
class ChainedReader final : public arrow::RecordBatchReader {
 public:
  ChainedReader(std::shared_ptr<arrow::RecordBatchReader> first, std::shared_ptr<arrow::RecordBatchReader> second,
                std::shared_ptr<arrow::Schema> schema)
      : first_(std::move(first)), second_(std::move(second)), schema_(std::move(schema)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    if (first_ != nullptr) {
      // An error leaves `first_` in place, so the next call pulls it again and its remaining items
      // still come before those of `second_`.
      ARROW_RETURN_NOT_OK(first_->ReadNext(out));
      if (*out != nullptr) return arrow::Status::OK();
      // The null that ends the first reader is not passed on, since the consumer would take it for
      // the end of the whole stream. If `first_` holds two batches, the third call gets null here,
      // drops the reader and answers with the first batch of `second_`.
      first_.reset();
    }
    return second_->ReadNext(out);
  }

 private:
  std::shared_ptr<arrow::RecordBatchReader> first_;
  std::shared_ptr<arrow::RecordBatchReader> second_;
  std::shared_ptr<arrow::Schema> schema_;
};

class CheckedReader final : public arrow::RecordBatchReader {
 public:
  explicit CheckedReader(std::shared_ptr<arrow::RecordBatchReader> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return inner_->schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    ARROW_RETURN_NOT_OK(inner_->ReadNext(out));
    // The end of the stream has to return here, before the batch is dereferenced for the check.
    if (*out == nullptr) return arrow::Status::OK();
    arrow::Status valid = check_batch_in_full(**out);
    // ReadNext has already filled `out`, so the refused batch is taken back before the failure is
    // returned.
    if (!valid.ok()) out->reset();
    return valid;
  }
  arrow::Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<arrow::RecordBatchReader> inner_;
};

// The cut schema is built once in the constructor, and each batch is rebuilt under it from the
// column data it shares with the source batch.
class ProjectedReader final : public arrow::RecordBatchReader {
 public:
  ProjectedReader(std::shared_ptr<arrow::RecordBatchReader> inner, std::vector<int> columns)
      : inner_(std::move(inner)), columns_(std::move(columns)) {
    // Asked of `inner_`, because the parameter has already been moved from.
    const std::shared_ptr<arrow::Schema> source = inner_->schema();
    arrow::FieldVector fields;
    fields.reserve(columns_.size());
    // Each position must lie within the source schema. Positions {2, 0} over columns (a, b, c)
    // give the schema (c, a).
    for (int i : columns_) fields.push_back(source->field(i));
    schema_ = arrow::schema(std::move(fields), source->metadata());
    source_columns_ = source->num_fields();
  }
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    std::shared_ptr<arrow::RecordBatch> batch;
    ARROW_RETURN_NOT_OK(inner_->ReadNext(&batch));
    if (batch == nullptr) {
      out->reset();
      return arrow::Status::OK();
    }
    // The positions were chosen against the source schema, so a narrower batch could lack one of
    // them and a wider one could have its columns elsewhere. Both are refused before any column is
    // taken.
    if (batch->num_columns() != source_columns_) {
      return arrow::Status::Invalid("a batch of ", batch->num_columns(), " columns under a schema of ", source_columns_,
                                    " fields");
    }
    std::vector<std::shared_ptr<arrow::ArrayData>> kept;
    kept.reserve(columns_.size());
    // Taking the column data builds no array objects. The row count is passed on separately, so a
    // projection onto no columns still keeps its number of rows.
    for (int i : columns_) kept.push_back(batch->column_data(i));
    *out = arrow::RecordBatch::Make(schema_, batch->num_rows(), std::move(kept));
    return arrow::Status::OK();
  }
  arrow::Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<arrow::RecordBatchReader> inner_;
  std::vector<int> columns_;
  std::shared_ptr<arrow::Schema> schema_;
  int source_columns_ = 0;
};

// Changes a copy, so the field of the source schema keeps its own nullability.
Field made_nullable(const Field& field) {
  Field copy = field;
  copy.set_nullable(true);
  return copy;
}

std::string datatype_text(const DataType& t) {
  std::string out;
  datatype::datatype_to_text(out, t);
  return out;
}

ArrowRecordError merge_refusal(std::string message) {
  return ArrowRecordError::incompatible_schema(Text::copy_unchecked(message));
}

// The reader with `head` put back in front of what is left of `rest`.
class Prepended final : public arrow::RecordBatchReader {
 public:
  Prepended(std::shared_ptr<arrow::RecordBatch> head, std::shared_ptr<arrow::RecordBatchReader> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return rest_->schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    // Moving from a shared_ptr leaves it null, so the head is handed out once and later calls go
    // straight to `rest_`.
    if (head_) {
      *out = std::move(head_);
      return arrow::Status::OK();
    }
    return rest_->ReadNext(out);
  }

 private:
  std::shared_ptr<arrow::RecordBatch> head_;
  std::shared_ptr<arrow::RecordBatchReader> rest_;
};

}  // namespace

std::shared_ptr<arrow::RecordBatchReader> chained_reader(std::shared_ptr<arrow::RecordBatchReader> first,
                                                         std::shared_ptr<arrow::RecordBatchReader> second,
                                                         std::shared_ptr<arrow::Schema> schema) {
  return std::make_shared<ChainedReader>(std::move(first), std::move(second), std::move(schema));
}

arrow::Status check_batch_in_full(const arrow::RecordBatch& batch) {
  return check_batch_columns(batch, std::vector<bool>(static_cast<std::size_t>(batch.num_columns()), true));
}

// Stops at the first column that fails. Within a column the order matters: data present and of the
// right length, then the type, then buffer sizes, and only then the contents, so each step can
// rely on the ones before it.
arrow::Status check_batch_columns(const arrow::RecordBatch& batch, const std::vector<bool>& read) {
  // Makes `field(i)` valid for every column index used in the loop.
  if (batch.num_columns() != batch.schema()->num_fields()) {
    return arrow::Status::Invalid("a batch of ", batch.num_columns(), " columns under a schema of ",
                                  batch.schema()->num_fields(), " fields");
  }
  for (int i = 0; i < batch.num_columns(); ++i) {
    const std::shared_ptr<arrow::ArrayData>& data = batch.column_data(i);
    if (data == nullptr || data->length != batch.num_rows()) {
      return arrow::Status::Invalid("column ", i, " does not hold the batch's ", batch.num_rows(), " rows");
    }
    if (!data->type->Equals(*batch.schema()->field(i)->type())) {
      return arrow::Status::Invalid("column ", i, " is ", data->type->ToString(), " under a schema field of ",
                                    batch.schema()->field(i)->type()->ToString());
    }
    ARROW_RETURN_NOT_OK(arrow::internal::ValidateArray(*data));
    // A column past the end of `read` counts as not marked: with flags {true} and three columns,
    // columns 1 and 2 get the shape check alone.
    if (static_cast<std::size_t>(i) >= read.size() || !read[static_cast<std::size_t>(i)]) continue;
    if (data->type->id() == arrow::Type::STRING || data->type->id() == arrow::Type::LARGE_STRING) {
      // Text columns are safe to make arrays of, and their check is the
      // faster one of the column model.
      ARROW_RETURN_NOT_OK(serie::validate_arrow_array_full(*arrow::MakeArray(data)));
      continue;
    }
    ARROW_RETURN_NOT_OK(arrow::internal::ValidateArrayFull(*data));
  }
  return arrow::Status::OK();
}

std::shared_ptr<arrow::RecordBatchReader> checked_reader(std::shared_ptr<arrow::RecordBatchReader> reader) {
  return std::make_shared<CheckedReader>(std::move(reader));
}

std::shared_ptr<arrow::RecordBatchReader> projected_reader(std::shared_ptr<arrow::RecordBatchReader> reader,
                                                           std::vector<int> columns) {
  return std::make_shared<ProjectedReader>(std::move(reader), std::move(columns));
}

// Looks at the outermost reader only: a checked reader wrapped by projected_reader answers false.
bool is_checked_reader(const arrow::RecordBatchReader& reader) noexcept {
  return dynamic_cast<const CheckedReader*>(&reader) != nullptr;
}

// Each turn drops one empty batch. For batches of 0, 0 and 5 rows, two are dropped and the answer
// hands out the 5-row batch first, then whatever `reader` still holds.
Result<std::shared_ptr<arrow::RecordBatchReader>> from_first_row(std::shared_ptr<arrow::RecordBatchReader> reader) {
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (arrow::Status pulled = reader->ReadNext(&batch); !pulled.ok()) return error_from_arrow_status(pulled);
    // A null pointer held in a successful result, so callers must tell "no rows" apart from both
    // an error and a usable reader.
    if (batch == nullptr) return std::shared_ptr<arrow::RecordBatchReader>();
    if (batch->num_rows() > 0) {
      return std::shared_ptr<arrow::RecordBatchReader>(std::make_shared<Prepended>(std::move(batch), std::move(reader)));
    }
  }
}

// Makes two passes, left columns then right ones, so the result keeps the left order with the
// right's extras at the end. Merging (ID required, x) with (id required, y) gives ID required, x
// nullable and y nullable, provided the types of ID and id are equal.
ArrowResult<Field> merged_root(const arrow::Schema& left, const arrow::Schema& right) {
  ArrowResult<Field> left_root = field_from_arrow_schema("row", left);
  if (!left_root) return std::move(left_root.error());
  ArrowResult<Field> right_root = field_from_arrow_schema("row", right);
  if (!right_root) return std::move(right_root.error());
  std::span<const Field> lefts = left_root->dtype().struct_fields();
  std::span<const Field> rights = right_root->dtype().struct_fields();
  // The right columns by folded name, the first of a name kept.
  std::unordered_map<std::string, std::size_t> right_by_name;
  right_by_name.reserve(rights.size());
  for (std::size_t i = 0; i < rights.size(); ++i) {
    right_by_name.try_emplace(string::ascii_lowercase(rights[i].name().view()), i);
  }
  std::vector<Field> merged;
  merged.reserve(lefts.size() + rights.size());
  for (const Field& l : lefts) {
    auto found = right_by_name.find(string::ascii_lowercase(l.name().view()));
    if (found == right_by_name.end()) {
      // Rows from the right side have no value for this column, so it must admit nulls even if the
      // left declares it required.
      merged.push_back(made_nullable(l));
      continue;
    }
    const Field& r = rights[found->second];
    // Types must be equal as they stand; nothing is widened, so int32 against int64 is refused.
    if (!(l.dtype() == r.dtype())) {
      return merge_refusal(fmt::format("expected one datatype for the merged column {}, got {} on the left and {} on "
                                       "the right",
                                       quoted(l.name().view()), datatype_text(l.dtype()), datatype_text(r.dtype())));
    }
    Result<std::optional<int32_t>> left_id = field::field_parquet_field_id(l);
    if (!left_id) return ArrowRecordError::core(std::move(left_id.error()));
    Result<std::optional<int32_t>> right_id = field::field_parquet_field_id(r);
    if (!right_id) return ArrowRecordError::core(std::move(right_id.error()));
    // Ids are compared only when both sides have one; a column with an id on one side alone
    // merges.
    if (*left_id && *right_id && **left_id != **right_id) {
      return merge_refusal(fmt::format("expected one PARQUET:field_id for the merged column {}, got {} on the left "
                                       "and {} on the right",
                                       quoted(l.name().view()), **left_id, **right_id));
    }
    // Starting from the left field keeps the left spelling of the name; only the nullability is
    // changed.
    Field child = l;
    child.set_nullable(l.nullable() || r.nullable());
    merged.push_back(std::move(child));
  }
  // Right columns that no left column names.
  std::unordered_set<std::string> left_names;
  left_names.reserve(lefts.size());
  for (const Field& l : lefts) left_names.insert(string::ascii_lowercase(l.name().view()));
  for (std::size_t i = 0; i < rights.size(); ++i) {
    if (!left_names.contains(string::ascii_lowercase(rights[i].name().view()))) {
      // Rows from the left side have no value here, so the column becomes nullable.
      merged.push_back(made_nullable(rights[i]));
    }
  }
  Result<DataType> record = datatype::struct_type_from_fields(std::move(merged));
  if (!record) return ArrowRecordError::core(std::move(record.error()));
  // The struct type can still be refused above, so the root is made only once it exists.
  return field::new_field(left_root->name().view(), std::move(*record), false);
}

}  // namespace kestrum::arrow_bridge
