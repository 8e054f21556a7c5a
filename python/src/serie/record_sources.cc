// The record writes' inputs as native batches and streams.
#include "kspy/serie/record_sources.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <string>

#include "kestrum/arrow/readers.h"
#include "kestrum/arrow/schema.h"
#include "kspy/field/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {
namespace {

// The type name is joined on directly, so `expected` has to end in "got " with its space. The
// returned error converts to any `PyResult`, which lets functions of different result types share
// it.
std::unexpected<ErrorSet> refuse(std::string_view expected, Borrowed value) {
  return raise_message(PyExc_TypeError, std::string(expected) + python_type_name(Py_TYPE(value.get())));
}

PyResult<bool> has_stream_export(Borrowed value) {
  Ref attribute = Ref::steal(PyObject_GetAttrString(value.get(), "__arrow_c_stream__"));
  if (attribute) return true;
  // Only a missing attribute means no. Another exception, such as one raised inside a property, is
  // passed on and not mistaken for an object without the export.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
  PyErr_Clear();
  return false;
}

// A stream of no batch under the columns of a tabular root.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> empty_stream(const Field& root) {
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::expect_tabular_field(root);
  if (!schema) return render_arrow_record_error(std::move(schema.error()));
  // The schema is given outright because an empty list has no first batch to take one from.
  auto reader = arrow::RecordBatchReader::Make({}, std::move(*schema));
  if (!reader.ok()) return raise_message(PyExc_ValueError, reader.status().ToString());
  return std::move(*reader);
}

PyResult<bool> is_dataclass_instance(Borrowed value) {
  // `dataclasses.is_dataclass` is also true for the class itself, so types are ruled out first and
  // only instances pass.
  if (PyType_Check(value.get())) return false;
  KS_PY_ASSIGN(Ref dataclasses, checked(PyImport_ImportModule("dataclasses")));
  KS_PY_ASSIGN(Ref is_dataclass, checked(PyObject_GetAttrString(dataclasses.get(), "is_dataclass")));
  KS_PY_ASSIGN(Ref answer, checked(PyObject_CallOneArg(is_dataclass.get(), value.get())));
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return error_set();
  return truth == 1;
}

}  // namespace

PyResult<std::shared_ptr<arrow::RecordBatch>> record_batch_from_python(Borrowed value) {
  KS_PY_ASSIGN(bool batch, is_pyarrow_instance(value, "RecordBatch"));
  if (!batch) return refuse("expected a pyarrow.RecordBatch, got ", value);
  return import_checked_batch(value);
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> table_reader_from_python(Borrowed value) {
  // Asks for the class itself, not for a stream export, so other objects that could export a
  // stream are still refused.
  KS_PY_ASSIGN(bool table, is_pyarrow_instance(value, "Table"));
  if (!table) return refuse("expected a pyarrow.Table, got ", value);
  return import_stream_capsule(value);
}

// Accepts and refuses exactly what `table_reader_from_python` does; only the import call differs.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> unchecked_table_reader_from_python(Borrowed value) {
  KS_PY_ASSIGN(bool table, is_pyarrow_instance(value, "Table"));
  if (!table) return refuse("expected a pyarrow.Table, got ", value);
  return import_unchecked_stream_capsule(value);
}

// All judging of the input happens in the unchecked form. This adds the checking wrapper and
// nothing else, so a change to what is accepted belongs there.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> reader_from_python(Borrowed value) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, unchecked_reader_from_python(value));
  return arrow_bridge::checked_reader(std::move(reader));
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> unchecked_reader_from_python(Borrowed value) {
  static constexpr std::string_view kExpected = "expected a pyarrow.RecordBatchReader or Arrow C stream reader, got ";
  // Frames, tables and batches are refused by class first, since they can carry
  // `__arrow_c_stream__` themselves and would pass the export test below.
  if (is_frame(value, FrameKind::Pandas) || is_frame(value, FrameKind::Polars)) return refuse(kExpected, value);
  KS_PY_ASSIGN(bool table, is_pyarrow_instance(value, "Table"));
  KS_PY_ASSIGN(bool batch, is_pyarrow_instance(value, "RecordBatch"));
  if (table || batch) return refuse(kExpected, value);
  KS_PY_ASSIGN(bool reader, is_pyarrow_instance(value, "RecordBatchReader"));
  // The attribute is looked up only when the class test has failed; a `RecordBatchReader` needs no
  // second proof.
  if (!reader) { KS_PY_ASSIGN(reader, has_stream_export(value)); }
  if (!reader) return refuse(kExpected, value);
  return import_unchecked_stream_capsule(value);
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> frame_reader_from_python(Borrowed value, FrameKind kind) {
  if (!is_frame(value, kind)) {
    return refuse("expected one " + std::string(frame_kind_text(kind)) + " frame, got ", value);
  }
  KS_PY_ASSIGN(Ref table, frame_into_pyarrow_table(value));
  return import_stream_capsule(table.borrow());
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> frames_reader_from_python(Borrowed value, FrameKind kind,
                                                                              const options::RecordOptions& options) {
  // A single frame must be caught before iteration is tried, as a frame is itself iterable and
  // would be walked by its columns.
  if (is_frame(value, kind)) return frame_reader_from_python(value, kind);
  Ref iterator = Ref::steal(PyObject_GetIter(value.get()));
  if (!iterator) {
    PyErr_Clear();
    return refuse("expected a " + std::string(frame_kind_text(kind)) + " frame or an iterable of them, got ", value);
  }
  cast::CastOptions cast;
  // Only `safe` is carried over from the record options; the other cast settings keep their
  // defaults. No frame has been pulled yet, so a wrong item is not noticed in this function.
  cast.safe = options.common().safe;
  return frames_stream(std::move(iterator), kind, options::record_options_name(options), cast);
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> records_reader_from_python(Borrowed value,
                                                                               options::RecordOptions& options) {
  KS_PY_ASSIGN(bool mapping, is_mapping(value));
  // Iterating a mapping gives its keys, so one record passed bare would be read as a row per key.
  // It is refused only if it also has a `keys` attribute.
  if (mapping) {
    KS_PY_ASSIGN(bool keyed, [&]() -> PyResult<bool> {
      Ref keys = Ref::steal(PyObject_GetAttrString(value.get(), "keys"));
      if (keys) return true;
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
      PyErr_Clear();
      return false;
    }());
    if (keyed) return raise_message(PyExc_TypeError, "expected an iterable of records, got one mapping; wrap it in a list");
  }
  Ref iterator = Ref::steal(PyObject_GetIter(value.get()));
  if (!iterator) {
    PyErr_Clear();
    return refuse("expected an iterable of mapping, sequence, or dataclass records, got ", value);
  }
  // One record is pulled early to tell empty input from a failing iterator and to look for a
  // dataclass. It has left the iterator, so it must be handed on below or the first row would be
  // lost.
  Ref first = Ref::steal(PyIter_Next(iterator.get()));
  const options::CommonRecordSettings& common = options.common();
  if (!first) {
    if (PyErr_Occurred()) return error_set();
    // Empty input is fine when a field is declared and becomes a stream of no batch. Without one
    // there is no record to learn columns from, so it raises.
    if (common.field) return empty_stream(*common.field);
    return raise_message(PyExc_ValueError, "empty records cannot infer a field; declare options.field");
  }
  // A declared field wins over the dataclass's own, and only the first record is looked at.
  if (!common.field) {
    KS_PY_ASSIGN(bool dataclass, is_dataclass_instance(first.borrow()));
    if (dataclass) {
      KS_PY_ASSIGN(Field field, field_from_python(first.borrow()));
      // Written into the caller's options, so the field found here is still set there after this
      // returns.
      options::set_record_options_field(options, std::move(field));
    }
  }
  RowChunking chunking;
  // The default batch size stays unless one was set. The two settings after it are passed on as
  // they are, unset included.
  if (common.batch_row_size) chunking.batch_rows = *common.batch_row_size;
  chunking.commit_period = common.commit_row_size;
  chunking.budget = common.max_row_size;
  if (common.field) {
    ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::arrow_schema_with_dictionary_ids(*common.field);
    if (!schema) return render_arrow_record_error(std::move(schema.error()));
    chunking.declared = std::move(*schema);
  }
  // Order matters to the reader of these two: for records 10, 20, 30, `first` holds 10 and the
  // iterator goes on with 20.
  return records_stream(std::move(iterator), std::move(first), std::move(chunking));
}

}  // namespace kestrum::py
