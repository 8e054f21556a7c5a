/*
 * Calls Python methods and converts paths and integers, reporting Python failures through
 * PyResult. Surplus read bytes enter through place and leave through take, in order. Drain them
 * before the next place, which overwrites what is kept when its chunk overflows.
 */
#include "kspy/pyfs/calls.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrum::py {

PyResult<Ref> call_method(Borrowed self, const char* method, std::initializer_list<PyObject*> positional,
                          std::initializer_list<Keyword> keywords) {
  KS_PY_ASSIGN(Ref name, checked(PyUnicode_InternFromString(method)));
  // Holds borrowed pointers, so the caller keeps every argument alive through the call.
  std::vector<PyObject*> args;
  args.reserve(1 + positional.size() + keywords.size());
  args.push_back(self.get());
  for (PyObject* value : positional) args.push_back(value);
  Ref names;
  if (keywords.size() != 0) {
    KS_PY_ASSIGN(names, checked(PyTuple_New(static_cast<Py_ssize_t>(keywords.size()))));
    Py_ssize_t i = 0;
    for (const Keyword& keyword : keywords) {
      KS_PY_ASSIGN(Ref key, checked(PyUnicode_InternFromString(keyword.name)));
      // SET_ITEM steals the reference, hence the release.
      PyTuple_SET_ITEM(names.get(), i++, key.release());
      args.push_back(keyword.value);
    }
  }
  // The count covers self and positionals only; keyword values follow them, matched by order to
  // `names`, which stays null without keywords.
  return checked(PyObject_VectorcallMethod(name.get(), args.data(), 1 + positional.size(), names.get()));
}

PyResult<Ref> path_text(std::string_view path) {
  return checked(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "surrogateescape"));
}

std::size_t SurplusBytes::take(std::span<char> destination) noexcept {
  const std::size_t n = std::min(destination.size(), bytes_.size() - start_);
  std::memcpy(destination.data(), bytes_.data() + start_, n);
  start_ += n;
  if (empty()) clear();
  return n;
}

// A 10-byte chunk into 4 bytes copies 4 and keeps 6.
std::size_t SurplusBytes::place(std::string_view chunk, std::span<char> destination) {
  const std::size_t n = std::min(chunk.size(), destination.size());
  std::memcpy(destination.data(), chunk.data(), n);
  if (chunk.size() > n) {
    bytes_.assign(chunk.substr(n));
    start_ = 0;
  }
  return n;
}

Ref take_exception() { return Ref::steal(PyErr_GetRaisedException()); }

PyResult<uint64_t> index_u64(Borrowed value) {
  KS_PY_ASSIGN(Ref number, checked(PyNumber_Index(value.get())));
  unsigned long long answer = PyLong_AsUnsignedLongLong(number.get());
  // 2**64-1 equals the error value, so only the indicator tells them apart.
  if (answer == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return error_set();
  return static_cast<uint64_t>(answer);
}

}  // namespace kestrum::py
