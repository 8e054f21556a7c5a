#pragma once
// The slot shims: one small C function per class and slot, each a single
// forwarding call into the trampoline with the slot's body. The shapes differ
// only in what they pass on and in what they answer on failure; the slot
// conventions (hash never -1, comparison codes above Py_GE answer
// NotImplemented, an oversized length is an OverflowError) live here once.
#include <cstdint>
#include <limits>

#include "kspy/glue/trampoline.h"

namespace kestrum::py {

// Body shapes of the slots.
using HashBody = PyResult<uint64_t> (*)(Borrowed self);
using LengthBody = PyResult<uint64_t> (*)(Borrowed self);
using TruthBody = PyResult<bool> (*)(Borrowed self);
using ContainsBody = PyResult<bool> (*)(Borrowed self, Borrowed item);
using BinaryBody = PyResult<Ref> (*)(Borrowed left, Borrowed right);
// Called only with a code from Py_LT to Py_GE.
using CompareBody = PyResult<Ref> (*)(Borrowed self, Borrowed other, int op);

// A 64-bit hash as CPython's Py_hash_t: the all-ones value, which reads as
// -1 (CPython's error marker), answers -2 like its neighbour.
constexpr Py_hash_t fold_hash(uint64_t h) noexcept {
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max() - 1;
  return static_cast<Py_hash_t>(h < kLargest ? h : kLargest);
}

// The answer of a comparison operator code to a three-way result.
constexpr bool compare_by_code(int c, int op) noexcept {
  switch (op) {
    case Py_LT: return c < 0;
    case Py_LE: return c <= 0;
    case Py_EQ: return c == 0;
    case Py_NE: return c != 0;
    case Py_GT: return c > 0;
    default: return c >= 0;
  }
}

inline Ref bool_object(bool value) noexcept { return Ref::incref(value ? Py_True : Py_False); }
inline Ref not_implemented() noexcept { return Ref::incref(Py_NotImplemented); }
inline PyResult<Ref> compare_answer(int c, int op) noexcept { return bool_object(compare_by_code(c, op)); }

template <HashBody Body>
Py_hash_t hash_shim(PyObject* self) noexcept {
  uint64_t h = 0;
  if (run_status([&]() -> PyStatus {
        KS_PY_ASSIGN(h, Body(self));
        return {};
      }) < 0)
    return -1;
  return fold_hash(h);
}

template <LengthBody Body>
Py_ssize_t length_shim(PyObject* self) noexcept {
  Py_ssize_t length = 0;
  if (run_status([&]() -> PyStatus {
        KS_PY_ASSIGN(uint64_t n, Body(self));
        if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
          PyErr_SetNone(PyExc_OverflowError);
          return error_set();
        }
        length = static_cast<Py_ssize_t>(n);
        return {};
      }) < 0)
    return -1;
  return length;
}

template <TruthBody Body>
int truth_shim(PyObject* self) noexcept {
  bool truth = false;
  if (run_status([&]() -> PyStatus {
        KS_PY_ASSIGN(truth, Body(self));
        return {};
      }) < 0)
    return -1;
  return truth ? 1 : 0;
}

template <ContainsBody Body>
int contains_shim(PyObject* self, PyObject* item) noexcept {
  bool found = false;
  if (run_status([&]() -> PyStatus {
        KS_PY_ASSIGN(found, Body(self, item));
        return {};
      }) < 0)
    return -1;
  return found ? 1 : 0;
}

template <BinaryBody Body>
PyObject* binary_shim(PyObject* left, PyObject* right) noexcept {
  return run_object([&]() -> PyResult<Ref> { return Body(left, right); });
}

template <CompareBody Body>
PyObject* richcompare_shim(PyObject* self, PyObject* other, int op) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    if (op < Py_LT || op > Py_GE) return not_implemented();
    return Body(self, other, op);
  });
}

}  // namespace kestrum::py
