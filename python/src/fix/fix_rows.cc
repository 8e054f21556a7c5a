/*
 * Carries FIX messages between Python objects, row scalars and Arrow record batches. Arrow input
 * goes through batch_stream into a StreamMessages, whose single cursor hands out rows, row ranges
 * or messages, while a Python iterable is pulled item by item through next_item. For Arrow output,
 * a closure on the pulling side makes row tasks, and batches_into_pyarrow gives them to worker
 * threads and wraps the batches as a pyarrow reader. Errors found at the call are raised as Python
 * exceptions; errors met while pulling travel as Result values and surface in place of their row.
 */
#include "kspy/fix/fix_rows.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>

#include <optional>
#include <string>

#include "kestrum/arrow/rows.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/cast/batch.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/serie/serie.h"
#include "kestrum/document/readers.h"
#include "kestrum/fix/capture.h"
#include "kestrum/fix/rows.h"
#include "kestrum/string/fold.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/fixed_row.h"
#include "kestrum/value/canonical/walk.h"
#include "kspy/field/args.h"
#include "kspy/fix/fix_objects.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/text.h"
#include "kspy/pyfs/python_file.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {
namespace {

// Only the kind of the root is checked; its children are left to the steps that use them.
PyResult<Field> tabular_schema(Borrowed o) {
  KS_PY_ASSIGN(Field schema, field_from_python(o));
  if (schema.dtype().tag() != datatype::DataTypeKindTag::Struct)
    return raise_message(PyExc_ValueError, "expected a struct root for FIX rows, got " +
                                               std::string(schema.dtype().to_string()));
  return schema;
}

}  // namespace

namespace {

// The message of the next item as `hold` keeps it, or nothing at the end; a
// failure of the iterable or an item that is not a FixMsg is the error of
// that item: the Arrow external error carrying the exception's own text.
template <class Held, class Hold>
std::optional<Result<Held>> next_item(Borrowed iterator, Hold hold) {
  // The caller may be on a thread without the interpreter lock. Being declared first, the lock is
  // released last, after the references below have been dropped.
  gil::Acquired lock;
  Ref item = Ref::steal(PyIter_Next(iterator.get()));
  if (!item) {
    // PyIter_Next returns null both at the end and on failure; only the pending exception tells
    // them apart.
    if (!PyErr_Occurred()) return std::nullopt;
  } else {
    PyResult<const fix::FixMsg*> msg = fixmsg_argument(item.borrow());
    // The message belongs to the Python object, so `hold` receives the reference with it and the
    // object stays alive for the length of the call.
    if (msg) return Result<Held>(hold(std::move(item), **msg));
  }
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  // Fetching also clears the pending exception, so PyObject_Str below runs with none set. The
  // three references are now owned here.
  PyErr_Fetch(&type, &value, &trace);
  Ref held_type = Ref::steal(type), held_value = Ref::steal(value), held_trace = Ref::steal(trace);
  // Stays as the message when there is no exception value or its text cannot be produced.
  std::string text = "a failing item";
  if (held_value) {
    if (Ref s = Ref::steal(PyObject_Str(held_value.get()))) {
      Py_ssize_t n = 0;
      if (const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n)) text.assign(u, std::size_t(n));
    }
  }
  // Turning the exception into text may itself have raised; nothing may stay pending once the
  // failure travels as a value.
  PyErr_Clear();
  const Text own = Text::from_lossy(text);
  return Result<Held>(std::unexpected(Error::arrow(foreign_error_status(std::string(own.view())))));
}

}  // namespace

std::optional<Result<fix::FixMsg>> next_fixmsg(Borrowed iterator) {
  // Copies the message out, so the item's reference can be dropped at once.
  return next_item<fix::FixMsg>(iterator, [](Ref, const fix::FixMsg& msg) { return msg; });
}

std::optional<Result<fix::HeldMessage>> next_held_fixmsg(Borrowed iterator) {
  return next_item<fix::HeldMessage>(iterator,
                                     [](Ref item, const fix::FixMsg&) { return held_fixmsg(std::move(item)); });
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> batch_stream(Borrowed source) {
  // Tried before iteration because a source can offer both: a RecordBatchReader is also iterable,
  // and would otherwise be listed into memory here.
  if (PyObject_HasAttrString(source.get(), "__arrow_c_stream__")) return import_stream_capsule(source);
  // An iterable of batches, read to its end now; the first gives the schema.
  Ref items = Ref::steal(PyObject_GetIter(source.get()));
  if (!items) {
    // Only the TypeError of a non-iterable source is reworded; another exception from its
    // `__iter__` reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return error_set();
    PyErr_Clear();
    return raise_message(PyExc_TypeError,
                         "expected a pyarrow.RecordBatchReader, Table, RecordBatch, Arrow C stream exporter, or "
                         "iterable of RecordBatch");
  }
  KS_PY_ASSIGN(Ref batches, checked(PySequence_List(items.get())));
  if (PyList_GET_SIZE(batches.get()) == 0)
    return raise_message(PyExc_ValueError, "expected at least one batch to take a schema from, got an empty sequence");
  KS_PY_ASSIGN(Ref pyarrow, checked(PyImport_ImportModule("pyarrow")));
  KS_PY_ASSIGN(Ref reader_type, checked(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader")));
  // The item is a borrowed reference, which is enough because `batches` keeps it alive throughout.
  KS_PY_ASSIGN(Ref schema, checked(PyObject_GetAttrString(PyList_GET_ITEM(batches.get(), 0), "schema")));
  KS_PY_ASSIGN(Ref reader, checked(PyObject_CallMethod(reader_type.get(), "from_batches", "OO", schema.get(),
                                                       batches.get())));
  return import_stream_capsule(reader.borrow());
}

PyResult<std::shared_ptr<StreamMessages>> StreamMessages::open(Borrowed source, fix::FixMsg::Registry registry) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, batch_stream(source));
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("fix", *reader->schema());
  if (!root) return raise_message(PyExc_ValueError, root.error().message());
  return make(std::move(reader), std::move(*root), std::move(registry));
}

// The root must have been read from this same reader's schema; both openers do that first, and
// agreement is not checked here.
std::shared_ptr<StreamMessages> StreamMessages::make(std::shared_ptr<arrow::RecordBatchReader> reader, Field root,
                                                     fix::FixMsg::Registry registry) {
  auto out = std::make_shared<StreamMessages>();
  out->reader_ = std::move(reader);
  out->root_ = std::move(root);
  out->registry_ = std::move(registry);
  return out;
}

Result<std::shared_ptr<StreamMessages>> StreamMessages::of_reader(std::shared_ptr<arrow::RecordBatchReader> reader,
                                                                  fix::FixMsg::Registry registry) {
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("fix", *reader->schema());
  if (!root) {
    // A core error is passed on as it is, cloned because `root` still owns it; a different error
    // is reworded as an invalid record at "fix".
    if (const Error* core = root.error().core_error()) return std::unexpected(core->clone());
    return std::unexpected(Error::invalid_record(Text::from_static("fix"), Text::from_lossy(root.error().message())));
  }
  return make(std::move(reader), std::move(*root), std::move(registry));
}

std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> StreamMessages::next_batch() {
  if (done_) return std::nullopt;
  std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> batch = fix::next_capture_batch(*reader_, fix::kFixRowReaderNames);
  // Latches on the end and on the first failure, so an error is answered once and later calls
  // answer nothing without touching the reader again.
  if (!batch || !*batch) done_ = true;
  return batch;
}

// Nothing means the end and an error status means a failed batch. On success column_ is set and
// row_ is below rows_, which next_row and next_rows rely on to read without a further check.
std::optional<Status> StreamMessages::advance() {
  // A loop, since a batch may be empty: with batches of 0 and 3 rows, the first leaves row_ and
  // rows_ both 0, and a second turn loads the three.
  while (!column_ || row_ >= rows_) {
    std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> batch = next_batch();
    if (!batch) return std::nullopt;
    if (!*batch) return Status(std::unexpected(std::move(batch->error())));
    auto array = (**batch)->ToStructArray();
    if (!array.ok()) {
      // next_batch latches only its own failures. Without this, the call after a failed conversion
      // would silently go on with the following batch.
      done_ = true;
      return Status(std::unexpected(Error::arrow(array.status())));
    }
    // The whole batch becomes one struct column under the stream's root, so a row is then just an
    // index into it.
    Result<Serie> column = serie::serie_from_foreign_arrow(root_, std::shared_ptr<arrow::Array>(*array));
    if (!column) {
      done_ = true;
      return Status(std::unexpected(std::move(column.error())));
    }
    // Replaced together with row_ and rows_, and only after the conversion succeeded, so the
    // cursor never points into another batch's column.
    column_ = std::move(*column);
    row_ = 0;
    rows_ = uint64_t((**batch)->num_rows());
  }
  return Status();
}

std::optional<Result<Scalar>> StreamMessages::next_row() {
  std::optional<Status> ready = advance();
  if (!ready) return std::nullopt;
  if (!*ready) return Result<Scalar>(std::unexpected(std::move(ready->error())));
  // The cursor moves even when the read fails, so a bad row is reported once and the next call
  // takes the row after it.
  return serie::serie_get(*column_, row_++);
}

std::optional<Result<StreamMessages::RowSpan>> StreamMessages::next_rows(uint64_t most) {
  std::optional<Status> ready = advance();
  if (!ready) return std::nullopt;
  if (!*ready) return Result<RowSpan>(std::unexpected(std::move(ready->error())));
  // The range stays within one batch: with row_ 60, rows_ 70 and `most` 32 it is [60, 70), and the
  // next call loads a new batch. A `most` of 0 counts as 1, so progress is certain. The span has
  // its own Serie, which remains usable after column_ is replaced.
  RowSpan span{*column_, row_, std::min(rows_, row_ + std::max<uint64_t>(most, 1))};
  row_ = span.end;
  return Result<RowSpan>(std::move(span));
}

std::optional<Result<fix::FixMsg>> StreamMessages::next() {
  std::optional<Result<Scalar>> row = next_row();
  if (!row) return std::nullopt;
  if (!*row) return Result<fix::FixMsg>(std::unexpected(std::move(row->error())));
  // A row that does not make a message fails alone; the stream is not ended by it.
  return fix::message_from_row(registry_, root_, **row);
}

PyResult<Ref> batches_into_pyarrow(const fix::CodecOptions& codec, Field schema, arrow_bridge::RowTasks tasks) {
  // The batcher takes a plain limit, so 0 becomes one that is never reached, while 5000 stays
  // 5000.
  const uint64_t rows = codec.batch_row_size == 0 ? UINT64_MAX : codec.batch_row_size;
  ArrowResult<arrow_bridge::RowBatches> batches = arrow_bridge::worker_row_batches(
      std::move(schema), std::move(tasks), codec.threads, rows, codec.batch_byte_size);
  if (!batches) return raise_message(PyExc_ValueError, batches.error().message());
  return storage::reader_into_pyarrow(arrow_bridge::row_batch_reader(std::move(*batches)));
}

namespace {

// A row task for the message (or its failure) under `schema`.
arrow_bridge::RowTask row_task(Result<fix::FixMsg> message, Field schema) {
  // The task owns its message and schema because it runs later, possibly on a worker, and it
  // touches no Python object. A failed message becomes a task too, so that its error keeps its
  // place among the rows.
  return arrow_bridge::RowTask([message = std::move(message), schema = std::move(schema)]() mutable {
    arrow_bridge::WorkerRow out;
    if (!message) {
      // The error is moved out of the capture, so a task is to be run only once.
      out.pull = arrow_bridge::RowPull::failed(std::move(message.error()));
      return out;
    }
    Result<Scalar> row = fix::into_schema_row(*message, schema);
    if (!row) out.pull = arrow_bridge::RowPull::failed(std::move(row.error()));
    else out.pull = arrow_bridge::RowPull::sized(std::move(*row));
    return out;
  });
}

// A source without an arrival record, cast batch by batch onto the root.
class CastBatches final : public arrow::RecordBatchReader {
 public:
  // `schema` must be the Arrow form of the plan's target, since it is announced for batches the
  // plan produces.
  CastBatches(std::shared_ptr<StreamMessages> source, std::shared_ptr<cast::ArrowCastPlan> plan,
              std::shared_ptr<arrow::Schema> schema)
      : source_(std::move(source)), plan_(std::move(plan)), schema_(std::move(schema)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    // A null batch with an OK status is how an Arrow reader signals the end, so the output is
    // emptied before anything else.
    out->reset();
    std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> batch = source_->next_batch();
    if (!batch) return arrow::Status::OK();
    if (!*batch) return arrow_bridge::external_arrow_status(std::move(batch->error()));
    ArrowResult<std::shared_ptr<arrow::RecordBatch>> cast = cast::apply_cast_plan_to_batch(*plan_, **batch);
    if (!cast) return arrow_bridge::external_arrow_status(std::move(cast.error()));
    *out = std::move(*cast);
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<StreamMessages> source_;
  // Compiled once from the schema the reader declared, and applied to each batch pulled.
  std::shared_ptr<cast::ArrowCastPlan> plan_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace

PyResult<Ref> fixmsg_into_row(Call& c) {
  KS_PY_ASSIGN(const fix::FixMsg* msg, fixmsg_argument(c.self()));
  KS_PY_ASSIGN(Field schema, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Scalar row, from_core(fix::into_schema_row(*msg, schema)));
  return new_scalar_object(std::move(row));
}

PyResult<Ref> fixmsg_from_row(Call& c) {
  // A registry given is checked before the schema and row are read; the
  // process default is resolved only once they have been.
  RegistryShare registry;
  // An explicit None counts as no registry given.
  const bool given = c.given(2) && c.arg(2).get() != Py_None;
  if (given) {
    KS_PY_ASSIGN(registry, resolve_registry_argument(c, 2));
  }
  KS_PY_ASSIGN(Field schema, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(1)));
  // The value is shaped in stages, each consuming the one before: mappings become records, records
  // take the row form of the schema, and the cells are then coerced to its field types before the
  // message is read.
  KS_PY_ASSIGN(Scalar records, from_core(document::records_from_text_mappings(std::move(value), "FixMsg")));
  KS_PY_ASSIGN(Scalar shaped, from_core(fix::fix_row_value(schema, std::move(records))));
  KS_PY_ASSIGN(Scalar row, from_core(value::coerce_to_field(schema, std::move(shaped))));
  if (!given) {
    KS_PY_ASSIGN(registry, resolve_registry_argument(c, 2));
  }
  KS_PY_ASSIGN(fix::FixMsg msg, from_core(fix::message_from_row(registry, schema, row)));
  return fixmsg_object_of(std::move(msg));
}

PyResult<Ref> vovezova_arrow_reader(Call& c) {
  std::shared_ptr<const fix::CodecOptions> codec = vovezova_codec(c.self());
  // The rows land as record batches of this schema: it is refused at the
  // call by the tabular check every record writer applies, in its words.
  KS_PY_ASSIGN(Field schema, field_from_python(c.arg(0)));
  if (ArrowResult<std::shared_ptr<arrow::Schema>> tabular = arrow_bridge::expect_tabular_field(schema); !tabular)
    return render_arrow_record_error(std::move(tabular.error()));
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(1).get())));
  // Shared, so that copies of the closure use one iterator and all see it dropped at the end.
  auto held = std::make_shared<Ref>(std::move(iterator));
  arrow_bridge::RowTasks tasks = [held, schema]() mutable -> std::optional<arrow_bridge::RowTask> {
    if (!*held) return std::nullopt;
    std::optional<Result<fix::FixMsg>> next = next_fixmsg(held->borrow());
    if (!next) {
      // next_fixmsg has given its lock back by now, and dropping the last reference can run Python
      // code.
      gil::Acquired lock;
      *held = Ref();
      return std::nullopt;
    }
    return row_task(std::move(*next), schema);
  };
  return batches_into_pyarrow(*codec, std::move(schema), std::move(tasks));
}

// Works in one of two ways. Without a "fixentries" column the batches are cast column by column;
// with one, each row is read back into a message and written again under `field`, with the
// capture's own columns in front.
PyResult<Ref> vovezova_format_arrow_reader(Call& c) {
  std::shared_ptr<const fix::CodecOptions> codec = vovezova_codec(c.self());
  KS_PY_ASSIGN(Field field, tabular_schema(c.arg(1)));
  KS_PY_ASSIGN(std::shared_ptr<StreamMessages> source, StreamMessages::open(c.arg(0), codec->registry));
  // The capture's own columns (those stating no FIX tag) lead, as
  // fix_schema_carrying places them.
  std::vector<Field> carried;
  // Runs parallel to `carried`, giving each carried column's index in the capture row.
  std::vector<std::size_t> positions;
  std::span<const Field> columns = source->root().dtype().struct_fields();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    Result<std::optional<int32_t>> tag = fix::fix_tag(columns[i]);
    Result<std::optional<int32_t>> counter = fix::fix_counter(columns[i]);
    // The inner test asks whether a tag or counter is stated, not what its value is. A column
    // whose tag or counter cannot be read is left out as well. For columns seq (untagged), a
    // tagged one and fixentries, only seq is carried, at position 0.
    if (!tag || *tag || !counter || *counter || columns[i].name().view() == "fixentries") continue;
    carried.push_back(columns[i]);
    positions.push_back(i);
  }
  Field carrier = field::new_field("capture", datatype::struct_datatype(std::move(carried)), false);
  KS_PY_ASSIGN(Field schema, from_core(fix::carry_fix_root(carrier, field)));
  bool arrival = std::ranges::any_of(columns, [](const Field& f) { return f.name().view() == "fixentries"; });
  if (!arrival) {
    ArrowResult<std::shared_ptr<arrow::Schema>> target = arrow_bridge::expect_tabular_field(schema);
    if (!target) return raise_message(PyExc_ValueError, target.error().message());
    // Compiled at the call, so a cast that cannot be planned raises here, before a batch is read.
    ArrowResult<std::shared_ptr<cast::ArrowCastPlan>> plan =
        cast::compile_batch_cast_plan(source->reader()->schema(), schema, cast::CastOptions{});
    if (!plan) return raise_message(PyExc_ValueError, plan.error().message());
    // Each source batch gives one output batch here; the codec's threads and batch sizes play no
    // part.
    return storage::reader_into_pyarrow(std::make_shared<CastBatches>(source, std::move(*plan), std::move(*target)));
  }
  // The carried columns the FIX field already takes are dropped.
  std::vector<std::size_t> kept;
  // The cells put in front must match the leading columns of `schema`, or the row would not line
  // up with it. If the capture carries seq and host and `field` already has host, only seq is
  // kept.
  for (std::size_t p : positions) {
    bool taken = false;
    for (const Field& f : field.dtype().struct_fields())
      taken = taken || string::compare_names_loosely(f.name().view(), columns[p].name().view());
    if (!taken) kept.push_back(p);
  }
  auto leading = std::make_shared<const std::vector<std::size_t>>(std::move(kept));
  fix::FixMsg::Registry registry = codec->registry;
  Field root = source->root();
  arrow_bridge::RowTasks tasks = [source, field, leading, registry, root]() mutable -> std::optional<arrow_bridge::RowTask> {
    std::optional<Result<Scalar>> row = source->next_row();
    if (!row) return std::nullopt;
    // Captures copies and not `source`, whose cursor is moved only by the pulling closure.
    return arrow_bridge::RowTask([row = std::move(*row), field, leading, registry, root]() mutable {
      arrow_bridge::WorkerRow out;
      // Called on the spot: the macros inside need a function returning a Result to leave early
      // from, while the task itself must answer a WorkerRow.
      Result<Scalar> made = [&]() -> Result<Scalar> {
        KS_ASSIGN_OR_RETURN(Scalar cells, std::move(row));
        KS_ASSIGN_OR_RETURN(fix::FixMsg message, fix::message_from_row(registry, root, cells));
        KS_ASSIGN_OR_RETURN(Scalar fixed, fix::into_schema_row(message, field));
        if (leading->empty()) return fixed;
        std::vector<Scalar> values;
        // Positions index the capture's row, not the output row. With `leading` holding 0 and two
        // FIX fields, the result is cell 0 followed by the two fixed cells.
        for (std::size_t p : *leading) values.push_back(cells.serie_items()[p]);
        values.insert(values.end(), fixed.serie_items().begin(), fixed.serie_items().end());
        return scalar::serie_scalar_from_values(std::move(values));
      }();
      if (!made) out.pull = arrow_bridge::RowPull::failed(std::move(made.error()));
      else out.pull = arrow_bridge::RowPull::sized(std::move(*made));
      return out;
    });
  };
  return batches_into_pyarrow(*codec, std::move(schema), std::move(tasks));
}

PyResult<Ref> vovezova_write_arrow_reader(Call& c) {
  std::shared_ptr<const fix::CodecOptions> codec = vovezova_codec(c.self());
  KS_PY_ASSIGN(std::shared_ptr<StreamMessages> source, StreamMessages::open(c.arg(0), codec->registry));
  Borrowed sink = c.arg(1);
  bool residual = false;
  for (const Field& f : source->root().dtype().struct_fields()) residual = residual || f.name().view() == "fixentries";
  // Refused before anything is written, so the sink is untouched.
  if (!residual)
    return raise_message(PyExc_ValueError,
                         "invalid record value at fixentries: expected a batch carrying its residual entries, got one "
                         "holding only lifted columns");
  // 0x01 is SOH, the standard FIX field delimiter, used when the codec sets none.
  char separator = static_cast<char>(codec->separator.value_or(0x01));
  // Each line reaches the sink whole: a short write is continued, a sink
  // taking nothing ends the writing, and a sink refusing bytes gets text.
  PythonFileWriter writer(sink.to_ref(), PythonFileWriter::ZeroCount::TookNothing);
  uint64_t count = 0;
  while (std::optional<Result<fix::FixMsg>> next = source->next()) {
    // A failure here raises instead of returning a count, though the lines before it have already
    // gone to the writer.
    KS_PY_ASSIGN(fix::FixMsg msg, from_core(std::move(*next)));
    KS_PY_ASSIGN(std::string line, from_core(msg.into_bytes(separator)));
    line += '\n';
    KS_PY_TRY(write_whole(writer, line, PyExc_ValueError, "codec I/O error: failed to write whole buffer"));
    ++count;
  }
  // Checked after the last line only, since bytes left over from one write may be completed by the
  // next.
  if (writer.holds_partial_text()) return raise_message(PyExc_ValueError, "native codec emitted incomplete UTF-8");
  return checked(PyLong_FromUnsignedLongLong(count));
}

}  // namespace kestrum::py
