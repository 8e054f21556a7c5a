/*
 * Moves data types between the core and Python. Going out, the builders either refuse the value
 * with a Python exception or wrap it in a fresh object with its marks unset, while the overload
 * taking a state keeps the marks it is given. Coming in, a Python object is tried as a DataType,
 * then as text, then as an Arrow exporter, and last as a type hint, and the caller gets a value of
 * its own. Two text helpers for hashing and quoting close the namespace.
 */
#include "kspy/datatype/datatype_object.h"

#include "kspy/datatype/arrow_bridge.h"

#include <fmt/format.h>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/kind_checks.h"
#include "kestrum/hash/xxh3.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {

PyResult<Ref> new_data_type_object(DataType value) {
  return new_object<DataTypeObject>(data_type_cell.get_or_panic(), PyDataType{std::move(value)});
}

PyResult<Ref> new_nested_data_type_object(Result<DataType> built) {
  // The error test must come first, because the nesting check dereferences the result.
  if (!built) return render_error(std::move(built.error()));
  if (datatype::exceeds_nesting_limit(*built)) {
    return raise_message(PyExc_ValueError, std::string(datatype::nesting_limit_message()));
  }
  return new_data_type_object(std::move(*built));
}

PyResult<Ref> new_data_type_object(PyTypeObject* type, PyDataType state) {
  return new_object<DataTypeObject>(type, std::move(state));
}

PyResult<Ref> validated_data_type(DataType value) {
  if (Status valid = datatype::validate_datatype(value); !valid) return render_error(std::move(valid.error()));
  return new_data_type_object(std::move(value));
}

bool is_data_type(Borrowed o) { return is_instance_of(o, data_type_cell.get_or_panic()); }

PyResult<DataTypeObject*> extract_data_type(Borrowed o) {
  PyTypeObject* type = data_type_cell.get_or_panic();
  if (!is_instance_of(o, type)) return raise_downcast_error(o, type);
  return as_object<DataTypeObject>(o);
}

PyStatus check_data_type_mutable(const PyDataType& state) {
  // The first mark found picks the message: an object both snapshot and hashed is reported as a
  // snapshot.
  if (state.snapshot) return raise_message(PyExc_TypeError, "a DataType read off a Field is a snapshot; mutate the Field instead");
  if (state.frozen_field) return raise_message(PyExc_TypeError, "this datatype belongs to a frozen field and is read-only");
  if (state.hashed) return raise_message(PyExc_TypeError, "a hashed DataType is frozen; copy it before mutation");
  return {};
}

PyResult<DataType> data_type_from_python(Borrowed o) {
  if (is_data_type(o)) {
    DataTypeObject* object = as_object<DataTypeObject>(o);
    // The borrow lasts until the return has copied the value, so an exclusive borrower cannot
    // change it midway.
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(object->borrow));
    return object->value.value;
  }
  if (PyUnicode_Check(o.get())) {
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(o));
    Result<DataType> parsed = datatype::parse_datatype(text);
    if (!parsed) return render_error(std::move(parsed.error()));
    return std::move(*parsed);
  }
  // An Arrow data type (a pyarrow DataType, any schema exporter); an object
  // that is none is read as a Python type hint.
  PyResult<DataType> imported = data_type_from_arrow_object(o);
  // Only a TypeError means "not an Arrow type"; another exception goes to the caller. The pending
  // TypeError must be cleared before the hint reader calls into Python.
  if (imported || !PyErr_ExceptionMatches(PyExc_TypeError)) return imported;
  PyErr_Clear();
  return data_type_from_pyhint(o);
}

PyResult<DataType> data_type_from_pyhint(Borrowed hint) {
  KS_PY_ASSIGN(Ref module, checked(PyImport_ImportModule("kestrum._hints")));
  KS_PY_ASSIGN(Ref convert, checked(PyObject_GetAttrString(module.get(), "datatype_from_pyhint")));
  KS_PY_ASSIGN(Ref answer, checked(PyObject_CallOneArg(convert.get(), hint.get())));
  // The helper's answer is checked before it is read. `answer` is declared before `hold`, so the
  // borrow is released while the object is still alive.
  KS_PY_ASSIGN(DataTypeObject * object, extract_data_type(answer.borrow()));
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(object->borrow));
  return object->value.value;
}

uint64_t stable_text_hash(std::string_view text) noexcept { return xxhash::xxh3_64(text); }

void write_python_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `< 0x20`
    // test. As unsigned it is 195 and is copied unchanged.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out.append(fmt::format("\\x{:02x}", byte));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace kestrum::py
