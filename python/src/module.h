#pragma once
// The module kestrum._native: its definition and the registration operations
// that the execution step (and the test-support module) use.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "kspy/glue/class_table.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The static module definition of kestrum._native.
PyModuleDef* native_module_def();

// Appends `name` to the module's __all__ (creating the list on first use),
// then sets the attribute.
PyStatus add(PyObject* module, std::string_view name, Borrowed value);
// Adds a class under its Python name, building its type object on first use.
PyStatus add_class(PyObject* module, TypeCell& cell);
// Adds a module function made from a method row (Members<"">::method).
PyStatus add_function(PyObject* module, const MemberRow& row);
PyStatus add_str_constant(PyObject* module, std::string_view name, std::string_view value);
PyStatus add_int_constant(PyObject* module, std::string_view name, uint64_t value);

// Runs a module's execution step inside the trampoline, after checking that
// it was handed a module.
int run_module_exec(PyObject* module, PyStatus (*step)(PyObject* module)) noexcept;

}  // namespace kestrum::py
