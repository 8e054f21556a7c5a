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
  return std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

PyResult<std::string> byte_sequence_argument(const Call& c, std::size_t i) {
  PyObject* o = c.arg(i).get();
  auto refuse = [&]() -> std::unexpected<ErrorSet> {
    note_processing(c.name(i));
    return error_set();
  };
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
    out.push_back(static_cast<char>(*value));
  }
  return out;
}

PyResult<Ref> py_bytes(std::string_view bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> py_u64(uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

namespace {

struct Utf8Fault {
  std::size_t index;
  std::optional<std::size_t> length;  // nothing: the input ends inside the sequence
};

bool continuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (width == 0) return Utf8Fault{i, 1};
    // The allowed range of the second byte narrows for the first bytes
    // whose plain range would allow overlong forms, surrogates or values
    // past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      const bool fits = k == 1 ? continuation(s[i + k], lo, hi) : continuation(s[i + k]);
      if (!fits) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace

PyResult<Ref> py_strict_text(std::string_view bytes) {
  if (auto fault = first_utf8_fault(bytes)) {
    std::string message =
        fault->length ? "invalid utf-8 sequence of " + std::to_string(*fault->length) + " bytes from index " +
                            std::to_string(fault->index)
                      : "incomplete utf-8 byte sequence from index " + std::to_string(fault->index);
    return raise_message(PyExc_ValueError, message);
  }
  return checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
}

}  // namespace kestrum::py::storage
