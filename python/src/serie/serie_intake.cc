// Python values read as Arrow data: frames and records cut into batches,
// iterables of rows, frames and batches read as one stream, and any value
// classified as a column, a chunked column or a stream of batches.
#include <arrow/array.h>
#include <arrow/array/validate.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bitmap_ops.h>

#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/batch.h"
#include "kestrum/cast/intake.h"
#include "kestrum/cast/reader.h"
#include "kestrum/cast/readers.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/text.h"
#include "kestrum/error/quoted.h"
#include "kestrum/field/arrow.h"
#include "kestrum/field/equality.h"
#include "kspy/glue/gil.h"
#include "kestrum/serie/infer.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/value/defaults.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/serie/c_intake.h"
#include "kspy/serie/row_appenders.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/serie/serie_arrow_internal.h"
#include "kspy/serie/serie_members.h"
#include "kspy/serie/serie_object.h"

namespace kestrum::py {

using chunked_serie::ChunkedSerie;
using cast::CastOptions;
using serie_arrow_internal::import_module;
using serie_arrow_internal::type_is_named;
using serie_arrow_internal::has_attribute;
using serie_arrow_internal::import_batch;
using serie_arrow_internal::frame_as_arrow;
using serie_arrow_internal::LaterColumns;
using serie_arrow_internal::rows_reader_from_python;

bool is_frame(Borrowed o, FrameKind kind) {
  if (kind == FrameKind::Pandas) return type_is_named(o, "pandas", "DataFrame");
  return is_polars_frame(o);
}

std::string_view frame_kind_text(FrameKind kind) noexcept { return kind == FrameKind::Pandas ? "pandas" : "polars"; }

PyResult<Ref> frame_into_pyarrow_table(Borrowed o) {
  if (type_is_named(o, "polars", "LazyFrame")) {
    KS_PY_ASSIGN(Ref collected, checked(PyObject_CallMethod(o.get(), "collect", nullptr)));
    return checked(PyObject_CallMethod(collected.get(), "to_arrow", nullptr));
  }
  if (type_is_named(o, "polars", "DataFrame")) {
    // Exported at the newest Arrow compatibility level polars offers.
    KS_PY_ASSIGN(Ref polars, import_module("polars"));
    KS_PY_ASSIGN(Ref compat, checked(PyObject_GetAttrString(polars.get(), "CompatLevel")));
    KS_PY_ASSIGN(Ref newest, checked(PyObject_CallMethod(compat.get(), "newest", nullptr)));
    KS_PY_ASSIGN(Ref method, checked(PyObject_GetAttrString(o.get(), "to_arrow")));
    KS_PY_ASSIGN(Ref args, checked(PyTuple_New(0)));
    KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:O}", "compat_level", newest.get())));
    return checked(PyObject_Call(method.get(), args.get(), kwargs.get()));
  }
  KS_PY_ASSIGN(Ref table_type, pyarrow_attribute("Table"));
  return checked(PyObject_CallMethod(table_type.get(), "from_pandas", "O", o.get()));
}

PyResult<bool> is_mapping(Borrowed o) {
  if (PyDict_Check(o.get())) return true;
  KS_PY_ASSIGN(Ref abc, import_module("collections.abc"));
  KS_PY_ASSIGN(Ref mapping, checked(PyObject_GetAttrString(abc.get(), "Mapping")));
  int answer = PyObject_IsInstance(o.get(), mapping.get());
  if (answer < 0) return error_set();
  return answer == 1;
}

namespace serie_arrow_internal {

// A frame or other stream-like object as a pyarrow Table or reader, or
// nothing when it is none of them.
PyResult<Ref> frame_as_arrow(Borrowed o) {
  if (is_frame(o, FrameKind::Pandas) || is_frame(o, FrameKind::Polars)) return frame_into_pyarrow_table(o);
  KS_PY_ASSIGN(bool stream, has_attribute(o, "__arrow_c_stream__"));
  if (stream) return Ref::incref(o.get());
  KS_PY_ASSIGN(bool scanner, has_attribute(o, "to_reader"));
  if (scanner) return checked(PyObject_CallMethod(o.get(), "to_reader", nullptr));
  KS_PY_ASSIGN(bool dataset, has_attribute(o, "scanner"));
  if (dataset) {
    KS_PY_ASSIGN(Ref s, checked(PyObject_CallMethod(o.get(), "scanner", nullptr)));
    return checked(PyObject_CallMethod(s.get(), "to_reader", nullptr));
  }
  return Ref();
}

}  // namespace serie_arrow_internal

namespace {

constexpr std::string_view kNotAStream =
    "expected rows as a pyarrow RecordBatchReader, Table, RecordBatch, Dataset, Scanner, an Arrow C stream exporter, "
    "a pandas or polars frame, an iterable of any of those, or an iterable of mappings";

// A dataclass instance (not the class itself) as a dict of its fields, or
// null when the record is no dataclass instance.
PyResult<Ref> dataclass_row(Borrowed record) {
  if (PyType_Check(record.get())) return Ref();
  KS_PY_ASSIGN(Ref dataclasses, import_module("dataclasses"));
  // One argument each: a tuple record must not become the argument list.
  KS_PY_ASSIGN(Ref is_dataclass, checked(PyObject_GetAttrString(dataclasses.get(), "is_dataclass")));
  KS_PY_ASSIGN(Ref answer, checked(PyObject_CallOneArg(is_dataclass.get(), record.get())));
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return error_set();
  if (truth == 0) return Ref();
  KS_PY_ASSIGN(Ref fields_of, checked(PyObject_GetAttrString(dataclasses.get(), "fields")));
  KS_PY_ASSIGN(Ref fields, checked(PyObject_CallOneArg(fields_of.get(), record.get())));
  KS_PY_ASSIGN(Ref row, checked(PyDict_New()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
    KS_PY_ASSIGN(Ref name, checked(PyObject_GetAttrString(PyTuple_GET_ITEM(fields.get(), i), "name")));
    KS_PY_ASSIGN(Ref value, checked(PyObject_GetAttr(record.get(), name.get())));
    KS_PY_TRY(checked_status(PyDict_SetItem(row.get(), name.get(), value.get())));
  }
  return row;
}

// The Python exception that is set, as an Arrow error carrying its class's
// qualified name and its text.
arrow::Status python_failure() {
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  Ref text = Ref::steal(PyObject_Str(exception.get()));
  const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  PyErr_Clear();
  return arrow::Status::Invalid(::kestrum::py::python_type_name(Py_TYPE(exception.get())) + ": " +
                                (message != nullptr ? message : ""));
}

constexpr std::string_view kNotBatches = "expected every item of a sequence of batches to name batches too, got ";

// The text of a stream's own refusal of an item, carried through Arrow as
// the text it is.
class RefusalText final : public BoxedError {
 public:
  explicit RefusalText(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string debug() const override { return "Refusal(" + text_ + ")"; }
  std::unique_ptr<BoxedError> clone() const override { return std::make_unique<RefusalText>(text_); }

 private:
  std::string text_;
};

}  // namespace

// ---- Rows into batches -----------------------------------------------------------------------

RowBatchSource::RowBatchSource(Ref iterator, Ref pending, RowChunking chunking)
    : iterator_(std::move(iterator)), pending_(std::move(pending)), chunking_(std::move(chunking)) {
  if (chunking_.batch_rows == 0) chunking_.batch_rows = 1;
  if (chunking_.commit_period == uint64_t{0}) chunking_.commit_period.reset();
}

RowBatchSource::~RowBatchSource() = default;

PyResult<Ref> RowBatchSource::row_into_mapping(Borrowed row) {
  KS_PY_ASSIGN(bool mapping, is_mapping(row));
  if (mapping) return Ref::incref(row.get());
  KS_PY_ASSIGN(Ref fields, dataclass_row(row));
  if (fields) return fields;
  if (PyUnicode_Check(row.get())) {
    return raise_message(PyExc_TypeError, "expected a row as a mapping or a sequence of its values, got a string");
  }
  Ref values = Ref::steal(PyObject_GetIter(row.get()));
  if (!values) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError,
                         "expected a row as a mapping of column to value, or as a sequence of values, got a value that "
                         "is neither");
  }
  if (!names_) {
    if (!py_schema_) {
      return raise_message(PyExc_TypeError,
                           "expected a row as a mapping, got a sequence of values and no field on the options naming "
                           "the columns they fill");
    }
    KS_PY_ASSIGN(Ref names, checked(PyObject_GetAttrString(py_schema_.get(), "names")));
    KS_PY_ASSIGN(names_, checked(PySequence_List(names.get())));
  }
  KS_PY_ASSIGN(Ref out, checked(PyDict_New()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names_.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(names_.get(), i);
    Ref value = Ref::steal(PyIter_Next(values.get()));
    if (!value) {
      if (PyErr_Occurred()) return error_set();
      Ref shown = Ref::steal(PyObject_Repr(name));
      const char* text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
      if (text == nullptr) return error_set();
      return raise_message(PyExc_ValueError,
                           std::string("expected a value for every declared column, got a row missing ") + text);
    }
    KS_PY_TRY(checked_status(PyDict_SetItem(out.get(), name, value.get())));
  }
  Ref extra = Ref::steal(PyIter_Next(values.get()));
  if (extra) {
    return raise_message(PyExc_ValueError,
                         "expected a value for every declared column, got a row with more values than the schema has "
                         "columns");
  }
  if (PyErr_Occurred()) return error_set();
  return out;
}

PyResult<std::shared_ptr<arrow::RecordBatch>> RowBatchSource::next() {
  if (chunking_.budget == uint64_t{0}) {
    exhausted_ = true;
    pending_ = Ref();
  }
  uint64_t target = chunking_.batch_rows;
  if (chunking_.commit_period) target = std::min(target, *chunking_.commit_period - offset_);
  if (chunking_.budget) target = std::min(target, *chunking_.budget);
  if (!from_pylist_) {
    KS_PY_ASSIGN(Ref batch_type, pyarrow_attribute("RecordBatch"));
    KS_PY_ASSIGN(from_pylist_, checked(PyObject_GetAttrString(batch_type.get(), "from_pylist")));
    // A declared field names the columns of sequence rows from the first.
    if (chunking_.declared) { KS_PY_ASSIGN(py_schema_, arrow_schema_into_pyarrow(*chunking_.declared)); }
  }
  KS_PY_ASSIGN(Ref chunk, checked(PyList_New(0)));
  if (pending_ && target > 0) {
    Ref first = std::move(pending_);
    KS_PY_ASSIGN(Ref row, row_into_mapping(first.borrow()));
    KS_PY_TRY(checked_status(PyList_Append(chunk.get(), row.get())));
  }
  while (static_cast<uint64_t>(PyList_GET_SIZE(chunk.get())) < target && !exhausted_) {
    Ref item = Ref::steal(PyIter_Next(iterator_.get()));
    if (!item) {
      if (PyErr_Occurred()) return error_set();
      exhausted_ = true;
      break;
    }
    KS_PY_ASSIGN(Ref row, row_into_mapping(item.borrow()));
    KS_PY_TRY(checked_status(PyList_Append(chunk.get(), row.get())));
  }
  const auto rows = static_cast<uint64_t>(PyList_GET_SIZE(chunk.get()));
  if (rows == 0) {
    exhausted_ = true;
    return std::shared_ptr<arrow::RecordBatch>();
  }
  KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, chunk.get())));
  Ref kwargs;
  if (py_schema_) { KS_PY_ASSIGN(kwargs, checked(Py_BuildValue("{s:O}", "schema", py_schema_.get()))); }
  KS_PY_ASSIGN(Ref batch, checked(PyObject_Call(from_pylist_.get(), args.get(), kwargs.get())));
  // Later chunks are built to the first chunk's columns.
  if (!py_schema_) { KS_PY_ASSIGN(py_schema_, checked(PyObject_GetAttrString(batch.get(), "schema"))); }
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> imported, import_batch(batch.borrow()));
  if (chunking_.commit_period) offset_ = (offset_ + rows) % *chunking_.commit_period;
  if (chunking_.budget) *chunking_.budget -= std::min(*chunking_.budget, rows);
  return imported;
}

namespace {

// The items of a Python iterator pulled only as batches are asked for:
// stream-like items (each stream played to its end), frames of one kind, or
// records (chunks of one batch each). Every pull that touches Python takes
// the interpreter lock for that step. A batch of another schema than the
// first item's is cast onto the first item's root (one plan kept per schema
// met in a row).
class PythonItemsReader final : public arrow::RecordBatchReader {
 public:
  enum class Kind : uint8_t { Streams, Records, Frames };

  PythonItemsReader(Kind kind, Ref iterator, std::shared_ptr<arrow::Schema> schema,
                    std::shared_ptr<arrow::RecordBatchReader> current, std::shared_ptr<arrow::RecordBatch> held,
                    CastOptions options, LaterColumns later)
      : kind_(kind), iterator_(std::move(iterator)), schema_(std::move(schema)), current_(std::move(current)),
        held_(std::move(held)), options_(options), later_(later) {}

  void set_records(std::unique_ptr<RowBatchSource> rows) { rows_ = std::move(rows); }
  void set_frames(FrameKind kind, std::string root_name) {
    frame_kind_ = kind;
    root_name_ = std::move(root_name);
  }
  // The exception that is no error (a KeyboardInterrupt, SystemExit) a pull
  // met, taken out.
  Ref take_interrupt() { return std::move(interrupt_); }
  // The exception a pull met in Python (the caller's own, or the refusal of
  // an item), taken out so that a caller may raise it unchanged.
  Ref take_exception() { return std::move(exception_); }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    for (;;) {
      if (held_) {
        *out = std::move(held_);
        return arrow::Status::OK();
      }
      if (current_) {
        std::shared_ptr<arrow::RecordBatch> batch;
        ARROW_RETURN_NOT_OK(current_->ReadNext(&batch));
        if (batch) return conform(std::move(batch), out);
        current_.reset();
      }
      if (done_) {
        out->reset();
        return arrow::Status::OK();
      }
      gil::Acquired lock;
      if (arrow::Status st = pull(); !st.ok()) {
        done_ = true;
        iterator_.reset();
        rows_.reset();
        return st;
      }
    }
  }

 private:
  // The refusal of an item that names no batches: a TypeError for a caller
  // that raises what the pull met, and the refusal's own text for every
  // other.
  arrow::Status refuse(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    exception_ = Ref::steal(PyErr_GetRaisedException());
    return arrow_bridge::external_arrow_status(ArrowRecordError::external(std::make_unique<RefusalText>(text)));
  }

  // The set exception as the stream's failure; one that is no error is kept
  // for the caller to raise as it is.
  arrow::Status failure() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
      Ref exception = Ref::steal(PyErr_GetRaisedException());
      Ref text = Ref::steal(PyObject_Str(exception.get()));
      PyErr_Clear();
      std::string name = ::kestrum::py::python_type_name(Py_TYPE(exception.get()));
      interrupt_ = std::move(exception);
      return arrow::Status::Cancelled(name);
    }
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    PyErr_SetRaisedException(Ref::incref(exception.get()).release());
    exception_ = std::move(exception);
    return python_failure();
  }

  // Takes the next item (or chunk) under the interpreter lock.
  arrow::Status pull() {
    if (kind_ == Kind::Records) {
      PyResult<std::shared_ptr<arrow::RecordBatch>> chunk = rows_->next();
      if (!chunk) return failure();
      if (!*chunk) return finish();
      return hold(std::move(*chunk));
    }
    Ref item = Ref::steal(PyIter_Next(iterator_.get()));
    if (!item) {
      if (PyErr_Occurred()) return failure();
      return finish();
    }
    if (kind_ == Kind::Frames) {
      if (!is_frame(item.borrow(), frame_kind_)) {
        PyErr_SetString(PyExc_TypeError, (std::string("expected one ") + std::string(frame_kind_text(frame_kind_)) +
                                          " frame, got " + ::kestrum::py::python_type_name(Py_TYPE(item.get())))
                                             .c_str());
        return failure();
      }
      PyResult<Ref> table = frame_into_pyarrow_table(item.borrow());
      if (!table) return failure();
      PyResult<std::shared_ptr<arrow::RecordBatchReader>> reader = import_stream_capsule(table->borrow());
      if (!reader) return failure();
      current_ = std::move(*reader);
      return arrow::Status::OK();
    }
    PyResult<Ref> streamable = frame_as_arrow(item.borrow());
    if (!streamable) return failure();
    if (*streamable) {
      PyResult<std::shared_ptr<arrow::RecordBatchReader>> reader = import_stream_capsule(streamable->borrow());
      if (!reader) return failure();
      current_ = std::move(*reader);
      return arrow::Status::OK();
    }
    PyResult<bool> batch_like = has_attribute(item.borrow(), "__arrow_c_array__");
    if (!batch_like) return failure();
    if (!*batch_like) return refuse(std::string(kNotBatches) + ::kestrum::py::python_type_name(Py_TYPE(item.get())));
    PyResult<std::shared_ptr<arrow::RecordBatch>> batch = import_batch(item.borrow());
    if (!batch) return failure();
    return hold(std::move(*batch));
  }

  arrow::Status hold(std::shared_ptr<arrow::RecordBatch> batch) { return conform(std::move(batch), &held_); }

  // A batch under the stream's schema: as it is when it carries that schema,
  // else cast onto the stream's root.
  arrow::Status conform(std::shared_ptr<arrow::RecordBatch> batch, std::shared_ptr<arrow::RecordBatch>* out) {
    if (!root_ && !batch->schema()->Equals(*schema_)) {
      ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(root_name_, *schema_);
      if (!root) return arrow_bridge::external_arrow_status(std::move(root.error()));
      root_ = std::move(*root);
    }
    if (!root_) {
      *out = std::move(batch);
      return arrow::Status::OK();
    }
    if (later_ == LaterColumns::Refused) {
      if (ArrowStatus st = check_columns_in_root(batch->schema()); !st) {
        return arrow_bridge::external_arrow_status(std::move(st.error()));
      }
    }
    ArrowResult<std::shared_ptr<arrow::RecordBatch>> conformed =
        cast::batch_onto_stream_schema(slot_, schema_, *root_, std::move(batch), options_);
    if (!conformed) return arrow_bridge::external_arrow_status(std::move(conformed.error()));
    *out = std::move(*conformed);
    return arrow::Status::OK();
  }

  // The cast onto the root keeps only the root's columns (and each record
  // column's own fields), so a column of a later item that the first item
  // lacks would vanish from what is written; a write refuses such an item
  // instead. Checked once per schema met in a row.
  ArrowStatus check_columns_in_root(const std::shared_ptr<arrow::Schema>& schema) {
    if (schema == schema_ || schema == checked_schema_) return {};
    if (checked_schema_ != nullptr && checked_schema_->Equals(*schema)) return {};
    if (ArrowStatus st = columns_within(schema->fields(), root_->dtype().struct_fields(), ""); !st) return st;
    checked_schema_ = schema;
    return {};
  }

  // Every one of `columns` pairs with one of `children` by name (ASCII case
  // ignored), and so on down through record columns and the items of
  // sequences of records; `path` names where the columns sit.
  static ArrowStatus columns_within(const arrow::FieldVector& columns, std::span<const Field> children,
                                    const std::string& path) {
    ArrowResult<std::vector<std::optional<int>>> matched =
        cast::match_fields_ascii_case_insensitive(columns, children);
    if (!matched) return std::move(matched.error());
    std::vector<const Field*> pair(columns.size(), nullptr);
    for (std::size_t k = 0; k < matched->size(); ++k) {
      if ((*matched)[k]) pair[static_cast<std::size_t>(*(*matched)[k])] = &children[k];
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::string name = path + columns[i]->name();
      if (pair[i] == nullptr) {
        return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
            "a later item holds column " + quoted(name) + ", which the first item's columns lack; its values would "
            "not be written"));
      }
      std::shared_ptr<arrow::DataType> type = columns[i]->type();
      const DataType* target = &pair[i]->dtype();
      // A sequence's items, as deep as both sides nest them.
      while (dynamic_cast<const arrow::BaseListType*>(type.get()) != nullptr && target->item_field() != nullptr) {
        type = static_cast<const arrow::BaseListType&>(*type).value_type();
        target = &target->item_field()->dtype();
      }
      if (type->id() == arrow::Type::STRUCT && target->tag() == datatype::DataTypeKindTag::Struct) {
        if (ArrowStatus st = columns_within(type->fields(), target->struct_fields(), name + "."); !st) return st;
      }
    }
    return {};
  }

  arrow::Status finish() {
    done_ = true;
    iterator_.reset();
    rows_.reset();
    return arrow::Status::OK();
  }

  Kind kind_;
  Ref iterator_;
  std::unique_ptr<RowBatchSource> rows_;
  FrameKind frame_kind_ = FrameKind::Pandas;
  std::string root_name_ = "row";
  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<arrow::RecordBatchReader> current_;
  std::shared_ptr<arrow::RecordBatch> held_;
  CastOptions options_;
  LaterColumns later_;
  std::optional<Field> root_;
  cast::BatchPlanSlot slot_;
  std::shared_ptr<arrow::Schema> checked_schema_;
  Ref interrupt_;
  Ref exception_;
  bool done_ = false;
};

}  // namespace

namespace serie_arrow_internal {

PyResult<std::shared_ptr<arrow::RecordBatchReader>> one_batch_reader(std::shared_ptr<arrow::RecordBatch> batch) {
  std::shared_ptr<arrow::Schema> schema = batch->schema();
  auto reader = arrow::RecordBatchReader::Make({std::move(batch)}, std::move(schema));
  if (!reader.ok()) return raise_arrow(reader.status());
  return std::move(*reader);
}

// The stream over a row source whose first chunk is built now, so a wrong
// first record fails the call.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> stream_of_rows(std::unique_ptr<RowBatchSource> rows,
                                                                   const CastOptions& options, LaterColumns later) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> chunk, rows->next());
  if (!chunk) return raise_message(PyExc_ValueError, "expected at least one row to take a schema from, got none");
  std::shared_ptr<arrow::Schema> schema = chunk->schema();
  auto reader = std::make_shared<PythonItemsReader>(PythonItemsReader::Kind::Records, Ref(), std::move(schema),
                                                    nullptr, std::move(chunk), options, later);
  reader->set_records(std::move(rows));
  return std::shared_ptr<arrow::RecordBatchReader>(std::move(reader));
}

// The rows argument of the stream members as one stream: a stream-like
// object (read lazily), a record batch, or an iterable of stream-likes or of
// records, whose first item fixes the schema and whose later items are
// pulled only as the stream is read.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> rows_reader_from_python(Borrowed o, const CastOptions& options,
                                                                            LaterColumns later) {
  KS_PY_ASSIGN(Ref streamable, frame_as_arrow(o));
  if (streamable) return import_stream_capsule(streamable.borrow());
  KS_PY_ASSIGN(bool batch_like, has_attribute(o, "__arrow_c_array__"));
  if (batch_like) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(o));
    return one_batch_reader(std::move(batch));
  }
  KS_PY_ASSIGN(bool mapping, is_mapping(o));
  if (mapping) {
    return raise_message(PyExc_TypeError,
                         "expected rows, got one mapping; wrap it in a list to write it as a single row, or pass "
                         "pyarrow.table(mapping) to write it as columns");
  }
  Ref iterator = Ref::steal(PyObject_GetIter(o.get()));
  if (!iterator || PyUnicode_Check(o.get()) || PyBytes_Check(o.get())) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError, kNotAStream);
  }
  Ref first = Ref::steal(PyIter_Next(iterator.get()));
  if (!first) {
    if (PyErr_Occurred()) return error_set();
    return raise_message(PyExc_ValueError, "expected at least one item to take a schema from, got an empty iterable");
  }
  using Kind = PythonItemsReader::Kind;
  KS_PY_ASSIGN(Ref first_stream, frame_as_arrow(first.borrow()));
  if (first_stream) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> current, import_stream_capsule(first_stream.borrow()));
    std::shared_ptr<arrow::Schema> schema = current->schema();
    return std::shared_ptr<arrow::RecordBatchReader>(std::make_shared<PythonItemsReader>(
        Kind::Streams, std::move(iterator), std::move(schema), std::move(current), nullptr, options, later));
  }
  KS_PY_ASSIGN(bool first_batch_like, has_attribute(first.borrow(), "__arrow_c_array__"));
  if (first_batch_like) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(first.borrow()));
    std::shared_ptr<arrow::Schema> schema = batch->schema();
    return std::shared_ptr<arrow::RecordBatchReader>(std::make_shared<PythonItemsReader>(
        Kind::Streams, std::move(iterator), std::move(schema), nullptr, std::move(batch), options, later));
  }
  return stream_of_rows(std::make_unique<RowBatchSource>(std::move(iterator), std::move(first), RowChunking{}),
                        options, later);
}

}  // namespace serie_arrow_internal

using serie_arrow_internal::stream_of_rows;

PyResult<std::shared_ptr<arrow::RecordBatchReader>> records_stream(Ref iterator, Ref first, RowChunking chunking) {
  return stream_of_rows(std::make_unique<RowBatchSource>(std::move(iterator), std::move(first), std::move(chunking)),
                        {}, LaterColumns::Refused);
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> frames_stream(Ref iterator, FrameKind kind,
                                                                  std::string_view root_name,
                                                                  const CastOptions& options) {
  Ref first = Ref::steal(PyIter_Next(iterator.get()));
  if (!first) {
    if (PyErr_Occurred()) return error_set();
    return raise_message(PyExc_ValueError, "expected at least one item to take a schema from, got an empty iterable");
  }
  if (!is_frame(first.borrow(), kind)) {
    return raise_message(PyExc_TypeError, std::string("expected one ") + std::string(frame_kind_text(kind)) +
                                              " frame, got " + ::kestrum::py::python_type_name(Py_TYPE(first.get())));
  }
  KS_PY_ASSIGN(Ref table, frame_into_pyarrow_table(first.borrow()));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> current, import_stream_capsule(table.borrow()));
  std::shared_ptr<arrow::Schema> schema = current->schema();
  // The first frame's root, under the options' name, is what the later
  // frames are cast onto; one it cannot describe is refused now.
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(root_name, *schema);
  if (!root) return render_arrow_record_error(std::move(root.error()));
  auto reader = std::make_shared<PythonItemsReader>(PythonItemsReader::Kind::Frames, std::move(iterator),
                                                    std::move(schema), std::move(current), nullptr, options,
                                                    LaterColumns::Refused);
  reader->set_frames(kind, std::string(root_name));
  return std::shared_ptr<arrow::RecordBatchReader>(std::move(reader));
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> rows_stream_from_python(Borrowed o) {
  // Rows about to be written: a later batch's value that does not convert to
  // the first batch's column fails the write instead of being written null.
  CastOptions write_cast;
  write_cast.safe = false;
  return rows_reader_from_python(o, write_cast, LaterColumns::Refused);
}

Ref take_stream_interrupt(const std::shared_ptr<arrow::RecordBatchReader>& reader) {
  if (auto* items = dynamic_cast<PythonItemsReader*>(reader.get())) return items->take_interrupt();
  return Ref();
}

Ref take_stream_exception(const std::shared_ptr<arrow::RecordBatchReader>& reader) {
  if (auto* items = dynamic_cast<PythonItemsReader*>(reader.get())) {
    if (Ref interrupt = items->take_interrupt()) return interrupt;
    return items->take_exception();
  }
  return Ref();
}

namespace serie_arrow_internal {

PyResult<Batches> batches_from_python(Borrowed o, const CastOptions& options) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, rows_reader_from_python(o, options));
  Batches out;
  out.schema = reader->schema();
  KS_PY_TRY(read_stream(reader, out));
  return out;
}

// The chunks of a stream: one record column per batch under the root `row`.
PyResult<ChunkedSerie> chunks_of_batches(const Batches& in, const std::optional<Field>& root,
                                         const CastOptions& options) {
  ArrowResult<Field> own = arrow_bridge::field_from_arrow_schema("row", *in.schema);
  if (!own) return render_arrow_record_error(std::move(own.error()));
  // One plan for the stream's schema, compiled before any batch is cast.
  std::shared_ptr<cast::ArrowCastPlan> plan;
  if (root && !(*root == *own)) { KS_PY_ASSIGN(plan, plan_between(*own, *root, options)); }
  std::vector<Serie> chunks;
  chunks.reserve(in.batches.size());
  for (const auto& batch : in.batches) {
    auto array = batch->ToStructArray();
    if (!array.ok()) return raise_arrow(array.status());
    KS_PY_ASSIGN(Serie chunk,
                 from_core(cast::serie_from_outside_arrow(
                     *own, std::move(*array), in.checked ? serie::BufferCheck::Done : serie::BufferCheck::Full)));
    if (plan) { KS_PY_ASSIGN(chunk, cast_through(*plan, chunk)); }
    chunks.push_back(std::move(chunk));
  }
  return chunked_serie::new_chunked_serie(root ? *root : *own, std::move(chunks));
}

PyStatus check_table_root(const Field& root) { return from_core(cast::check_table_root(root)); }

// ---- Classifying Python objects -------------------------------------------------------------

constexpr std::string_view kHandedOver = "SerieReader was already handed over by into_arrow_reader";

// The rest of a reader object's columns as an Arrow stream of its schema,
// leaving it handed over; it keeps its root.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> take_reader(SerieReaderObject* o) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  if (o->value.handed_over) return raise_message(PyExc_ValueError, kHandedOver);
  o->value.handed_over = true;
  serie::SerieReader& r = o->value.reader;
  return cast::reader_into_arrow_reader(serie::SerieReader(r.root(), r.schema(), r.step(), r.take_source()));
}

PyResult<Input> classify(Borrowed o) {
  Input in;
  // An object of the module that one of its own members is changing at this
  // moment fails its class test and goes on to the later ones.
  if (SerieObject* s = serie_object_of(o)) {
    if (PyResult<Serie> held = held_serie(s)) {
      in.kind = Input::Kind::Column;
      in.column = std::move(*held);
      return in;
    }
    PyErr_Clear();
  }
  if (ChunkedSerieObject* s = chunked_serie_object_of(o)) {
    if (PyResult<SharedBorrow> hold = SharedBorrow::take(s->borrow)) {
      in.kind = Input::Kind::Chunked;
      in.chunked = s->value;
      return in;
    }
    PyErr_Clear();
  }
  if (SerieReaderObject* r = serie_reader_object_of(o)) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, take_reader(r));
    in.kind = Input::Kind::Stream;
    in.root = r->value.reader.root();
    in.stream.schema = reader->schema();
    KS_PY_TRY(read_stream(reader, in.stream));
    return in;
  }
  Ref arrow_array;
  if (type_is_named(o, "polars", "Series")) {
    KS_PY_ASSIGN(arrow_array, checked(PyObject_CallMethod(o.get(), "to_arrow", nullptr)));
  } else if (type_is_named(o, "pandas", "Series")) {
    KS_PY_ASSIGN(Ref array_type, pyarrow_attribute("Array"));
    KS_PY_ASSIGN(arrow_array, checked(PyObject_CallMethod(array_type.get(), "from_pandas", "O", o.get())));
  } else if (type_is_named(o, "numpy", "ndarray")) {
    KS_PY_ASSIGN(Ref ndim_object, checked(PyObject_GetAttrString(o.get(), "ndim")));
    long ndim = PyLong_AsLong(ndim_object.get());
    if (ndim == -1 && PyErr_Occurred()) return error_set();
    if (ndim != 1) {
      return raise_message(PyExc_TypeError, "expected a one-dimensional numpy array; Arrow has no " + std::to_string(ndim) +
                                                "-dimensional column, so reshape it or build a fixed_size_serie column");
    }
    KS_PY_ASSIGN(Ref dtype, checked(PyObject_GetAttrString(o.get(), "dtype")));
    KS_PY_ASSIGN(Ref names, checked(PyObject_GetAttrString(dtype.get(), "names")));
    KS_PY_ASSIGN(Ref pa_array, pyarrow_attribute("array"));
    if (names.get() == Py_None) {
      KS_PY_ASSIGN(arrow_array, checked(PyObject_CallOneArg(pa_array.get(), o.get())));
    } else {
      KS_PY_ASSIGN(Ref columns, checked(PyList_New(0)));
      KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(names.get())));
      for (;;) {
        Ref name = Ref::steal(PyIter_Next(iterator.get()));
        if (!name) {
          if (PyErr_Occurred()) return error_set();
          break;
        }
        KS_PY_ASSIGN(Ref part, checked(PyObject_GetItem(o.get(), name.get())));
        KS_PY_ASSIGN(Ref array, checked(PyObject_CallOneArg(pa_array.get(), part.get())));
        KS_PY_TRY(checked_status(PyList_Append(columns.get(), array.get())));
      }
      KS_PY_ASSIGN(Ref batch_type, pyarrow_attribute("RecordBatch"));
      KS_PY_ASSIGN(Ref from_arrays, checked(PyObject_GetAttrString(batch_type.get(), "from_arrays")));
      KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, columns.get())));
      KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:O}", "names", names.get())));
      KS_PY_ASSIGN(Ref batch, checked(PyObject_Call(from_arrays.get(), args.get(), kwargs.get())));
      KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> imported, import_batch(batch.borrow()));
      in.kind = Input::Kind::Column;
      KS_PY_ASSIGN(in.column, column_of_batch(imported, "row"));
      return in;
    }
  }
  if (arrow_array) {
    KS_PY_ASSIGN(ImportedArray imported, import_array(arrow_array.borrow()));
    in.kind = Input::Kind::Column;
    KS_PY_ASSIGN(in.column, column_of_array(imported, "item"));
    return in;
  }
  // The pyarrow classes, when pyarrow is there to ask.
  Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) PyErr_Clear();
  if (pyarrow) {
    KS_PY_ASSIGN(bool batch, is_pyarrow_instance(o, "RecordBatch"));
    if (batch) {
      KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> imported, import_batch(o));
      in.kind = Input::Kind::Column;
      KS_PY_ASSIGN(in.column, column_of_batch(imported, "row"));
      return in;
    }
    KS_PY_ASSIGN(bool table, is_pyarrow_instance(o, "Table"));
    KS_PY_ASSIGN(bool reader, is_pyarrow_instance(o, "RecordBatchReader"));
    if (table || reader) {
      in.kind = Input::Kind::Stream;
      KS_PY_ASSIGN(in.stream, batches_from_python(o));
      return in;
    }
    KS_PY_ASSIGN(bool chunked, is_pyarrow_instance(o, "ChunkedArray"));
    if (chunked) {
      in.kind = Input::Kind::Chunked;
      KS_PY_ASSIGN(Ref chunks, checked(PyObject_GetAttrString(o.get(), "chunks")));
      std::vector<ImportedArray> arrays;
      if (PyList_Size(chunks.get()) == 0) {
        KS_PY_ASSIGN(Ref combined, checked(PyObject_CallMethod(o.get(), "combine_chunks", nullptr)));
        KS_PY_ASSIGN(ImportedArray empty, import_array(combined.borrow()));
        KS_PY_ASSIGN(Serie own, column_of_array(empty, "item"));
        in.chunked = chunked_serie::new_chunked_serie(own.typed()->field, {});
        return in;
      }
      for (Py_ssize_t i = 0; i < PyList_Size(chunks.get()); ++i) {
        KS_PY_ASSIGN(ImportedArray a, import_array(PyList_GET_ITEM(chunks.get(), i)));
        arrays.push_back(std::move(a));
      }
      KS_PY_ASSIGN(in.chunked, chunks_of_arrays(std::move(arrays), std::nullopt));
      return in;
    }
    KS_PY_ASSIGN(bool array, is_pyarrow_instance(o, "Array"));
    if (array) {
      KS_PY_ASSIGN(ImportedArray imported, import_array(o));
      in.kind = Input::Kind::Column;
      KS_PY_ASSIGN(in.column, column_of_array(imported, "item"));
      return in;
    }
    KS_PY_ASSIGN(bool scalar, is_pyarrow_instance(o, "Scalar"));
    if (scalar) {
      KS_PY_ASSIGN(Ref type, checked(PyObject_GetAttrString(o.get(), "type")));
      KS_PY_ASSIGN(Ref pa_array, pyarrow_attribute("array"));
      KS_PY_ASSIGN(Ref items, checked(Py_BuildValue("[O]", o.get())));
      KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, items.get())));
      KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:O}", "type", type.get())));
      KS_PY_ASSIGN(Ref one, checked(PyObject_Call(pa_array.get(), args.get(), kwargs.get())));
      KS_PY_ASSIGN(ImportedArray imported, import_array(one.borrow()));
      in.kind = Input::Kind::Column;
      in.arrow_scalar = true;
      KS_PY_ASSIGN(in.column, column_of_array(imported, "value"));
      return in;
    }
  }
  KS_PY_ASSIGN(Ref streamable, frame_as_arrow(o));
  if (streamable) {
    in.kind = Input::Kind::Stream;
    KS_PY_ASSIGN(in.stream, batches_from_python(o));
    return in;
  }
  KS_PY_ASSIGN(bool exports_array, has_attribute(o, "__arrow_c_array__"));
  if (exports_array) {
    KS_PY_ASSIGN(ImportedArray imported, import_array(o));
    in.kind = Input::Kind::Column;
    KS_PY_ASSIGN(in.column, column_of_array(imported, "item"));
    return in;
  }
  return in;
}

}  // namespace serie_arrow_internal

PyResult<Field> schema_from_python(Borrowed o, std::string_view root_name) {
  if (!is_field(o) && !PyUnicode_Check(o.get())) {
    Ref schema_type = Ref::steal(PyImport_ImportModule("pyarrow"));
    if (schema_type) schema_type = Ref::steal(PyObject_GetAttrString(schema_type.get(), "Schema"));
    int is_schema = schema_type ? PyObject_IsInstance(o.get(), schema_type.get()) : -1;
    if (is_schema < 0) PyErr_Clear();
    if (is_schema == 1) {
      KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> schema, import_arrow_schema(o));
      ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(root_name, *schema);
      if (!root) return render_arrow_record_error(std::move(root.error()));
      return std::move(*root);
    }
  }
  return field_from_python(o);
}

namespace serie_arrow_internal {

// Rows of built-in values in a list or tuple, under a field given as a
// Field, its text or a pyarrow.Schema, written straight into the column's
// buffers (row_appenders.h); nothing when that path does not take them, and
// the general one then reads the field again and gives its answer.
std::optional<Serie> direct_rows_column(Borrowed o, Borrowed field_arg) {
  if (field_arg.get() == nullptr || field_arg.get() == Py_None) return std::nullopt;
  if (Py_TYPE(o.get()) != &PyList_Type && Py_TYPE(o.get()) != &PyTuple_Type) return std::nullopt;
  if (!is_field(field_arg) && !PyUnicode_CheckExact(field_arg.get()) && !type_is_named(field_arg, "pyarrow", "Schema")) {
    return std::nullopt;
  }
  PyResult<Field> field = schema_from_python(field_arg, "row");
  if (!field) {
    PyErr_Clear();
    return std::nullopt;
  }
  return column_of_plain_rows(*field, o);
}

// A value that is not columnar, read as one column: a sequence as its rows,
// any other value as one row. Under a field the rows are checked against it;
// without one the field is inferred from the value.
PyResult<Serie> column_of_value(Borrowed o, Borrowed field_arg) {
  if (std::optional<Serie> direct = direct_rows_column(o, field_arg)) return std::move(*direct);
  PyResult<Scalar> value = scalar_from_python(o);
  if (!value) {
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    Ref message = Ref::steal(PyObject_Str(exception.get()));
    if (!message) return error_set();
    std::string text =
        "expected a pyarrow Scalar, Array, ChunkedArray, RecordBatch, Table, RecordBatchReader, Dataset or Scanner, "
        "a pandas or polars frame or series, a numpy array, an Arrow C data or stream exporter, or a value a Scalar "
        "can hold, got " +
        python_type_name(o) + ": " + PyUnicode_AsUTF8(message.get());
    return raise_message(PyExc_TypeError, text);
  }
  const bool sequence = scalar::is_serie_kind(value->kind());
  std::optional<Field> field;
  if (field_arg.get() != nullptr && field_arg.get() != Py_None) {
    KS_PY_ASSIGN(field, schema_from_python(field_arg, "row"));
  }
  if (field) {
    scalar::Run rows;
    if (sequence) {
      std::span<const Scalar> items = value->serie_items();
      rows.assign(items.begin(), items.end());
    } else {
      rows.push_back(std::move(*value));
    }
    return column_of_rows(std::move(*field), std::move(rows));
  }
  if (sequence) {
    KS_PY_ASSIGN(Field item, from_core(serie::infer_array_item_field(*value)));
    std::span<const Scalar> items = value->serie_items();
    return column_of_rows(std::move(item), scalar::Run(items.begin(), items.end()));
  }
  KS_PY_ASSIGN(DataType dtype, from_core(serie::infer_field_from_value(*value)));
  const bool null = value->is_null();
  return column_of_rows(field::new_field("value", std::move(dtype), null), scalar::Run{std::move(*value)});
}

// The chunks of imported arrays: one field (the given one, or the first
// array's under `item`, nullable when any array holds a null), every array
// taken into it: as it is when already laid out as the field, else through
// a plan kept while the arrays keep one Arrow type.
PyResult<ChunkedSerie> chunks_of_arrays(std::vector<ImportedArray> arrays, const std::optional<Field>& given,
                                        const CastOptions& options) {
  std::optional<Field> field = given;
  if (!field) {
    if (arrays.empty()) {
      return render_arrow_record_error(ArrowRecordError::incompatible_schema(
          Text::from_static("a chunked serie of no array names no field; pass one")));
    }
    KS_PY_ASSIGN(field, from_core(field::field_from_arrow_field(arrays[0].field->WithName("item"))));
    for (std::size_t i = 1; i < arrays.size(); ++i) {
      if (!arrays[i].array->type()->Equals(*arrays[0].array->type())) {
        KS_PY_ASSIGN(Field chunk_field, from_core(field::field_from_arrow_field(arrays[i].field)));
        return render_arrow_record_error(chunked_serie::chunk_mismatch_error(i, *field, chunk_field.dtype()));
      }
    }
    // Every array is checked and typed by itself; the field is nullable when
    // any chunk holds a null, and every chunk is put under that one field.
    std::vector<Serie> chunks;
    chunks.reserve(arrays.size());
    bool nullable = false;
    // Arrays imported under one Arrow field (a stream's) read it once, and
    // their chunks share the one field read.
    const arrow::Field* read_from = nullptr;
    std::optional<Field> read;
    for (ImportedArray& a : arrays) {
      if (a.field.get() != read_from || !read) {
        KS_PY_ASSIGN(read, from_core(field::field_from_arrow_field(a.field->WithName("item"))));
        read->set_nullable(true);
        read_from = a.field.get();
      }
      KS_PY_ASSIGN(Serie chunk, from_core(cast::serie_from_outside_arrow(*read, a.array, buffer_check(a))));
      nullable = nullable || serie::serie_null_count(chunk) > 0;
      chunks.push_back(std::move(chunk));
    }
    // A chunk that holds the first chunk's field differs from the answer's
    // in its nullability alone.
    const Field first = chunks.front().typed()->field;
    field = first;
    field->set_nullable(nullable);
    for (Serie& chunk : chunks) {
      const Field& held = chunk.typed()->field;
      if (held.shares_rep(*field)) continue;
      if (held.shares_rep(first) || !(held == *field)) chunk.make_unique().field = *field;
    }
    return chunked_serie::new_chunked_serie(std::move(*field), std::move(chunks));
  }
  std::vector<Serie> chunks;
  chunks.reserve(arrays.size());
  KS_PY_ASSIGN(std::shared_ptr<arrow::DataType> projected, from_core(datatype::datatype_to_arrow(field->dtype())));
  std::shared_ptr<cast::ArrowCastPlan> plan;
  std::shared_ptr<arrow::DataType> plan_type;
  for (ImportedArray& a : arrays) {
    if (a.array->type()->Equals(*projected)) {
      KS_PY_ASSIGN(Serie chunk, from_core(cast::serie_from_outside_arrow(*field, std::move(a.array), buffer_check(a))));
      chunks.push_back(std::move(chunk));
    } else {
      KS_PY_ASSIGN(Serie own, column_of_array(a, field->name()));
      if (plan == nullptr || !plan_type->Equals(*a.array->type())) {
        KS_PY_ASSIGN(plan, plan_between(own.typed()->field, *field, options));
        plan_type = a.array->type();
      }
      KS_PY_ASSIGN(Serie chunk, cast_through(*plan, own));
      chunks.push_back(std::move(chunk));
    }
  }
  return chunked_serie::new_chunked_serie(std::move(*field), std::move(chunks));
}

}  // namespace serie_arrow_internal

}  // namespace kestrum::py
