// Test hooks over columns: an object exporting an Arrow array (through
// `__arrow_c_array__`) becomes a Serie, optionally sliced, and goes back out
// as a pair of C data interface capsules for pyarrow to import.
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>

#include <new>

#include "kestrum/datatype/c_schema_import.h"
#include "kestrum/field/arrow.h"
#include "kestrum/arrow/rows.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/scalar/render.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/serie/serie.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/glue/class_table.h"
#include "kspy/scalar/from_python.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

void release_schema_capsule(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (schema == nullptr) return;
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

void release_array_capsule(PyObject* capsule) {
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (array == nullptr) return;
  if (array->release != nullptr) array->release(array);
  delete array;
}

// The column an Arrow C data interface pair describes. Both are consumed
// (released) on success and failure alike; the array's buffers are kept, not
// copied.
Result<Serie> serie_from_c_pair(ArrowArray* array, ArrowSchema* schema) {
  auto release_array = [array] {
    if (array->release != nullptr) array->release(array);
  };
  Result<Field> field = datatype::field_from_c_schema(schema);
  if (!field) {
    release_array();
    return std::move(field).error();
  }
  Result<std::shared_ptr<arrow::DataType>> projected = datatype::datatype_to_arrow(field->dtype());
  if (!projected) {
    release_array();
    return std::move(projected).error();
  }
  // The importer releases the C array on failure too.
  auto imported = arrow::ImportArray(array, *projected);
  if (!imported.ok()) return Error::arrow(imported.status());
  return serie::serie_from_foreign_arrow(std::move(*field), std::move(imported).ValueUnsafe());
}

// The Serie an object exporting an Arrow array describes; the C structs are
// moved out of the capsules.
PyResult<Serie> serie_of(Borrowed o) {
  KS_PY_ASSIGN(Ref pair, checked(PyObject_CallMethod(o.get(), "__arrow_c_array__", nullptr)));
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    return raise_message(PyExc_TypeError, "__arrow_c_array__ must answer a pair of capsules");
  }
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema"));
  if (schema == nullptr) return error_set();
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array"));
  if (array == nullptr) return error_set();
  ArrowSchema own_schema = *schema;
  schema->release = nullptr;
  ArrowArray own_array = *array;
  array->release = nullptr;
  Result<Serie> s = serie_from_c_pair(&own_array, &own_schema);
  if (!s) return render_error(std::move(s.error()));
  return std::move(*s);
}

// The Serie as (schema capsule, array capsule).
PyResult<Ref> capsules_of(const Serie& s) {
  auto* schema = new ArrowSchema{};
  auto* array = new ArrowArray{};
  Ref schema_capsule = Ref::steal(PyCapsule_New(schema, "arrow_schema", &release_schema_capsule));
  if (!schema_capsule) {
    delete schema;
    delete array;
    return error_set();
  }
  Ref array_capsule = Ref::steal(PyCapsule_New(array, "arrow_array", &release_array_capsule));
  if (!array_capsule) {
    delete array;
    return error_set();
  }
  if (Status st = serie::serie_into_arrow_c(s, schema, array); !st) return render_error(std::move(st.error()));
  return checked(PyTuple_Pack(2, schema_capsule.get(), array_capsule.get()));
}

// dictionary_intern(array, key): a dictionary column of key type `key`
// (type grammar text) over the value type of `array`, its rows spliced in.
PyResult<Ref> dictionary_intern(Call& c) {
  KS_PY_ASSIGN(Serie values, serie_of(c.arg(0)));
  KS_PY_ASSIGN(std::string_view key_text, c.get<std::string_view>(1));
  Result<DataType> key = datatype::parse_datatype(key_text);
  if (!key) return render_error(std::move(key.error()));
  Result<DataType> dtype = datatype::dictionary_datatype(*key, values.typed()->field.dtype());
  if (!dtype) return render_error(std::move(dtype.error()));
  Result<Serie> column = serie::serie_from_rows(field::new_field("d", *dtype, true), {});
  if (!column) return render_error(std::move(column.error()));
  Arc<scalar::Run> rows = serie::serie_scalars(values);
  if (Status st = serie::serie_splice(*column, 0, 0, serie::Rows(rows->begin(), rows->end())); !st) {
    return render_error(std::move(st.error()));
  }
  return capsules_of(*column);
}

// serie_extend(left, right): the rows of `right` appended to `left`, buffer
// to buffer where the layouts join, else row by row.
PyResult<Ref> serie_extend(Call& c) {
  KS_PY_ASSIGN(Serie left, serie_of(c.arg(0)));
  KS_PY_ASSIGN(Serie right, serie_of(c.arg(1)));
  if (!serie::append_serie_buffers(left, right)) {
    if (Status st = serie::serie_extend_from_serie(left, right); !st) return render_error(std::move(st.error()));
  }
  return capsules_of(left);
}

// serie_rewrite(array): a new column of the same field written from the
// rows of `array`, read as scalars.
PyResult<Ref> serie_rewrite(Call& c) {
  KS_PY_ASSIGN(Serie source, serie_of(c.arg(0)));
  Arc<scalar::Run> rows = serie::serie_scalars(source);
  Result<Serie> written = serie::serie_from_rows(source.typed()->field, serie::Rows(rows->begin(), rows->end()));
  if (!written) return render_error(std::move(written.error()));
  return capsules_of(*written);
}

// serie_round_trip(array, offset=None, length=None): the Serie of `array`,
// sliced when asked, as (schema capsule, array capsule).
PyResult<Ref> serie_round_trip(Call& c) {
  KS_PY_ASSIGN(Serie s, serie_of(c.arg(0)));
  KS_PY_ASSIGN(std::optional<int64_t> offset, c.optional<int64_t>(1));
  KS_PY_ASSIGN(std::optional<int64_t> length, c.optional<int64_t>(2));
  if (offset || length) {
    uint64_t from = static_cast<uint64_t>(offset.value_or(0));
    uint64_t count = length ? static_cast<uint64_t>(*length) : serie::serie_len(s) - from;
    Result<Serie> sliced = serie::serie_slice(s, from, count);
    if (!sliced) return render_error(std::move(sliced.error()));
    s = std::move(*sliced);
  }
  return capsules_of(s);
}

// serie_facts(array): (structure name, row count, null count, rows as compact texts).
PyResult<Ref> serie_facts(Call& c) {
  KS_PY_ASSIGN(Serie s, serie_of(c.arg(0)));
  uint64_t n = serie::serie_len(s);
  KS_PY_ASSIGN(Ref rows, checked(PyList_New(static_cast<Py_ssize_t>(n))));
  for (uint64_t i = 0; i < n; ++i) {
    Result<Scalar> v = serie::serie_get(s, i);
    if (!v) return render_error(std::move(v.error()));
    std::string text = scalar::scalar_compact_text(*v);
    PyObject* item = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (item == nullptr) return error_set();
    PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i), item);
  }
  std::string_view name = serie::serie_structure_name(s.variant());
  return checked(Py_BuildValue("(s#KKO)", name.data(), static_cast<Py_ssize_t>(name.size()),
                               static_cast<unsigned long long>(n),
                               static_cast<unsigned long long>(serie::serie_null_count(s)), rows.get()));
}

void release_stream_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) return;
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

// The rows of a column, one pull each, then the end.
class ColumnRows final : public arrow_bridge::RowSource {
 public:
  explicit ColumnRows(Arc<scalar::Run> rows) : rows_(std::move(rows)) {}
  arrow_bridge::RowPull next(uint64_t index) override {
    if (index >= rows_->size()) return arrow_bridge::RowPull::end();
    return arrow_bridge::RowPull::of((*rows_)[index]);
  }

 private:
  Arc<scalar::Run> rows_;
};

// The rows cut into record batches under `root`, as an Arrow C stream capsule.
PyResult<Ref> batches_capsule(Field root, Arc<scalar::Run> rows, int64_t batch_rows,
                              std::optional<int64_t> byte_budget) {
  arrow_bridge::RowBatchOptions options;
  options.batch_rows = static_cast<uint64_t>(batch_rows);
  if (byte_budget) options.byte_budget = static_cast<uint64_t>(*byte_budget);
  auto batches = arrow_bridge::RowBatches::make(std::move(root), std::make_unique<ColumnRows>(std::move(rows)),
                                                std::move(options));
  if (!batches) return render_arrow_record_error(std::move(batches.error()));
  auto* stream = new ArrowArrayStream{};
  Ref capsule = Ref::steal(PyCapsule_New(stream, "arrow_array_stream", &release_stream_capsule));
  if (!capsule) {
    delete stream;
    return error_set();
  }
  auto reader = kestrum::field::c_crossing_reader(arrow_bridge::row_batch_reader(std::move(*batches)));
  if (arrow::Status st = arrow::ExportRecordBatchReader(std::move(reader), stream); !st.ok()) {
    return render_error(Error::arrow(st));
  }
  return capsule;
}

// rows_to_batches(array, batch_rows, byte_budget=None): the rows of a struct
// array (as scalars) cut into record batches of a root of the same children.
PyResult<Ref> rows_to_batches(Call& c) {
  KS_PY_ASSIGN(Serie source, serie_of(c.arg(0)));
  KS_PY_ASSIGN(int64_t batch_rows, c.get<int64_t>(1));
  KS_PY_ASSIGN(std::optional<int64_t> byte_budget, c.optional<int64_t>(2));
  return batches_capsule(field::new_field("row", source.typed()->field.dtype(), false),
                         serie::serie_scalars(source), batch_rows, byte_budget);
}

// values_to_batches(values, schema, batch_rows): Python values (records as
// mappings) as rows of the root a pyarrow schema describes, cut into record
// batches.
PyResult<Ref> values_to_batches(Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> schema, import_arrow_schema(c.arg(1)));
  KS_PY_ASSIGN(int64_t batch_rows, c.get<int64_t>(2));
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *schema);
  if (!root) return render_arrow_record_error(std::move(root.error()));
  KS_PY_ASSIGN(Ref items, checked(PySequence_Fast(c.arg(0).get(), "values must be a sequence")));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  scalar::Run rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    KS_PY_ASSIGN(Scalar row, scalar_from_python(Borrowed(PySequence_Fast_GET_ITEM(items.get(), i))));
    rows.push_back(std::move(row));
  }
  return batches_capsule(std::move(*root), Arc<scalar::Run>::make(std::move(rows)), batch_rows, std::nullopt);
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"serie_round_trip(array, offset=None, length=None)", &serie_round_trip>(),
    F::method<"serie_facts(array)", &serie_facts>(),
    F::method<"serie_rewrite(array)", &serie_rewrite>(),
    F::method<"dictionary_intern(array, key)", &dictionary_intern>(),
    F::method<"serie_extend(left, right)", &serie_extend>(),
    F::method<"rows_to_batches(array, batch_rows, byte_budget=None)", &rows_to_batches>(),
    F::method<"values_to_batches(values, schema, batch_rows)", &values_to_batches>(),
};

}  // namespace

PyStatus add_serie_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
