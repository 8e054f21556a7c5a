#include "kspy/uri/path_arg.h"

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
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return error_set();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace kestrum::py
