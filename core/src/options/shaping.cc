#include "kestrum/options/shaping.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "kestrum/arrow/mapped.h"
#include "kestrum/arrow/required.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/plan_apply.h"
#include "kestrum/string/fold.h"
#include "kestrum/txhash/declared.h"

namespace kestrum::options {

namespace {

// A stream that ends at its first error: a caller that pulls again after a
// failed batch gets the end, never the batches after the one it lost.
class EndsAtFirstError final : public arrow::RecordBatchReader {
 public:
  explicit EndsAtFirstError(BatchReader inner) : inner_(std::move(inner)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return inner_->schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    if (ended_) return arrow::Status::OK();
    arrow::Status status = inner_->ReadNext(out);
    if (!status.ok()) ended_ = true;
    return status;
  }
  arrow::Status Close() override { return inner_->Close(); }

 private:
  BatchReader inner_;
  bool ended_ = false;
};

}  // namespace

namespace {

Result<BatchReader> applied_cast(const Field& root, BatchReader reader, bool safe, bool write) {
  cast::CastOptions cast;
  cast.safe = safe;
  cast.refuse_required_nulls = write;
  KS_ASSIGN_OR_RETURN(txhash::DeclaredColumnsPlan plan,
                      txhash::apply_declared_columns(root, reader->schema(), txhash::DeclaredSteps{}, cast));
  auto shared = std::make_shared<const txhash::DeclaredColumnsPlan>(std::move(plan));
  std::shared_ptr<arrow::Schema> schema = shared->applied_schema;
  BatchReader applied = arrow_bridge::mapped_reader(
      std::move(reader), std::move(schema),
      [shared, write](const std::shared_ptr<arrow::RecordBatch>& batch)
          -> ArrowResult<std::shared_ptr<arrow::RecordBatch>> {
        Result<std::shared_ptr<arrow::RecordBatch>> applied = txhash::reconcile_batch_to_root(*shared, batch);
        if (!applied && write && arrow_bridge::is_required_null(applied.error())) {
          return ArrowRecordError::core(std::move(applied).error());
        }
        if (!applied) {
          return ArrowRecordError::arrow(arrow::Status::Invalid(
              "the declared columns could not be applied: ", applied.error().message()));
        }
        return std::move(*applied);
      });
  return BatchReader(std::make_shared<EndsAtFirstError>(std::move(applied)));
}

}  // namespace

Result<BatchReader> apply_options_cast(const Field& root, BatchReader reader, bool safe) {
  return applied_cast(root, std::move(reader), safe, false);
}

Result<BatchReader> apply_write_cast(const Field& root, BatchReader reader, bool safe) {
  return applied_cast(root, std::move(reader), safe, true);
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
  const char* section = !plan.order_by.empty() ? "order by" : plan.offset ? "offset" : nullptr;
  if (section == nullptr) return {};
  return Error::invalid_record(
      Text::from_static("$.plan"),
      Text::from_lossy(std::string("expected a plan record options carry (where, select, limit and merge keys), got "
                                   "one with ") + section));
}

Status set_options_from_plan(RecordOptions& options, const expression::Plan& plan) {
  KS_ASSIGN_OR_RETURN(std::optional<Field> root, expression::plan_declared_root(plan));
  set_record_options_field(options, std::move(root));
  options.common().filter = expression::Filter(plan.filter);
  set_record_select(options, plan.selector);
  set_record_merge_by(options, plan.write ? plan.write->merge_by : expression::Selector());
  if (plan.limit) options.common().max_row_size = *plan.limit;
  std::vector<Text> keys = options.common().merge_by.names();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (string::equal_ignoring_ascii_case(keys[i].view(), keys[j].view())) {
        return Error::invalid_record(
            Text::from_static("$.merge_by"),
            Text::from_lossy("expected each match key column once, got " + std::string(keys[i].view()) + " twice"));
      }
    }
  }
  return {};
}

}  // namespace kestrum::options
