#pragma once
// Argument extraction by name from the two call forms, and typed access to
// the extracted slots.
#include <cstdint>
#include <limits>
#include <type_traits>
#include <optional>
#include <string_view>

#include "kspy/glue/result.h"
#include "kspy/glue/signature.h"

namespace kestrum::py {

// The arguments of one call after extraction: one borrowed slot per declared
// parameter (null where the caller gave nothing), and the catch-alls.
class Call {
 public:
  Call(const ArgSpec& spec, PyObject* self, PyObject** slots) noexcept
      : spec_(&spec), self_(self), slots_(slots) {}

  const ArgSpec& spec() const noexcept { return *spec_; }
  // The instance (instance methods), the class (class methods), or null.
  Borrowed self() const noexcept { return self_; }
  bool given(std::size_t i) const noexcept { return slots_[i] != nullptr; }
  Borrowed arg(std::size_t i) const noexcept { return slots_[i]; }
  std::string_view name(std::size_t i) const noexcept { return spec_->params[i].name; }
  // The *name tuple (empty when nothing was gathered), or null without *.
  Borrowed star() const noexcept { return star_.borrow(); }
  // The **name dict, or null when no keyword was gathered.
  Borrowed star_star() const noexcept { return star_star_.borrow(); }

  // The slot converted to T; a failed conversion keeps its exception and
  // gains the note "while processing '<name>'".
  template <class T>
  PyResult<T> get(std::size_t i) const;
  // The same, or nullopt when the slot is empty or holds None (parameters
  // whose default is None).
  template <class T>
  PyResult<std::optional<T>> optional(std::size_t i) const;
  // The same, or nullopt only when the slot is empty: None is converted like
  // any value (parameters whose default is not None).
  template <class T>
  PyResult<std::optional<T>> if_given(std::size_t i) const;

  Ref star_;
  Ref star_star_;

 private:
  const ArgSpec* spec_;
  PyObject* self_;
  PyObject** slots_;
};

// Fills `slots` (spec.param_count() entries, nulled here) from the vector
// form; refuses the call with the TypeError of the first refusal that applies.
PyStatus extract_vector_slow(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             PyObject** slots, Call& call);
inline PyStatus extract_vector(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               PyObject** slots, Call& call) {
  // The common call: positional values only, every required one there, and
  // no catch-all or keyword-only parameter that would need a look.
  if (kwnames == nullptr && nargs >= spec.required_positional && nargs <= spec.positional && !spec.star &&
      !spec.star_star && spec.keyword_only == 0) [[likely]] {
    for (Py_ssize_t i = 0; i < spec.positional; ++i) {
      // An opaque index keeps this a loop of a few moves: as a library copy
      // and fill (or a string move) it cost more to start than to run.
      asm("" : "+r"(i));
      slots[i] = i < nargs ? args[i] : nullptr;
    }
    return {};
  }
  return extract_vector_slow(spec, args, nargs, kwnames, slots, call);
}
// The same from a positional tuple and a keyword dict (either may be null).
PyStatus extract_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots, Call& call);

// Adds "while processing '<name>'" to the exception that is set.
void note_processing(std::string_view name) noexcept;

// One Python value to one native value; each sets a TypeError or
// OverflowError naming what it accepts.
template <class T>
struct FromPython;

template <>
struct FromPython<Borrowed> {
  static PyResult<Borrowed> convert(Borrowed o) { return o; }
};
template <>
struct FromPython<int64_t> {
  static PyResult<int64_t> convert(Borrowed o);
};
template <>
struct FromPython<uint64_t> {
  static PyResult<uint64_t> convert(Borrowed o);
};
template <>
struct FromPython<double> {
  static PyResult<double> convert(Borrowed o);
};
template <>
struct FromPython<bool> {
  static PyResult<bool> convert(Borrowed o);
};
// An integer (an int, or an object with __index__) within [lo, hi]. A value
// outside, however large, is OverflowError "out of range integral type
// conversion attempted"; a non-integer keeps the interpreter's TypeError.
PyResult<int64_t> integer_in_range(Borrowed o, int64_t lo, int64_t hi);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) < 8)
struct FromPython<T> {
  static PyResult<T> convert(Borrowed o) {
    KS_PY_ASSIGN(int64_t value, integer_in_range(o, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    return static_cast<T>(value);
  }
};

// Borrowed from the str object: valid while the argument is.
template <>
struct FromPython<std::string_view> {
  static PyResult<std::string_view> convert(Borrowed o);
};

template <class T>
PyResult<T> Call::get(std::size_t i) const {
  PyResult<T> value = FromPython<T>::convert(arg(i));
  if (!value) note_processing(name(i));
  return value;
}

template <class T>
PyResult<std::optional<T>> Call::optional(std::size_t i) const {
  if (!given(i) || arg(i).get() == Py_None) return PyResult<std::optional<T>>(std::in_place);
  KS_PY_ASSIGN(T value, get<T>(i));
  return std::optional<T>(std::move(value));
}

template <class T>
PyResult<std::optional<T>> Call::if_given(std::size_t i) const {
  if (!given(i)) return PyResult<std::optional<T>>(std::in_place);
  KS_PY_ASSIGN(T value, get<T>(i));
  return std::optional<T>(std::move(value));
}

}  // namespace kestrum::py
