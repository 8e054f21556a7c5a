// VovEzova.book_arrow_reader: sorted FIX messages as the nested book states
// of their order books, a pyarrow.RecordBatchReader pulled lazily.
#include "kspy/fix/fix_books.h"

#include <arrow/record_batch.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "kestrum/arrow/rows.h"
#include "kestrum/fix/market.h"
#include "kestrum/graph/book_builder.h"
#include "kestrum/graph/book_rows.h"
#include "kspy/fix/fix_objects.h"
#include "kspy/fix/fix_rows.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {
namespace {

// The message of the next item of a Python iterator, or nothing at the end;
// the interpreter lock is taken for this item alone.
class PythonMessages {
 public:
  explicit PythonMessages(Ref iterator) : iterator_(std::move(iterator)) {}
  ~PythonMessages() {
    if (iterator_) {
      gil::Acquired lock;
      iterator_ = Ref();
    }
  }

  std::optional<Result<fix::FixMsg>> next() {
    if (!iterator_) return std::nullopt;
    gil::Acquired lock;
    std::optional<Result<fix::FixMsg>> item = next_fixmsg(iterator_.borrow());
    if (!item || !*item) iterator_ = Ref();
    return item;
  }

 private:
  Ref iterator_;
};

// Book states popped from the builder, each proved canonical and made a row.
class BookRowSource final : public arrow_bridge::RowSource {
 public:
  explicit BookRowSource(std::unique_ptr<graph::BookBuilder> builder) : builder_(std::move(builder)) {}

  arrow_bridge::RowPull next(uint64_t index) override {
    if (!builder_->has_output() && !builder_->advance()) return arrow_bridge::RowPull::end();
    graph::BookOutput out = builder_->pop();
    if (!out) return arrow_bridge::RowPull::failed(std::move(out.error()));
    Result<Scalar> row = graph::book_row(*out, index);
    if (!row) return arrow_bridge::RowPull::failed(std::move(row.error()));
    return arrow_bridge::RowPull::of(std::move(*row));
  }

 private:
  std::unique_ptr<graph::BookBuilder> builder_;
};

}  // namespace

PyResult<Ref> vovezova_book_arrow_reader(Call& c) {
  std::shared_ptr<const fix::CodecOptions> codec = vovezova_codec(c.self());
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  uint64_t millis = 0;
  if (c.given(1)) {
    KS_PY_ASSIGN(millis, c.get<uint64_t>(1));
  }
  bool global = false;
  if (c.given(2)) {
    KS_PY_ASSIGN(global, c.get<bool>(2));
  }
  unsigned __int128 width = static_cast<unsigned __int128>(millis) * 1'000'000u;
  if (width > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    Result<bool> refused(std::unexpected(Error::invalid_record(
        Text::from_static("$.snapshot_millis"),
        Text::from_lossy(std::to_string(millis) + " milliseconds exceeds an i64 nanosecond grid"))));
    KS_PY_ASSIGN(bool never, from_core(std::move(refused)));
    (void)never;
  }
  KS_PY_ASSIGN(Field root, from_core(graph::book_field()));
  auto messages = std::make_shared<PythonMessages>(std::move(iterator));
  auto source = std::make_unique<fix::MarketOperationStream>([messages]() { return messages->next(); });
  auto builder = std::make_unique<graph::BookBuilder>(std::move(source), int64_t(width), global);
  arrow_bridge::RowBatchOptions options;
  options.batch_rows = std::max<uint64_t>(codec->batch_row_size, 1);
  options.byte_budget = codec->batch_byte_size;
  // Rows are built member by member for the book field itself.
  options.rows_canonical = true;
  ArrowResult<arrow_bridge::RowBatches> batches = arrow_bridge::RowBatches::make(
      std::move(root), std::make_unique<BookRowSource>(std::move(builder)), std::move(options));
  if (!batches) return raise_message(PyExc_ValueError, batches.error().message());
  return storage::reader_into_pyarrow(arrow_bridge::row_batch_reader(std::move(*batches)));
}

}  // namespace kestrum::py
