/*
 * Runs a plan or expression over Arrow record batch streams, each step taking a stream and
 * answering the next one. Execution starts from a nested plan, a target or an empty stream,
 * applies the filter, order, selector and row bounds, then either writes to a target or shapes the
 * rows to the declared schema. Filters, selectors and order keys are resolved against the columns
 * of the stream as it stands at that step, so the order of steps decides which names they can see.
 * Sorting gathers its whole input into memory, while slicing works batch by batch. Reading and
 * writing targets goes through two process-wide hooks, which must be set before a plan that names
 * a target is run.
 */
#include "kestrum/expression/plan_apply.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/table.h>
#include <arrow/type.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/batch_adapters.h"
#include "kestrum/expression/bound_selector.h"
#include "kestrum/expression/eval_batch.h"
#include "kestrum/expression/filter_stream.h"
#include "kestrum/string/fold.h"

namespace kestrum::expression {

namespace {

// Null until a host is set. Users load a hook once into a local, then test and call that copy, so
// a concurrent store cannot change it between the two.
std::atomic<Result<BatchStream> (*)(const Target&, const Plan&)> g_plan_read{nullptr};
std::atomic<Result<Field> (*)(const Target&, const Plan&, BatchStream)> g_plan_write{nullptr};

// The record error's own text, carried once: not read back into an Arrow
// status of its own, whose code name would stand before it.
Error plan_record_error(ArrowRecordError&& e) { return arrow_bridge::error_from_record_error(std::move(e)); }

// The schema's columns as one struct field named "row", the form that terms and selectors are
// bound against.
Result<Field> stream_root(const BatchStream& stream) {
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *stream->schema());
  if (!root) return plan_record_error(std::move(root.error()));
  return std::move(*root);
}

// ASCII case is ignored, so `ID` in a filter matches a column `id`; other letters must match
// exactly.
bool plan_names_contain(const std::vector<Text>& names, std::string_view name) {
  for (const Text& n : names) {
    if (string::equal_ignoring_ascii_case(n.view(), name)) return true;
  }
  return false;
}

std::vector<Text> stream_column_names(const BatchStream& stream) {
  std::vector<Text> out;
  for (const auto& f : stream->schema()->fields()) out.push_back(Text::from_lossy(f->name()));
  return out;
}

// A reader over batches already in memory.
class BatchListReader final : public arrow::RecordBatchReader {
 public:
  BatchListReader(std::shared_ptr<arrow::Schema> schema, std::vector<std::shared_ptr<arrow::RecordBatch>> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    // Each batch is moved out, so the reader gives its batches once and keeps no reference to
    // those already read. A null batch tells the caller that the stream has ended.
    if (next_ < batches_.size()) {
      *out = std::move(batches_[next_++]);
    } else {
      out->reset();
    }
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  std::size_t next_ = 0;
};

// Drops the first `offset` rows and passes on at most `limit`, counting both down across batches.
// With offset 5, limit 4 and batches of 3 rows, the first batch is skipped whole (2 left to skip),
// the second gives its last row (3 left to take), and the third gives all 3.
class SliceReader final : public arrow::RecordBatchReader {
 public:
  SliceReader(BatchStream inner, uint64_t offset, std::optional<uint64_t> limit)
      : inner_(std::move(inner)), skip_(offset), limit_(limit) {}
  std::shared_ptr<arrow::Schema> schema() const override { return inner_->schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    for (;;) {
      // Tested before the next pull, so once the limit is used up the inner stream is not read
      // again, and a limit of 0 never reads it.
      if (limit_ && *limit_ == 0) return arrow::Status::OK();
      std::shared_ptr<arrow::RecordBatch> batch;
      ARROW_RETURN_NOT_OK(inner_->ReadNext(&batch));
      if (batch == nullptr) return arrow::Status::OK();
      uint64_t rows = static_cast<uint64_t>(batch->num_rows());
      if (rows == 0) continue;
      // The whole batch lies before the offset. Past this point skip_ is less than rows, so at
      // least one row remains to take.
      if (skip_ >= rows) {
        skip_ -= rows;
        continue;
      }
      uint64_t start = skip_;
      skip_ = 0;
      uint64_t take = rows - start;
      if (limit_) {
        take = std::min(take, *limit_);
        *limit_ -= take;
      }
      *out = start == 0 && take == rows ? std::move(batch)
                                        : batch->Slice(static_cast<int64_t>(start), static_cast<int64_t>(take));
      return arrow::Status::OK();
    }
  }
  arrow::Status Close() override { return inner_->Close(); }

 private:
  BatchStream inner_;
  uint64_t skip_;
  std::optional<uint64_t> limit_;
};

// A float key in an order that Arrow's unsigned sort keeps: -0.0 before 0.0,
// every NaN above +infinity, nulls where they were.
Result<std::shared_ptr<arrow::Array>> float_order_key(const std::shared_ptr<arrow::Array>& key) {
  std::shared_ptr<arrow::Array> wide = key;
  // Widening to double is exact, so distinct values stay distinct and keep their order.
  if (key->type_id() != arrow::Type::DOUBLE) {
    arrow::Result<arrow::Datum> cast = arrow::compute::Cast(key, arrow::float64());
    if (!cast.ok()) return Error::arrow(cast.status());
    wide = cast->make_array();
  }
  const auto& doubles = static_cast<const arrow::DoubleArray&>(*wide);
  const int64_t n = doubles.length();
  const int64_t off = doubles.offset();
  // The leading `off` slots are never filled or read. They let the new array use the same offset
  // as the source, which it must, since one offset covers both the keys and the shared validity
  // bitmap.
  arrow::Result<std::unique_ptr<arrow::Buffer>> buffer =
      arrow::AllocateBuffer((off + n) * static_cast<int64_t>(sizeof(uint64_t)));
  if (!buffer.ok()) return Error::arrow(buffer.status());
  auto* keys = reinterpret_cast<uint64_t*>((*buffer)->mutable_data()) + off;
  const double* values = doubles.raw_values();
  for (int64_t i = 0; i < n; ++i) {
    const double v = values[i];
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    // Negative numbers have all bits flipped, so larger magnitudes sort lower; the others only
    // gain the top bit, which puts them above every negative. Thus -1.0 becomes
    // 0x400FFFFFFFFFFFFF, -0.0 becomes 0x7FFFFFFFFFFFFFFF, 0.0 becomes 0x8000000000000000 and 1.0
    // becomes 0xBFF0000000000000. NaN takes the largest key, so it follows the sort direction:
    // last among values when ascending, first when descending.
    keys[i] = std::isnan(v) ? ~uint64_t{0} : (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
  }
  std::shared_ptr<arrow::Buffer> validity = doubles.null_count() > 0 ? doubles.null_bitmap() : nullptr;
  return std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::UInt64Array>(
      n, std::shared_ptr<arrow::Buffer>(std::move(*buffer)), std::move(validity), doubles.null_count(), off));
}

bool is_float_type(const arrow::DataType& t) {
  return t.id() == arrow::Type::DOUBLE || t.id() == arrow::Type::FLOAT || t.id() == arrow::Type::HALF_FLOAT;
}

}  // namespace

void set_plan_target_host(PlanTargetHost host) noexcept {
  g_plan_read.store(host.read);
  g_plan_write.store(host.write);
}

// A stream with no batches that still carries a schema: the columns of `root`, or no columns when
// it is null. A root that is not tabular is an error.
Result<BatchStream> empty_stream(const Field* root) {
  std::shared_ptr<arrow::Schema> schema = arrow::schema({});
  if (root != nullptr) {
    ArrowResult<std::shared_ptr<arrow::Schema>> s = arrow_bridge::expect_tabular_field(*root);
    if (!s) return plan_record_error(std::move(s.error()));
    schema = std::move(*s);
  }
  return BatchStream(std::make_shared<BatchListReader>(std::move(schema), std::vector<std::shared_ptr<arrow::RecordBatch>>{}));
}

Result<BatchStream> apply_filter_to_stream(const Term& filter, BatchStream stream) {
  if (is_always_true(filter)) return stream;
  ArrowResult<BatchStream> out = filter_term_reader(filter, std::move(stream));
  if (!out) return plan_record_error(std::move(out.error()));
  return std::move(*out);
}

// Binding uses the stream's current schema, so the selector sees what earlier steps published
// rather than what was first read.
Result<BatchStream> apply_selector_to_stream(const Selector& s, BatchStream stream) {
  if (s.is_all()) return stream;
  KS_ASSIGN_OR_RETURN(Field root, stream_root(stream));
  KS_ASSIGN_OR_RETURN(BoundSelector bound, bind_selector(s, root, std::nullopt));
  return apply_bound_selector_to_stream(bound, std::move(stream));
}

// Sorts by computing row indices from the evaluated keys, then taking those rows from the full
// batch. `keep` is only a hint that rows beyond that many are not needed: the result may still
// hold every row, so the caller must cut it afterwards.
Result<BatchStream> sort_stream(const std::vector<Ordering>& keys, BatchStream stream, std::optional<uint64_t> keep) {
  if (keys.empty()) return stream;
  KS_ASSIGN_OR_RETURN(Field root, stream_root(stream));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> all, drain_reader_to_batch(*stream));
  if (ArrowStatus ready = ensure_compute_kernels(); !ready) return plan_record_error(std::move(ready.error()));
  std::vector<std::shared_ptr<arrow::Array>> columns;
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<arrow::compute::SortKey> sort_keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Keys may be any term, so each is evaluated into a column of its own. Sort keys point at
    // these by position, and the names k0, k1 and so on cannot clash with the data's columns.
    KS_ASSIGN_OR_RETURN(Bound bound, bind_term(keys[i].term, root, std::nullopt));
    ArrowResult<std::shared_ptr<arrow::Array>> key = evaluate_bound_batch(bound, *all);
    if (!key) return plan_record_error(std::move(key.error()));
    std::shared_ptr<arrow::Array> column = std::move(*key);
    if (is_float_type(*column->type())) {
      KS_ASSIGN_OR_RETURN(column, float_order_key(column));
    }
    std::string name = "k" + std::to_string(i);
    fields.push_back(arrow::field(name, column->type()));
    columns.push_back(std::move(column));
    sort_keys.emplace_back(arrow::FieldRef(static_cast<int>(i)),
                           keys[i].descending ? arrow::compute::SortOrder::Descending
                                              : arrow::compute::SortOrder::Ascending,
                           keys[i].nulls_first ? arrow::compute::NullPlacement::AtStart
                                               : arrow::compute::NullPlacement::AtEnd);
  }
  std::shared_ptr<arrow::Array> indices;
  bool any_nulls = false;
  // Must be worked out before the columns are moved into the key batch below.
  for (const auto& c : columns) any_nulls = any_nulls || c->null_count() > 0;
  const int64_t rows = all->num_rows();
  // Partial selection is used when fewer than a quarter of the rows are kept and no key holds a
  // null. Of 1000 rows, a keep of 249 qualifies and 250 does not; below 4 rows the quarter rounds
  // down to 0, so the full sort runs.
  if (columns.size() == 1 && !(keep && *keep < static_cast<uint64_t>(rows) / 4 && !any_nulls)) {
    // One key: the array sorter, which needs no row comparator.
    arrow::compute::ArraySortOptions one(sort_keys[0].order, sort_keys[0].null_placement);
    arrow::Result<std::shared_ptr<arrow::Array>> sorted = arrow::compute::SortIndices(*columns[0], one);
    if (!sorted.ok()) return Error::arrow(sorted.status());
    indices = *sorted;
  } else {
    std::shared_ptr<arrow::RecordBatch> key_batch =
        arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(columns));
    if (keep && *keep < static_cast<uint64_t>(rows) / 4 && !any_nulls) {
      // Only the first rows are kept: select them, then order those few.
      arrow::compute::SelectKOptions select(static_cast<int64_t>(*keep), sort_keys);
      // The selection is not stable: rows with equal keys may come out in a different order than
      // from a full sort, and which of them make the cut is not fixed.
      arrow::Result<std::shared_ptr<arrow::Array>> first =
          arrow::compute::SelectKUnstable(arrow::Datum(key_batch), select);
      if (!first.ok()) return Error::arrow(first.status());
      arrow::Result<arrow::Datum> few = arrow::compute::Take(arrow::Datum(key_batch), arrow::Datum(*first));
      if (!few.ok()) return Error::arrow(few.status());
      arrow::compute::SortOptions order(sort_keys);
      arrow::Result<std::shared_ptr<arrow::Array>> local = arrow::compute::SortIndices(*few, order);
      if (!local.ok()) return Error::arrow(local.status());
      // `local` indexes into the selected few, not the full batch, so it is mapped back through
      // `first`. If first is [7, 2, 9] and local is [1, 0, 2], the rows to take are [2, 7, 9].
      arrow::Result<arrow::Datum> composed = arrow::compute::Take(arrow::Datum(*first), arrow::Datum(*local));
      if (!composed.ok()) return Error::arrow(composed.status());
      indices = composed->make_array();
    } else {
      arrow::compute::SortOptions options(std::move(sort_keys));
      arrow::Result<std::shared_ptr<arrow::Array>> sorted =
          arrow::compute::SortIndices(arrow::Datum(key_batch), options);
      if (!sorted.ok()) return Error::arrow(sorted.status());
      indices = *sorted;
    }
  }
  arrow::Result<arrow::Datum> taken = arrow::compute::Take(arrow::Datum(all), arrow::Datum(indices));
  if (!taken.ok()) return Error::arrow(taken.status());
  std::shared_ptr<arrow::RecordBatch> sorted = taken->record_batch();
  return BatchStream(std::make_shared<BatchListReader>(all->schema(),
                                                       std::vector<std::shared_ptr<arrow::RecordBatch>>{sorted}));
}

BatchStream slice_stream(BatchStream stream, uint64_t offset, std::optional<uint64_t> limit) {
  if (offset == 0 && !limit) return stream;
  return std::make_shared<SliceReader>(std::move(stream), offset, limit);
}

// Applies filter, order, selector and row bounds, moving the filter or the sort behind the
// selector when it uses a name that only the selector provides. The row bounds come last in every
// case.
Result<BatchStream> apply_read_sections(const Plan& p, BatchStream stream) {
  std::vector<Text> inputs = stream_column_names(stream);
  bool filter_after = false;
  if (!is_always_true(p.filter) && !p.selector.is_all()) {
    std::vector<Text> published = p.selector.names();
    for (const Text& c : referenced_column_names(p.filter)) {
      // With inputs a and b, `select a + b as c where c > 3` has to filter after the select. One
      // such name moves the whole filter. A name that is also an input column does not move it, so
      // stored columns win over published ones.
      if (!plan_names_contain(inputs, c.view()) && plan_names_contain(published, c.view())) filter_after = true;
    }
  }
  bool sort_before = true;
  for (const Ordering& k : p.order_by) {
    for (const Text& c : referenced_column_names(k.term)) {
      // A single key that needs a non-input name moves the whole sort, since the keys have to be
      // compared together.
      if (!plan_names_contain(inputs, c.view())) sort_before = false;
    }
  }
  if (!filter_after) {
    KS_ASSIGN_OR_RETURN(stream, apply_filter_to_stream(p.filter, std::move(stream)));
  }
  // A sort followed only by the selector and the cut needs the cut's rows
  // alone.
  std::optional<uint64_t> keep;
  // No early cut when the filter runs after the sort, because it could drop kept rows and leave
  // fewer than the limit. Limit 10 with offset 20 keeps 30 rows; if the sum would overflow, no
  // hint is given and the full sort runs.
  if (p.limit && (!sort_before || !filter_after) && *p.limit <= UINT64_MAX - p.offset.value_or(0)) {
    keep = *p.limit + p.offset.value_or(0);
  }
  if (sort_before) {
    KS_ASSIGN_OR_RETURN(stream, sort_stream(p.order_by, std::move(stream), keep));
  }
  KS_ASSIGN_OR_RETURN(stream, apply_selector_to_stream(p.selector, std::move(stream)));
  if (filter_after) {
    KS_ASSIGN_OR_RETURN(stream, apply_filter_to_stream(p.filter, std::move(stream)));
  }
  if (!sort_before) {
    KS_ASSIGN_OR_RETURN(stream, sort_stream(p.order_by, std::move(stream), keep));
  }
  if (p.offset) return slice_stream(std::move(stream), *p.offset, p.limit);
  if (p.limit) return slice_stream(std::move(stream), 0, p.limit);
  return stream;
}

// Takes rows that have already been through the read sections. The target of `write` wins over
// `create`; with neither, the rows are returned, reshaped when the plan has a schema.
Result<BatchStream> write_plan_output(const Plan& p, BatchStream stream) {
  KS_ASSIGN_OR_RETURN(Field root, stream_root(stream));
  const Target* target = nullptr;
  if (p.write && p.write->target) {
    target = &*p.write->target;
  } else if (p.create) {
    target = &*p.create;
  }
  if (target == nullptr) {
    if (!p.schema) return stream;
    const bool has_columns = !root.dtype().struct_fields().empty();
    // A stream without columns gives nothing to resolve the schema against, so null is passed in
    // place of its root.
    KS_ASSIGN_OR_RETURN(Field declared,
                        selector_declared_root(*p.schema, has_columns ? &root : nullptr, Text::from_static("row")));
    Selector reshape = selector_from_field(declared);
    if (reshape.is_all()) return stream;
    KS_ASSIGN_OR_RETURN(BoundSelector bound, bind_selector(reshape, root, std::nullopt));
    return apply_bound_selector_to_stream(bound, std::move(stream));
  }
  auto write = g_plan_write.load();
  if (write == nullptr) {
    return Error::unsupported(Word::from_static("writing to a target"), Text::from_static("expression plans"));
  }
  KS_ASSIGN_OR_RETURN(Field written, write(*target, p, std::move(stream)));
  // After a write the caller gets no rows, just the columns of the root that the write hook
  // answered. A later step in a sequence therefore starts from an empty stream.
  return empty_stream(&written);
}

Result<BatchStream> apply_plan_to_stream(const Plan& p, BatchStream stream) {
  // A delete hands the incoming stream on unfiltered and unprojected; the write hook receives the
  // whole plan, including its filter.
  if (!(p.write && p.write->verb == WriteVerb::Delete)) {
    KS_ASSIGN_OR_RETURN(stream, apply_read_sections(p, std::move(stream)));
  }
  return write_plan_output(p, std::move(stream));
}

Result<BatchStream> apply_expression_to_stream(const Expression& e, BatchStream stream) {
  switch (e.kind()) {
    case ExpressionKind::Filter: return apply_filter_to_stream(e.filter_term(), std::move(stream));
    case ExpressionKind::Selector: return apply_selector_to_stream(e.selector(), std::move(stream));
    case ExpressionKind::Plan: return apply_plan_to_stream(e.plan(), std::move(stream));
    case ExpressionKind::Sequence:
      // Each step consumes the output of the one before it, and the first error ends the sequence.
      // Steps that are themselves sequences recurse.
      for (const Expression& step : e.sequence_steps()) {
        KS_ASSIGN_OR_RETURN(stream, apply_expression_to_stream(step, std::move(stream)));
      }
      return stream;
  }
  return stream;
}

// Finds the plan's input, then applies the plan to it. For a target source the work is split in
// two: `pushdown` goes to the read hook, and `post` holds what must run here on the rows it
// returns.
Result<BatchStream> execute_plan(const Plan& p) {
  if (const Plan* nested = p.source_plan()) {
    KS_ASSIGN_OR_RETURN(BatchStream input, execute_plan(*nested));
    return apply_plan_to_stream(p, std::move(input));
  }
  if (const Target* source = p.source_target()) {
    auto read = g_plan_read.load();
    if (read == nullptr) {
      return Error::unsupported(Word::from_static("reading a target"), Text::from_static("expression plans"));
    }
    Plan pushdown = plan_read_sections(p);
    Plan post;
    if (!p.order_by.empty()) {
      // Order, limit and offset move together: a limit applied by the read before the sort would
      // keep the wrong rows.
      post.order_by = std::move(pushdown.order_by);
      post.limit = pushdown.limit;
      post.offset = pushdown.offset;
      pushdown.order_by.clear();
      pushdown.limit.reset();
      pushdown.offset.reset();
      bool move_selector = false;
      if (!p.selector.is_all()) {
        std::vector<Text> published = p.selector.names();
        for (const Ordering& k : p.order_by) {
          std::vector<Text> read_names = referenced_column_names(k.term);
          // A selector that is not `select *` but has no projection list cannot be checked by its
          // published names, so any order key that reads a column moves it after the sort.
          if (p.selector.projections().empty() && !read_names.empty()) move_selector = true;
          for (const Text& c : read_names) {
            // In `select a order by b`, b would be gone once the read had projected, so the
            // selector waits until after the sort. In `select a + b as c order by c` the read can
            // project, as c survives it.
            if (!plan_names_contain(published, c.view())) move_selector = true;
          }
        }
      }
      if (move_selector) {
        post.selector = std::move(pushdown.selector);
        pushdown.selector = Selector();
      }
    } else if (pushdown.offset) {
      // The record options hold no offset: the read keeps every row, and the
      // offset and limit are applied after it.
      post.offset = pushdown.offset;
      // The limit has to follow the offset. With offset 20 and limit 10, a read cut to 10 rows
      // would leave nothing after the skip.
      post.limit = pushdown.limit;
      pushdown.offset.reset();
      pushdown.limit.reset();
    }
    // The filter stays in `pushdown`, as does a limit with no order or offset, and nothing below
    // applies them again, so the read hook must honour them.
    KS_ASSIGN_OR_RETURN(BatchStream input, read(*source, pushdown));
    KS_ASSIGN_OR_RETURN(input, apply_read_sections(post, std::move(input)));
    // Goes straight to the output step, since apply_plan_to_stream would run the read sections a
    // second time.
    return write_plan_output(p, std::move(input));
  }
  // Without a source the plan runs over zero rows, with the columns its schema declares, if it has
  // one.
  KS_ASSIGN_OR_RETURN(std::optional<Field> declared, plan_declared_root(p));
  KS_ASSIGN_OR_RETURN(BatchStream input, empty_stream(declared ? &*declared : nullptr));
  return apply_plan_to_stream(p, std::move(input));
}

}  // namespace kestrum::expression
