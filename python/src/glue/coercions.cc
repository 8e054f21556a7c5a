/*
 * Converts Python arguments into native values and a few native values back. The probing helpers
 * answer with an optional or a plain value, while the conversions return a PyResult whose failure
 * means a Python exception is set. Where several forms are accepted they are tried in order, and
 * the exception of a failed probe is cleared before the next probe or the final refusal. Text read
 * from a str is only borrowed, so results that outlive the argument are copied.
 */
#include "kspy/glue/coercions.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "kspy/glue/args.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/timezone/timezone_object.h"

namespace kestrum::py {
namespace {

// The text of a str object, or nullopt (with no exception left set).
std::optional<std::string_view> text_or_nothing(PyObject* object) noexcept {
  // Null is accepted so that a failed attribute lookup can be passed straight in. That lookup's
  // exception is not cleared on this path; the callers do it.
  if (object == nullptr || !PyUnicode_Check(object)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

Text own(std::string_view text) { return Text::copy_unchecked(text); }

PyResult<timezone::Timezone> parsed_zone(std::string_view text) {
  Result<timezone::Timezone> zone = timezone::parse_timezone(text);
  if (!zone) return render_error(std::move(zone.error()));
  return *zone;
}

std::unexpected<ErrorSet> no_timezone_form() {
  // Drops whatever the failed offset probe left set, so the refusal is raised on a clean
  // indicator.
  PyErr_Clear();
  return raise_message(PyExc_TypeError, kNoTimezoneFormMessage);
}

// The offset seconds a tzinfo answers for utcoffset(None), or nullopt when
// it raises, answers None, or has no usable total_seconds.
std::optional<double> fixed_offset_seconds(Borrowed value) {
  // A tzinfo whose offset depends on the date, such as a ZoneInfo with daylight saving, answers
  // None here. Exceptions raised by these calls stay set for no_timezone_form to clear.
  Ref offset = Ref::steal(PyObject_CallMethod(value.get(), "utcoffset", "O", Py_None));
  if (!offset || offset.get() == Py_None) return std::nullopt;
  Ref seconds = Ref::steal(PyObject_CallMethod(offset.get(), "total_seconds", nullptr));
  if (!seconds) return std::nullopt;
  double number = PyFloat_AsDouble(seconds.get());
  // -1.0 is both the error mark and a real answer, an offset of one second west, so only a set
  // exception tells them apart.
  if (number == -1.0 && PyErr_Occurred()) return std::nullopt;
  return number;
}

// Truncated toward zero and held to the signed 32-bit range; NaN is 0.
int32_t clamp_seconds(double seconds) noexcept {
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases are
  // settled before the cast. For example, -3600.9 gives -3600 and 1e12 gives 2147483647.
  if (std::isnan(seconds)) return 0;
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  if (seconds <= lo) return std::numeric_limits<int32_t>::min();
  if (seconds >= hi) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::trunc(seconds));
}

template <class T>
PyResult<T> int128_from_python(Borrowed value, bool is_signed) {
  // Goes through __index__, so a float is a TypeError instead of being truncated.
  KS_PY_ASSIGN(Ref index, checked(PyNumber_Index(value.get())));
  std::array<unsigned char, 16> bytes{};
  // Writes 16 bytes, least significant first. A value that does not fit, or a negative one when
  // unsigned, sets OverflowError.
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(index.get()), bytes.data(), bytes.size(), 1,
                          is_signed ? 1 : 0) < 0) {
    return error_set();
  }
  unsigned __int128 raw = 0;
  // Starts from the most significant byte, at index 15. For 258 the bytes are 2, 1, 0 and so on:
  // raw stays 0 down to index 1, becomes 1 there, then 1 * 256 + 2 = 258. A signed -1 arrives as
  // sixteen 0xFF bytes and the cast turns it back into -1.
  for (std::size_t i = bytes.size(); i-- > 0;) raw = (raw << 8) | bytes[i];
  return static_cast<T>(raw);
}

}  // namespace

std::string python_type_name(PyTypeObject* type) noexcept {
  PyObject* object = reinterpret_cast<PyObject*>(type);
  Ref module = Ref::steal(PyObject_GetAttrString(object, "__module__"));
  Ref qualname = Ref::steal(PyObject_GetAttrString(object, "__qualname__"));
  std::optional<std::string_view> module_text = text_or_nothing(module.get());
  std::optional<std::string_view> qual_text = text_or_nothing(qualname.get());
  if (!module_text || !qual_text) {
    PyErr_Clear();
    return "an unnameable value";
  }
  // So int is named "int", while OrderedDict is named "collections.OrderedDict".
  if (*module_text == "builtins" || *module_text == "__main__") return std::string(*qual_text);
  std::string name(*module_text);
  name.push_back('.');
  name.append(*qual_text);
  return name;
}

bool is_polars_frame(Borrowed o) noexcept {
  PyTypeObject* type = Py_TYPE(o.get());
  Ref qualname = Ref::steal(PyType_GetQualName(type));
  std::optional<std::string_view> name = text_or_nothing(qualname.get());
  // Only the object's own type is looked at, not its bases, so a subclass under another name does
  // not match.
  if (!name || (*name != "DataFrame" && *name != "LazyFrame")) {
    PyErr_Clear();
    return false;
  }
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  std::optional<std::string_view> module_text = text_or_nothing(module.get());
  if (!module_text) {
    PyErr_Clear();
    return false;
  }
  constexpr std::string_view kPolars = "polars";
  if (!module_text->starts_with(kPolars)) return false;
  // The character after the prefix must be a dot: "polars.dataframe.frame" matches, "polars_extra"
  // does not.
  return module_text->size() == kPolars.size() || (*module_text)[kPolars.size()] == '.';
}

PyResult<std::vector<Text>> strings_from_python(Borrowed value, std::string_view name) {
  // A str is itself an iterable of strings; without this check "ab" would be taken as the two
  // names "a" and "b".
  if (PyUnicode_Check(value.get())) {
    std::string message(name);
    message.append(" must be an iterable of strings, not one string");
    return raise_message(PyExc_TypeError, message);
  }
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(value.get())));
  return collect_python_items(iterator.borrow(), [](Borrowed item) -> PyResult<Text> {
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(item));
    // Copied at once, because the view points into the item and the item may be released after
    // this step.
    return own(text);
  });
}

PyResult<timezone::Timezone> timezone_from_python(Borrowed value) {
  if (const timezone::Timezone* held = held_timezone(value)) return *held;
  if (PyUnicode_Check(value.get())) {
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
    return parsed_zone(text);
  }
  // A zoneinfo.ZoneInfo names its zone by `key`; an object without a text
  // key may still be a fixed-offset tzinfo.
  {
    Ref key = Ref::steal(PyObject_GetAttrString(value.get(), "key"));
    // Once a text key is found its parse decides the outcome: a key that does not parse is an
    // error and the offset is not tried. A key that is None falls through to the offset.
    if (key && PyUnicode_Check(key.get())) {
      KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(key.borrow()));
      return parsed_zone(text);
    }
    // The failed lookup may have left an exception, and the method calls that follow must not run
    // with one set.
    PyErr_Clear();
  }
  std::optional<double> seconds = fixed_offset_seconds(value);
  if (!seconds) return no_timezone_form();
  // The clamp only makes the number representable; whether an offset of that size is accepted is
  // left to fixed_offset_timezone.
  Result<timezone::Timezone> zone = timezone::fixed_offset_timezone(clamp_seconds(*seconds));
  if (!zone) return render_error(std::move(zone.error()));
  return *zone;
}

PyResult<std::vector<std::pair<Text, Text>>> mapping_items(Borrowed value) {
  Ref source;
  Ref items_method = Ref::steal(PyObject_GetAttrString(value.get(), "items"));
  if (items_method) {
    KS_PY_ASSIGN(source, checked(PyObject_CallNoArgs(items_method.get())));
  } else {
    // Only a missing attribute selects the iterable form; an `items` property that raises
    // something else is reported as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    source = value.to_ref();
  }
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(source.get())));
  // Both {"a": "b"} and [("a", "b")] give one pair, while [("a", "b"), ("a", "c")] gives two, as
  // nothing is merged by key.
  return collect_python_items(iterator.borrow(), [](Borrowed item) -> PyResult<std::pair<Text, Text>> {
    KS_PY_ASSIGN(TextPair pair, text_pair_from_python(item));
    return std::pair<Text, Text>{own(pair.first), own(pair.second)};
  });
}

PyResult<std::string> bytes_from_text_or_bytes(Borrowed value, std::string_view refusal) {
  PyObject* object = value.get();
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return error_set();
    // The explicit size keeps embedded null characters: "a\0b" gives three bytes.
    return std::string(data, static_cast<std::size_t>(size));
  }
  if (PyBytes_Check(object)) {
    return std::string(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
  }
  if (PyByteArray_Check(object)) {
    return std::string(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
  }
  return raise_message(PyExc_TypeError, refusal);
}

PyResult<Ref> reduce_through_from_str(PyTypeObject* type, std::string_view text) {
  KS_PY_ASSIGN(Ref from_str, checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "from_str")));
  // The "O" format adds its own reference to from_str, so the local Ref can release its own on
  // return.
  return checked(Py_BuildValue("(O(s#))", from_str.get(), text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<Ref> pickle_state_item(Borrowed state, std::string_view key) {
  if (!PyDict_Check(state.get())) return raise_downcast_error(state, &PyDict_Type);
  KS_PY_ASSIGN(Ref key_object,
               checked(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()))));
  PyObject* found = PyDict_GetItemWithError(state.get(), key_object.get());
  // Null means either a missing key or a failed lookup, such as an error from a key comparison;
  // only the exception state separates them.
  if (found == nullptr) {
    if (PyErr_Occurred()) return error_set();
    std::string message("native pickle state is missing ");
    message.append(key);
    return raise_message(PyExc_ValueError, message);
  }
  // The dict lends its reference, so a new one is taken to keep the item alive if the dict
  // changes.
  return Ref::incref(found);
}

PyResult<unsigned __int128> u128_from_python(Borrowed value) {
  return int128_from_python<unsigned __int128>(value, false);
}

PyResult<__int128> i128_from_python(Borrowed value) { return int128_from_python<__int128>(value, true); }

PyResult<Ref> u128_to_python(unsigned __int128 value) {
  // Values below 2^64 fit the public constructor; only larger ones take the byte array.
  if ((value >> 64) == 0) return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  std::array<unsigned char, 16> bytes{};
  // Stores the low byte first, matching the little-endian flag passed below. For 2^64 only
  // bytes[8] is set, to 1.
  for (unsigned char& byte : bytes) {
    byte = static_cast<unsigned char>(value);
    value >>= 8;
  }
  return checked(_PyLong_FromByteArray(bytes.data(), bytes.size(), 1, 0));
}

bool is_numpy_bool(Borrowed value) noexcept {
  // tp_name is a plain C string, so reading it runs no Python code and cannot raise. The scalar's
  // name differs between NumPy releases, hence the two spellings.
  std::string_view name = Py_TYPE(value.get())->tp_name;
  return name == "numpy.bool" || name == "numpy.bool_";
}

}  // namespace kestrum::py
