/*
 * Turns call arguments into raw bytes and results into Python objects for the storage members. A
 * refused argument leaves a Python exception set, has the parameter's name noted on it, and comes
 * back as the error marker.
 */
#include "kspy/storage/arguments.h"

#include <optional>

#include "kspy/glue/errors.h"

namespace kestrum::py::storage {

PyResult<std::string_view> bytes_argument(const Call& c, std::size_t i) {
  PyObject* o = c.arg(i).get();
  if (!PyBytes_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'", Py_TYPE(o)->tp_name);
    note_processing(c.name(i));
    return error_set();
  }
  // The view points into the bytes object, so it must not outlive the argument; the explicit size
  // keeps embedded zero bytes.
  return std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

PyResult<std::string> byte_sequence_argument(const Call& c, std::size_t i) {
  PyObject* o = c.arg(i).get();
  auto refuse = [&]() -> std::unexpected<ErrorSet> {
    note_processing(c.name(i));
    return error_set();
  };
  // A str is itself a sequence, so it is refused before the sequence path, where an empty one
  // would pass as no bytes.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return refuse();
  }
  if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  if (PyByteArray_Check(o)) {
    return std::string(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
  }
  Ref sequence = Ref::steal(PySequence_Fast(o, "expected a sequence of integers from 0 to 255"));
  if (!sequence) return refuse();
  Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
  std::string out;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t k = 0; k < count; ++k) {
    auto value = integer_in_range(PySequence_Fast_GET_ITEM(sequence.get(), k), 0, 255);
    if (!value) return refuse();
    // The range check makes the narrowing lossless: 200 is stored as byte 0xC8 even where char is
    // signed.
    out.push_back(static_cast<char>(*value));
  }
  return out;
}

PyResult<Ref> py_bytes(std::string_view bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> py_u64(uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }


PyResult<Ref> py_strict_text(std::string_view bytes) {
  // Checked before decoding so the error carries this detail instead of the decoder's
  // UnicodeDecodeError.
  if (std::string fault = utf8_fault_detail(bytes); !fault.empty()) return raise_message(PyExc_ValueError, fault);
  return checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
}

}  // namespace kestrum::py::storage
