// The module's entry point: CPython's multi-phase initialisation of
// kestrum._native. The execution step lives in module.cc.
#include "kspy/module.h"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  return PyModuleDef_Init(kestrum::py::native_module_def());
}
