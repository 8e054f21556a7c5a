#pragma once
// The routes by which the system's errors become Python exceptions. Each sets
// the exception and answers the "error set" marker, so a body writes
//   return render_error(std::move(error));
// The exception's only argument is the error's message (the directory-not-
// empty OSError alone carries an errno as well).
#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// ValueError(message), whatever the variant.
std::unexpected<ErrorSet> render_error(Error&& error) noexcept;
// The value of a core result, or its error rendered as above.
template <class T>
PyResult<T> from_core(Result<T> result) {
  if (!result) return render_error(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// ValueError(message) for an Arrow-record error.
std::unexpected<ErrorSet> render_arrow_record_error(ArrowRecordError&& error) noexcept;
// The value of an Arrow-record result, or its error rendered as above.
template <class T>
PyResult<T> from_core(ArrowResult<T> result) {
  if (!result) return render_arrow_record_error(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
// The scalar arithmetic route: InvalidArithmetic -> TypeError,
// ArithmeticOverflow -> OverflowError, DivisionByZero -> ZeroDivisionError,
// InexactArithmetic -> ArithmeticError, anything else -> ValueError.
std::unexpected<ErrorSet> error_to_python(const Error& error) noexcept;
// The storage route: the message masked of credentials first; Absent ->
// FileNotFoundError, Conflict -> FileExistsError, Unsupported ->
// io.UnsupportedOperation, Io by kind, anything else -> ValueError.
std::unexpected<ErrorSet> storage_error_to_python(Error&& error) noexcept;

// An attribute of a module imported on demand, or null with no exception set
// (a failed import or lookup is discarded).
Ref module_attribute_or_null(const char* module, const char* name);

// Sets `type(message)`.
std::unexpected<ErrorSet> raise_message(PyObject* type, std::string_view message) noexcept;

}  // namespace kestrum::py
