/*
 * Turns a Python path argument into an owned UTF-8 string, taking a str directly and calling
 * `__fspath__` on anything else, with failures left as the pending Python exception.
 */
#include "kspy/uri/path_arg.h"

#include "kspy/glue/text.h"

namespace kestrum::py {

PyResult<std::string> path_text_from_python(Borrowed value) {
  PyObject* o = value.get();
  if (PyUnicode_Check(o)) {
    KS_PY_ASSIGN(std::string_view utf8, str_utf8(value));
    return std::string(utf8);
  }
  Ref fspath = Ref::steal(PyObject_GetAttrString(o, "__fspath__"));
  if (!fspath) {
    // A lookup that fails for another reason than a missing attribute is the
    // caller's to see.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "expected str or os.PathLike[str]");
    return error_set();
  }
  Ref text = Ref::steal(PyObject_CallNoArgs(fspath.get()));
  if (!text) return error_set();
  if (!PyUnicode_Check(text.get())) {
    PyErr_SetString(PyExc_TypeError, "path-like __fspath__ must return str, not bytes");
    return error_set();
  }
  KS_PY_ASSIGN(std::string_view utf8, str_utf8(text.borrow()));
  // The copy is needed because `text` drops its reference on return, and the view points into that
  // str.
  return std::string(utf8);
}

}  // namespace kestrum::py
