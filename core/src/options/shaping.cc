#include "kestrum/options/shaping.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/required.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/plan_apply.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/repeats.h"
#include "kestrum/txhash/declared.h"

namespace kestrum::options {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// Whose rows a cast shapes: rows read, rows about to be written, or rows a
// rewrite reads back from the stored file to write them again.
enum class CastRows : uint8_t { Read, Written, Stored };

// Every batch of the stream beneath cast to the declared root. The reader
// holds nothing of its own between pulls but the count of rows it has seen:
// a batch that does not cast is answered as one error, and the next pull
// casts the next batch beneath, so a caller that goes on reading loses only
// the batch it was told about. A stored row's null under a required field is
// refused naming that row, which the stored file holds, when a rewrite reads
// it; a read gives it the field's default and says so, once per read, in a
// warning naming the column.
class DeclaredColumnsReader final : public arrow::RecordBatchReader {
 public:
  DeclaredColumnsReader(BatchReader inner, std::shared_ptr<const txhash::DeclaredColumnsPlan> plan, CastRows rows)
      : inner_(std::move(inner)), plan_(std::move(plan)), rows_(rows) {}

  std::shared_ptr<arrow::Schema> schema() const override { return plan_->applied_schema; }

  arrow::Status ReadNext(BatchPtr* out) override {
    out->reset();
    BatchPtr batch;
    ARROW_RETURN_NOT_OK(inner_->ReadNext(&batch));
    if (batch == nullptr) return arrow::Status::OK();
    const int64_t first_row = rows_before_;
    rows_before_ += batch->num_rows();
    if (rows_ == CastRows::Read && !told_) tell_filled_nulls(*batch);
    Result<BatchPtr> applied = txhash::reconcile_batch_to_root(*plan_, batch);
    if (applied) {
      *out = std::move(*applied);
      return arrow::Status::OK();
    }
    Error error = std::move(applied).error();
    if (rows_ != CastRows::Stored || !arrow_bridge::is_required_null(error)) return refusal(std::move(error));
    // The first refused row, found by halving: a row's cast does not depend
    // on the rows beside it.
    int64_t good = 0;
    int64_t bad = batch->num_rows();
    while (bad - good > 1) {
      const int64_t middle = good + (bad - good) / 2;
      if (txhash::reconcile_batch_to_root(*plan_, batch->Slice(0, middle))) {
        good = middle;
      } else {
        bad = middle;
      }
    }
    return stored_null(error, first_row + good);
  }

  arrow::Status Close() override { return inner_->Close(); }

 private:
  arrow::Status refusal(Error error) const {
    if (rows_ != CastRows::Read && arrow_bridge::is_required_null(error)) {
      return arrow_bridge::external_arrow_status(ArrowRecordError::core(std::move(error)));
    }
    // An Arrow failure is told by its own message, so the refusal names the
    // Arrow error once.
    const auto* arrow = error_as<errors::Arrow>(error);
    return arrow_bridge::external_arrow_status(ArrowRecordError::arrow(arrow::Status::Invalid(
        "the declared columns could not be applied: ", arrow != nullptr ? arrow->error.message() : error.message())));
  }

  // The refusal of a stored row's null, at the path the cast named.
  static arrow::Status stored_null(const Error& error, int64_t row) {
    const auto* record = error_as<errors::InvalidRecord>(error);
    Text path = record != nullptr ? record->path : Text::from_static("$");
    return arrow_bridge::external_arrow_status(ArrowRecordError::core(Error::invalid_record(
        std::move(path), Text::copy_unchecked("expected a value for a required column, got null in stored row " +
                                              std::to_string(row)))));
  }

  // A stored null the cast will fill with the default of the required
  // column it is declared under: the reader tells it, naming the column.
  void tell_filled_nulls(const arrow::RecordBatch& batch) {
    if (expected_for_ != batch.schema()) {
      expected_ = arrow_bridge::nullability_as_declared(*batch.schema(), *plan_->applied_schema);
      expected_for_ = batch.schema();
    }
    Status required = arrow_bridge::check_required_values(*expected_, batch);
    if (required) return;
    told_ = true;
    const auto* record = error_as<errors::InvalidRecord>(required.error());
    KS_LOG(log::Level::Warn, log::targets::kRecordRead,
           "stored nulls under the required column {} are read as its default value",
           record != nullptr ? record->path.view() : std::string_view("$"));
  }

  BatchReader inner_;
  std::shared_ptr<const txhash::DeclaredColumnsPlan> plan_;
  CastRows rows_ = CastRows::Read;
  int64_t rows_before_ = 0;
  std::shared_ptr<arrow::Schema> expected_for_;
  std::shared_ptr<arrow::Schema> expected_;
  bool told_ = false;
};

Result<BatchReader> applied_cast(const Field& root, BatchReader reader, bool safe, CastRows rows) {
  cast::CastOptions cast;
  cast.safe = safe;
  cast.refuse_required_nulls = rows != CastRows::Read;
  KS_ASSIGN_OR_RETURN(txhash::DeclaredColumnsPlan plan,
                      txhash::apply_declared_columns(root, reader->schema(), txhash::DeclaredSteps{}, cast));
  auto shared = std::make_shared<const txhash::DeclaredColumnsPlan>(std::move(plan));
  return BatchReader(std::make_shared<DeclaredColumnsReader>(std::move(reader), std::move(shared), rows));
}

}  // namespace

Result<BatchReader> apply_options_cast(const Field& root, BatchReader reader, bool safe) {
  return applied_cast(root, std::move(reader), safe, CastRows::Read);
}

Result<BatchReader> apply_write_cast(const Field& root, BatchReader reader, bool safe) {
  return applied_cast(root, std::move(reader), safe, CastRows::Written);
}

Result<BatchReader> apply_stored_cast(const Field& root, BatchReader reader, bool safe) {
  return applied_cast(root, std::move(reader), safe, CastRows::Stored);
}

Result<BatchReader> shape_record_reader(const RecordOptions& options, BatchReader reader) {
  const CommonRecordSettings& common = options.common();
  const expression::Term& filter = common.filter.term();
  const expression::Selector& select = common.select;
  bool select_first = false;
  if (!common.filter.is_trivially_true() && !select.is_all()) {
    std::shared_ptr<arrow::Schema> schema = reader->schema();
    std::vector<Text> published = select.names();
    auto among = [](const std::vector<Text>& names, std::string_view name) {
      for (const Text& n : names) {
        if (string::equal_ignoring_ascii_case(n.view(), name)) return true;
      }
      return false;
    };
    for (const Text& c : expression::referenced_column_names(filter)) {
      bool stored = false;
      for (const auto& f : schema->fields()) stored = stored || string::equal_ignoring_ascii_case(f->name(), c.view());
      if (!stored && among(published, c.view())) select_first = true;
    }
  }
  if (!select_first) {
    KS_ASSIGN_OR_RETURN(reader, expression::apply_filter_to_stream(filter, std::move(reader)));
  }
  KS_ASSIGN_OR_RETURN(reader, expression::apply_selector_to_stream(select, std::move(reader)));
  if (select_first) {
    KS_ASSIGN_OR_RETURN(reader, expression::apply_filter_to_stream(filter, std::move(reader)));
  }
  return reader;
}

Result<BatchReader> apply_record_reader(const RecordOptions& options, BatchReader reader, const Field* existing) {
  const CommonRecordSettings& common = options.common();
  if (common.field) {
    KS_ASSIGN_OR_RETURN(reader, apply_options_cast(*common.field, std::move(reader), common.safe));
  }
  KS_ASSIGN_OR_RETURN(reader, shape_record_reader(options, std::move(reader)));
  if (existing != nullptr) {
    KS_ASSIGN_OR_RETURN(reader, apply_options_cast(*existing, std::move(reader), true));
  }
  return reader;
}

}  // namespace kestrum::options

namespace kestrum::options {

Status check_plan_for_options(const expression::Plan& plan) {
  // The handle the options are given to is both source and target: a plan
  // naming another place would read or write the wrong rows, and a delete
  // carried as options would keep the very rows it deletes.
  const char* section = plan.has_source()                                  ? "from"
                        : plan.write && plan.write->target                  ? "a write target"
                        : plan.write && plan.write->verb == expression::WriteVerb::Delete ? "delete"
                        : !plan.order_by.empty()                            ? "order by"
                        : plan.offset                                       ? "offset"
                                                                            : nullptr;
  if (section == nullptr) return {};
  return Error::invalid_record(
      Text::from_static("$.plan"),
      Text::from_lossy(std::string("expected a plan record options carry (where, select, limit and merge keys), got "
                                   "one with ") + section));
}

Status check_merge_keys(const expression::Selector& keys) {
  const std::vector<Text> names = keys.names();
  // Keys match ignoring ASCII case; the shared check keeps a long key list linear.
  std::vector<std::string> folded;
  folded.reserve(names.size());
  for (const Text& name : names) folded.push_back(string::ascii_lowercase(name.view()));
  if (std::optional<std::size_t> i =
          first_repeated_name(folded.size(), [&](std::size_t at) { return std::string_view(folded[at]); })) {
    return Error::invalid_record(
        Text::from_static("$.merge_by"),
        Text::from_lossy("expected each match key column once, got " + std::string(names[*i].view()) + " twice"));
  }
  return {};
}

Status set_options_from_plan(RecordOptions& options, const expression::Plan& plan) {
  KS_ASSIGN_OR_RETURN(std::optional<Field> root, expression::plan_declared_root(plan));
  set_record_options_field(options, std::move(root));
  options.common().filter = expression::Filter(plan.filter);
  set_record_select(options, plan.selector);
  set_record_merge_by(options, plan.write ? plan.write->merge_by : expression::Selector());
  if (plan.limit) options.common().max_row_size = *plan.limit;
  return check_merge_keys(options.common().merge_by);
}

}  // namespace kestrum::options
