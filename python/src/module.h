#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kestrum::py {

// The static module definition of kestrum._native.
PyModuleDef* native_module_def();

}  // namespace kestrum::py
