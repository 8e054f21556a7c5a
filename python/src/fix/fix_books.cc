// VovEzova.book_arrow_reader: sorted FIX messages as the nested book states
// of their order books, a pyarrow.RecordBatchReader pulled lazily.
#include "kspy/fix/fix_books.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/extension_type.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/rows.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/fix/enrichment.h"
#include "kestrum/fix/market.h"
#include "kestrum/graph/book_builder.h"
#include "kestrum/graph/book_rows.h"
#include "kspy/fix/batch_blocks.h"
#include "kspy/fix/book_columns.h"
#include "kspy/fix/fix_objects.h"
#include "kspy/fix/fix_rows.h"
#include "kspy/fix/row_ranges.h"
#include "kspy/fix/state_columns.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {
namespace {

// The message of the next item of a Python iterator, or nothing at the end;
// the interpreter lock is taken for this item alone. The message is read in
// place where its object keeps it: the streams after this one let it go
// before they pull the next, so the iterator is free to change a message it
// yielded before.
class PythonMessages {
 public:
  explicit PythonMessages(Ref iterator) : iterator_(std::move(iterator)) {}
  ~PythonMessages() {
    if (iterator_) {
      gil::Acquired lock;
      iterator_ = Ref();
    }
  }

  std::optional<Result<fix::HeldMessage>> next() {
    if (!iterator_) return std::nullopt;
    gil::Acquired lock;
    std::optional<Result<fix::HeldMessage>> item = next_held_fixmsg(iterator_.borrow());
    if (!item || !*item) iterator_ = Ref();
    return item;
  }

 private:
  Ref iterator_;
};

// Book states popped from the builder, each proved canonical, cut into
// batches by the row and byte targets and laid out as Arrow arrays.
//
// Live entries are shared between the states of a book and never change, so
// a batch lays out each entry it meets once (one array of the batch's
// distinct entries, written column by column) and each side's live lists
// pick their rows out of it. A delta mostly states a live entry of its state
// as it is (a new or changed entry), and then takes that entry's row; the
// others join the distinct entries. Everything else of a state is written
// straight into its own columns. A state that fails never costs the states
// before it: they come out as a batch and the failure follows alone, ending
// the stream.
class BookBatchReader final : public arrow::RecordBatchReader {
 public:
  BookBatchReader(Field root, std::shared_ptr<arrow::Schema> schema, std::unique_ptr<graph::BookBuilder> builder,
                  uint64_t batch_rows, std::optional<uint64_t> byte_budget)
      : root_(std::move(root)),
        schema_(std::move(schema)),
        builder_(std::move(builder)),
        batch_rows_(batch_rows),
        byte_budget_(byte_budget) {
    std::span<const Field> columns = root_.dtype().struct_fields();
    bid_ = column_index(columns, "bid");
    ask_ = column_index(columns, "ask");
    std::span<const Field> side = columns[bid_].dtype().struct_fields();
    live_ = column_index(side, "live");
    deltas_ = column_index(side, "deltas");
    struct_type_ = arrow::struct_(schema_->fields());
    const auto& side_type = *struct_type_->field(int(bid_))->type();
    entry_type_ = static_cast<const arrow::ListType&>(*side_type.field(int(live_))->type()).value_type();
  }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    if (pending_) {
      arrow::Status pending = std::move(*pending_);
      pending_.reset();
      done_ = true;
      return pending;
    }
    if (done_) return arrow::Status::OK();
    if (!entry_columns_) {
      arrow::Result<std::unique_ptr<OperationColumns>> made = OperationColumns::make(entry_type_);
      if (!made.ok()) {
        done_ = true;
        return arrow_bridge::external_arrow_status(ArrowRecordError::arrow(made.status()));
      }
      entry_columns_ = std::move(*made);
      arrow::Result<std::unique_ptr<StateColumns>> states = StateColumns::make(struct_type_, entry_type_);
      if (!states.ok()) {
        done_ = true;
        return arrow_bridge::external_arrow_status(ArrowRecordError::arrow(states.status()));
      }
      state_columns_ = std::move(*states);
    }
    Gathered batch;
    batch.entries = entry_columns_.get();
    uint64_t estimate = 0;
    while (true) {
      if (byte_budget_ && batch.states != 0 && estimate >= *byte_budget_) break;
      uint64_t ordinal = taken_++;
      if (!builder_->has_output() && !builder_->advance()) {
        done_ = true;
        break;
      }
      graph::BookOutput state = builder_->pop();
      std::optional<Error> failure;
      if (!state) failure.emplace(std::move(state.error()));
      else if (Status checked = graph::check_book_row(*state, ordinal, &proven_); !checked)
        failure.emplace(std::move(checked.error()));
      if (failure) {
        arrow::Status error = arrow_bridge::external_arrow_status(std::move(*failure));
        if (batch.states == 0) {
          done_ = true;
          return error;
        }
        pending_ = std::make_unique<arrow::Status>(std::move(error));
        break;
      }
      if (byte_budget_) estimate += state_columns_->byte_size(*state) + 16;
      if (batch.written.ok()) batch.written = state_columns_->append(*state);
      for (auto [side, lists] : {std::pair{&state->bid, &batch.bid}, std::pair{&state->ask, &batch.ask}}) {
        current_.clear();
        entries_.clear();
        for (const auto& [key, level] : side->levels)
          for (const graph::LiveEntry& op : level) {
            current_.push_back(op.get());
            entries_.push_back(&op);
          }
        // The entries the state shares with the state before it at the
        // front and at the back have their rows already; only those between
        // are looked up among the distinct entries.
        const Picks::Shared shared = lists->live.shared(current_);
        const std::size_t n = current_.size();
        rows_.resize(n);
        const std::vector<int64_t>& before = lists->live.previous_rows;
        for (std::size_t i = 0; i < shared.front; ++i) rows_[i] = before[i];
        for (std::size_t i = shared.front; i < n - shared.back; ++i)
          rows_[i] = batch.distinct(*entries_[i], byte_budget_.has_value(), estimate);
        for (std::size_t i = 0; i < shared.back; ++i) rows_[n - 1 - i] = before[before.size() - 1 - i];
        for (std::size_t i = 0; i < shared.front; ++i) estimate += batch.sizes[std::size_t(rows_[i])];
        for (std::size_t i = n - shared.back; i < n; ++i) estimate += batch.sizes[std::size_t(rows_[i])];
        delta_rows_.clear();
        for (const graph::MarketOperation& op : side->deltas)
          delta_rows_.push_back(batch.delta(op, current_, rows_, byte_budget_.has_value(), estimate));
        lists->live.add(current_, rows_, shared);
        lists->deltas.add_picked(delta_rows_);
      }
      if (++batch.states >= batch_rows_) break;
    }
    if (batch.states == 0) return arrow::Status::OK();
    ArrowResult<std::shared_ptr<arrow::RecordBatch>> built = build(batch);
    if (!built) {
      done_ = true;
      pending_.reset();
      return arrow_bridge::external_arrow_status(std::move(built.error()));
    }
    *out = std::move(*built);
    return arrow::Status::OK();
  }

 private:
  // One side's live lists (or deltas), state by state: the entries a state
  // shares with the state before it at the front and at the back are that
  // state's rows again; the ones between are picked out of the distinct
  // entries.
  struct Picks {
    struct Step {
      uint64_t count = 0;   // entries of the state
      uint64_t front = 0;   // the first ones, those of the state before
      uint64_t back = 0;    // the last ones, those of the state before
    };
    std::vector<Step> steps;
    std::vector<int64_t> picks;  // rows of the distinct entries between, state by state
    std::vector<const graph::MarketOperation*> previous;
    std::vector<int64_t> previous_rows;  // their distinct rows

    // The entries of `current` at the front and at the back that are those
    // of the state before, in the same places.
    struct Shared {
      std::size_t front = 0, back = 0;
    };
    Shared shared(const std::vector<const graph::MarketOperation*>& current) const {
      const std::size_t n = current.size();
      const std::size_t both = std::min(n, previous.size());
      Shared out;
      while (out.front < both && current[out.front] == previous[out.front]) ++out.front;
      while (out.back < both - out.front && current[n - 1 - out.back] == previous[previous.size() - 1 - out.back])
        ++out.back;
      return out;
    }
    // A state's list, `rows` its entries' distinct rows and `shared` what
    // it shares with the state before; the two vectors are taken.
    void add(std::vector<const graph::MarketOperation*>& current, std::vector<int64_t>& rows, Shared shared) {
      const std::size_t n = current.size();
      picks.insert(picks.end(), rows.begin() + std::ptrdiff_t(shared.front), rows.end() - std::ptrdiff_t(shared.back));
      steps.push_back(Step{n, shared.front, shared.back});
      previous.swap(current);
      previous_rows.swap(rows);
    }
    // A state's list of rows all picked out of the distinct entries.
    void add_picked(const std::vector<int64_t>& rows) {
      picks.insert(picks.end(), rows.begin(), rows.end());
      steps.push_back(Step{rows.size(), 0, 0});
    }
  };
  // One side's two lists.
  struct SideLists {
    Picks live, deltas;
  };
  struct Gathered {
    uint64_t states = 0;                  // the states of the batch
    OperationColumns* entries = nullptr;  // the distinct entries
    arrow::Status written;                // the first failure to write a state or an entry
    std::vector<graph::LiveEntry> kept;  // the distinct entries, alive while the batch is built
    std::unordered_map<const graph::MarketOperation*, int64_t> rows_of;
    SideLists bid, ask;

    // The entry's row among the distinct entries; a new one adds its size
    // to the estimate, as often as states list it.
    int64_t distinct(const graph::LiveEntry& op, bool sized, uint64_t& estimate) {
      auto [at, fresh] = rows_of.try_emplace(op.get(), int64_t(sizes.size()));
      if (fresh) {
        sizes.push_back(sized ? entries->byte_size(*op) : 0);
        kept.push_back(op);
        add(*op);
      }
      estimate += sizes[std::size_t(at->second)];
      return at->second;
    }
    // The row of a delta: that of the live entry of its state it states as
    // it is (`live` the side's entries, `rows` theirs), else a new one.
    int64_t delta(const graph::MarketOperation& op, std::span<const graph::MarketOperation* const> live,
                  std::span<const int64_t> rows, bool sized, uint64_t& estimate) {
      for (std::size_t at = live.size(); at-- > 0;)
        if (live[at]->event.curruuid == op.event.curruuid && *live[at] == op) {
          estimate += sizes[std::size_t(rows[at])];
          return rows[at];
        }
      sizes.push_back(sized ? entries->byte_size(op) : 0);
      estimate += sizes.back();
      add(op);
      return int64_t(sizes.size()) - 1;
    }
    // Rows keep their places when a write fails: the failure ends the batch.
    void add(const graph::MarketOperation& op) {
      if (!written.ok()) return;
      written = entries->append(op);
    }
    std::vector<uint64_t> sizes;
  };

  static std::size_t column_index(std::span<const Field> columns, std::string_view name) {
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i].name().view() == name) return i;
    return 0;
  }

  // One side's live lists or deltas, laid out column-wise: rows a state
  // repeats are copied from the state before it, the others from the
  // distinct entries.
  // `layout` is the list's writer, kept from batch to batch.
  // `type` is the list's type as the schema states it, `states` its rows.
  ArrowResult<std::shared_ptr<arrow::ArrayData>> picked_lists(const std::shared_ptr<arrow::DataType>& type,
                                                            int64_t states, const arrow::ArrayData& entries,
                                                            const Picks& side, std::unique_ptr<RowRanges>& layout) {
    if (!layout) {
      const auto& list_type = static_cast<const arrow::ListType&>(*type);
      arrow::Result<std::unique_ptr<RowRanges>> made = RowRanges::make(list_type.value_type(), blocks_);
      if (!made.ok()) return ArrowRecordError::arrow(made.status());
      layout = std::move(*made);
    }
    RowRanges& values = *layout;
    arrow::TypedBufferBuilder<int32_t> offsets;
    if (arrow::Status st = offsets.Reserve(int64_t(side.steps.size()) + 1); !st.ok()) return ArrowRecordError::arrow(st);
    offsets.UnsafeAppend(0);
    // Every state's ranges first, then one pass of each column over them.
    ranges_.clear();
    auto add = [this](int64_t start, int64_t count, bool own) {
      if (count == 0) return;
      // Rows of this array are never joined: the back of one state and the
      // front of the next would read rows the joined range itself writes.
      if (!own && !ranges_.empty() && !ranges_.back().own && ranges_.back().start + ranges_.back().count == start)
        ranges_.back().count += count;
      else
        ranges_.push_back(RowRanges::Range{start, count, own});
    };
    int64_t length = 0, previous_begin = 0, previous_count = 0;
    std::size_t pick = 0;
    for (const Picks::Step& step : side.steps) {
      const int64_t begin = length;
      add(previous_begin, int64_t(step.front), true);
      const std::size_t between_end = pick + std::size_t(step.count - step.front - step.back);
      while (pick < between_end) {
        const int64_t first = side.picks[pick];
        int64_t run = 1;
        while (pick + std::size_t(run) < between_end && side.picks[pick + std::size_t(run)] == first + run) ++run;
        add(first, run, false);
        pick += std::size_t(run);
      }
      add(previous_begin + previous_count - int64_t(step.back), int64_t(step.back), true);
      length += int64_t(step.count);
      if (length > std::numeric_limits<int32_t>::max())
        return ArrowRecordError::arrow(arrow::Status::CapacityError("book entries past a list's 32-bit offsets"));
      offsets.UnsafeAppend(int32_t(length));
      previous_begin = begin;
      previous_count = int64_t(step.count);
    }
    if (arrow::Status st = values.append(entries, ranges_); !st.ok()) return ArrowRecordError::arrow(st);
    arrow::Result<std::shared_ptr<arrow::ArrayData>> laid = values.finish();
    if (!laid.ok()) return ArrowRecordError::arrow(laid.status());
    std::shared_ptr<arrow::Buffer> offset_buffer;
    if (arrow::Status st = offsets.Finish(&offset_buffer); !st.ok()) return ArrowRecordError::arrow(st);
    return arrow::ArrayData::Make(type, states, {nullptr, std::move(offset_buffer)}, {std::move(*laid)}, 0);
  }

  // The arrays take the schema's own type objects, equal to those the
  // layout built: checking the batch against its schema then compares
  // pointers instead of walking the nested types batch after batch.
  static void adopt_types(arrow::ArrayData& data, const std::shared_ptr<arrow::DataType>& type) {
    data.type = type;
    const arrow::DataType* layout = type.get();
    if (layout->id() == arrow::Type::EXTENSION)
      layout = static_cast<const arrow::ExtensionType&>(*layout).storage_type().get();
    if (std::size_t(layout->num_fields()) != data.child_data.size()) return;
    for (std::size_t i = 0; i < data.child_data.size(); ++i) {
      if (!data.child_data[i]) continue;
      // Children are shared with nobody else yet, but copy the node to be safe.
      auto child = std::make_shared<arrow::ArrayData>(*data.child_data[i]);
      adopt_types(*child, layout->field(int(i))->type());
      data.child_data[i] = std::move(child);
    }
  }

  ArrowResult<std::shared_ptr<arrow::RecordBatch>> build(const Gathered& batch) {
    if (!batch.written.ok()) return ArrowRecordError::arrow(batch.written);
    arrow::Result<std::shared_ptr<arrow::ArrayData>> states = state_columns_->finish();
    if (!states.ok()) return ArrowRecordError::arrow(states.status());
    arrow::Result<std::shared_ptr<arrow::ArrayData>> entries = entry_columns_->finish();
    if (!entries.ok()) return ArrowRecordError::arrow(entries.status());
    // The state columns' own arrays, shared with nobody: their sides take
    // their lists in place.
    std::shared_ptr<arrow::ArrayData> data = std::move(*states);
    if (data->offset != 0 || int64_t(batch.states) != data->length)
      return ArrowRecordError::internal(Word::from_static("book batch layout"));
    std::size_t list = 0;
    for (auto [column, lists] : {std::pair{bid_, &batch.bid}, std::pair{ask_, &batch.ask}}) {
      arrow::ArrayData& side = *data->child_data[column];
      const arrow::DataType& side_type = *struct_type_->field(int(column))->type();
      for (auto [child, picks] : {std::pair{live_, &lists->live}, std::pair{deltas_, &lists->deltas}}) {
        ArrowResult<std::shared_ptr<arrow::ArrayData>> laid =
            picked_lists(side_type.field(int(child))->type(), side.length, **entries, *picks, layouts_[list++]);
        if (!laid) return std::move(laid.error());
        side.child_data[child] = std::move(*laid);
      }
    }
    adopt_types(*data, struct_type_);
    auto record = std::static_pointer_cast<arrow::StructArray>(arrow::MakeArray(data));
    std::shared_ptr<arrow::RecordBatch> out = arrow::RecordBatch::Make(schema_, record->length(), record->fields());
    if (arrow::Status valid = out->Validate(); !valid.ok()) return ArrowRecordError::arrow(valid);
    return out;
  }

  Field root_;
  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<arrow::DataType> struct_type_;  // the schema's fields as one struct
  std::unique_ptr<graph::BookBuilder> builder_;
  uint64_t batch_rows_;
  std::optional<uint64_t> byte_budget_;
  std::size_t bid_ = 0, ask_ = 0, live_ = 0, deltas_ = 0;
  std::shared_ptr<arrow::DataType> entry_type_;     // the live lists' item
  std::unique_ptr<OperationColumns> entry_columns_;  // its columns, batch after batch
  std::unique_ptr<StateColumns> state_columns_;      // the states' own columns, batch after batch
  std::shared_ptr<BatchBlocks> blocks_ = BatchBlocks::make();  // the memory of the live lists' buffers
  // The writers of bid.live, bid.deltas, ask.live and ask.deltas, batch
  // after batch.
  std::array<std::unique_ptr<RowRanges>, 4> layouts_;
  uint64_t taken_ = 0;
  graph::ProvenEntries proven_;
  std::vector<const graph::MarketOperation*> current_;  // the live entries of the side at hand
  std::vector<const graph::LiveEntry*> entries_;        // the same, as the book holds them
  std::vector<int64_t> rows_;                           // and their distinct rows
  std::vector<int64_t> delta_rows_;                     // the distinct rows of the side's deltas
  std::vector<RowRanges::Range> ranges_;                // a side's live rows, range by range
  std::unique_ptr<arrow::Status> pending_;
  bool done_ = false;
};

}  // namespace

PyResult<Ref> vovezova_book_arrow_reader(Call& c) {
  std::shared_ptr<const fix::CodecOptions> codec = vovezova_codec(c.self());
  uint64_t millis = 0;
  if (c.given(1)) {
    KS_PY_ASSIGN(millis, c.get<uint64_t>(1));
  }
  bool global = false;
  if (c.given(2)) {
    // NumPy's boolean: its truth is the value it holds and never fails.
    if (is_numpy_bool(c.arg(2))) {
      global = PyObject_IsTrue(c.arg(2).get()) == 1;
    } else {
      KS_PY_ASSIGN(global, c.get<bool>(2));
    }
  }
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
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
  // Repeats are dropped and each instrument completed from what earlier
  // messages stated about it before the book sees a message.
  auto enriched = std::make_shared<fix::EnrichedMessageStream>(
      [messages]() { return messages->next(); }, fix::EnrichedMessageStream::kReaderAllowance,
      std::vector<std::string>{});
  auto source = std::make_unique<fix::MarketOperationStream>([enriched]() { return enriched->next(); });
  auto builder = std::make_unique<graph::BookBuilder>(std::move(source), int64_t(width), global);
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::expect_tabular_field(root);
  if (!schema) return raise_message(PyExc_ValueError, schema.error().message());
  return storage::reader_into_pyarrow(std::make_shared<BookBatchReader>(
      std::move(root), std::move(*schema), std::move(builder), std::max<uint64_t>(codec->batch_row_size, 1),
      codec->batch_byte_size));
}

}  // namespace kestrum::py
