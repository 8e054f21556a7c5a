#include "kestrum/arrow/rows.h"

#include <deque>
#include <future>

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/arrow/values.h"
#include "kestrum/error/panic.h"
#include "kestrum/parallel/chunked_pool.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::arrow_bridge {

using scalar::ScalarKind;

namespace {

// The batch of a root's struct array: its columns shared, its row count kept
// for a root without children.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch_of_struct_array(std::shared_ptr<arrow::Schema> schema,
                                                                       const std::shared_ptr<arrow::Array>& array) {
  auto* record = dynamic_cast<arrow::StructArray*>(array.get());
  if (record == nullptr) {
    return ArrowRecordError::internal(Word::from_static("arrow::rows::batch_from_record_array"));
  }
  std::shared_ptr<arrow::RecordBatch> batch =
      arrow::RecordBatch::Make(std::move(schema), record->length(), record->fields());
  if (arrow::Status valid = batch->Validate(); !valid.ok()) return ArrowRecordError::arrow(valid);
  return batch;
}

// Rows already canonical for the root (checked by the reader) laid out
// without a second pass of the field's rules.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch_from_canonical_rows(const Field& root,
                                                                           std::shared_ptr<arrow::Schema> schema,
                                                                           std::span<const Scalar> rows) {
  Result<std::shared_ptr<arrow::Array>> array = serie::arrow_array_from_rows(root, rows);
  if (!array) return ArrowRecordError::core(std::move(array.error()));
  return batch_of_struct_array(std::move(schema), *array);
}

}  // namespace

struct RowFragment {
  std::shared_ptr<arrow::Array> array;  // the run's rows as a struct array of the root
};

namespace {

// The batch of rows some of which a worker laid already: runs of one
// fragment's consecutive rows are sliced from it, runs of rows holding
// their values are laid here, and the pieces are joined in order.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch_from_placed_rows(const Field& root,
                                                                        std::shared_ptr<arrow::Schema> schema,
                                                                        std::span<const Scalar> rows,
                                                                        std::span<const RowPlace> places) {
  KS_ASSERT(rows.size() == places.size(), "every collected row has its place");
  bool any_laid = std::any_of(places.begin(), places.end(), [](const RowPlace& p) { return p.fragment != nullptr; });
  if (!any_laid) return batch_from_canonical_rows(root, std::move(schema), rows);
  std::vector<std::shared_ptr<arrow::Array>> pieces;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i + 1;
    if (const RowFragment* fragment = places[i].fragment.get()) {
      while (j < rows.size() && places[j].fragment.get() == fragment && places[j].row == places[i].row + (j - i)) ++j;
      pieces.push_back(fragment->array->Slice(static_cast<int64_t>(places[i].row), static_cast<int64_t>(j - i)));
    } else {
      while (j < rows.size() && places[j].fragment == nullptr) ++j;
      Result<std::shared_ptr<arrow::Array>> laid = serie::arrow_array_from_rows(root, rows.subspan(i, j - i));
      if (!laid) return ArrowRecordError::core(std::move(laid.error()));
      pieces.push_back(std::move(*laid));
    }
    i = j;
  }
  std::shared_ptr<arrow::Array> array;
  if (pieces.size() == 1 && pieces.front()->offset() == 0 &&
      pieces.front()->length() == static_cast<const RowFragment*>(places.front().fragment.get())->array->length()) {
    array = std::move(pieces.front());
  } else {
    arrow::Result<std::shared_ptr<arrow::Array>> joined = arrow::Concatenate(pieces);
    if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
    array = std::move(joined).ValueUnsafe();
  }
  return batch_of_struct_array(std::move(schema), array);
}

}  // namespace

ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch_from_record_array(const Field& root,
                                                                         std::shared_ptr<arrow::Schema> schema,
                                                                         std::span<const Scalar> rows) {
  Result<std::pair<Serie, std::shared_ptr<arrow::Array>>> built = arrow_array_from_scalars(root, rows);
  if (!built) return ArrowRecordError::core(std::move(built.error()));
  return batch_of_struct_array(std::move(schema), built->second);
}

namespace {

// Null and the values held in place (numbers, temporals, UUIDs; not a side,
// sized by its name) are sized without a call: most of a row's cells.
inline bool sized_in_place(ScalarKind kind, uint64_t& size) noexcept {
  if (kind == ScalarKind::Null) {
    size = 0;
    return true;
  }
  if (scalar::scalar_kind_row(kind).slot == scalar::PayloadSlot::Plain && kind != ScalarKind::Side) {
    size = 16;
    return true;
  }
  return false;
}

inline uint64_t cell_byte_size(const Scalar& cell) {
  const ScalarKind kind = cell.kind();
  uint64_t size = 0;
  if (sized_in_place(kind, size)) return size;
  // A text kind's text (what scalar_text reads) without the detour.
  if (scalar::scalar_kind_row(kind).slot == scalar::PayloadSlot::Text && kind != ScalarKind::MimeType)
    return cell.text_payload().view().size();
  return scalar_byte_size(cell);
}

}  // namespace

uint64_t scalar_byte_size(const Scalar& value) {
  ScalarKind kind = value.kind();
  if (uint64_t size = 0; sized_in_place(kind, size)) return size;
  if (std::optional<std::string_view> text = scalar_text(value)) return text->size();
  if (scalar::is_byte_kind(kind) || kind == ScalarKind::Geometry || kind == ScalarKind::Geography)
    return value.byte_payload().size();
  uint64_t total = 16;
  if (scalar::is_serie_kind(kind)) {
    for (const Scalar& item : value.serie_items()) total += cell_byte_size(item);
  } else if (scalar::is_mapping_kind(kind)) {
    for (const auto& [key, item] : value.mapping_pairs()) total += cell_byte_size(key) + cell_byte_size(item);
  } else if (kind == ScalarKind::Struct) {
    for (const auto& [name, item] : value.record_entries()) total += name.view().size() + cell_byte_size(item);
  }
  return total;
}

ArrowResult<RowBatches> RowBatches::make(Field root, std::unique_ptr<RowSource> source, RowBatchOptions options) {
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = expect_tabular_field(root);
  if (!schema) return std::move(schema.error());
  return RowBatches(std::move(root), std::move(*schema), std::move(source), std::move(options));
}

RowBatches::RowBatches(Field root, std::shared_ptr<arrow::Schema> schema, std::unique_ptr<RowSource> source,
                       RowBatchOptions options)
    : root_(std::move(root)), schema_(std::move(schema)), source_(std::move(source)), options_(std::move(options)) {}
// Batches being built on their own threads, oldest first.
struct RowBatches::Ahead {
  std::deque<std::future<ArrowResult<std::shared_ptr<arrow::RecordBatch>>>> building;
  std::deque<uint64_t> estimates;        // the rows' estimated bytes, per batch being built
  uint64_t in_flight = 0;
  std::optional<arrow::Status> failure;  // met while cutting, handed out after the batches before it
  bool cut_all = false;
};

RowBatches::RowBatches(RowBatches&&) noexcept = default;
RowBatches& RowBatches::operator=(RowBatches&&) noexcept = default;
RowBatches::~RowBatches() = default;


arrow::Status RowBatches::collect(std::vector<Scalar>& rows, uint64_t* estimate_out, std::vector<RowPlace>* places) {
  rows.clear();
  if (places) places->clear();
  if (estimate_out) *estimate_out = 0;
  if (pending_) {
    arrow::Status pending = std::move(*pending_);
    pending_.reset();
    done_ = true;
    return pending;
  }
  if (done_) return arrow::Status::OK();
  uint64_t cap = options_.batch_rows;
  if (options_.cadence_remainder) {
    KS_ASSERT(options_.cadence.has_value(), "a cadence remainder has a cadence");
    cap = std::min(cap, *options_.cadence_remainder);
  }
  if (options_.row_limit) cap = std::min(cap, *options_.row_limit);
  if (cap == 0) {
    done_ = true;
    return arrow::Status::OK();
  }
  // Room for as many rows as the last batch took (a stream's batches are
  // mostly alike): the vectors are not moved again and again as they grow.
  if (const uint64_t room = std::min(cap, last_rows_); room != 0) {
    rows.reserve(room);
    if (places) places->reserve(room);
  }
  uint64_t estimate = 0;
  while (true) {
    if (options_.byte_budget && !rows.empty() && estimate >= *options_.byte_budget) break;
    RowPull pull = source_->next(row_counter_++);
    bool cut = options_.cut ? options_.cut(pull) : false;
    if (pull.kind == RowPull::Kind::End) {
      done_ = true;
      break;
    }
    std::optional<Error> failure = std::move(pull.error);
    Scalar row = std::move(pull.row);
    KS_ASSERT(places || !pull.fragment, "rows laid on a worker are collected with their places");
    const bool counted = options_.rows_canonical && pull.bytes.has_value();
    const uint64_t counted_bytes = pull.bytes.value_or(0);
    if (!failure && !options_.rows_canonical) {
      row = value::canonicalize_rows(std::move(row));
      if (Status valid = value::validate_field_value(root_, row); !valid) {
        failure.emplace(std::move(valid.error()));
      } else if (Result<Scalar> canonical = value::canonicalize_field_value(root_, std::move(row)); !canonical) {
        failure.emplace(std::move(canonical.error()));
      } else {
        row = std::move(*canonical);
      }
    }
    if (failure) {
      arrow::Status error = external_arrow_status(std::move(*failure));
      if (rows.empty()) {
        done_ = true;
        return error;
      }
      pending_ = std::make_unique<arrow::Status>(std::move(error));
      break;
    }
    if (options_.byte_budget) estimate += counted ? counted_bytes : scalar_byte_size(row) + 16;
    rows.push_back(std::move(row));
    if (places) places->push_back(RowPlace{std::move(pull.fragment), pull.fragment_row});
    if (cut || rows.size() >= cap) break;
  }
  if (estimate_out) *estimate_out = estimate;
  uint64_t n = rows.size();
  last_rows_ = n;
  if (options_.row_limit) {
    *options_.row_limit -= n;
    if (*options_.row_limit == 0 && n != 0) done_ = true;
  }
  if (options_.cadence_remainder) {
    *options_.cadence_remainder -= n;
    if (*options_.cadence_remainder == 0) options_.cadence_remainder = options_.cadence;
  }
  return arrow::Status::OK();
}

arrow::Status RowBatches::next_batch(std::shared_ptr<arrow::RecordBatch>* out) {
  out->reset();
  if (options_.build_workers <= 1) {
    std::vector<Scalar> rows;
    std::vector<RowPlace> places;
    ARROW_RETURN_NOT_OK(collect(rows, nullptr, &places));
    if (rows.empty()) return arrow::Status::OK();
    ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch = batch_from_placed_rows(root_, schema_, rows, places);
    if (!batch) {
      done_ = true;
      pending_.reset();
      return external_arrow_status(std::move(batch.error()));
    }
    *out = std::move(*batch);
    return arrow::Status::OK();
  }
  if (!ahead_) ahead_ = std::make_unique<Ahead>();
  Ahead& ahead = *ahead_;
  while (!ahead.cut_all && ahead.building.size() < options_.build_workers &&
         (ahead.building.empty() || !options_.byte_budget || ahead.in_flight < *options_.byte_budget)) {
    std::vector<Scalar> rows;
    std::vector<RowPlace> places;
    uint64_t estimate = 0;
    arrow::Status cut = collect(rows, &estimate, &places);
    if (!cut.ok()) {
      ahead.failure = std::move(cut);
      ahead.cut_all = true;
      break;
    }
    if (rows.empty()) {
      ahead.cut_all = true;
      break;
    }
    // The rows are dropped on the building thread too, not where the batch
    // is handed out.
    ahead.building.push_back(
        std::async(std::launch::async, [root = root_, schema = schema_, rows = std::move(rows),
                                        places = std::move(places)]() mutable {
          ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch = batch_from_placed_rows(root, schema, rows, places);
          std::vector<Scalar>().swap(rows);
          std::vector<RowPlace>().swap(places);
          return batch;
        }));
    ahead.estimates.push_back(estimate);
    ahead.in_flight += estimate;
  }
  if (ahead.building.empty()) {
    if (ahead.failure) {
      arrow::Status failure = std::move(*ahead.failure);
      ahead.failure.reset();
      return failure;
    }
    return arrow::Status::OK();
  }
  ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch = ahead.building.front().get();
  ahead.building.pop_front();
  ahead.in_flight -= ahead.estimates.front();
  ahead.estimates.pop_front();
  if (!batch) {
    // Nothing after a failed batch is handed out.
    for (auto& later : ahead.building) later.wait();
    ahead.building.clear();
    ahead.estimates.clear();
    ahead.in_flight = 0;
    ahead.failure.reset();
    ahead.cut_all = true;
    done_ = true;
    return external_arrow_status(std::move(batch.error()));
  }
  *out = std::move(*batch);
  return arrow::Status::OK();
}

namespace {

class RowBatchReader final : public arrow::RecordBatchReader {
 public:
  explicit RowBatchReader(RowBatches batches) : batches_(std::move(batches)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return batches_.schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override { return batches_.next_batch(batch); }

 private:
  RowBatches batches_;
};

}  // namespace

std::shared_ptr<arrow::RecordBatchReader> row_batch_reader(RowBatches batches) {
  return std::make_shared<RowBatchReader>(std::move(batches));
}

namespace {

// The value vectors of the rows laid on this thread, emptied, for the rows it
// makes next: as many as a chunk of rows takes, none wider than a row of
// ordinary width.
struct KeptRowValues {
  static constexpr std::size_t kMost = 768;
  static constexpr std::size_t kWidest = 256;
  std::vector<std::vector<Scalar>> kept;
};

KeptRowValues& kept_row_values() {
  // Held through a pointer: the module's thread-local block is small.
  thread_local std::unique_ptr<KeptRowValues> held;
  if (!held) held = std::make_unique<KeptRowValues>();
  return *held;
}

// Keeps the vector of a row that was laid, when the row is its only holder;
// the row is left to drop what remains of it.
void keep_row_values(KeptRowValues& into, const Scalar& row) {
  if (into.kept.size() >= KeptRowValues::kMost || row.kind() != ScalarKind::Serie) return;
  const Arc<scalar::Run>& block = row.run_block();
  if (!block.is_unique()) return;
  // The sole holder may change the block (as make_mut would, without the
  // copy): the values are dropped here and the emptied vector taken out.
  auto& values = const_cast<scalar::Run&>(*block);
  if (values.capacity() == 0 || values.capacity() > KeptRowValues::kWidest) return;
  values.clear();
  into.kept.push_back(std::move(values));
}

}  // namespace

std::vector<Scalar> reused_row_values(std::size_t width) {
  std::vector<Scalar> out;
  KeptRowValues& held = kept_row_values();
  if (!held.kept.empty()) {
    out = std::move(held.kept.back());
    held.kept.pop_back();
  }
  out.reserve(width);
  return out;
}

namespace {

struct RowContext {
  Field root;
};

// Smaller chunks, more of them in flight: the answers are taken strictly in
// order, so a worker that finished its chunks waits for the slowest one's;
// many small chunks keep every worker busy with the same rows in flight.
parallel::PoolSettings worker_pool_settings(uint64_t workers) {
  parallel::PoolSettings settings = parallel::standard_pool_settings(workers);
  if (settings.threads > 1) {
    settings.chunk_size = 16;
    settings.chunks_per_thread = 8;
  }
  return settings;
}

WorkerRow run_task(const RowContext&, RowTask task) { return task(); }

// A chunk's rows are laid into Arrow on the worker that made them, while
// they are fresh in its cache and so that they are released where they
// were allocated; rows that cannot be laid keep their values for the batch
// to lay (and report) as ever.
void lay_chunk_rows(const RowContext& context, std::vector<WorkerRow>& answers) {
  std::vector<RowPull*> pulls;
  for (WorkerRow& answer : answers) {
    if (!answer.none && answer.pull.kind == RowPull::Kind::Row && !answer.pull.error) pulls.push_back(&answer.pull);
    for (RowPull& more : answer.more)
      if (more.kind == RowPull::Kind::Row && !more.error) pulls.push_back(&more);
  }
  if (pulls.empty()) return;
  std::vector<Scalar> rows;
  rows.reserve(pulls.size());
  for (RowPull* pull : pulls) rows.push_back(std::move(pull->row));
  Result<std::shared_ptr<arrow::Array>> laid = serie::arrow_array_from_rows(context.root, rows);
  if (!laid) {
    for (std::size_t i = 0; i < pulls.size(); ++i) pulls[i]->row = std::move(rows[i]);
    return;
  }
  KeptRowValues& kept = kept_row_values();
  for (const Scalar& row : rows) keep_row_values(kept, row);
  auto fragment = std::make_shared<RowFragment>();
  fragment->array = std::move(*laid);
  std::shared_ptr<const RowFragment> shared = std::move(fragment);
  for (std::size_t i = 0; i < pulls.size(); ++i) {
    pulls[i]->fragment = shared;
    pulls[i]->fragment_row = i;
  }
}

// The answers of the pool in item order; the flag of the last one handed out
// is where the cut predicate reads it.
class WorkerRowSource final : public RowSource {
 public:
  WorkerRowSource(Field root, RowTasks tasks, uint64_t workers, std::shared_ptr<bool> ends_batch)
      : pool_(std::move(tasks), std::make_shared<const RowContext>(RowContext{std::move(root)}), &run_task,
              worker_pool_settings(workers), &lay_chunk_rows),
        ends_batch_(std::move(ends_batch)) {}

  RowPull next(uint64_t) override {
    for (;;) {
      // The rows of the answer being handed out are taken from it in place.
      if (held_) {
        std::vector<RowPull>& more = held_->more;
        RowPull pull = held_first_ ? std::move(held_->pull) : std::move(more[held_next_++]);
        held_first_ = false;
        const bool last = held_next_ == more.size();
        *ends_batch_ = last && held_->ends_batch;
        if (last) held_.reset();
        return pull;
      }
      std::optional<WorkerRow> answer = pool_.next();
      if (!answer) {
        *ends_batch_ = false;
        return RowPull::end();
      }
      if (!answer->none && answer->more.empty()) {
        *ends_batch_ = answer->ends_batch;
        return std::move(answer->pull);
      }
      if (answer->none && answer->more.empty()) continue;
      held_first_ = !answer->none;
      held_next_ = 0;
      held_ = std::move(answer);
    }
  }

 private:
  parallel::ChunkedPool<RowTask, WorkerRow, RowContext> pool_;
  std::shared_ptr<bool> ends_batch_;
  std::optional<WorkerRow> held_;  // an answer of several rows, some still to hand out
  std::size_t held_next_ = 0;      // its next row in `more`
  bool held_first_ = false;        // its own row is still to hand out
};

}  // namespace

ArrowResult<RowBatches> worker_row_batches(Field root, RowTasks tasks, uint64_t workers, uint64_t batch_rows,
                                           std::optional<uint64_t> byte_budget) {
  auto ends_batch = std::make_shared<bool>(false);
  RowBatchOptions options;
  options.batch_rows = batch_rows;
  options.byte_budget = byte_budget;
  options.rows_canonical = true;
  options.build_workers = std::max<uint64_t>(workers, 1);
  options.cut = [ends_batch](RowPull&) { return *ends_batch; };
  auto source = std::make_unique<WorkerRowSource>(root, std::move(tasks), workers, ends_batch);
  return RowBatches::make(std::move(root), std::move(source), std::move(options));
}

}  // namespace kestrum::arrow_bridge
