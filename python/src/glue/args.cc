/*
 * Binds the arguments of a Python call to the parameters an ArgSpec describes, and converts single
 * Python objects to C++ values. One entry point takes the flat vector form of a call, the other a
 * tuple and a dict; both fill the positional slots, then match keywords, then check what is
 * missing. The steps share the slots array, where null means "not given". A failed binding or
 * conversion leaves a Python exception set and returns error_set().
 */
#include "kspy/glue/args.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace kestrum::py {
namespace {

// "Filter.parse()" or "refresh_logging()".
void write_full_name(std::string& out, const ArgSpec& spec) {
  if (!spec.owner.empty()) {
    out.append(spec.owner);
    out.push_back('.');
  }
  out.append(spec.name);
  out.append("()");
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
void write_name_list(std::string& out, const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) out.append(" and ");
      else if (i + 1 == names.size()) out.append(", and ");
      else out.append(", ");
    }
    out.push_back('\'');
    out.append(names[i]);
    out.push_back('\'');
  }
}

// The refusals made while binding end here as a TypeError that opens with the function's full
// name; `rest` brings its own leading space.
std::unexpected<ErrorSet> refuse(const ArgSpec& spec, std::string_view rest) {
  std::string message;
  write_full_name(message, spec);
  message.append(rest);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return error_set();
}

// States one number when no positional parameter is optional, else a range: with 1 required of 3
// and 4 given, "takes from 1 to 3 positional arguments but 4 were given".
std::unexpected<ErrorSet> refuse_surplus(const ArgSpec& spec, Py_ssize_t given) {
  std::string rest;
  if (spec.required_positional == spec.positional) {
    rest = fmt::format(" takes {} positional arguments but {} {} given", spec.positional, given,
                       given == 1 ? "was" : "were");
  } else {
    rest = fmt::format(" takes from {} to {} positional arguments but {} {} given", spec.required_positional,
                       spec.positional, given, given == 1 ? "was" : "were");
  }
  return refuse(spec, rest);
}

std::unexpected<ErrorSet> refuse_names(const ArgSpec& spec, std::string_view head,
                                       const std::vector<std::string_view>& names) {
  std::string rest(head);
  write_name_list(rest, names);
  return refuse(spec, rest);
}

// Two names give " missing 2 required positional arguments: 'a' and 'b'".
std::unexpected<ErrorSet> refuse_missing(const ArgSpec& spec, std::string_view which,
                                         const std::vector<std::string_view>& names) {
  std::string rest = fmt::format(" missing {} required {} {}: ", names.size(), which,
                                 names.size() == 1 ? "argument" : "arguments");
  write_name_list(rest, names);
  return refuse(spec, rest);
}

// The parameter a keyword names, or -1. Keyword names are str objects; a
// name that is not valid UTF-8 matches nothing.
int find_param(const ArgSpec& spec, PyObject* key) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
  // A failed UTF-8 conversion raises, and that error must not stay pending while the keyword is
  // treated as unknown.
  if (text == nullptr) {
    PyErr_Clear();
    return -1;
  }
  std::string_view name(text, static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < spec.param_count(); ++i)
    if (spec.params[i].name == name) return static_cast<int>(i);
  return -1;
}

// The keyword as shown in a message, "?" if it can't be read. The view points into the str
// object's cached UTF-8, so it lasts no longer than the key.
std::string_view key_text(PyObject* key) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return {text, static_cast<std::size_t>(size)};
}

// Matches the keywords one by one. `gather` (may be null) receives the
// keywords that name nothing or a positional-only parameter; without it they
// are refused.
struct KeywordPass {
  const ArgSpec& spec;
  // Borrowed references: the caller's arguments must outlive their use through the slots.
  PyObject** slots;
  PyObject* gather_into = nullptr;  // the ** dict, created on first need
  bool gathering = false;
  // Collected instead of refused one at a time, so that check_complete can list them in one
  // message.
  std::vector<std::string_view> positional_only_names;

  PyStatus take(PyObject* key, PyObject* value) {
    int index = find_param(spec, key);
    bool positional_only = index >= 0 && index < spec.positional_only;
    // With ** a positional-only name is free for use as a keyword: for f(a, /, **kw), the call
    // f(1, a=2) keeps 1 in the slot and puts a=2 in the dict.
    if (gathering && (index < 0 || positional_only)) {
      if (gather_into == nullptr) {
        gather_into = PyDict_New();
        if (gather_into == nullptr) return error_set();
      }
      return checked_status(PyDict_SetItem(gather_into, key, value));
    }
    if (positional_only) {
      positional_only_names.push_back(spec.params[index].name);
      return {};
    }
    if (index < 0) return refuse(spec, fmt::format(" got an unexpected keyword argument '{}'", key_text(key)));
    // The slot was filled by position or by an earlier keyword, as in f(1, a=2).
    if (slots[index] != nullptr)
      return refuse(spec, fmt::format(" got multiple values for argument '{}'", spec.params[index].name));
    slots[index] = value;
    return {};
  }
};

// Runs after all keywords are matched. Positional-only misuse is reported first, since such a
// parameter's slot may also be empty and "missing" would hide the real cause; then missing
// positional parameters, then keyword-only ones.
PyStatus check_complete(const ArgSpec& spec, PyObject** slots, KeywordPass& pass) {
  if (!pass.positional_only_names.empty())
    return refuse_names(spec, " got some positional-only arguments passed as keyword arguments: ",
                        pass.positional_only_names);
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < spec.positional; ++i)
    if (spec.params[i].required && slots[i] == nullptr) missing.push_back(spec.params[i].name);
  if (!missing.empty()) return refuse_missing(spec, "positional", missing);
  for (std::size_t i = spec.positional; i < spec.param_count(); ++i)
    if (spec.params[i].required && slots[i] == nullptr) missing.push_back(spec.params[i].name);
  if (!missing.empty()) return refuse_missing(spec, "keyword", missing);
  return {};
}

// Fills the positional slots; surplus values go to *name or are refused.
PyStatus take_positional(const ArgSpec& spec, PyObject* const* values, Py_ssize_t count, PyObject** slots,
                         Call& call) {
  // Clears the keyword-only slots too, because later steps read null as "not given".
  for (std::size_t i = 0; i < spec.param_count(); ++i) slots[i] = nullptr;
  if (count > spec.positional && !spec.star) return refuse_surplus(spec, count);
  Py_ssize_t filled = count < spec.positional ? count : spec.positional;
  for (Py_ssize_t i = 0; i < filled; ++i) slots[i] = values[i];
  // With 2 positional parameters and 5 values, 2 fill slots and 3 go into the tuple. With no
  // surplus the tuple is still made, empty.
  if (spec.star) {
    Py_ssize_t surplus = count - filled;
    PyObject* tuple = PyTuple_New(surplus);
    if (tuple == nullptr) return error_set();
    // PyTuple_SET_ITEM steals a reference, so each borrowed value gets one of its own first.
    for (Py_ssize_t i = 0; i < surplus; ++i) PyTuple_SET_ITEM(tuple, i, Ref::incref(values[filled + i]).release());
    call.star_ = Ref::steal(tuple);
  }
  return {};
}

}  // namespace

// Keyword values follow the positional ones in `args`: with nargs 2 and two names in kwnames, they
// are args[2] and args[3]. nargs must be the plain count, as it is used as an index.
PyStatus extract_vector_slow(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             PyObject** slots, Call& call) {
  KS_PY_TRY(take_positional(spec, args, nargs, slots, call));
  KeywordPass pass{spec, slots, nullptr, spec.star_star, {}};
  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyStatus st = pass.take(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
    if (!st) {
      // The pass holds the dict as a raw owned pointer, so it is handed to `call` on failure as
      // well.
      call.star_star_ = Ref::steal(pass.gather_into);
      return st;
    }
  }
  call.star_star_ = Ref::steal(pass.gather_into);
  return check_complete(spec, slots, pass);
}

// Either container may be null, which counts as no arguments of that sort. The values are read in
// place from the tuple, without new references.
PyStatus extract_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots, Call& call) {
  PyObject* const* values = args == nullptr ? nullptr : &PyTuple_GET_ITEM(args, 0);
  Py_ssize_t count = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  KS_PY_TRY(take_positional(spec, values, count, slots, call));
  KeywordPass pass{spec, slots, nullptr, spec.star_star, {}};
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next lends key and value and needs the dict unchanged during the walk; take writes to
    // a dict of its own.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyStatus st = pass.take(key, value);
      if (!st) {
        call.star_star_ = Ref::steal(pass.gather_into);
        return st;
      }
    }
  }
  call.star_star_ = Ref::steal(pass.gather_into);
  return check_complete(spec, slots, pass);
}

// Takes the pending exception out while the note is built, as Python calls should not run with an
// error set, then puts it back. A failure to add the note is cleared, so the first exception still
// reaches the caller. Does nothing if none is pending.
void note_processing(std::string_view name) noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  Ref exception = Ref::steal(raised);
  std::string text = fmt::format("while processing '{}'", name);
  Ref note = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (note) {
    Ref answer = Ref::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note.get()));
    if (!answer) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exception.release());
}

namespace {
std::unexpected<ErrorSet> wrong_type(Borrowed o, const char* expected) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(o.get())->tp_name, expected);
  return error_set();
}
}  // namespace

// PyNumber_Index admits ints and objects with __index__, so a float is refused instead of being
// cut short.
PyResult<int64_t> FromPython<int64_t>::convert(Borrowed o) {
  Ref index = Ref::steal(PyNumber_Index(o.get()));
  if (!index) return error_set();
  long long value = PyLong_AsLongLong(index.get());
  // -1 is both a valid value and the error mark; only a pending exception tells them apart.
  if (value == -1 && PyErr_Occurred()) return error_set();
  return static_cast<int64_t>(value);
}

// Both bounds are inclusive: with lo 0 and hi 255, 255 passes and 256 raises OverflowError.
PyResult<int64_t> integer_in_range(Borrowed o, int64_t lo, int64_t hi) {
  Ref index = Ref::steal(PyNumber_Index(o.get()));
  if (!index) return error_set();
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // An overflow also returns -1 but raises nothing, so it is left to the next step.
  if (value == -1 && overflow == 0 && PyErr_Occurred()) return error_set();
  if (overflow != 0) {
    // Past the signed 64-bit range the interpreter's own conversion speaks.
    (void)PyLong_AsLong(index.get());
    if (PyErr_Occurred()) return error_set();
  }
  if (overflow != 0 || value < lo || value > hi) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return error_set();
  }
  return static_cast<int64_t>(value);
}

// Negative numbers raise OverflowError. The largest value, 2^64 - 1, equals the error mark, hence
// the second test.
PyResult<uint64_t> FromPython<uint64_t>::convert(Borrowed o) {
  Ref index = Ref::steal(PyNumber_Index(o.get()));
  if (!index) return error_set();
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return error_set();
  return static_cast<uint64_t>(value);
}

// Also takes ints and objects with __float__, so 3 becomes 3.0.
PyResult<double> FromPython<double>::convert(Borrowed o) {
  double value = PyFloat_AsDouble(o.get());
  if (value == -1.0 && PyErr_Occurred()) return error_set();
  return value;
}

// Only True and False pass; 0, 1 and other objects with a truth value are refused.
PyResult<bool> FromPython<bool>::convert(Borrowed o) {
  if (!PyBool_Check(o.get())) return wrong_type(o, "bool");
  return o.get() == Py_True;
}

// The view borrows the UTF-8 text cached in the str object, so the object must outlive it.
PyResult<std::string_view> FromPython<std::string_view>::convert(Borrowed o) {
  if (!PyUnicode_Check(o.get())) return wrong_type(o, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o.get(), &size);
  if (text == nullptr) return error_set();
  return std::string_view(text, static_cast<std::size_t>(size));
}

}  // namespace kestrum::py
