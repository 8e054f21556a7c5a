#include "kspy/module.h"

#include <cstdint>
#include <string_view>

namespace kestrum::py {
namespace {

int add_value(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return -1;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* key = PyUnicode_FromString(name);
  int rc = key == nullptr ? -1 : PyList_Append(all, key);
  Py_XDECREF(key);
  Py_DECREF(all);
  if (rc == 0) rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc;
}

int exec_native(PyObject* module) {
  struct Str { const char* name; std::string_view value; };
  struct Int { const char* name; uint64_t value; };
  if (add_value(module, "NULL_PARTITION", PyUnicode_FromString("null")) < 0) return -1;
  if (add_value(module, "DEFAULT_RECORD_BATCH_ROW_SIZE", PyLong_FromUnsignedLongLong(65536)) < 0) return -1;
  if (add_value(module, "AVRO_MAX_SCHEMA_DEPTH", PyLong_FromUnsignedLongLong(384)) < 0) return -1;
  if (add_value(module, "__version__", PyUnicode_FromString("0.1.13")) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_native)}, {0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

PyModuleDef* native_module_def() { return &kModule; }

}  // namespace kestrum::py
