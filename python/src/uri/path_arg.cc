#include "kspy/uri/path_arg.h"

#include "kspy/glue/text.h"

namespace kestrum::py {

PyResult<std::string> path_text_from_python(Borrowed value) {
  PyObject* o = value.get();
  Ref text;
  if (PyUnicode_Check(o)) {
    text = Ref::incref(o);
  } else if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__")) {
    text = Ref::steal(PyOS_FSPath(o));
    if (!text) return error_set();
  }
  if (!text || !PyUnicode_Check(text.get())) {
    PyErr_SetString(PyExc_TypeError, "expected str or os.PathLike[str]");
    return error_set();
  }
  KS_PY_ASSIGN(std::string_view utf8, str_utf8(text.borrow()));
  return std::string(utf8);
}

}  // namespace kestrum::py
