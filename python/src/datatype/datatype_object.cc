#include "kspy/datatype/datatype_object.h"

#include <fmt/format.h>

#include "kestrum/datatype/grammar.h"
#include "kestrum/xxhash/xxh3.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {

PyResult<Ref> new_data_type_object(DataType value) {
  return new_object<DataTypeObject>(data_type_cell.get_or_panic(), PyDataType{std::move(value)});
}

PyResult<Ref> new_data_type_object(PyTypeObject* type, PyDataType state) {
  return new_object<DataTypeObject>(type, std::move(state));
}

bool is_data_type(Borrowed o) { return is_instance_of(o, data_type_cell.get_or_panic()); }

PyResult<DataTypeObject*> extract_data_type(Borrowed o) {
  PyTypeObject* type = data_type_cell.get_or_panic();
  if (!is_instance_of(o, type)) return raise_downcast_error(o, type);
  return as_object<DataTypeObject>(o);
}

PyStatus check_data_type_mutable(const PyDataType& state) {
  if (state.snapshot) return raise_message(PyExc_TypeError, "a DataType read off a Field is a snapshot; mutate the Field instead");
  if (state.frozen_field) return raise_message(PyExc_TypeError, "this datatype belongs to a frozen field and is read-only");
  if (state.hashed) return raise_message(PyExc_TypeError, "a hashed DataType is frozen; copy it before mutation");
  return {};
}

PyResult<DataType> data_type_from_python(Borrowed o) {
  if (is_data_type(o)) {
    DataTypeObject* object = as_object<DataTypeObject>(o);
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(object->borrow));
    return object->value.value;
  }
  if (PyUnicode_Check(o.get())) {
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(o));
    Result<DataType> parsed = datatype::parse_datatype(text);
    if (!parsed) return render_error(std::move(parsed.error()));
    return std::move(*parsed);
  }
  return raise_message(PyExc_TypeError,
                       fmt::format("expected a DataType or data type text, got {}", Py_TYPE(o.get())->tp_name));
}

uint64_t stable_text_hash(std::string_view text) noexcept { return xxhash::xxh3_64(text); }

void write_python_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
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
