// kestrum's test-support module: routines the Python tests reach that no
// public member exposes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {
PyModuleDef kTesting = {PyModuleDef_HEAD_INIT, "_kestrum_testing", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__kestrum_testing() {
  return PyModule_Create(&kTesting);
}
