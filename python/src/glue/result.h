#pragma once
// PyResult<T>: a value, or the marker that a Python exception is set. Bodies
// return it; only the trampoline turns it into NULL or -1.
#include <expected>

#include "kestrum/error/try.h"
#include "kspy/glue/ref.h"

namespace kestrum::py {

// The Python error indicator holds the failure.
struct ErrorSet {};

template <class T>
using PyResult = std::expected<T, ErrorSet>;
using PyStatus = PyResult<void>;

inline std::unexpected<ErrorSet> error_set() noexcept { return std::unexpected(ErrorSet{}); }

// A new reference from the C API: null means the call set an exception.
inline PyResult<Ref> checked(PyObject* object) noexcept {
  if (object == nullptr) return error_set();
  return Ref::steal(object);
}

// -1 (or any negative value) from the C API means an exception is set.
inline PyStatus checked_status(int rc) noexcept {
  if (rc < 0) return error_set();
  return {};
}

}  // namespace kestrum::py

#define KS_PY_TRY(expr)                                 \
  do {                                                  \
    auto&& _ks_py_result = (expr);                      \
    if (!_ks_py_result) [[unlikely]]                    \
      return ::kestrum::py::error_set();                \
  } while (0)

#define KS_PY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                      \
  if (!tmp) [[unlikely]]                  \
    return ::kestrum::py::error_set();    \
  lhs = std::move(tmp).value()

#define KS_PY_ASSIGN(lhs, expr) KS_PY_ASSIGN_IMPL(KS_CONCAT(_ks_py_result_, __LINE__), lhs, expr)
