#include "kspy/fix/fix_streams.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrum/arrow/rows.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/capture.h"
#include "kestrum/fix/lifecycle.h"
#include "kestrum/fix/observations.h"
#include "kestrum/fix/rows.h"
#include "kestrum/parallel/scoped.h"
#include "kestrum/serie/serie.h"
#include "kspy/field/args.h"
#include "kspy/fix/fix_objects.h"
#include "kspy/fix/fix_rows.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {
namespace {

using fix::FixMsg;

// What a lifecycle gathers from its input before the walk starts.
struct Gathered {
  std::vector<fix::WalkItem> items;
};

// Keeps a message the codec's type filters keep, redated by its
// TransactTime(60) when no line stated its sending clock.
void gather(const fix::CodecOptions& codec, FixMsg message, Gathered& into) {
  std::string_view type = message.msgtype();
  if (!fix::keeps_msgtype(codec, type.empty() ? std::nullopt : std::optional<std::string_view>(type))) return;
  into.items.push_back(fix::WalkItem{fix::redate_by_transact_time(std::move(message)), std::nullopt});
}

// A walk that first answers the folds of one delivery's observations it
// refused, then the walk's own messages.
struct FoldedWalk {
  std::deque<Error> refused;
  std::shared_ptr<fix::LifecycleWalk> walk;
  std::optional<Result<FixMsg>> next() {
    if (refused.empty()) return walk->next();
    Error e = std::move(refused.front());
    refused.pop_front();
    return Result<FixMsg>(std::unexpected(std::move(e)));
  }
};

// The walk over the gathered messages in walk order, the observations of
// one delivery folded into one message first.
std::shared_ptr<FoldedWalk> walk_of(Gathered gathered, int64_t width) {
  std::vector<FixMsg> messages;
  messages.reserve(gathered.items.size());
  for (fix::WalkItem& item : gathered.items) messages.push_back(std::move(item.message));
  gathered.items.clear();
  std::vector<Error> refused;
  for (FixMsg& m : fix::fold_batch_observations(std::move(messages), refused))
    gathered.items.push_back(fix::WalkItem{std::move(m), std::nullopt});
  fix::lifecycle_order(gathered.items);
  auto items = std::make_shared<std::vector<fix::WalkItem>>(std::move(gathered.items));
  auto next = std::make_shared<std::size_t>(0);
  auto walk = std::make_shared<fix::LifecycleWalk>(
      [items, next]() -> std::optional<fix::WalkItem> {
        if (*next >= items->size()) {
          items->clear();
          return std::nullopt;
        }
        return std::move((*items)[(*next)++]);
      },
      width);
  auto folded = std::make_shared<FoldedWalk>();
  for (Error& e : refused) folded->refused.push_back(std::move(e));
  folded->walk = std::move(walk);
  return folded;
}

// The rows of a capture run as serie_get reads them, the line's bytes viewed
// where the Arrow buffer holds them instead of copied for each row: a line is
// only read while its capture row is turned into FIX rows, which keep none of
// its bytes, and the run's column holds the buffer meanwhile. The struct's
// children are looked up once per run, not once per row.
class CaptureRowReader {
 public:
  CaptureRowReader(const Serie& column, std::size_t payload) : column_(column) {
    if (column.is_run() || column.variant() != serie::SerieVariant::Struct) return;
    const serie::TypedSerie& typed = *column.typed();
    if (typed.to_scalar != &serie::arrow_row_scalar ||
        typed.field.dtype().tag() != datatype::DataTypeKindTag::Struct)
      return;
    const auto* record = dynamic_cast<const arrow::StructArray*>(typed.array.get());
    std::span<const Field> fields = typed.field.dtype().struct_fields();
    if (record == nullptr || static_cast<std::size_t>(record->num_fields()) != fields.size()) return;
    children_.reserve(fields.size());
    for (int i = 0; i < record->num_fields(); ++i) children_.push_back(record->field(i));
    if (payload < fields.size()) {
      const DataType& dtype = fields[payload].dtype();
      const arrow::Type::type id = children_[payload]->type_id();
      // The plain byte layouts, read as their bytes (the kind arrow_row_scalar gives them).
      if ((dtype.tag() == datatype::DataTypeKindTag::Binary || dtype.tag() == datatype::DataTypeKindTag::LargeBinary ||
           dtype.tag() == datatype::DataTypeKindTag::BinaryView) &&
          (id == arrow::Type::BINARY || id == arrow::Type::LARGE_BINARY || id == arrow::Type::BINARY_VIEW)) {
        payload_ = payload;
        payload_kind_ = static_cast<scalar::ScalarKind>(
            static_cast<int>(scalar::ScalarKind::Binary) +
            (static_cast<int>(dtype.tag()) - static_cast<int>(datatype::DataTypeKindTag::Binary)));
      }
    }
    record_ = record;
    fields_ = fields;
  }

  // The row at `at`: what serie_get answers, but for the line's bytes, which
  // are a view valid while the column lives.
  Result<Scalar> row(uint64_t at) const {
    if (record_ == nullptr || at >= static_cast<uint64_t>(record_->length())) return serie::serie_get(column_, at);
    const auto row = static_cast<int64_t>(at);
    if (record_->IsNull(row)) return Scalar::null();
    scalar::Run values;
    values.reserve(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const arrow::Array& child = *children_[i];
      if (child.type_id() != arrow::Type::NA && child.null_bitmap_data() != nullptr && child.IsNull(row)) {
        values.push_back(Scalar::null());
      } else if (i == payload_) {
        values.push_back(Scalar::static_bytes_of(payload_kind_, serie::arrow_bytes_at(child, row)));
      } else {
        KS_ASSIGN_OR_RETURN(Scalar cell, serie::arrow_row_scalar(fields_[i].dtype(), child, row));
        values.push_back(std::move(cell));
      }
    }
    return Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make(std::move(values)));
  }

 private:
  const Serie& column_;
  const arrow::StructArray* record_ = nullptr;  // null: every row is read by serie_get
  std::span<const Field> fields_;
  std::vector<std::shared_ptr<arrow::Array>> children_;
  std::size_t payload_ = SIZE_MAX;  // the line's child, when its bytes are viewed
  scalar::ScalarKind payload_kind_ = scalar::ScalarKind::Binary;
};

arrow_bridge::WorkerRow failed_row(Error error) {
  arrow_bridge::WorkerRow out;
  out.pull = arrow_bridge::RowPull::failed(std::move(error));
  return out;
}

// The FIX rows of the capture rows [begin, end) of a run, handed to `put` in
// row order, the first failure last: the run is the batch in which the
// observations of one delivery fold into one message, answered at the place
// of the first of them with the carried cells of its row. The rows are
// written as their messages are read; only a run where a session event
// repeats is read again, its messages kept, to be folded.
template <class Put>
void write_span_rows(const fix::CodecOptions& codec, const fix::CaptureLayout& layout, const CaptureRowReader& reader,
                     uint64_t begin, uint64_t end, Put& put) {
  std::vector<arrow_bridge::RowPull> written;
  std::optional<Error> failure;
  std::unordered_set<std::string> events;
  bool repeated = false;
  for (uint64_t at = begin; at < end && !failure; ++at) {
    Result<Scalar> row = reader.row(at);
    if (!row) {
      failure.emplace(std::move(row.error()));
      break;
    }
    Status read = fix::read_capture_messages(codec, layout, *row, [&](const FixMsg& message) -> Status {
      if (!repeated)
        if (std::optional<std::string> event = fix::observation_event(message))
          repeated = !events.insert(std::move(*event)).second;
      KS_ASSIGN_OR_RETURN(Scalar fixed, fix::capture_message_row(layout, *row, message));
      written.push_back(arrow_bridge::RowPull::sized(std::move(fixed)));
      return ok();
    });
    if (!read) failure.emplace(std::move(read.error()));
  }
  if (repeated) {
    // Read again, keeping each message with the row it came from.
    written.clear();
    failure.reset();
    std::vector<Scalar> rows;
    std::vector<FixMsg> messages;
    std::vector<std::size_t> row_of;
    for (uint64_t at = begin; at < end && !failure; ++at) {
      Result<Scalar> row = reader.row(at);
      if (!row) {
        failure.emplace(std::move(row.error()));
        break;
      }
      rows.push_back(std::move(*row));
      Status read = fix::read_capture_messages(codec, layout, rows.back(), [&](const FixMsg& message) -> Status {
        messages.push_back(message);
        row_of.push_back(rows.size() - 1);
        return ok();
      });
      if (!read) failure.emplace(std::move(read.error()));
    }
    std::vector<Error> refused;
    std::vector<std::size_t> firsts;
    std::vector<FixMsg> folded = fix::fold_batch_observations(std::move(messages), refused, &firsts);
    for (Error& e : refused) put(arrow_bridge::RowPull::failed(std::move(e)));
    for (std::size_t k = 0; k < folded.size() && !failure; ++k) {
      Result<Scalar> fixed = fix::capture_message_row(layout, rows[row_of[firsts[k]]], folded[k]);
      if (!fixed) failure.emplace(std::move(fixed.error()));
      else written.push_back(arrow_bridge::RowPull::sized(std::move(*fixed)));
    }
  }
  for (arrow_bridge::RowPull& pull : written) put(std::move(pull));
  if (failure) put(arrow_bridge::RowPull::failed(std::move(*failure)));
}

}  // namespace

PyResult<Ref> vovezova_messages(Call& c) {
  std::shared_ptr<const fix::CodecOptions> codec = vovezova_codec(c.self());
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, batch_stream(c.arg(0)));
  Result<std::shared_ptr<StreamMessages>> opened = StreamMessages::of_reader(std::move(reader), codec->registry);
  if (!opened) {
    // A schema the core cannot take as a FIX root is the stream's first item.
    auto pending = std::make_shared<std::optional<Error>>(std::move(opened.error()));
    return fix_messages_of(codec, [pending]() -> std::optional<Result<FixMsg>> {
      if (!*pending) return std::nullopt;
      Error e = std::move(**pending);
      pending->reset();
      return Result<FixMsg>(std::unexpected(std::move(e)));
    }, Ref());
  }
  std::shared_ptr<StreamMessages> source = std::move(*opened);
  if (codec->threads <= 1) return fix_messages_of(codec, [source]() { return source->next(); }, Ref());
  // Rows are read here, 64 pieces of 64 at a time, and turned into messages
  // on the workers with the interpreter lock released; answers keep row order.
  auto ready = std::make_shared<std::deque<Result<FixMsg>>>();
  uint64_t workers = codec->threads;
  return fix_messages_of(codec, [source, ready, workers]() -> std::optional<Result<FixMsg>> {
    constexpr std::size_t kPieces = 64, kPieceRows = 64;
    if (ready->empty()) {
      std::vector<Result<Scalar>> rows;
      while (rows.size() < kPieces * kPieceRows) {
        std::optional<Result<Scalar>> row = source->next_row();
        if (!row) break;
        rows.push_back(std::move(*row));
      }
      if (rows.empty()) return std::nullopt;
      const Field& root = source->root();
      const fix::FixMsg::Registry& registry = source->registry();
      std::vector<std::vector<Result<FixMsg>>> pieces;
      {
        gil::Released released;
        pieces = parallel::scoped_claim_map(workers, (rows.size() + kPieceRows - 1) / kPieceRows, [&](uint64_t piece) {
          std::vector<Result<FixMsg>> out;
          std::size_t end = std::min(rows.size(), std::size_t(piece + 1) * kPieceRows);
          for (std::size_t i = piece * kPieceRows; i < end; ++i) {
            if (!rows[i]) out.emplace_back(std::unexpected(std::move(rows[i].error())));
            else out.push_back(fix::message_from_row(registry, root, *rows[i]));
          }
          return out;
        });
      }
      for (auto& piece : pieces)
        for (Result<FixMsg>& m : piece) ready->push_back(std::move(m));
    }
    Result<FixMsg> next = std::move(ready->front());
    ready->pop_front();
    return next;
  }, Ref());
}

PyResult<Ref> vovezova_lifecycle(Call& c) {
  std::shared_ptr<const fix::CodecOptions> codec = vovezova_codec(c.self());
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  Gathered gathered;
  Ref failure;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) failure = Ref::steal(PyErr_GetRaisedException());
      break;
    }
    PyResult<const FixMsg*> message = fixmsg_argument(item.borrow());
    if (!message) {
      failure = Ref::steal(PyErr_GetRaisedException());
      break;
    }
    gather(*codec, **message, gathered);
  }
  iterator = Ref();
  std::shared_ptr<FoldedWalk> walk = walk_of(std::move(gathered), codec->snapshot_ns);
  return fix_messages_of(codec, [walk]() { return walk->next(); }, std::move(failure));
}

PyResult<Ref> vovezova_format_messages(Call& c) {
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(1)));
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  std::vector<Scalar> rows;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) return error_set();
      break;
    }
    KS_PY_ASSIGN(const FixMsg* message, fixmsg_argument(item.borrow()));
    KS_PY_ASSIGN(Scalar row, from_core(fix::into_schema_row(*message, field)));
    rows.push_back(std::move(row));
  }
  KS_PY_ASSIGN(Ref list, checked(PyList_New(Py_ssize_t(rows.size()))));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    KS_PY_ASSIGN(Ref row, new_scalar_object(std::move(rows[i])));
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), row.release());
  }
  return list;
}

PyResult<Ref> vovezova_lifecycle_arrow_reader(Call& c) {
  std::shared_ptr<const fix::CodecOptions> codec = vovezova_codec(c.self());
  KS_PY_ASSIGN(std::shared_ptr<StreamMessages> source, StreamMessages::open(c.arg(0), codec->registry));
  Gathered gathered;
  while (std::optional<Result<FixMsg>> next = source->next()) {
    KS_PY_ASSIGN(FixMsg message, from_core(std::move(*next)));
    gather(*codec, std::move(message), gathered);
  }
  std::shared_ptr<FoldedWalk> walk = walk_of(std::move(gathered), codec->snapshot_ns);
  Field root = source->root();
  arrow_bridge::RowTasks tasks = [walk, root]() mutable -> std::optional<arrow_bridge::RowTask> {
    std::optional<Result<FixMsg>> next = walk->next();
    if (!next) return std::nullopt;
    return arrow_bridge::RowTask([message = std::move(*next), root]() mutable {
      if (!message) return failed_row(std::move(message.error()));
      Result<Scalar> row = fix::into_schema_row(*message, root);
      if (!row) return failed_row(std::move(row.error()));
      arrow_bridge::WorkerRow out;
      out.pull = arrow_bridge::RowPull::sized(std::move(*row));
      return out;
    });
  };
  return batches_into_pyarrow(*codec, std::move(root), std::move(tasks));
}

PyResult<Ref> vovezova_parse_text_arrow_reader(Call& c) {
  std::shared_ptr<const fix::CodecOptions> codec = vovezova_codec(c.self());
  KS_PY_ASSIGN(std::shared_ptr<StreamMessages> source, StreamMessages::open(c.arg(0), codec->registry));
  KS_PY_ASSIGN(fix::CaptureLayout layout_value, from_core(fix::capture_layout(*codec, source->root())));
  auto layout = std::make_shared<const fix::CaptureLayout>(std::move(layout_value));
  // Each task reads a run of capture rows itself, so that nothing per row is
  // left on the pulling thread and one task is made per run, not per row;
  // the first failure ends the run (and, as for every failing item, the
  // stream after the rows before it).
  constexpr uint64_t rows_per_task = 32;
  arrow_bridge::RowTasks tasks = [source, layout, codec]() mutable -> std::optional<arrow_bridge::RowTask> {
    std::optional<Result<StreamMessages::RowSpan>> span = source->next_rows(rows_per_task);
    if (!span) return std::nullopt;
    return arrow_bridge::RowTask([span = std::move(*span), layout, codec]() mutable {
      if (!span) return failed_row(std::move(span.error()));
      arrow_bridge::WorkerRow out;
      out.none = true;
      // Room for a row per line (a line may make more).
      if (span->end - span->begin > 1) out.more.reserve(span->end - span->begin - 1);
      auto put = [&out](arrow_bridge::RowPull pull) {
        if (out.none) {
          out.pull = std::move(pull);
          out.none = false;
        } else {
          out.more.push_back(std::move(pull));
        }
      };
      const CaptureRowReader reader(span->column, layout->payload);
      write_span_rows(*codec, *layout, reader, span->begin, span->end, put);
      return out;
    });
  };
  return batches_into_pyarrow(*codec, layout->root, std::move(tasks));
}

}  // namespace kestrum::py
