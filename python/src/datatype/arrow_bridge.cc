#include "kspy/datatype/arrow_bridge.h"

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "kestrum/datatype/arrow_projection.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {
namespace {

// An Arrow status of the bridge itself (not of the data) as ValueError.
std::unexpected<ErrorSet> raise_arrow_status(const arrow::Status& status) {
  return raise_message(PyExc_ValueError, status.ToString());
}

// Hands an exported schema to `pyarrow.<cls>._import_from_c`; the struct is
// released here if pyarrow did not take it.
PyResult<Ref> import_into_pyarrow(const char* cls, ArrowSchema* schema) {
  Ref module = Ref::steal(PyImport_ImportModule("pyarrow"));
  Ref answer;
  if (module) {
    Ref klass = Ref::steal(PyObject_GetAttrString(module.get(), cls));
    if (klass) {
      answer = Ref::steal(PyObject_CallMethod(klass.get(), "_import_from_c", "K",
                                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(schema))));
    }
  }
  if (schema->release != nullptr) schema->release(schema);
  if (!answer) return error_set();
  return answer;
}

}  // namespace

namespace {

// Runs `import` on the Arrow schema an object exports: through
// `__arrow_c_schema__` (its "arrow_schema" capsule is moved out), else
// through pyarrow's `_export_to_c`. An object that offers neither is a
// TypeError; a failed import is ValueError with Arrow's text.
template <class T>
PyResult<T> import_exported_schema(Borrowed o, arrow::Result<T> (*import)(ArrowSchema*)) {
  Ref exporter = Ref::steal(PyObject_GetAttrString(o.get(), "__arrow_c_schema__"));
  if (exporter) {
    KS_PY_ASSIGN(Ref capsule, checked(PyObject_CallNoArgs(exporter.get())));
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule.get(), "arrow_schema"));
    if (schema == nullptr) return error_set();
    if (schema->release == nullptr) return raise_message(PyExc_ValueError, "the Arrow schema capsule was already consumed");
    // Importing moves the struct out: the capsule's destructor then finds it
    // released and leaves it alone.
    arrow::Result<T> imported = import(schema);
    if (!imported.ok()) return raise_arrow_status(imported.status());
    return std::move(*imported);
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
  PyErr_Clear();
  Ref export_to_c = Ref::steal(PyObject_GetAttrString(o.get(), "_export_to_c"));
  if (!export_to_c) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    return raise_message(PyExc_TypeError, fmt::format("expected an object exporting an Arrow schema, got {}",
                                                      Py_TYPE(o.get())->tp_name));
  }
  ArrowSchema schema{};
  KS_PY_ASSIGN(Ref done, checked(PyObject_CallFunction(export_to_c.get(), "K",
                                                       static_cast<unsigned long long>(
                                                           reinterpret_cast<uintptr_t>(&schema)))));
  if (schema.release == nullptr) return raise_message(PyExc_ValueError, "the object exported no Arrow schema");
  arrow::Result<T> imported = import(&schema);
  if (schema.release != nullptr) schema.release(&schema);
  if (!imported.ok()) return raise_arrow_status(imported.status());
  return std::move(*imported);
}

arrow::Result<std::shared_ptr<arrow::Field>> import_field(ArrowSchema* schema) { return arrow::ImportField(schema); }
arrow::Result<std::shared_ptr<arrow::Schema>> import_schema(ArrowSchema* schema) { return arrow::ImportSchema(schema); }

}  // namespace

PyResult<std::shared_ptr<arrow::Field>> import_arrow_field(Borrowed o) { return import_exported_schema(o, &import_field); }

PyResult<std::shared_ptr<arrow::Schema>> import_arrow_schema(Borrowed o) {
  return import_exported_schema(o, &import_schema);
}

PyResult<DataType> data_type_from_arrow_object(Borrowed o) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::Field> field, import_arrow_field(o));
  Result<Field> read = datatype::field_from_arrow(*field, 0);
  if (!read) return render_error(std::move(read.error()));
  return read->dtype();
}

PyResult<Ref> arrow_type_into_pyarrow(const arrow::DataType& type) {
  ArrowSchema schema{};
  arrow::Status status = arrow::ExportType(type, &schema);
  if (!status.ok()) return raise_arrow_status(status);
  return import_into_pyarrow("DataType", &schema);
}

PyResult<Ref> arrow_field_into_pyarrow(const arrow::Field& field) {
  ArrowSchema schema{};
  arrow::Status status = arrow::ExportField(field, &schema);
  if (!status.ok()) return raise_arrow_status(status);
  return import_into_pyarrow("Field", &schema);
}

PyResult<Ref> arrow_schema_into_pyarrow(const arrow::Schema& value) {
  ArrowSchema schema{};
  arrow::Status status = arrow::ExportSchema(value, &schema);
  if (!status.ok()) return raise_arrow_status(status);
  return import_into_pyarrow("Schema", &schema);
}

}  // namespace kestrum::py
