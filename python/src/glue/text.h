#pragma once
// Python str values of native texts, and the UTF-8 text of a Python str.
#include <optional>
#include <string_view>
#include <vector>

#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

inline PyResult<Ref> py_text(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// None for nothing.
inline PyResult<Ref> py_optional_text(std::optional<std::string_view> text) {
  if (!text) return Ref::none();
  return py_text(*text);
}

// A tuple of str, one per text.
inline PyResult<Ref> py_text_tuple(const std::vector<std::string_view>& items) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) return error_set();
  for (std::size_t i = 0; i < items.size(); ++i) {
    KS_PY_ASSIGN(Ref item, py_text(items[i]));
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple;
}

// The UTF-8 text of an object the caller has checked to be a str; valid
// while the object is.
inline PyResult<std::string_view> str_utf8(Borrowed str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.get(), &size);
  if (data == nullptr) return error_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

}  // namespace kestrum::py
