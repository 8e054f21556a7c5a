/*
 * Turns a Python object into a core Field by trying the accepted forms in a fixed order: a Field
 * object, text, a name and type pair, a dataclass, and last the Arrow import. The two iterable
 * readers share one loop shape and differ in what they take: one insists on Field objects, the
 * other sends each item through the single-object conversion.
 */
#include "kspy/field/args.h"

#include <fmt/format.h>

#include <arrow/type.h>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/field_text.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {
namespace {

// A (name, data type) pair: a tuple of two whose first item is text.
bool is_name_type_pair(Borrowed o) {
  // The size is tested before the item is read because the macros check no bounds. A list of two
  // is no pair.
  return PyTuple_Check(o.get()) && PyTuple_GET_SIZE(o.get()) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(o.get(), 0));
}

// Whether dataclasses.is_dataclass answers true for `o` (a class or an
// instance).
PyResult<bool> is_dataclass(Borrowed o) {
  KS_PY_ASSIGN(Ref module, checked(PyImport_ImportModule("dataclasses")));
  KS_PY_ASSIGN(Ref answer, checked(PyObject_CallMethod(module.get(), "is_dataclass", "O", o.get())));
  int truth = PyObject_IsTrue(answer.get());
  // PyObject_IsTrue answers -1 with an exception pending, so the failure has to leave before the
  // answer is read as a bool.
  if (truth < 0) return error_set();
  return truth == 1;
}

// The field of a dataclass, as the package's kestrum._classes.field answers it.
PyResult<Field> dataclass_field(Borrowed o) {
  KS_PY_ASSIGN(Ref module, checked(PyImport_ImportModule("kestrum._classes")));
  KS_PY_ASSIGN(Ref answer, checked(PyObject_CallMethod(module.get(), "field", "O", o.get())));
  KS_PY_ASSIGN(PyField state, field_state(answer.borrow()));
  return std::move(state.value);
}

}  // namespace

PyResult<Field> field_from_python(Borrowed o) {
  if (is_field(o)) {
    KS_PY_ASSIGN(PyField state, field_state(o));
    return std::move(state.value);
  }
  if (PyUnicode_Check(o.get())) {
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(o));
    Result<Field> parsed = datatype::parse_field_text(text);
    if (!parsed) return render_error(std::move(parsed.error()));
    return std::move(*parsed);
  }
  if (is_name_type_pair(o)) {
    KS_PY_ASSIGN(std::string_view name, FromPython<std::string_view>::convert(PyTuple_GET_ITEM(o.get(), 0)));
    KS_PY_ASSIGN(DataType dtype, data_type_from_python(PyTuple_GET_ITEM(o.get(), 1)));
    return field::new_field(name, std::move(dtype), true);
  }
  KS_PY_ASSIGN(bool dataclass, is_dataclass(o));
  if (dataclass) return dataclass_field(o);
  PyResult<Field> imported = field_from_arrow_object(o);
  if (!imported) {
    // Only a TypeError is reworded as an unaccepted form. Any other exception of the import keeps
    // its own type and text.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return raise_message(PyExc_TypeError, kNoFieldFormMessage);
    }
    return error_set();
  }
  return std::move(*imported);
}

PyResult<std::vector<Field>> fields_from_python(Borrowed iterable) {
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(iterable.get())));
  std::vector<Field> fields;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      // A null item means either the end or a failed step; only the pending exception tells them
      // apart.
      if (PyErr_Occurred()) return error_set();
      return fields;
    }
    if (!is_field(item.borrow())) {
      // Every earlier item was pushed, so the size is this item's index: a bad third item is
      // reported at index 2.
      return raise_message(PyExc_TypeError, fmt::format("field at index {} must be a kestrum.Field", fields.size()));
    }
    KS_PY_ASSIGN(PyField state, field_state(item.borrow()));
    fields.push_back(std::move(state.value));
  }
}

PyResult<std::vector<Field>> field_forms_from_python(Borrowed iterable) {
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(iterable.get())));
  std::vector<Field> fields;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) return error_set();
      return fields;
    }
    // The item may take any single-object form, and its error carries no index.
    KS_PY_ASSIGN(Field field, field_from_python(item.borrow()));
    fields.push_back(std::move(field));
  }
}

}  // namespace kestrum::py
