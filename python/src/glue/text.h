#pragma once
// Python str values of native texts, and the UTF-8 text of a Python str.
#include <optional>
#include <string_view>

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

// The UTF-8 text of an object the caller has checked to be a str; valid
// while the object is.
inline PyResult<std::string_view> str_utf8(Borrowed str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.get(), &size);
  if (data == nullptr) return error_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

}  // namespace kestrum::py
