// The Serie, ChunkedSerie and Scalar members that cross into Arrow: the
// constructors from fields and from Arrow data, the casts, the exports as
// pyarrow, pandas, polars and NumPy objects, the module function combined
// and the SerieReader class.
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
#include "kestrum/iceberg/serie_rows.h"
#include "kspy/glue/gil.h"
#include "kestrum/serie/infer.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/serie/read_rows.h"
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
using serie_arrow_internal::cast_options;
using serie_arrow_internal::python_type_name;
using serie_arrow_internal::has_attribute;
using serie_arrow_internal::raise_arrow;
using serie_arrow_internal::ImportedArray;
using serie_arrow_internal::import_array;
using serie_arrow_internal::import_stream_arrays;
using serie_arrow_internal::import_batch;
using serie_arrow_internal::column_of_array;
using serie_arrow_internal::pyarrow_array_class;
using serie_arrow_internal::column_of_batch;
using serie_arrow_internal::Batches;
using serie_arrow_internal::frame_as_arrow;
using serie_arrow_internal::one_batch_reader;
using serie_arrow_internal::rows_reader_from_python;
using serie_arrow_internal::batches_from_python;
using serie_arrow_internal::chunks_of_batches;
using serie_arrow_internal::check_table_root;
using serie_arrow_internal::Input;
using serie_arrow_internal::take_reader;
using serie_arrow_internal::LaterColumns;
using serie_arrow_internal::chunks_of_arrays;
using serie_arrow_internal::classify;
using serie_arrow_internal::column_of_value;

namespace {

// ---- Exports ---------------------------------------------------------------------------------

PyResult<Serie> held_column(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(as_object<SerieObject>(self)));
  // A run has no typed part, and batch_of_column and the scalar exports read the column's field or
  // buffers straight after this call. Refusing the run here gives every Serie export one and the
  // same record error, before any Arrow structure has been allocated.
  if (column.is_run()) {
    return render_error(
        Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field")));
  }
  return column;
}

// The record root of a column: its own field when a record, else a record
// named `row` whose one child is the column's field.
Field record_root_for_field(const Field& field) {
  // A price column of integers gets the root row with the single child price, and that root is not
  // nullable. A record column keeps its own field untouched, so its name and its nullable flag go
  // on into the exported schema instead of "row" and false.
  if (field.dtype().tag() == datatype::DataTypeKindTag::Struct) return field;
  return field::new_field("row", datatype::struct_datatype({field}), false);
}

// The column as one record batch of its root.
PyResult<std::pair<Field, std::shared_ptr<arrow::RecordBatch>>> batch_of_column(const Serie& column) {
  // The column must be typed: typed() is read here without a test, so callers refuse a run first.
  // The buffers are not copied; a record column is taken apart into its children, and any other
  // column becomes the only column of the batch.
  const Field& field = column.typed()->field;
  Field root = record_root_for_field(field);
  std::shared_ptr<arrow::Array> array = column.typed()->array;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  if (field.dtype().tag() == datatype::DataTypeKindTag::Struct) {
    // A record batch has columns but no validity of its own. Taking a record column apart would
    // drop its top-level null marks and turn absent rows into ordinary ones, so a column of three
    // rows with one absent is refused with "holds 1 absent rows".
    if (uint64_t nulls = serie::serie_null_count(column); nulls > 0) {
      return render_arrow_record_error(ArrowRecordError::incompatible_schema(Text::copy_unchecked(
          "record column " + quoted(field.name()) + " holds " + std::to_string(nulls) +
          " absent rows, which a table cannot state")));
    }
    const auto& sa = static_cast<const arrow::StructArray&>(*array);
    // StructArray::field(i) gives the child cut to the parent's offset and length, where the raw
    // child data would not be. A record column that is a slice therefore yields children that line
    // up with array->length() below.
    for (int i = 0; i < sa.num_fields(); ++i) columns.push_back(sa.field(i));
  } else {
    columns.push_back(array);
  }
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::root_into_arrow_schema(root);
  if (!schema) return render_arrow_record_error(std::move(schema.error()));
  // The projection may spell nested names as the field does; the batch is
  // seen under the schema's types, buffers shared.
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    // RecordBatch::Make does not compare its columns with the schema, so a differing type has to
    // be settled here. View reinterprets the same buffers under the wanted type and fails when the
    // two layouts do not correspond, which is raised as the Arrow error.
    const auto& want = (*schema)->field(i)->type();
    if (!columns[i]->type()->Equals(*want)) {
      auto viewed = columns[i]->View(want);
      if (!viewed.ok()) return raise_arrow(viewed.status());
      columns[i] = std::move(*viewed);
    }
  }
  // The row count comes from the array and not from the first column, because a record with no
  // fields has rows but leaves the columns vector empty.
  return std::pair{std::move(root), arrow::RecordBatch::Make(*schema, array->length(), std::move(columns))};
}

}  // namespace

// The reader travels through a C stream struct on this stack frame: Arrow fills it, and pyarrow
// gets its address as an integer and moves the contents out before the call returns. The frame can
// then go away while the pyarrow reader lives on.
PyResult<Ref> stream_into_pyarrow(const std::shared_ptr<arrow::RecordBatchReader>& reader) {
  ArrowArrayStream stream{};
  if (arrow::Status st = arrow::ExportRecordBatchReader(kestrum::field::c_crossing_reader(reader), &stream); !st.ok()) {
    return raise_arrow(st);
  }
  Ref answer;
  // A failed lookup of the class does not return at once. It falls through with an empty answer,
  // so that the exported stream is still released below before the Python error is reported.
  if (PyResult<Ref> k = pyarrow_attribute("RecordBatchReader"); k) {
    answer = Ref::steal(PyObject_CallMethod(k->get(), "_import_from_c", "K",
                                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&stream))));
  }
  // An importer that takes a C stream over sets its release pointer to null. A pointer still set
  // here means that pyarrow never took the stream, because the lookup failed or the call raised
  // early, and the reader behind it would leak without this call.
  if (stream.release != nullptr) stream.release(&stream);
  if (!answer) return error_set();
  return answer;
}

namespace {

// The one-batch stream of a column and the one-batch-per-chunk stream of a
// chunked column (defined with the readers below).
PyResult<std::shared_ptr<arrow::RecordBatchReader>> column_stream(const Serie& column);
PyResult<std::shared_ptr<arrow::RecordBatchReader>> chunked_stream(const ChunkedSerie& chunked);

PyResult<Ref> column_reader(const Serie& column) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, column_stream(column));
  return stream_into_pyarrow(stream);
}

}  // namespace

// Imports the package and, on failure, rebuilds the error around the first one. A missing polars
// gives "reading rows as polars frames needs polars installed, and importing it failed:
// ModuleNotFoundError: No module named 'polars'". The type raised is ImportError whatever the
// import itself raised.
PyResult<Ref> import_frame_package(const char* package) {
  Ref module = Ref::steal(PyImport_ImportModule(package));
  if (module) return module;
  // Taking the exception also clears the error indicator, so that str() below can run Python code
  // with no exception pending. The exception object must live until the text is built, since its
  // type name is read there.
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  Ref message = Ref::steal(PyObject_Str(exception.get()));
  // The characters belong to the message object, which therefore has to outlive the building of
  // the text. If str() or the UTF-8 conversion fails, the pointer is null and the text ends after
  // the type name and colon; the clear below drops that second failure.
  const char* message_text = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
  PyErr_Clear();
  std::string text = std::string("reading rows as ") + package + " frames needs " + package +
                     " installed, and importing it failed: " + Py_TYPE(exception.get())->tp_name + ": " +
                     (message_text != nullptr ? message_text : "");
  PyErr_Clear();
  return raise_message(PyExc_ImportError, text);
}

PyResult<Ref> table_into_frame(const char* package, Ref table, Borrowed module) {
  // The two packages are entered from opposite sides: pandas through a method of the table, with
  // the module unused, and any other name through from_arrow of the imported module. A third
  // package would need such a function or a branch of its own.
  if (std::string_view(package) == "pandas") return checked(PyObject_CallMethod(table.get(), "to_pandas", nullptr));
  return checked(PyObject_CallMethod(module.get(), "from_arrow", "O", table.get()));
}

namespace {

// The frame of `package` over the table `table_of` makes of the object;
// the package is imported before anything is exported.
PyResult<Ref> frame_of(Borrowed self, const char* package, PyResult<Ref> (*table_of)(Borrowed)) {
  KS_PY_ASSIGN(Ref module, import_frame_package(package));
  KS_PY_ASSIGN(Ref table, table_of(self));
  return table_into_frame(package, std::move(table), module.borrow());
}

// The whole of an exported reader as one pyarrow.Table.
PyResult<Ref> read_all(PyResult<Ref> reader) {
  // Takes the result of an exporter unopened so that calls can be nested. On failure the Python
  // exception is already set, and only the marker for it is passed on.
  if (!reader) return error_set();
  return checked(PyObject_CallMethod(reader->get(), "read_all", nullptr));
}

// pyarrow's own NumPy conversion, allowed to copy.
PyResult<Ref> pyarrow_into_numpy(Borrowed array) {
  KS_PY_ASSIGN(Ref method, checked(PyObject_GetAttrString(array.get(), "to_numpy")));
  KS_PY_ASSIGN(Ref args, checked(PyTuple_New(0)));
  // pyarrow's Array.to_numpy refuses by default to copy, and so raises for columns with nulls or
  // with strings. Turning that off lets such columns through. It goes by keyword because the same
  // call serves both an Array and a ChunkedArray.
  KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:O}", "zero_copy_only", Py_False)));
  return checked(PyObject_Call(method.get(), args.get(), kwargs.get()));
}

PyResult<ChunkedSerie> held_chunked(Borrowed self) {
  auto* o = as_object<ChunkedSerieObject>(self);
  // The borrow lasts only while the value is copied out. Callers then work on their own copy and
  // may run Python code without holding the object borrowed.
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return o->value;
}

PyResult<std::optional<Field>> optional_field(const Call& c, std::size_t i) {
  // An argument left out and an explicit None mean the same: no field. Any other value must read
  // as a field, and its failure is raised, not taken as absence.
  if (!c.given(i) || c.arg(i).get() == Py_None) return std::optional<Field>();
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(i)));
  return std::optional<Field>(std::move(field));
}

}  // namespace

namespace {

// The C structs of a column handed over as the capsule pair of the Arrow
// PyCapsule interface: each capsule owns its struct, and its destructor
// releases what the importer did not take.
template <class CStruct>
void release_capsule_struct(PyObject* capsule, const char* name) {
  // PyCapsule_GetPointer answers only to the name the capsule was made under, so this name and the
  // one given to owning_capsule must stay equal. An importer moves the contents out and nulls
  // release, which leaves just the heap shell to delete; an unused capsule has both steps done
  // here.
  auto* held = static_cast<CStruct*>(PyCapsule_GetPointer(capsule, name));
  if (held == nullptr) return;
  if (held->release != nullptr) held->release(held);
  delete held;
}

// The names "arrow_schema" and "arrow_array" are fixed by the Arrow PyCapsule interface, and
// importers check them. Changing one would make pyarrow refuse the capsule.
void release_schema_capsule(PyObject* capsule) { release_capsule_struct<ArrowSchema>(capsule, "arrow_schema"); }
void release_array_capsule(PyObject* capsule) { release_capsule_struct<ArrowArray>(capsule, "arrow_array"); }

// A capsule owning `held` (released and freed on failure too).
template <class CStruct>
PyResult<Ref> owning_capsule(CStruct* held, const char* name, PyCapsule_Destructor destructor) {
  // The struct changes hands at this call whatever its outcome: either the capsule owns it, or it
  // is freed in the branch below. A caller must not release or delete it afterwards.
  Ref capsule = Ref::steal(PyCapsule_New(held, name, destructor));
  if (!capsule) {
    if (held->release != nullptr) held->release(held);
    delete held;
    return error_set();
  }
  return capsule;
}

// The name of pyarrow's capsule importer, made once.
PyResult<PyObject*> capsule_import_name() {
  static PyObject* held = nullptr;
  if (held == nullptr) {
    // The string is interned once, and its reference is given up to the static pointer, so it
    // lives as long as the process. If making it fails, the pointer stays null and the next call
    // tries again.
    KS_PY_ASSIGN(Ref name, checked(PyUnicode_InternFromString("_import_from_c_capsule")));
    held = name.release();
  }
  return held;
}

}  // namespace

PyResult<Ref> column_into_pyarrow(const Serie& column) {
  // Both structs are value-initialised, so their release pointers start null. The failure branch
  // depends on that to tell a struct the export filled from one it never reached.
  auto* schema = new ArrowSchema{};
  auto* array = new ArrowArray{};
  if (Status st = serie::serie_into_arrow_c(column, schema, array); !st) {
    if (array->release != nullptr) array->release(array);
    if (schema->release != nullptr) schema->release(schema);
    delete array;
    delete schema;
    return render_error(std::move(st.error()));
  }
  // From here on the schema belongs to its capsule, or has been freed by the failed call. Only the
  // array is still held by a raw pointer, which is why the next branch frees that one alone.
  PyResult<Ref> schema_capsule = owning_capsule(schema, "arrow_schema", &release_schema_capsule);
  if (!schema_capsule) {
    if (array->release != nullptr) array->release(array);
    delete array;
    return error_set();
  }
  // If this fails, the array has been freed inside owning_capsule, and the schema goes with its
  // capsule when the reference above is dropped. Every later return is covered the same way, so no
  // manual clean-up follows.
  KS_PY_ASSIGN(Ref array_capsule, owning_capsule(array, "arrow_array", &release_array_capsule));
  KS_PY_ASSIGN(PyObject * klass, pyarrow_array_class());
  KS_PY_ASSIGN(PyObject * name, capsule_import_name());
  // PyObject_VectorcallMethod takes the receiver as the first argument and counts it, hence 3 for
  // a call with two capsules. The call is klass._import_from_c_capsule(schema, array), and it
  // returns the pyarrow array.
  PyObject* args[] = {klass, schema_capsule->get(), array_capsule.get()};
  return checked(PyObject_VectorcallMethod(name, args, 3, nullptr));
}

PyResult<CastOptions> read_cast_options(const Call& c, std::size_t first) { return cast_options(c, first); }

PyResult<Field> cast_target_from_python(Borrowed o) {
  // A bare data type has neither name nor nullability, so it becomes a field called "value" that
  // is not nullable. To cast into a nullable column, or under another name, the caller must pass a
  // whole field, which is taken as it stands.
  if (is_data_type(o)) {
    KS_PY_ASSIGN(DataType dtype, data_type_from_python(o));
    return from_core(field::try_new_field("value", std::move(dtype), false, {}));
  }
  return field_from_python(o);
}

PyResult<Ref> serie_cast(Call& c) {
  KS_PY_ASSIGN(Serie column, held_serie(as_object<SerieObject>(c.self())));
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 1));
  KS_PY_ASSIGN(Field target, cast_target_from_python(c.arg(0)));
  KS_PY_ASSIGN(Serie cast, cast_serie_into_field(std::move(column), target, options));
  return new_serie_object(std::move(cast));
}

PyResult<Ref> chunked_cast(Call& c) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held_chunked(c.self()));
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 1));
  KS_PY_ASSIGN(Field target, cast_target_from_python(c.arg(0)));
  KS_PY_ASSIGN(ChunkedSerie cast, cast_chunked_into_field(chunked, target, options));
  return new_chunked_serie_object(std::move(cast));
}

// ---- Serie constructors -----------------------------------------------------------------------

PyResult<Ref> serie_empty(Call& c) {
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Serie column, from_core(serie::serie_from_rows(std::move(field), {})));
  return new_serie_object(std::move(column));
}

PyResult<Ref> serie_with_capacity(Call& c) {
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  // The capacity is read only so that an argument which is no unsigned 64-bit integer still
  // raises. Its value is then dropped.
  KS_PY_TRY(c.get<uint64_t>(1));
  // Arrow arrays are immutable once built: room reserved in a builder would
  // be dropped when it finishes, so the empty column is the answer.
  KS_PY_ASSIGN(Serie column, from_core(serie::serie_from_rows(std::move(field), {})));
  return new_serie_object(std::move(column));
}

PyResult<Ref> serie_from_default(Call& c) {
  uint64_t rows = 1;
  // Without a count the answer is the one default row itself. A count of 0 passes both tests below
  // and asks for the row to be repeated no times, giving a column of no rows under the same field.
  if (c.given(1)) { KS_PY_ASSIGN(rows, c.get<uint64_t>(1)); }
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Scalar value, from_core(datatype::default_scalar_of_field(field)));
  KS_PY_ASSIGN(Serie one, from_core(serie::serie_from_rows(field, {value})));
  if (rows == 1) return new_serie_object(std::move(one));
  // The largest count let through is 2147483647, the top of a signed 32-bit integer. 2147483648
  // rows is a MemoryError raised before the repetition allocates anything.
  if (rows > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return raise_message(PyExc_MemoryError, "a default column of " + std::to_string(rows) + " rows does not fit in memory");
  }
  // The one row repeated by taking its slot `rows` times.
  ArrowResult<Serie> column = iceberg::repeat_serie_row(one, 0, rows);
  if (!column) return render_arrow_record_error(std::move(column.error()));
  return new_serie_object(std::move(*column));
}

PyResult<Ref> serie_from_scalars(Call& c) {
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(scalar::Run rows, rows_from_python(c.arg(1)));
  KS_PY_ASSIGN(Serie column, column_of_rows(std::move(field), std::move(rows)));
  return new_serie_object(std::move(column));
}

PyResult<Ref> serie_from_arrow_array(Call& c) {
  // There are three ways on from here. Without a field the column takes its type from the array
  // and the name "item"; with a field of the array's exact Arrow type it is built under that field
  // directly; with any other field it is built under its own type and then cast.
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(ImportedArray imported, import_array(c.arg(0)));
  KS_PY_ASSIGN(std::optional<Field> field, optional_field(c, 1));
  if (!field) {
    KS_PY_ASSIGN(Serie column, column_of_array(imported, "item"));
    return new_serie_object(std::move(column));
  }
  KS_PY_ASSIGN(std::shared_ptr<arrow::DataType> projected, from_core(datatype::datatype_to_arrow(field->dtype())));
  // The test is on the Arrow type the field projects to, not on the field. When the two are equal
  // there is nothing to convert, and the cast options, though already read and checked, play no
  // part.
  if (imported.array->type()->Equals(*projected)) {
    KS_PY_ASSIGN(Serie column, from_core(cast::serie_from_outside_arrow(std::move(*field), imported.array)));
    return new_serie_object(std::move(column));
  }
  // The column in between has the array's own type but already carries the target's name.
  KS_PY_ASSIGN(Serie own, column_of_array(imported, field->name()));
  KS_PY_ASSIGN(Serie column, cast_serie_into_field(std::move(own), *field, options));
  return new_serie_object(std::move(column));
}

PyResult<Ref> serie_from_arrow_batch(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  // Only a pyarrow.RecordBatch itself will do. A Table or another exporter is a TypeError here
  // even if it could be read as a batch, since this constructor answers for exactly one batch.
  KS_PY_ASSIGN(bool is_batch, is_pyarrow_instance(c.arg(0), "RecordBatch"));
  if (!is_batch) return raise_message(PyExc_TypeError, "expected a pyarrow.RecordBatch, got " + python_type_name(c.arg(0)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(c.arg(0)));
  KS_PY_ASSIGN(std::optional<Field> root, optional_field(c, 1));
  KS_PY_ASSIGN(Serie column, column_of_batch(batch, "row"));
  if (root) {
    // This test comes before check_table_root so that a target such as a plain integer field gets
    // the message about needing a struct datatype, with its own name in it.
    if (root->dtype().tag() != datatype::DataTypeKindTag::Struct) {
      return render_error(Error::invalid_record(
          Text::copy_unchecked(root->name()),
          Text::copy_unchecked("record-batch cast target " + quoted(root->name()) + " must have a struct datatype")));
    }
    // A batch is rows of a table, as a stream's batches are: its root is never null.
    KS_PY_TRY(check_table_root(*root));
    KS_PY_ASSIGN(column, cast_serie_into_field(std::move(column), *root, options));
  }
  return new_serie_object(std::move(column));
}

namespace {

// The chunks a stream argument gives, one per batch, under `root` or the
// stream's own root.
PyResult<ChunkedSerie> chunks_of_reader(const Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(std::optional<Field> root, optional_field(c, 1));
  // The root is checked before batches_from_python reads the source to its end. A root that is
  // refused thus leaves a one-pass reader with its batches still in it.
  if (root) KS_PY_TRY(check_table_root(*root));
  KS_PY_ASSIGN(Batches batches, batches_from_python(c.arg(0), options));
  return chunks_of_batches(batches, root, options);
}

}  // namespace

PyResult<Ref> serie_from_arrow_reader(Call& c) {
  KS_PY_ASSIGN(ChunkedSerie chunked, chunks_of_reader(c));
  KS_PY_ASSIGN(Serie joined, from_core(chunked_serie::join_chunks(chunked)));
  return new_serie_object(std::move(joined));
}

namespace {

// The field a `from_` member casts into, when given: a pyarrow.Schema takes
// its root name from the source (a column's or chunks' field name, a taken
// reader's root, else "row").
PyResult<std::optional<Field>> target_field(const Input& in, Borrowed field_arg) {
  if (field_arg.get() == nullptr || field_arg.get() == Py_None) return std::optional<Field>();
  // The later tests win over the earlier ones: "row" gives way to a column's or chunked column's
  // field name, and that to the root of a taken reader. A run has no field and keeps "row". The
  // view points into the input, so nothing may be moved out of it before the field is made.
  std::string_view default_name = "row";
  if (in.kind == Input::Kind::Column && !in.column.is_run()) default_name = in.column.typed()->field.name();
  if (in.kind == Input::Kind::Chunked) default_name = in.chunked->field.name();
  if (in.root) default_name = in.root->name();
  KS_PY_ASSIGN(Field field, schema_from_python(field_arg, default_name));
  return std::optional<Field>(std::move(field));
}

}  // namespace

PyResult<Ref> serie_from_any(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(Input in, classify(c.arg(0)));
  // A plain Python value is typed while it is read, so column_of_value gets the field argument
  // itself and no cast follows. Bad cast options still raise, because they were read first.
  if (in.kind == Input::Kind::Value) {
    KS_PY_ASSIGN(Serie column, column_of_value(c.arg(0), c.arg(1)));
    return new_serie_object(std::move(column));
  }
  // This has to stand before the switch: the default root name is read from the input's column,
  // which the switch moves out.
  KS_PY_ASSIGN(std::optional<Field> field, target_field(in, c.arg(1)));
  Serie column;
  switch (in.kind) {
    case Input::Kind::Column: column = std::move(in.column); break;
    case Input::Kind::Chunked: {
      KS_PY_ASSIGN(column, from_core(chunked_serie::join_chunks(*in.chunked)));
      break;
    }
    case Input::Kind::Stream: {
      // The batches are joined under the stream's own root, and the cast into the requested field
      // happens once, on the joined column. chunked_from_any instead passes the target down,
      // because it has to keep the chunks apart.
      KS_PY_ASSIGN(ChunkedSerie chunked, chunks_of_batches(in.stream, in.root));
      KS_PY_ASSIGN(column, from_core(chunked_serie::join_chunks(chunked)));
      break;
    }
    case Input::Kind::Value: break;
  }
  if (field) { KS_PY_ASSIGN(column, cast_serie_into_field(std::move(column), *field, options)); }
  return new_serie_object(std::move(column));
}

// ---- Serie exports ------------------------------------------------------------------------------

PyResult<Ref> serie_into_arrow_array(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_column(self));
  return column_into_pyarrow(column);
}

PyResult<Ref> serie_into_arrow_scalar(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_column(self));
  // Zero rows are refused as well as several: a column of no rows gives "an Arrow scalar is
  // exactly one row, got 0". Without this test, item 0 below would quietly drop the other rows of
  // a longer column.
  if (uint64_t n = serie::serie_len(column); n != 1) {
    return render_arrow_record_error(ArrowRecordError::incompatible_schema(
        Text::copy_unchecked("an Arrow scalar is exactly one row, got " + std::to_string(n))));
  }
  KS_PY_ASSIGN(Ref array, column_into_pyarrow(column));
  return checked(PySequence_GetItem(array.get(), 0));
}

PyResult<Ref> serie_into_arrow_reader(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_column(self));
  return column_reader(column);
}

PyResult<Ref> serie_into_arrow_batch(Borrowed self) {
  KS_PY_ASSIGN(Ref reader, serie_into_arrow_reader(self));
  // One pull is enough, since column_stream puts the whole column into a single batch, whatever
  // its length.
  return checked(PyObject_CallMethod(reader.get(), "read_next_batch", nullptr));
}

PyResult<Ref> serie_into_arrow_table(Borrowed self) { return read_all(serie_into_arrow_reader(self)); }
PyResult<Ref> serie_into_pandas(Borrowed self) { return frame_of(self, "pandas", &serie_into_arrow_table); }
PyResult<Ref> serie_into_polars(Borrowed self) { return frame_of(self, "polars", &serie_into_arrow_table); }

PyResult<Ref> serie_into_numpy(Borrowed self) {
  KS_PY_ASSIGN(Ref array, serie_into_arrow_array(self));
  return pyarrow_into_numpy(array.borrow());
}

// ---- ChunkedSerie constructors and exports --------------------------------------------------------

PyResult<Ref> chunked_from_any(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(Input in, classify(c.arg(0)));
  if (in.kind == Input::Kind::Value) {
    KS_PY_ASSIGN(Serie column, column_of_value(c.arg(0), c.arg(1)));
    KS_PY_ASSIGN(ChunkedSerie chunked, from_core(chunked_serie::chunked_from_serie(std::move(column))));
    return new_chunked_serie_object(std::move(chunked));
  }
  KS_PY_ASSIGN(std::optional<Field> field, target_field(in, c.arg(1)));
  std::optional<ChunkedSerie> chunked;
  switch (in.kind) {
    case Input::Kind::Column: {
      Serie column = std::move(in.column);
      // The cast comes before the column is wrapped, so the chunked column takes its field from
      // the result of the cast.
      if (field) { KS_PY_ASSIGN(column, cast_serie_into_field(std::move(column), *field, options)); }
      KS_PY_ASSIGN(chunked, from_core(chunked_serie::chunked_from_serie(std::move(column))));
      break;
    }
    case Input::Kind::Chunked: {
      chunked = std::move(in.chunked);
      if (field) { KS_PY_ASSIGN(chunked, cast_chunked_into_field(*chunked, *field, options)); }
      break;
    }
    case Input::Kind::Stream: {
      // A field the caller gave goes before the root of a taken reader; with neither, the batches
      // are typed by the stream's own schema. The options matter here because this one call also
      // does the casting.
      KS_PY_ASSIGN(chunked, chunks_of_batches(in.stream, field ? field : in.root, options));
      break;
    }
    case Input::Kind::Value: break;
  }
  // The optional is set on every path that gets here: a plain value returned above, and each of
  // the three other cases fills it or returns an error.
  return new_chunked_serie_object(std::move(*chunked));
}

PyResult<Ref> chunked_from_arrow_chunked_array(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(std::optional<Field> field, optional_field(c, 1));
  Borrowed o = c.arg(0);
  std::vector<ImportedArray> arrays;
  KS_PY_ASSIGN(bool chunked, is_pyarrow_instance(o, "ChunkedArray"));
  if (chunked) {
    KS_PY_ASSIGN(Ref count, checked(PyObject_GetAttrString(o.get(), "num_chunks")));
    const long chunk_count = PyLong_AsLong(count.get());
    // PyLong_AsLong returns -1 for a failure, which is also a legal number, so the pending
    // exception decides.
    if (chunk_count < 0 && PyErr_Occurred()) return error_set();
    if (chunk_count > 0) {
      KS_PY_ASSIGN(arrays, import_stream_arrays(o));
    } else {
      // A chunked array of no chunks gives no array to read a type from. combine_chunks turns it
      // into one empty array that carries the type, so the field can still be found when none was
      // given. The result has the field and no chunks, not one empty chunk.
      KS_PY_ASSIGN(Ref combined, checked(PyObject_CallMethod(o.get(), "combine_chunks", nullptr)));
      KS_PY_ASSIGN(ImportedArray empty, import_array(combined.borrow()));
      if (!field) {
        KS_PY_ASSIGN(Serie own, column_of_array(empty, "item"));
        field = own.typed()->field;
      }
      return new_chunked_serie_object(chunked_serie::new_chunked_serie(std::move(*field), {}));
    }
  } else {
    // An object that exports one array becomes a single chunk. This is asked before trying to
    // iterate, since an Arrow array is itself iterable and would otherwise be walked value by
    // value.
    KS_PY_ASSIGN(bool one, has_attribute(o, "__arrow_c_array__"));
    if (one) {
      KS_PY_ASSIGN(ImportedArray a, import_array(o));
      arrays.push_back(std::move(a));
    } else {
      Ref iterator = Ref::steal(PyObject_GetIter(o.get()));
      if (!iterator) {
        // The error from the failed iteration is dropped in favour of one that lists all the
        // accepted forms.
        PyErr_Clear();
        return raise_message(PyExc_TypeError,
                             "expected a pyarrow.ChunkedArray, an Arrow array, or an iterable of Arrow arrays, got " +
                                 python_type_name(o));
      }
      for (;;) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        // PyIter_Next returns null both at the end and on failure. Leaving out the test would turn
        // an exception raised halfway into a shorter column with no sign of it.
        if (!item) {
          if (PyErr_Occurred()) return error_set();
          break;
        }
        KS_PY_ASSIGN(ImportedArray a, import_array(item.borrow()));
        arrays.push_back(std::move(a));
      }
    }
  }
  KS_PY_ASSIGN(ChunkedSerie built, chunks_of_arrays(std::move(arrays), field, options));
  return new_chunked_serie_object(std::move(built));
}

PyResult<Ref> chunked_from_arrow_reader(Call& c) {
  KS_PY_ASSIGN(ChunkedSerie chunked, chunks_of_reader(c));
  return new_chunked_serie_object(std::move(chunked));
}

PyResult<Ref> chunked_into_arrow_chunked_array(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held_chunked(self));
  KS_PY_ASSIGN(Ref pa_field, new_field_object(chunked.field));
  KS_PY_ASSIGN(Ref arrow_field, checked(PyObject_CallMethod(pa_field.get(), "into_arrow", nullptr)));
  // The type is passed to pyarrow explicitly because chunked_array cannot infer one from an empty
  // list. A column of no chunks thus keeps its type on the way out.
  KS_PY_ASSIGN(Ref type, checked(PyObject_GetAttrString(arrow_field.get(), "type")));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const Serie& chunk : chunked.chunks) {
    KS_PY_ASSIGN(Ref array, column_into_pyarrow(chunk));
    KS_PY_TRY(checked_status(PyList_Append(list.get(), array.get())));
  }
  KS_PY_ASSIGN(Ref make, pyarrow_attribute("chunked_array"));
  KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, list.get())));
  KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:O}", "type", type.get())));
  return checked(PyObject_Call(make.get(), args.get(), kwargs.get()));
}

PyResult<Ref> chunked_into_arrow_reader(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held_chunked(self));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, chunked_stream(chunked));
  return stream_into_pyarrow(stream);
}

PyResult<Ref> chunked_into_arrow_table(Borrowed self) { return read_all(chunked_into_arrow_reader(self)); }
PyResult<Ref> chunked_into_pandas(Borrowed self) { return frame_of(self, "pandas", &chunked_into_arrow_table); }
PyResult<Ref> chunked_into_polars(Borrowed self) { return frame_of(self, "polars", &chunked_into_arrow_table); }

PyResult<Ref> chunked_into_numpy(Borrowed self) {
  KS_PY_ASSIGN(Ref array, chunked_into_arrow_chunked_array(self));
  return pyarrow_into_numpy(array.borrow());
}

PyResult<std::optional<Scalar>> columnar_scalar_from_python(Borrowed o) {
  KS_PY_ASSIGN(Input in, classify(o));
  Serie column;
  switch (in.kind) {
    // An empty optional is no error: it tells the caller that the value is not columnar and has to
    // be read as a plain scalar some other way.
    case Input::Kind::Value: return std::optional<Scalar>();
    case Input::Kind::Column: {
      // Both a pyarrow scalar and an array of one row arrive here as one-row columns. The flag
      // keeps them apart: the scalar becomes its single value, the array a sequence holding one
      // value.
      if (in.arrow_scalar) {
        KS_PY_ASSIGN(Scalar row, from_core(serie::serie_get(in.column, 0)));
        return std::optional<Scalar>(std::move(row));
      }
      column = std::move(in.column);
      break;
    }
    case Input::Kind::Chunked: {
      // With no chunks the answer is an empty sequence made directly, without a join, and the
      // field of the chunked column is not carried into it. The stream case below does the same
      // for a stream of no batches.
      if (in.chunked->chunks.empty()) return std::optional<Scalar>(Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make()));
      KS_PY_ASSIGN(column, from_core(chunked_serie::join_chunks(*in.chunked)));
      break;
    }
    case Input::Kind::Stream: {
      KS_PY_ASSIGN(ChunkedSerie chunked, chunks_of_batches(in.stream, in.root));
      if (chunked.chunks.empty()) return std::optional<Scalar>(Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make()));
      KS_PY_ASSIGN(column, from_core(chunked_serie::join_chunks(chunked)));
      break;
    }
  }
  return std::optional<Scalar>(serie::serie_value_of(column));
}

// ---- Scalars as Arrow data ---------------------------------------------------------------------------

namespace {

const Scalar& scalar_self(Borrowed self) { return *held_scalar(self); }

// A sequence value as a column of `field`: its stored values, each checked
// against the field.
PyStatus expect_sequence(const Scalar& value) {
  // Any sequence kind passes, whether it holds a typed column or loose values. Any other kind is a
  // ValueError that names the kind it got.
  if (scalar::is_serie_kind(value.kind())) return {};
  return raise_message(PyExc_ValueError, "expected an outer Sequence to lay out as an Arrow column, got " +
                                             std::string(scalar::scalar_kind_name(value.kind())));
}

// Tries the cheaper ways first: a column already held is cast as a whole, rows already in form are
// laid out from where they are, and only what remains is copied into a run and built row by row
// under the field.
PyResult<Serie> sequence_into_column(const Field& field, const Scalar& value) {
  KS_PY_TRY(expect_sequence(value));
  // A typed column is cast to the field under one compiled plan.
  if (const Serie* column = serie::held_column_of_value(value)) return cast_serie_into_field(*column, field, CastOptions{});
  std::span<const Scalar> items = value.serie_items();
  // Rows already in the field's form are laid out where they are, uncopied.
  if (std::optional<Result<Serie>> column = serie::serie_from_rows_in_form(field, items)) return from_core(std::move(*column));
  return column_of_rows(field, scalar::Run(items.begin(), items.end()));
}

PyResult<Field> value_field(const Scalar& value) {
  KS_PY_ASSIGN(DataType dtype, from_core(serie::infer_field_from_value(value)));
  // The field is nullable only when the value itself is null, since one value is all there is to
  // judge by.
  return field::new_field("value", std::move(dtype), value.is_null());
}

PyResult<Ref> record_batch_of(const Serie& column) {
  KS_PY_ASSIGN(Ref reader, column_reader(column));
  return checked(PyObject_CallMethod(reader.get(), "read_next_batch", nullptr));
}

}  // namespace

PyResult<Ref> scalar_into_field(Borrowed self) {
  KS_PY_ASSIGN(Field field, value_field(scalar_self(self)));
  return new_field_object(std::move(field));
}

PyResult<Ref> scalar_into_array_field(Borrowed self) {
  KS_PY_ASSIGN(Field field, from_core(serie::infer_array_item_field(scalar_self(self))));
  return new_field_object(std::move(field));
}

PyResult<Ref> scalar_into_struct_field(Borrowed self) {
  KS_PY_ASSIGN(Field field, from_core(serie::infer_struct_field(scalar_self(self))));
  return new_field_object(std::move(field));
}

PyResult<Ref> scalar_into_arrow_scalar(Call& c) {
  const Scalar& value = scalar_self(c.self());
  KS_PY_ASSIGN(std::optional<Field> field, optional_field(c, 0));
  if (!field) { KS_PY_ASSIGN(field, value_field(value)); }
  // The value is laid out as a column of one row, and item 0 of the exported array is the pyarrow
  // scalar, typed by the given field or by the one inferred from the value.
  KS_PY_ASSIGN(Serie column, column_of_rows(std::move(*field), scalar::Run{value}));
  KS_PY_ASSIGN(Ref array, column_into_pyarrow(column));
  return checked(PySequence_GetItem(array.get(), 0));
}

PyResult<Ref> scalar_into_arrow_array(Call& c) {
  const Scalar& value = scalar_self(c.self());
  KS_PY_ASSIGN(std::optional<Field> field, optional_field(c, 0));
  if (!field) {
    // Checked before the inference so that a value which is no sequence gets the message about
    // laying out a column. When a field is given, the same check is made inside
    // sequence_into_column.
    KS_PY_TRY(expect_sequence(value));
    KS_PY_ASSIGN(field, from_core(serie::infer_array_item_field(value)));
  }
  KS_PY_ASSIGN(Serie column, sequence_into_column(*field, value));
  return column_into_pyarrow(column);
}

PyResult<Ref> scalar_into_arrow_batch(Call& c) {
  const Scalar& value = scalar_self(c.self());
  std::optional<Field> root;
  if (c.given(0) && c.arg(0).get() != Py_None) {
    // The argument need not be a record. With a plain field price, the values form one column, and
    // the stream behind record_batch_of wraps it under the root row, so the batch has the single
    // column price.
    KS_PY_ASSIGN(root, schema_from_python(c.arg(0), "row"));
  } else {
    KS_PY_ASSIGN(root, from_core(serie::infer_struct_field(value)));
  }
  KS_PY_ASSIGN(Serie column, sequence_into_column(*root, value));
  return record_batch_of(column);
}

PyResult<Ref> scalar_into_arrow_table(Call& c) {
  KS_PY_ASSIGN(Ref batch, scalar_into_arrow_batch(c));
  KS_PY_ASSIGN(Ref table_type, pyarrow_attribute("Table"));
  KS_PY_ASSIGN(Ref batches, checked(Py_BuildValue("[O]", batch.get())));
  return checked(PyObject_CallMethod(table_type.get(), "from_batches", "O", batches.get()));
}

PyResult<Ref> scalar_dtype(Borrowed self) {
  KS_PY_ASSIGN(DataType dtype, from_core(serie::infer_field_from_value(scalar_self(self))));
  return new_data_type_object(std::move(dtype));
}

PyResult<Ref> scalar_as_serie(Borrowed self) {
  const Scalar& value = scalar_self(self);
  if (!scalar::is_serie_kind(value.kind())) return Ref::incref(Py_None);
  return new_serie_object(serie::serie_of_value(value));
}

// ---- Chaining two streams -------------------------------------------------------------------------

namespace {

PyResult<std::shared_ptr<arrow::RecordBatchReader>> batches_reader(std::shared_ptr<arrow::Schema> schema,
                                                                  std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
  // The schema is passed along with the batches because Arrow could not derive one from an empty
  // list. This is what lets a chunked column of no chunks become a stream that has columns and no
  // batches.
  auto reader = arrow::RecordBatchReader::Make(std::move(batches), std::move(schema));
  if (!reader.ok()) return raise_arrow(reader.status());
  return std::move(*reader);
}

// A stream from an Arrow C stream exporter, or from an iterable of record
// batches that all carry the first batch's schema.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> stream_from_arrow_object(Borrowed o, const CastOptions& options) {
  // A stream exporter is handed on without being read, while an iterable is run to its end here.
  // An iterable that never ends therefore suits this function only if it is wrapped as an Arrow
  // stream first.
  KS_PY_ASSIGN(bool exporter, has_attribute(o, "__arrow_c_stream__"));
  if (exporter) return import_stream_capsule(o);
  KS_PY_ASSIGN(bool is_batch, is_pyarrow_instance(o, "RecordBatch"));
  if (is_batch) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(o));
    return one_batch_reader(std::move(batch));
  }
  // Later batches of another schema are cast onto the first batch's root.
  Batches out;
  std::optional<Field> root;
  cast::BatchPlanSlot slot;
  Ref iterator = Ref::steal(PyObject_GetIter(o.get()));
  if (!iterator) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError,
                         "expected a pyarrow.RecordBatchReader, Table, RecordBatch, Arrow C stream exporter, or "
                         "iterable of RecordBatch");
  }
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) return error_set();
      break;
    }
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(item.borrow()));
    // The first batch fixes the schema and the root for the whole stream. If it has column a as
    // int32 and the second has a as int64, the second is cast to int32, not the first widened. The
    // result depends on the order of the batches.
    if (!out.schema) {
      out.schema = batch->schema();
      ArrowResult<Field> own = arrow_bridge::field_from_arrow_schema("row", *out.schema);
      if (!own) return render_arrow_record_error(std::move(own.error()));
      root = std::move(*own);
    }
    ArrowResult<std::shared_ptr<arrow::RecordBatch>> conformed =
        cast::batch_onto_stream_schema(slot, out.schema, *root, std::move(batch), options);
    if (!conformed) return render_arrow_record_error(std::move(conformed.error()));
    out.batches.push_back(std::move(*conformed));
  }
  // The schema is unset only if the loop saw no item at all. A single batch of no rows is enough
  // to pass, since it still brings a schema.
  if (!out.schema) {
    return raise_message(PyExc_ValueError, "expected at least one batch to take a schema from, got an empty sequence");
  }
  return batches_reader(out.schema, std::move(out.batches));
}

PyResult<Ref> combined(Call& c) {
  bool safe = true;
  if (c.given(3)) { KS_PY_ASSIGN(safe, c.get<bool>(3)); }
  CastOptions options;
  options.safe = safe;
  // Both sides are opened before the schema argument is read, so an iterable on either side is
  // already used up if that argument then turns out to be wrong.
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> left, stream_from_arrow_object(c.arg(0), options));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> right, stream_from_arrow_object(c.arg(1), options));
  std::optional<Field> root;
  if (c.given(2) && c.arg(2).get() != Py_None) {
    KS_PY_ASSIGN(root, schema_from_python(c.arg(2), "row"));
    KS_PY_TRY(check_table_root(*root));
  }
  // With a schema given, both sides are cast onto that root. Without one, the root is merged from
  // the two schemas, so neither side alone decides the columns.
  ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> chained =
      root ? cast::chain_cast_readers(std::move(left), std::move(right), *root, safe)
           : cast::merged_root_reader(std::move(left), std::move(right), safe);
  if (!chained) return render_arrow_record_error(std::move(chained.error()));
  return stream_into_pyarrow(std::move(*chained));
}

}  // namespace

const MemberRow kCombinedFunction = Members<"">::method<"combined(left, right, schema=None, *, safe=True)", &combined>(
    "Chain two readers onto the root their two schemas merge into.");

// ---- SerieReader -----------------------------------------------------------------------------------

namespace {

// The core reader of a stream read under `root`, or under its own schema
// with the root "row". Another root casts every batch through one plan
// compiled for the stream's schema; a root it cannot reach (a nullable one
// among them) is refused by that compilation, before anything is pulled.
PyResult<SerieReaderState> reader_state(std::shared_ptr<arrow::RecordBatchReader> stream, std::optional<Field> root,
                                        const CastOptions& options = {}) {
  ArrowResult<serie::SerieReader> reader = cast::reader_from_arrow_reader(std::move(root), std::move(stream), options);
  if (!reader) return render_arrow_record_error(std::move(reader.error()));
  return SerieReaderState{std::move(*reader)};
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> column_stream(const Serie& column) {
  // The same refusal as in held_column, repeated because SerieReader.from_serie and
  // stream_of_value arrive here without passing through it. batch_of_column would otherwise read
  // the typed part a run does not have.
  if (column.is_run()) {
    return render_error(
        Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field")));
  }
  KS_PY_ASSIGN(auto batch, batch_of_column(column));
  return batches_reader(batch.second->schema(), {batch.second});
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> chunked_stream(const ChunkedSerie& chunked) {
  // The stream's schema comes from the chunked column's field, not from its first chunk, so it
  // exists without chunks too. Each batch is built under its own chunk's field, so the chunks must
  // share the field of the whole.
  Field root = record_root_for_field(chunked.field);
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::root_into_arrow_schema(root);
  if (!schema) return render_arrow_record_error(std::move(schema.error()));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (const Serie& chunk : chunked.chunks) {
    // All batches are made before the stream is. A record chunk with absent rows fails the export
    // here, and no reader is handed out that would break off halfway.
    KS_PY_ASSIGN(auto batch, batch_of_column(chunk));
    batches.push_back(std::move(batch.second));
  }
  return batches_reader(*schema, std::move(batches));
}

PyResult<Ref> new_reader_object(SerieReaderState state) {
  return new_object<SerieReaderObject>(serie_reader_cell.get_or_panic(), std::move(state));
}

PyResult<std::optional<Field>> optional_root(const Call& c, std::size_t i) { return optional_field(c, i); }

PyResult<Ref> reader_from_arrow_reader(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(std::optional<Field> root, optional_root(c, 1));
  // The argument is touched last, after the options and the root have been read. A misspelt option
  // thus does not cost the caller a one-pass stream.
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, rows_reader_from_python(c.arg(0), options));
  KS_PY_ASSIGN(SerieReaderState state, reader_state(std::move(stream), std::move(root), options));
  return new_reader_object(std::move(state));
}

PyResult<Ref> reader_from_serie(Call& c) {
  KS_PY_ASSIGN(SerieObject * s, serie_argument(c, 0));
  KS_PY_ASSIGN(Serie column, held_serie(s));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, column_stream(column));
  // The typed part may be read here because column_stream has already refused a run. Swapping the
  // two steps would lose that guard.
  Field root = record_root_for_field(column.typed()->field);
  KS_PY_ASSIGN(SerieReaderState state, reader_state(std::move(stream), std::move(root)));
  return new_reader_object(std::move(state));
}

PyResult<Ref> reader_from_chunked(Call& c) {
  ChunkedSerieObject* o = chunked_serie_object_of(c.arg(0));
  if (o == nullptr) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'ChunkedSerie'", Py_TYPE(c.arg(0).get())->tp_name);
    note_processing(c.name(0));
    return error_set();
  }
  KS_PY_ASSIGN(ChunkedSerie chunked, held_chunked(c.arg(0)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, chunked_stream(chunked));
  KS_PY_ASSIGN(SerieReaderState state, reader_state(std::move(stream), record_root_for_field(chunked.field)));
  return new_reader_object(std::move(state));
}

// Whether a value that is no columnar object is read as rows: a sequence
// whose first item is a stream, a batch or a mapping (a list of batches is
// those batches, not one column holding them), or an iterator, which is
// pulled as the stream goes. Any other value is one column of values.
PyResult<bool> reads_as_rows(Borrowed value) {
  // An iterator is accepted without looking at its first item, because looking would take the item
  // out of it. Lists and tuples below hand out a fresh iterator, so peeking leaves them whole.
  if (PyIter_Check(value.get())) return true;
  if (!PyList_Check(value.get()) && !PyTuple_Check(value.get())) return false;
  Ref items = Ref::steal(PyObject_GetIter(value.get()));
  if (!items) return error_set();
  Ref first = Ref::steal(PyIter_Next(items.get()));
  if (!first) {
    if (PyErr_Occurred()) return error_set();
    // An empty list or tuple has no first item to judge by, so it is taken as a column of no
    // values and not as a stream of no rows.
    return false;
  }
  KS_PY_ASSIGN(Ref streamable, frame_as_arrow(first.borrow()));
  if (streamable) return true;
  KS_PY_ASSIGN(bool batch_like, has_attribute(first.borrow(), "__arrow_c_array__"));
  if (batch_like) {
    // An array exporter is a column's item, a batch exporter a batch.
    KS_PY_ASSIGN(bool batch, has_attribute(first.borrow(), "num_columns"));
    if (batch) return true;
  }
  // The first item decides for all: [{"a": 1}, {"a": 2}] is two rows of a column a, while [1, 2]
  // is one column of two values. Besides being a mapping, the item must have keys.
  KS_PY_ASSIGN(bool mapping, is_mapping(first.borrow()));
  if (!mapping) return false;
  return has_attribute(first.borrow(), "keys");
}

// The stream a value is read as, under the root a taken reader keeps; the
// later batches of an iterable are cast onto the first's root under `options`,
// a column the first lacks going as `later` says.
PyResult<SerieStream> stream_of_value(Borrowed value, const CastOptions& options,
                                      LaterColumns later) {
  SerieStream out;
  if (SerieReaderObject* r = serie_reader_object_of(value)) {
    // The root is copied before take_reader gets the object. The caller needs it next to the
    // batches, because the plain Arrow stream does not carry it as a field of its own.
    out.root = r->value.reader.root();
    KS_PY_ASSIGN(out.batches, take_reader(r));
    return out;
  }
  KS_PY_ASSIGN(Ref streamable, frame_as_arrow(value));
  // A Serie or ChunkedSerie is kept out of this branch and left to classify, so that its stream is
  // built from the field it holds. Other stream-like objects go straight through as lazy streams,
  // with no batch read yet.
  if (streamable && serie_object_of(value) == nullptr && chunked_serie_object_of(value) == nullptr) {
    KS_PY_ASSIGN(out.batches, import_stream_capsule(streamable.borrow()));
    return out;
  }
  KS_PY_ASSIGN(Input in, classify(value));
  switch (in.kind) {
    case Input::Kind::Column: {
      KS_PY_ASSIGN(out.batches, column_stream(in.column));
      break;
    }
    case Input::Kind::Chunked: {
      KS_PY_ASSIGN(out.batches, chunked_stream(*in.chunked));
      break;
    }
    case Input::Kind::Stream: {
      // These batches were already read to the end by classify, unlike those of the branch above;
      // the reader only replays them from memory.
      KS_PY_ASSIGN(out.batches, batches_reader(in.stream.schema, std::move(in.stream.batches)));
      break;
    }
    case Input::Kind::Value: {
      KS_PY_ASSIGN(bool rows, reads_as_rows(value));
      if (rows) {
        KS_PY_ASSIGN(out.batches, rows_reader_from_python(value, options, later));
        break;
      }
      // The null argument stands for no field, so the column's type is found from the values
      // alone. column_stream then wraps it as the one column of a record root.
      KS_PY_ASSIGN(Serie column, column_of_value(value, Borrowed(nullptr)));
      KS_PY_ASSIGN(out.batches, column_stream(column));
      break;
    }
  }
  return out;
}

PyResult<Ref> reader_from_any(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  std::optional<Field> root;
  if (c.given(1) && c.arg(1).get() != Py_None) { KS_PY_ASSIGN(root, schema_from_python(c.arg(1), "row")); }
  KS_PY_ASSIGN(SerieStream stream, stream_of_value(c.arg(0), options, LaterColumns::UnderFirst));
  // A root given by the caller goes before the one a taken reader brings. If neither is there, the
  // root stays empty and reader_state falls back on the stream's own schema under the name "row".
  if (!root) root = std::move(stream.root);
  if (root) {
    if (Status st = cast::check_table_root(*root); !st) {
      return render_arrow_record_error(ArrowRecordError::core(std::move(st.error())));
    }
  }
  KS_PY_ASSIGN(SerieReaderState state, reader_state(std::move(stream.batches), std::move(root), options));
  return new_reader_object(std::move(state));
}

SerieReaderObject* reader_of(Borrowed self) { return as_object<SerieReaderObject>(self); }

// A pull's failure as the error it carries: one the stream raised inside
// Arrow (a refused item) comes out as itself, not as the Arrow error that
// carried it.
ArrowRecordError pulled_error(ArrowRecordError error) {
  if (const arrow::Status* status = error.arrow_status()) return arrow_bridge::recover_wrapped_error(*status);
  return error;
}

// The iterator slot of SerieReader. Null with an exception set is a failure, null without one ends
// the iteration. A status code is therefore kept apart from the answer, and each batch pulled
// becomes one record Serie.
PyObject* reader_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    SerieReaderObject* o = reader_of(self);
    // The borrow is taken before the interpreter lock is let go and held until the batch is
    // wrapped. Other threads can run Python code during the pull, and this keeps their calls on
    // the same reader from touching its state midway.
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    ArrowResult<std::optional<Serie>> next = [&] {
      // The lock is released only inside this lambda and is back when it returns. Both the error
      // and the Serie object built below are Python objects and need it. A source written in
      // Python has to take the lock again for its own pull.
      gil::Released released;
      return o->value.reader.next();
    }();
    if (!next) return render_arrow_record_error(pulled_error(std::move(next.error())));
    // The end of the stream: the status is success and the answer stays null, which Python reads
    // as StopIteration.
    if (!*next) return {};
    KS_PY_ASSIGN(Ref object, new_serie_object(std::move(**next)));
    // The reference is handed to the interpreter, so the Ref must give it up here and not drop it
    // on leaving the lambda.
    answer = object.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

PyResult<Ref> reader_into_arrow_reader(Borrowed self) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, take_reader(reader_of(self)));
  return stream_into_pyarrow(stream);
}

PyResult<Ref> reader_field(Borrowed self) {
  SerieReaderObject* o = reader_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return new_field_object(o->value.reader.root());
}

PyResult<Ref> reader_iter(Borrowed self) {
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(reader_of(self)->borrow));
  // The reader is its own iterator and has no way to start over. A second loop goes on from the
  // batch where the first one stopped.
  return Ref::incref(self.get());
}

PyResult<Ref> reader_repr(Borrowed self) {
  SerieReaderObject* o = reader_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  std::string text = "SerieReader(field=" + field::field_to_text(o->value.reader.root()) + ")";
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

using RM = Members<"SerieReader">;

// The order of the names in each signature text fixes the positions the functions read: for the
// first two, the source is argument 0, root is 1 and the cast options start at 2. Adding a
// parameter before safe means changing those numbers too.
const MemberRow kSerieReaderMembers[] = {
    RM::method<"from_arrow_reader(reader, root=None, *, safe=True, nullability='default', representation='value')",
               &reader_from_arrow_reader>(),
    RM::method<"from_(value, root=None, *, safe=True, nullability='default', representation='value')",
               &reader_from_any>(),
    RM::method<"from_serie(serie)", &reader_from_serie>(),
    RM::method<"from_chunked(chunked)", &reader_from_chunked>(),
    RM::method<"into_arrow_reader($self)", &reader_into_arrow_reader>(),
    getter("field", &reader_field),
    slot(Py_tp_repr, &unary_shim<&reader_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &unary_shim<&reader_iter>),
    slot(Py_tp_iternext, &reader_next),
};

const ClassSpec kSerieReaderSpec{"SerieReader",
                                 "One record [`Serie`] per batch of an Arrow stream, each cast by one plan.",
                                 nullptr,
                                 false,
                                 sizeof(SerieReaderObject),
                                 &dealloc_shim<SerieReaderObject>,
                                 kSerieReaderMembers};

}  // namespace

TypeCell serie_reader_cell{kSerieReaderSpec};

SerieReaderObject* serie_reader_object_of(Borrowed o) {
  // Null only says that the object is of another type. stream_of_value uses it as a question and
  // goes on to try the other forms.
  if (!is_instance_of(o, serie_reader_cell.get_or_panic())) return nullptr;
  return as_object<SerieReaderObject>(o);
}

PyResult<SerieStream> serie_stream_from_python(Borrowed value) {
  // Rows about to be written: a later batch's value that does not convert to
  // the first batch's column fails the write instead of being written null.
  CastOptions write_cast;
  write_cast.safe = false;
  // Unlike SerieReader.from_, this refuses a later item with a column the first one lacks, since
  // that column's values would otherwise go missing from what is written.
  KS_PY_ASSIGN(SerieStream stream, stream_of_value(value, write_cast, LaterColumns::Refused));
  // The checks SerieReader.from_ makes of the root it reads under.
  if (stream.root) {
    if (Status st = cast::check_table_root(*stream.root); !st) {
      return render_arrow_record_error(ArrowRecordError::core(std::move(st.error())));
    }
  }
  return stream;
}

}  // namespace kestrum::py
