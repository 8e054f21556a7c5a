#pragma once
// Rows of a struct root into Arrow record batches.
//
// `RowBatches` pulls rows one at a time from a source and cuts them into
// record batches of the root: by a row count, by an optional byte budget (a
// batch stops growing once its estimated size reaches it) and by an optional
// cut predicate that ends a batch after the row it holds true for; a total row
// limit and a cadence (cut points every n rows that no batch straddles) lower
// each batch's row count further. A failing
// row never costs the rows before it: they come out as a batch first and the
// error follows alone on the next call, which ends the stream.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::arrow_bridge {

// One record batch of `root` (a struct field) from its rows, one column per
// child, the columns shared with the struct array built from the rows. A root
// without children still gives a batch of the rows' count.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch_from_record_array(const Field& root,
                                                                         std::shared_ptr<arrow::Schema> schema,
                                                                         std::span<const Scalar> rows);

// The estimated size of a value in bytes, by which batches are cut: a text's
// or byte string's length, 16 for a fixed-size value, nested values summed
// with 16 for the container (and each record entry's name), 0 for null.
uint64_t scalar_byte_size(const Scalar& value);

// What a row source yields for one pull: a row, the end of its rows, or the
// failure of the row at that place. A row may come with its byte size
// already counted (the size above plus 16), as worker threads count it;
// otherwise the batch counts it as it takes the row.
//
// A worker may lay a run of its rows into Arrow itself, where they were
// made: each of those rows then names its place in that run's array
// (`fragment`, `fragment_row`) and holds no value of its own.
struct RowFragment;
// Where a row was laid: a null fragment when the row holds its value.
struct RowPlace {
  std::shared_ptr<const RowFragment> fragment;
  uint64_t row = 0;
};
struct RowPull {
  enum class Kind : uint8_t { Row, End, Failed };
  Kind kind = Kind::End;
  Scalar row;
  std::optional<Error> error;
  std::optional<uint64_t> bytes;
  std::shared_ptr<const RowFragment> fragment;
  uint64_t fragment_row = 0;

  static RowPull of(Scalar row) { return RowPull{Kind::Row, std::move(row), std::nullopt, std::nullopt, nullptr, 0}; }
  static RowPull sized(Scalar row) {
    uint64_t bytes = scalar_byte_size(row) + 16;
    return RowPull{Kind::Row, std::move(row), std::nullopt, bytes, nullptr, 0};
  }
  static RowPull end() { return RowPull{}; }
  static RowPull failed(Error error) {
    return RowPull{Kind::Failed, Scalar(), std::move(error), std::nullopt, nullptr, 0};
  }
};

// A source of rows. `next` is given the index of the item it yields (counted
// from 0 over every item taken).
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual RowPull next(uint64_t index) = 0;
};

struct RowBatchOptions {
  // The most rows one batch takes; 0 ends the stream at once.
  uint64_t batch_rows = 65536;
  std::optional<uint64_t> byte_budget;
  // Called on every item before it is looked at; true ends the batch after it.
  std::function<bool(RowPull&)> cut;
  // Rows come canonical for the root and are taken without checks.
  bool rows_canonical = false;
  // The most rows the stream hands out in all.
  std::optional<uint64_t> row_limit;
  // Cut points every `cadence` rows, the first after `cadence_remainder` rows
  // (a remainder is only given with a cadence).
  std::optional<uint64_t> cadence;
  std::optional<uint64_t> cadence_remainder;
  // With more than one, batches are cut on the pulling thread as ever and
  // built into Arrow arrays on up to this many threads, handed out in order;
  // with a byte budget, the rows of the batches being built stay within it
  // (one batch always goes ahead).
  uint64_t build_workers = 1;
};

class RowBatches {
 public:
  // `root` must be a tabular root (see `expect_tabular_field`).
  static ArrowResult<RowBatches> make(Field root, std::unique_ptr<RowSource> source, RowBatchOptions options);

  const std::shared_ptr<arrow::Schema>& schema() const noexcept { return schema_; }

  // The next batch into `out`, or null there at the end of the stream; a
  // failure is an Arrow external error boxing the system's error (see
  // `recover_wrapped_error`). After the end or an error the stream stays
  // ended.
  arrow::Status next_batch(std::shared_ptr<arrow::RecordBatch>* out);

  struct Ahead;

  RowBatches(RowBatches&&) noexcept;
  RowBatches& operator=(RowBatches&&) noexcept;
  ~RowBatches();

 private:
  RowBatches(Field root, std::shared_ptr<arrow::Schema> schema, std::unique_ptr<RowSource> source,
             RowBatchOptions options);
  // The rows of the next batch, cut as the options say; an error met before
  // any row. An error met after some rows waits for the next call.
  // `places` receives, beside each row, where a worker laid it.
  arrow::Status collect(std::vector<Scalar>& rows, uint64_t* estimate_out = nullptr,
                        std::vector<RowPlace>* places = nullptr);

  Field root_;
  std::shared_ptr<arrow::Schema> schema_;
  std::unique_ptr<RowSource> source_;
  RowBatchOptions options_;
  uint64_t row_counter_ = 0;
  uint64_t last_rows_ = 0;  // the rows of the last batch cut
  std::unique_ptr<arrow::Status> pending_;
  bool done_ = false;
  std::unique_ptr<Ahead> ahead_;
};

// ---- Rows converted on worker threads ------------------------------------------------
// Producers whose items become rows on workers (messages turned into rows of
// a schema, lines of a codec): the consumer pulls the items, cuts them into
// chunks of 64 (1 with one worker), keeps at most 2 chunks per worker in
// flight and takes the answers strictly in item order. Each item carries its
// own end-of-batch flag; the rows come trusted (already canonical for the
// root). The workers start on the first pull.

// What one item becomes: its row, or the failure of making it, and whether a
// batch ends after it.
struct WorkerRow {
  RowPull pull;
  bool ends_batch = false;
  // Further rows the same item yields, after `pull`; with `none` the item
  // yields no row of its own (a batch end then falls after its last row).
  std::vector<RowPull> more{};
  bool none = false;
};
// One item's conversion, run on a worker: it must not touch the interpreter.
using RowTask = std::move_only_function<WorkerRow()>;
// Yields the next item's conversion, or nothing at the end.
using RowTasks = std::move_only_function<std::optional<RowTask>()>;

// `workers` is the configured count (at least one is used). Batches also
// close at `batch_rows` rows and once their estimated bytes reach
// `byte_budget`; a task sizes its rows itself (`RowPull::sized`) so that the
// counting runs on the workers too.
ArrowResult<RowBatches> worker_row_batches(Field root, RowTasks tasks, uint64_t workers,
                                           uint64_t batch_rows = UINT64_MAX,
                                           std::optional<uint64_t> byte_budget = std::nullopt);

// ---- Row values passed on -----------------------------------------------------------
// A row made on a worker is laid into Arrow on that same worker, and its
// vector of values is kept there for the next row the worker makes, in place
// of a fresh allocation per row (a row's vector is large enough to be costly
// for the C allocator to hand out and take back).

// An empty vector with room for `width` values: one kept on this thread when
// there is one.
std::vector<Scalar> reused_row_values(std::size_t width);

// The batches as an Arrow record-batch reader (for the C stream interface and
// every Arrow consumer).
std::shared_ptr<arrow::RecordBatchReader> row_batch_reader(RowBatches batches);

}  // namespace kestrum::arrow_bridge
