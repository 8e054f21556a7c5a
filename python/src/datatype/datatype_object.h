#pragma once
// The Python DataType object: a core data type and the three marks that
// protect it. `hashed` is set by hash() and never cleared; `snapshot` marks
// the object a Field hands out as its data type; `frozen_field` marks such a
// snapshot of a frozen field. While any mark is set, every in-place change is
// refused by check_data_type_mutable.
#include "kestrum/datatype/datatype.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

struct PyDataType {
  DataType value;
  bool hashed = false;
  bool snapshot = false;
  bool frozen_field = false;
};

using DataTypeObject = MutableObject<PyDataType>;

extern TypeCell data_type_cell;
extern TypeCell string_parameters_cell;
extern TypeCell bytes_parameters_cell;
extern TypeCell version_cell;

// A new, writable DataType object holding `value`.
PyResult<Ref> new_data_type_object(DataType value);
// A nested type a constructor built around children, or its refusal: the
// constructor's error, or ValueError when the new level passes the data type
// nesting limit.
PyResult<Ref> new_nested_data_type_object(Result<DataType> built);
// A new object of `type` (DataType itself) holding `state` as given.
PyResult<Ref> new_data_type_object(PyTypeObject* type, PyDataType state);

// A new DataType object holding `value` once every rule of the data type
// and of its children holds; the first broken rule is ValueError with the
// error's text and no object is made.
PyResult<Ref> validated_data_type(DataType value);

// Whether `o` is a DataType object.
bool is_data_type(Borrowed o);
// The downcast: the object itself, or the TypeError naming DataType.
PyResult<DataTypeObject*> extract_data_type(Borrowed o);

// The mutation guard: a TypeError when any mark is set (snapshot first, then
// frozen field, then hashed).
PyStatus check_data_type_mutable(const PyDataType& state);

// A DataType object (its value copied), data type text (parsed by the type
// grammar), an Arrow data type exporter, or else a Python type hint read by
// kestrum._hints.datatype_from_pyhint. Failures raise unchanged.
PyResult<DataType> data_type_from_python(Borrowed o);
// The data type kestrum._hints.datatype_from_pyhint answers for `hint`.
PyResult<DataType> data_type_from_pyhint(Borrowed hint);

// The stable hash of a canonical text: XXH3 64-bit, seed 0.
uint64_t stable_text_hash(std::string_view text) noexcept;

// A text as a Python string literal between double quotes: a double quote
// and a backslash escaped by a backslash, control characters as escapes.
void write_python_quoted(std::string& out, std::string_view text);

}  // namespace kestrum::py
