/*
 * Turns a Python object into the core's Scalar by recursion, and reads Python dates, times and
 * durations as integer counts. scalar_from_python() starts convert() at depth 0 with a fresh
 * Context. convert() tries exact built-in types first, then the package's own objects, then type
 * names, and leaves subclasses and unknown objects to from_instance(). Lists, tuples, sets,
 * mappings and records enter a CycleGuard, which puts them on the Context's path, and convert
 * their contents one level deeper. Conversion can run Python code, so item references are held and
 * the sizes of lists and dicts are checked again as they are read.
 */
#include "kspy/scalar/from_python.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrum/int256/int256.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/serie/read_rows.h"
#include "kestrum/value/value_tree.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/datatype/version_object.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/glue/args.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/field/field_object.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/serie/serie_object.h"
#include "kspy/uri/uri_object.h"
#include "kspy/glue/coercions.h"

namespace kestrum::py {
namespace {

using scalar::ScalarKind;
using scalar::TimeUnit;

// The identities of the containers whose contents are being converted on
// the current path, and nothing else: searched in place while the path is
// short, through a set mirroring it once it is deeper.
struct Context {
  static constexpr std::size_t kScannedPath = 16;
  std::vector<PyObject*> path;
  std::unordered_set<PyObject*> open;  // empty, or exactly the containers of `path`
  unsigned depth_limit;

  // The set is filled on the first lookup that finds 16 or more containers on the path. From then
  // on push() and pop() keep it equal to the path, even when the path gets short again, until both
  // are empty.
  bool is_open(PyObject* container) {
    if (path.size() < kScannedPath) return std::find(path.begin(), path.end(), container) != path.end();
    if (open.empty()) open.insert(path.begin(), path.end());
    return open.contains(container);
  }
  void push(PyObject* container) {
    path.push_back(container);
    // An empty set means that it is not in use. Inserting here regardless would leave it with only
    // part of the path, and is_open() would then take it for complete.
    if (!open.empty()) open.insert(container);
  }
  void pop() {
    // The set entry goes first, because path.back() is what names it.
    if (!open.empty()) open.erase(path.back());
    path.pop_back();
  }
};

PyResult<Scalar> convert(Borrowed value, Context& context, unsigned depth);

// Always carries an error. Callers wrap it in KS_PY_TRY to leave with the exception set.
PyStatus depth_refused(const Context& context) {
  return raise_message(PyExc_ValueError,
                       "Python value exceeds the " + std::to_string(context.depth_limit) + "-level codec limit");
}

// Holds a container's identity on the open path while its contents are
// converted; refuses a container already open on the path, and one that
// would open a level past the limit (a leaf may stand at the limit itself).
class CycleGuard {
 public:
  static PyResult<CycleGuard> enter(Context& context, Borrowed container, unsigned depth) {
    // With a limit of 2, a list at depth 0 may hold a list at depth 1, which may hold an int at
    // depth 2. A list at depth 2 is refused here, even if it is empty.
    if (depth >= context.depth_limit) {
      KS_PY_TRY(depth_refused(context));
    }
    // Only containers still being converted count as a cycle. In [a, a] the first a has left the
    // path before the second is entered, so a shared container is simply converted twice.
    if (context.is_open(container.get())) {
      return raise_message(PyExc_ValueError, "cyclic Python values cannot be serialized");
    }
    context.push(container.get());
    return CycleGuard(context);
  }
  // The source is emptied so that its destructor pops nothing. Each push is then matched by one
  // pop, however often the guard is moved out of a result.
  CycleGuard(CycleGuard&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
  CycleGuard(const CycleGuard&) = delete;
  CycleGuard& operator=(const CycleGuard&) = delete;
  CycleGuard& operator=(CycleGuard&&) = delete;
  // Guards end in the reverse order they entered: the innermost is last on
  // the path.
  ~CycleGuard() {
    if (context_ != nullptr) context_->pop();
  }

 private:
  explicit CycleGuard(Context& context) : context_(&context) {}
  Context* context_;
};

// A Term, Filter, Selector, Plan or Expression object.
bool is_expression_object(Borrowed value) {
  for (TypeCell* cell : {&term_cell, &filter_cell, &selector_cell, &plan_cell, &expression_cell}) {
    if (is_instance_of(value, cell->get_or_panic())) return true;
  }
  return false;
}

// The text must already be valid UTF-8. The callers pass text encoded by CPython or plain ASCII.
Scalar text_scalar(std::string_view text) { return Scalar::string(Text::copy_unchecked(text)); }

PyResult<Scalar> from_text(Borrowed value) {
  Py_ssize_t size = 0;
  // The size is taken along with the pointer, so a NUL inside the string does not end it. A str
  // with a lone surrogate has no UTF-8 form, and its UnicodeEncodeError is passed on.
  const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size);
  if (data == nullptr) return error_set();
  return text_scalar(std::string_view(data, static_cast<std::size_t>(size)));
}

Scalar from_float(double number) {
  // Every NaN is replaced by one quiet NaN, so sign and payload bits do not make two NaN scalars
  // differ. Infinities and -0.0 go through as they are.
  if (std::isnan(number)) number = std::numeric_limits<double>::quiet_NaN();
  return Scalar::f64(number);
}

// The narrowest of i64, u64, i128 and u128 that holds the integer. A larger
// magnitude is refused: read back, a text would not be the number it stood
// for.
PyResult<Scalar> from_int(Borrowed value) {
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
  // A returned -1 may be the number itself, so it counts as a failure only when an exception is
  // pending.
  if (small == -1 && overflow == 0 && PyErr_Occurred()) return error_set();
  if (overflow == 0) return Scalar::i64(small);
  if (overflow > 0) {
    unsigned long long wide = PyLong_AsUnsignedLongLong(value.get());
    if (!(wide == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Scalar::u64(wide);
    // The failed attempt left an OverflowError pending, which must go before the next C API call.
    PyErr_Clear();
  }
  std::array<unsigned char, 16> bytes{};
  auto* number = reinterpret_cast<PyLongObject*>(value.get());
  // The last two arguments ask for little-endian, signed bytes, so a negative number arrives in
  // two's complement. The loop starts at the highest byte, which makes the result independent of
  // the machine's byte order.
  if (_PyLong_AsByteArray(number, bytes.data(), bytes.size(), 1, 1) == 0) {
    int256::uint128 raw = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) raw = (raw << 8) | bytes[i];
    return Scalar::i128(static_cast<int256::int128>(raw));
  }
  PyErr_Clear();
  // Reached by positive numbers from 2**127 on, whose top bit would read as a sign. Negative
  // numbers have no unsigned form and go on to the error.
  if (overflow > 0 && _PyLong_AsByteArray(number, bytes.data(), bytes.size(), 1, 0) == 0) {
    int256::uint128 raw = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) raw = (raw << 8) | bytes[i];
    return Scalar::u128(raw);
  }
  PyErr_Clear();
  return raise_message(PyExc_OverflowError, kIntegerTooWideMessage);
}

PyResult<Scalar> from_bytes_object(Borrowed value) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value.get(), &data, &size) < 0) return error_set();
  return Scalar::bytes(std::string_view(data, static_cast<std::size_t>(size)));
}

Scalar from_bytearray(Borrowed value) {
  return Scalar::bytes(std::string_view(PyByteArray_AS_STRING(value.get()),
                                        static_cast<std::size_t>(PyByteArray_GET_SIZE(value.get()))));
}

PyResult<Scalar> from_memoryview(Borrowed value) {
  // tobytes() lays the elements out one after another, so a sliced or strided view such as
  // memoryview(b"abcd")[::2] gives b"ac".
  KS_PY_ASSIGN(Ref copy, checked(PyObject_CallMethod(value.get(), "tobytes", nullptr)));
  if (!PyBytes_Check(copy.get())) return raise_downcast_error(copy.borrow(), &PyBytes_Type);
  return from_bytes_object(copy.borrow());
}

// A coefficient and a scale from the value's as_tuple(); the special values
// (NaN, infinities) read as their float.
PyResult<Scalar> from_decimal(Borrowed value) {
  KS_PY_ASSIGN(Ref parts, checked(PyObject_CallMethod(value.get(), "as_tuple", nullptr)));
  KS_PY_ASSIGN(Ref exponent_object, checked(PyObject_GetAttrString(parts.get(), "exponent")));
  long exponent = PyLong_Check(exponent_object.get()) ? PyLong_AsLong(exponent_object.get()) : 0;
  // The special values carry a letter as exponent instead of an int, which leads them here. An
  // exponent beyond 32 bits takes the same way, and its pending error, if there is one, is
  // cleared.
  if (!PyLong_Check(exponent_object.get()) || (exponent == -1 && PyErr_Occurred()) ||
      exponent < std::numeric_limits<int32_t>::min() || exponent > std::numeric_limits<int32_t>::max()) {
    PyErr_Clear();
    double number = PyFloat_AsDouble(value.get());
    // A signaling NaN has no float form: the conversion raises ValueError, which is passed on.
    if (number == -1.0 && PyErr_Occurred()) return error_set();
    return from_float(number);
  }
  // The scale is the negated exponent in an int8_t, so the exponents -127 to 128 map to the scales
  // 127 to -128. Without this test the cast below would change the number.
  if (exponent < -127 || exponent > 128) {
    return raise_message(PyExc_OverflowError,
                         "decimal exponent " + std::to_string(exponent) + " has no scale in -128..=127");
  }
  KS_PY_ASSIGN(Ref sign_object, checked(PyObject_GetAttrString(parts.get(), "sign")));
  long sign = PyLong_AsLong(sign_object.get());
  if (sign == -1 && PyErr_Occurred()) return error_set();
  KS_PY_ASSIGN(Ref digits, checked(PyObject_GetAttrString(parts.get(), "digits")));
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(digits.get())));
  // as_tuple() gives sign 1 for negative values and 0 for the others. The digits are then appended
  // as characters so that the 256-bit parser can read the coefficient as one number.
  std::string text = sign == 1 ? "-" : "";
  KS_PY_ASSIGN(std::vector<char> chars, collect_python_items(iterator.borrow(), [](Borrowed digit) -> PyResult<char> {
                 KS_PY_ASSIGN(uint8_t d, FromPython<uint8_t>::convert(digit));
                 return static_cast<char>('0' + d);
               }));
  text.append(chars.begin(), chars.end());
  Result<int256::I256> coefficient = int256::parse_i256(text);
  if (!coefficient) {
    return raise_message(PyExc_OverflowError, "decimal coefficient exceeds the 256 bits D256 holds");
  }
  const auto scale = static_cast<int8_t>(-exponent);
  // The 128-bit form is chosen whenever the coefficient fits it, whatever the scale.
  if (std::optional<int256::int128> narrow = coefficient->to_i128()) return Scalar::d128(*narrow, scale);
  return Scalar::d256(*coefficient, scale);
}

// read() runs only once the guard has been entered, so a cyclic or too deep container is refused
// before its items are looked at. The guard lives until the function returns and so covers every
// nested conversion made by read().
template <class Read>
PyResult<Scalar> from_sequence(Borrowed container, Context& context, unsigned depth, Read&& read) {
  KS_PY_ASSIGN(CycleGuard guard, CycleGuard::enter(context, container, depth));
  KS_PY_ASSIGN(std::vector<Scalar> items, read());
  (void)guard;
  return scalar::serie_scalar_from_values(std::move(items));
}

// The values most sequences hold (None, bool, a machine-sized int, float, an
// ASCII str) converted in place, as convert() converts them: none of them
// runs Python code or can fail. False, with `items` untouched, for any
// other value.
[[gnu::always_inline]] inline bool push_plain_leaf(PyObject* o, std::vector<Scalar>& items) {
  // The types are compared exactly. A subclass such as an IntEnum member, whose class is not int
  // itself, is left to convert().
  PyTypeObject* type = Py_TYPE(o);
  if (type == &PyUnicode_Type) {
    // Compact ASCII strings store one byte per character, which is already their UTF-8 form, so
    // the length is also the byte count. Other strings need encoding, which can fail.
    if (!PyUnicode_IS_COMPACT_ASCII(o)) return false;
    const auto* data = static_cast<const char*>(PyUnicode_DATA(o));
    items.push_back(text_scalar(std::string_view(data, static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)))));
    return true;
  }
  if (type == &PyLong_Type) {
    auto* number = reinterpret_cast<PyLongObject*>(o);
    // A compact int is small enough to be read directly, with no overflow to report. Larger ones
    // go through from_int().
    if (!PyUnstable_Long_IsCompact(number)) return false;
    items.push_back(Scalar::i64(static_cast<int64_t>(PyUnstable_Long_CompactValue(number))));
    return true;
  }
  if (type == &PyFloat_Type) {
    items.push_back(from_float(PyFloat_AS_DOUBLE(o)));
    return true;
  }
  if (o == Py_None) {
    items.push_back(Scalar::null());
    return true;
  }
  if (type == &PyBool_Type) {
    items.push_back(Scalar::boolean(o == Py_True));
    return true;
  }
  return false;
}

PyResult<Scalar> from_tuple(Borrowed tuple, Context& context, unsigned depth);

// One item of a list or tuple at `depth + 1`: a plain leaf or an exact tuple
// taken straight, anything else through convert(). Past the depth limit
// every item goes to convert(), which refuses it.
[[gnu::always_inline]] inline PyStatus push_item(PyObject* item, Context& context, unsigned depth,
                                                 std::vector<Scalar>& items) {
  // When depth + 1 equals the limit, items take the slow way, where convert() still accepts leaves
  // and CycleGuard refuses containers. Below the limit both ways give the same result.
  if (depth + 1 < context.depth_limit) {
    if (push_plain_leaf(item, items)) return {};
    // Only exact tuples, since a named tuple has to become a record. convert() would end in the
    // same from_tuple() call, so this merely skips its type tests.
    if (Py_TYPE(item) == &PyTuple_Type) {
      Ref held = Ref::incref(item);
      KS_PY_ASSIGN(Scalar converted, from_tuple(held.borrow(), context, depth + 1));
      items.push_back(std::move(converted));
      return {};
    }
  }
  // A list gives only a borrowed item. Converting it can run Python code that removes it from the
  // list, so a reference of its own keeps it alive.
  Ref held = Ref::incref(item);
  KS_PY_ASSIGN(Scalar converted, convert(held.borrow(), context, depth + 1));
  items.push_back(std::move(converted));
  return {};
}

PyResult<Scalar> from_list(Borrowed list, Context& context, unsigned depth) {
  return from_sequence(list, context, depth, [&]() -> PyResult<std::vector<Scalar>> {
    std::vector<Scalar> items;
    const Py_ssize_t bound = PyList_GET_SIZE(list.get());
    items.reserve(static_cast<std::size_t>(bound));
    // The size is read again on every pass because a conversion may shrink the list. If converting
    // the second of three items removes the third, the loop stops with two. Items appended
    // meanwhile lie past the first bound and are not read.
    for (Py_ssize_t i = 0; i < std::min(bound, PyList_GET_SIZE(list.get())); ++i) {
      KS_PY_TRY(push_item(PyList_GET_ITEM(list.get(), i), context, depth, items));
    }
    return items;
  });
}

PyResult<Scalar> from_tuple(Borrowed tuple, Context& context, unsigned depth) {
  return from_sequence(tuple, context, depth, [&]() -> PyResult<std::vector<Scalar>> {
    std::vector<Scalar> items;
    // A tuple cannot change its length, so one reading of the size is enough here, unlike in
    // from_list().
    const Py_ssize_t size = PyTuple_GET_SIZE(tuple.get());
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      KS_PY_TRY(push_item(PyTuple_GET_ITEM(tuple.get(), i), context, depth, items));
    }
    return items;
  });
}

// Sets (sorted in the order of scalars) and deques (in iteration order).
PyResult<Scalar> from_iterable(Borrowed container, Context& context, unsigned depth, bool sort) {
  return from_sequence(container, context, depth, [&]() -> PyResult<std::vector<Scalar>> {
    KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(container.get())));
    KS_PY_ASSIGN(std::vector<Scalar> items,
                 collect_python_items(iterator.borrow(), [&](Borrowed item) { return convert(item, context, depth + 1); }));
    if (sort) {
      // The iteration order of a set depends on hashes and insertion history, so sorting gives
      // equal sets the same order. It works on the converted scalars, which lets a set mixing 1
      // and "b" be sorted although Python cannot compare the two.
      std::sort(items.begin(), items.end(),
                [](const Scalar& a, const Scalar& b) { return scalar::compare_scalars(a, b) < 0; });
    }
    return items;
  });
}

// Joins the ways of reading a mapping. An error of the core is turned into the pending Python
// exception here.
PyResult<Scalar> pairs_into_mapping(std::vector<std::pair<Scalar, Scalar>> pairs) {
  Result<Scalar> built = scalar::mapping_scalar_from_pairs(std::move(pairs));
  if (!built) return render_error(std::move(built.error()));
  return std::move(*built);
}

// A dict or dict subclass, read from its own storage in insertion order.
PyResult<Scalar> from_dict(Borrowed dict, Context& context, unsigned depth) {
  KS_PY_ASSIGN(CycleGuard guard, CycleGuard::enter(context, dict, depth));
  std::vector<std::pair<Scalar, Scalar>> pairs;
  const Py_ssize_t size = PyDict_GET_SIZE(dict.get());
  pairs.reserve(static_cast<std::size_t>(size));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict.get(), &position, &key, &value)) {
    // PyDict_Next lends both objects, and converting the key may run code that drops the value
    // from the dict, so both are held before the first conversion.
    Ref held_key = Ref::incref(key);
    Ref held_value = Ref::incref(value);
    KS_PY_ASSIGN(Scalar k, convert(held_key.borrow(), context, depth + 1));
    KS_PY_ASSIGN(Scalar v, convert(held_value.borrow(), context, depth + 1));
    // Tested before the next PyDict_Next, whose position would mean nothing in a dict that has
    // been resized.
    if (PyDict_GET_SIZE(dict.get()) != size) {
      return raise_message(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    pairs.emplace_back(std::move(k), std::move(v));
  }
  (void)guard;
  return pairs_into_mapping(std::move(pairs));
}

// Any other collections.abc.Mapping: the pairs of its items().
PyResult<Scalar> from_mapping(Borrowed mapping, Context& context, unsigned depth) {
  KS_PY_ASSIGN(CycleGuard guard, CycleGuard::enter(context, mapping, depth));
  KS_PY_ASSIGN(Ref items, checked(PyObject_CallMethod(mapping.get(), "items", nullptr)));
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(items.get())));
  KS_PY_ASSIGN(auto pairs, collect_python_items(iterator.borrow(), [&](Borrowed item)
                                                    -> PyResult<std::pair<Scalar, Scalar>> {
                 KS_PY_ASSIGN(auto pair, mapping_item_pair(item));
                 KS_PY_ASSIGN(Scalar k, convert(pair.first, context, depth + 1));
                 KS_PY_ASSIGN(Scalar v, convert(pair.second, context, depth + 1));
                 return std::pair<Scalar, Scalar>{std::move(k), std::move(v)};
               }));
  (void)guard;
  return pairs_into_mapping(std::move(pairs));
}

// A range or slice: its start, stop and step.
PyResult<Scalar> from_range(Borrowed value, Context& context, unsigned depth) {
  if (depth >= context.depth_limit) {
    KS_PY_TRY(depth_refused(context));
  }
  std::vector<Scalar> parts;
  for (const char* name : {"start", "stop", "step"}) {
    KS_PY_ASSIGN(Ref part, checked(PyObject_GetAttrString(value.get(), name)));
    KS_PY_ASSIGN(Scalar converted, convert(part.borrow(), context, depth + 1));
    parts.push_back(std::move(converted));
  }
  return scalar::serie_scalar_from_values(std::move(parts));
}

// ---- Leaf values that need Python calls ------------------------------------

constexpr int64_t kEpochOrdinal = 719163;
constexpr int64_t kMicrosPerDay = 86'400'000'000;

// Takes the reference over, so it is released once the number has been read.
PyResult<int64_t> int64_of(Ref number) { return FromPython<int64_t>::convert(number.borrow()); }

PyResult<int64_t> int64_attribute(Borrowed value, const char* name) {
  KS_PY_ASSIGN(Ref attribute, checked(PyObject_GetAttrString(value.get(), name)));
  return int64_of(std::move(attribute));
}

PyResult<int64_t> int64_method(Borrowed value, const char* name) {
  KS_PY_ASSIGN(Ref answer, checked(PyObject_CallMethod(value.get(), name, nullptr)));
  return int64_of(std::move(answer));
}

// The real part comes first. Each part passes through from_float(), so NaN parts are made uniform
// too.
Scalar complex_scalar(double real, double imaginary) {
  return scalar::serie_scalar_from_pair(from_float(real), from_float(imaginary));
}

PyResult<Scalar> from_date(Borrowed value) {
  KS_PY_ASSIGN(int64_t days, python_date_epoch_days(value));
  // Real dates end with the year 9999 and fit easily. The test matters for a subclass whose
  // toordinal() answers something else, where a 32-bit day count could not hold the result.
  if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max()) {
    return render_error(Error::invalid_record(Text::from_static("$"),
                                              Text::from_static("date32 count must fit signed 32 bits")));
  }
  return Scalar::temporal(ScalarKind::Date32, days, TimeUnit::Day);
}

PyResult<Scalar> from_time(Borrowed value) {
  KS_PY_ASSIGN(int64_t micros, python_time_of_day_micros(value));
  KS_PY_ASSIGN(Ref tzinfo, checked(PyObject_GetAttrString(value.get(), "tzinfo")));
  // A tzinfo is accepted only if it reads as the naive zone. Anything else is refused, because
  // dropping it silently would change the meaning of the time.
  if (tzinfo.get() != Py_None) {
    KS_PY_ASSIGN(timezone::Timezone zone, timezone_from_python(tzinfo.borrow()));
    if (!zone.is_naive()) {
      return render_error(Error::invalid_record(
          Text::from_static("$"), Text::from_static("time64 timezone must be NAIVE because its datatype has no timezone")));
    }
  }
  return Scalar::temporal(ScalarKind::Time64, micros, TimeUnit::Microsecond);
}

PyResult<Scalar> from_datetime(Borrowed value) {
  KS_PY_ASSIGN(DatetimeMicros reading, python_datetime_micros(value));
  uint32_t zone = timezone::NAIVE.id();
  // Whether a zone is kept depends on utcoffset(), not on tzinfo alone. A datetime whose tzinfo
  // answers None for the offset is stored as naive wall time. For an aware one, micros already
  // counts from the UTC epoch, and the zone is kept beside it.
  if (reading.aware) {
    KS_PY_ASSIGN(Ref tzinfo, checked(PyObject_GetAttrString(value.get(), "tzinfo")));
    KS_PY_ASSIGN(timezone::Timezone parsed, timezone_from_python(tzinfo.borrow()));
    zone = parsed.id();
  }
  return Scalar::temporal(ScalarKind::DateTime64, reading.micros, TimeUnit::Microsecond, zone);
}

PyResult<Scalar> from_timedelta(Borrowed value) {
  KS_PY_ASSIGN(int64_t micros, python_timedelta_micros(value));
  // 32 bits of microseconds reach a little under 36 minutes. A timedelta of 30 minutes is
  // 1,800,000,000 and becomes Duration32; one hour is 3,600,000,000 and becomes Duration64.
  const bool narrow = micros >= std::numeric_limits<int32_t>::min() && micros <= std::numeric_limits<int32_t>::max();
  return Scalar::temporal(narrow ? ScalarKind::Duration32 : ScalarKind::Duration64, micros, TimeUnit::Microsecond);
}

PyResult<Scalar> from_complex(Borrowed value) {
  const double real = PyComplex_RealAsDouble(value.get());
  // -1.0 is both a valid part and the error answer, so the pending exception decides.
  if (real == -1.0 && PyErr_Occurred()) return error_set();
  const double imaginary = PyComplex_ImagAsDouble(value.get());
  if (imaginary == -1.0 && PyErr_Occurred()) return error_set();
  return complex_scalar(real, imaginary);
}

// os.fspath of the value; bytes are decoded with os.fsdecode.
PyResult<Scalar> from_path(Borrowed value) {
  KS_PY_ASSIGN(Ref os, checked(PyImport_ImportModule("os")));
  KS_PY_ASSIGN(Ref path, checked(PyObject_CallMethod(os.get(), "fspath", "O", value.get())));
  // fspath() may answer str or bytes. Decoding with fsdecode uses the filesystem encoding, and
  // bytes that it cannot decode may come back as lone surrogates, which from_text() then refuses.
  if (PyBytes_Check(path.get())) {
    KS_PY_ASSIGN(path, checked(PyObject_CallMethod(os.get(), "fsdecode", "O", path.get())));
  }
  if (!PyUnicode_Check(path.get())) return raise_downcast_error(path.borrow(), &PyUnicode_Type);
  return from_text(path.borrow());
}

// ---- Records and mappings ---------------------------------------------------

PyResult<Scalar> entries_into_record(std::vector<scalar::OwnedNamedValue> entries) {
  Result<Scalar> built = scalar::record_scalar_from_fields(std::move(entries));
  if (!built) return render_error(std::move(built.error()));
  return std::move(*built);
}

PyResult<Text> name_text(Borrowed name) {
  if (!PyUnicode_Check(name.get())) return raise_downcast_error(name, &PyUnicode_Type);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (data == nullptr) return error_set();
  return Text::copy_unchecked(std::string_view(data, static_cast<std::size_t>(size)));
}

// One record entry: the attribute `name` of `value`, converted one level down.
PyResult<scalar::OwnedNamedValue> attribute_entry(Borrowed value, Borrowed name, Context& context, unsigned depth) {
  KS_PY_ASSIGN(Text text, name_text(name));
  KS_PY_ASSIGN(Ref attribute, checked(PyObject_GetAttr(value.get(), name.get())));
  KS_PY_ASSIGN(Scalar converted, convert(attribute.borrow(), context, depth + 1));
  return scalar::OwnedNamedValue{std::move(text), std::move(converted)};
}

// A named tuple: its fields by name, read as attributes.
PyResult<Scalar> from_namedtuple(Borrowed value, Context& context, unsigned depth) {
  KS_PY_ASSIGN(Ref fields, checked(PyObject_GetAttrString(value.get(), "_fields")));
  KS_PY_ASSIGN(CycleGuard guard, CycleGuard::enter(context, value, depth));
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(fields.get())));
  KS_PY_ASSIGN(auto entries, collect_python_items(iterator.borrow(), [&](Borrowed name) {
                 return attribute_entry(value, name, context, depth);
               }));
  (void)guard;
  return entries_into_record(std::move(entries));
}

// The field descriptors a dataclass declares through the class attribute
// __kestrum_scalar_fields__ (item 1 of a tuple), or nothing.
std::optional<Ref> declared_scalar_fields(Borrowed value) {
  // Looked up on the type, so an instance attribute of the same name has no effect. A failed
  // lookup or an unexpected shape counts as nothing declared and is not reported as an error.
  Ref declared = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.get())),
                                                   "__kestrum_scalar_fields__"));
  if (!declared) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyTuple_Check(declared.get()) || PyTuple_GET_SIZE(declared.get()) < 2) return std::nullopt;
  PyObject* fields = PyTuple_GET_ITEM(declared.get(), 1);
  if (!PyTuple_Check(fields)) return std::nullopt;
  // The item is only borrowed from the outer tuple, whose reference ends with this function, so
  // the result takes one of its own.
  return Ref::incref(fields);
}

// The ordinary fields of a dataclass (class variables and init-only
// variables left out), in declaration order.
PyResult<std::vector<Ref>> dataclass_descriptors(Borrowed value) {
  std::vector<Ref> descriptors;
  if (std::optional<Ref> declared = declared_scalar_fields(value)) {
    const Py_ssize_t size = PyTuple_GET_SIZE(declared->get());
    for (Py_ssize_t i = 0; i < size; ++i) descriptors.push_back(Ref::incref(PyTuple_GET_ITEM(declared->get(), i)));
    return descriptors;
  }
  KS_PY_ASSIGN(Ref dataclasses, checked(PyImport_ImportModule("dataclasses")));
  KS_PY_ASSIGN(Ref marker, checked(PyObject_GetAttrString(dataclasses.get(), "_FIELD")));
  KS_PY_ASSIGN(Ref fields, checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.get())),
                                                         "__dataclass_fields__")));
  if (!PyDict_Check(fields.get())) return raise_downcast_error(fields.borrow(), &PyDict_Type);
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* field = nullptr;
  while (PyDict_Next(fields.get(), &position, &key, &field)) {
    Ref held = Ref::incref(field);
    KS_PY_ASSIGN(Ref field_type, checked(PyObject_GetAttrString(held.get(), "_field_type")));
    // dataclasses marks each entry of __dataclass_fields__ with a sentinel object, so comparing
    // identities is enough to leave out the ClassVar and InitVar entries.
    if (field_type.get() == marker.get()) descriptors.push_back(std::move(held));
  }
  return descriptors;
}

// The descriptors supply only names and order; the values come from the instance. A declared field
// that was never set therefore raises AttributeError instead of being left out.
PyResult<Scalar> from_dataclass(Borrowed value, Context& context, unsigned depth) {
  KS_PY_ASSIGN(CycleGuard guard, CycleGuard::enter(context, value, depth));
  KS_PY_ASSIGN(std::vector<Ref> descriptors, dataclass_descriptors(value));
  std::vector<scalar::OwnedNamedValue> entries;
  entries.reserve(descriptors.size());
  for (const Ref& descriptor : descriptors) {
    KS_PY_ASSIGN(Ref name, checked(PyObject_GetAttrString(descriptor.get(), "name")));
    KS_PY_ASSIGN(auto entry, attribute_entry(value, name.borrow(), context, depth));
    entries.push_back(std::move(entry));
  }
  (void)guard;
  return entries_into_record(std::move(entries));
}

// Any other object: the entries of its attribute dictionary, then its set
// slots. An object with neither an attribute dictionary nor slot names (a
// bare object(), a class, a generator, a builtin function) holds no fields
// of its own: it is declined rather than taken as an empty record.
PyResult<std::optional<Scalar>> from_object(Borrowed value, Context& context, unsigned depth) {
  Ref attributes = Ref::steal(PyObject_GetAttrString(value.get(), "__dict__"));
  if (!attributes) PyErr_Clear();
  // The __dict__ of a class is a mappingproxy and not a dict, so it is dropped here. This is how a
  // class passed as a value comes to be declined below.
  if (attributes && !PyDict_Check(attributes.get())) attributes.reset();
  KS_PY_ASSIGN(Ref copyreg, checked(PyImport_ImportModule("copyreg")));
  // copyreg gathers the slot names of the whole class hierarchy, with private names mangled and
  // without __dict__ and __weakref__.
  KS_PY_ASSIGN(Ref slot_names, checked(PyObject_CallMethod(copyreg.get(), "_slotnames", "O",
                                                           reinterpret_cast<PyObject*>(Py_TYPE(value.get())))));
  const bool no_slots = slot_names.get() == Py_None || (PyList_Check(slot_names.get()) && PyList_GET_SIZE(slot_names.get()) == 0);
  // An empty optional means declined, with no exception pending. An object with slots that are all
  // unset is not declined: it goes on with no entries.
  if (!attributes && no_slots) return std::optional<Scalar>{};
  KS_PY_ASSIGN(CycleGuard guard, CycleGuard::enter(context, value, depth));
  std::vector<scalar::OwnedNamedValue> entries;
  std::unordered_set<std::string> seen;
  if (attributes) {
    const Py_ssize_t size = PyDict_GET_SIZE(attributes.get());
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(attributes.get(), &position, &key, &item)) {
      if (!PyUnicode_Check(key)) return raise_message(PyExc_TypeError, "record attribute names must be strings");
      Ref held_key = Ref::incref(key);
      Ref held_item = Ref::incref(item);
      KS_PY_ASSIGN(Text name, name_text(held_key.borrow()));
      // Noted so that a slot with the same name is passed over below and does not enter the record
      // twice. The entry from the attribute dictionary wins.
      seen.emplace(name.view());
      KS_PY_ASSIGN(Scalar converted, convert(held_item.borrow(), context, depth + 1));
      // Converting an item may run code that sets attributes on the same object. As in
      // from_dict(), the size is compared before iteration goes on.
      if (PyDict_GET_SIZE(attributes.get()) != size) {
        return raise_message(PyExc_RuntimeError, "dictionary changed size during iteration");
      }
      entries.emplace_back(std::move(name), std::move(converted));
    }
  }
  if (slot_names.get() != Py_None) {
    KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(slot_names.get())));
    for (;;) {
      Ref name = Ref::steal(PyIter_Next(iterator.get()));
      if (!name) {
        if (PyErr_Occurred()) return error_set();
        break;
      }
      KS_PY_ASSIGN(Text text, name_text(name.borrow()));
      if (seen.contains(std::string(text.view()))) continue;
      // A slot that was never assigned raises AttributeError and is left out, while any other
      // exception ends the conversion. The probe only tests for a value; attribute_entry() reads
      // the attribute again.
      Ref probe = Ref::steal(PyObject_GetAttr(value.get(), name.get()));
      if (!probe) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
        PyErr_Clear();
        continue;
      }
      KS_PY_ASSIGN(auto entry, attribute_entry(value, name.borrow(), context, depth));
      entries.push_back(std::move(entry));
    }
  }
  (void)guard;
  KS_PY_ASSIGN(Scalar record, entries_into_record(std::move(entries)));
  return std::optional<Scalar>(std::move(record));
}

// ---- The order of tests -----------------------------------------------------

// "module.qualname" of the value's type; a non-text attribute is the str
// conversion's TypeError.
PyResult<std::string> qualified_type_name(Borrowed value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
  KS_PY_ASSIGN(Ref module, checked(PyObject_GetAttrString(type, "__module__")));
  KS_PY_ASSIGN(std::string_view module_text, FromPython<std::string_view>::convert(module.borrow()));
  KS_PY_ASSIGN(Ref qualname, checked(PyObject_GetAttrString(type, "__qualname__")));
  KS_PY_ASSIGN(std::string_view qual_text, FromPython<std::string_view>::convert(qualname.borrow()));
  std::string name(module_text);
  name.push_back('.');
  name.append(qual_text);
  return name;
}

// Whether `value` is an instance of `module.name`, importing the module.
PyResult<bool> is_instance_of_named(Borrowed value, const char* module, const char* name) {
  KS_PY_ASSIGN(Ref imported, checked(PyImport_ImportModule(module)));
  KS_PY_ASSIGN(Ref type, checked(PyObject_GetAttrString(imported.get(), name)));
  // PyObject_IsInstance honours __instancecheck__, so a class merely registered with
  // collections.abc.Mapping counts as one.
  int answer = PyObject_IsInstance(value.get(), type.get());
  if (answer < 0) return error_set();
  return answer == 1;
}

PyResult<bool> is_dataclass_instance(Borrowed value) {
  // dataclasses.is_dataclass() also says yes to a dataclass type itself, which has no field values
  // to read, so types are ruled out first.
  if (PyType_Check(value.get())) return false;
  KS_PY_ASSIGN(Ref dataclasses, checked(PyImport_ImportModule("dataclasses")));
  KS_PY_ASSIGN(Ref answer, checked(PyObject_CallMethod(dataclasses.get(), "is_dataclass", "O", value.get())));
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return error_set();
  return truth == 1;
}

PyResult<bool> has_attribute(Borrowed value, const char* name) {
  Ref attribute = Ref::steal(PyObject_GetAttrString(value.get(), name));
  if (attribute) return true;
  // Only AttributeError means that the attribute is absent. Whatever else a property or
  // __getattr__ raises is passed on.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
  PyErr_Clear();
  return false;
}

// Returns the error result itself, so it can be returned from any function that answers a
// PyResult.
std::unexpected<ErrorSet> unsupported(const std::string& type_name) {
  return raise_message(PyExc_TypeError,
                       "unsupported value type " + type_name + "; use a dataclass, mapping, or supported scalar");
}

// Takes what convert() did not recognize by exact type or name, mainly subclasses, so the order of
// the tests decides what an object with several bases becomes. The last test, from_object(),
// accepts nearly anything with attributes and must stay at the end.
PyResult<Scalar> from_instance(Borrowed value, Context& context, unsigned depth, const std::string& type_name) {
  PyObject* o = value.get();
  KS_PY_ASSIGN(bool is_enum, is_instance_of_named(value, "enum", "Enum"));
  // Tested first because members of IntEnum or StrEnum are also int or str. The value stands for
  // the member and counts one level deeper, so an enum holding another enum's member still runs
  // into the depth limit.
  if (is_enum) {
    KS_PY_ASSIGN(Ref member_value, checked(PyObject_GetAttrString(o, "value")));
    return convert(member_value.borrow(), context, depth + 1);
  }
  if (PyComplex_Check(o)) return from_complex(value);
  if (PyByteArray_Check(o)) return from_bytearray(value);
  KS_PY_ASSIGN(bool is_decimal, is_instance_of_named(value, "decimal", "Decimal"));
  if (is_decimal) return from_decimal(value);
  // datetime is a subclass of date. Testing date first would cut the time of day from every
  // datetime subclass.
  KS_PY_ASSIGN(bool is_datetime, is_instance_of_named(value, "datetime", "datetime"));
  if (is_datetime) return from_datetime(value);
  KS_PY_ASSIGN(bool is_date, is_instance_of_named(value, "datetime", "date"));
  if (is_date) return from_date(value);
  KS_PY_ASSIGN(bool is_time, is_instance_of_named(value, "datetime", "time"));
  if (is_time) return from_time(value);
  KS_PY_ASSIGN(bool is_timedelta, is_instance_of_named(value, "datetime", "timedelta"));
  if (is_timedelta) return from_timedelta(value);
  if (PyLong_Check(o)) return from_int(value);
  if (PyFloat_Check(o)) return from_float(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return from_text(value);
  if (PyBytes_Check(o)) return from_bytes_object(value);
  KS_PY_ASSIGN(bool is_deque, is_instance_of_named(value, "collections", "deque"));
  if (is_deque) return from_iterable(value, context, depth, false);
  if (PyTuple_Check(o)) {
    // Only tuple subclasses get this far, and having _fields is what makes one a named tuple.
    // Others become plain sequences.
    KS_PY_ASSIGN(bool named, has_attribute(value, "_fields"));
    if (named) return from_namedtuple(value, context, depth);
    return from_tuple(value, context, depth);
  }
  if (PyList_Check(o)) return from_list(value, context, depth);
  if (PyAnySet_Check(o)) return from_iterable(value, context, depth, true);
  if (PyDict_Check(o)) return from_dict(value, context, depth);
  // Stands before the dataclass and object tests, so a mapping that is also a dataclass is read by
  // its items and not by its fields.
  KS_PY_ASSIGN(bool is_mapping, is_instance_of_named(value, "collections.abc", "Mapping"));
  if (is_mapping) return from_mapping(value, context, depth);
  KS_PY_ASSIGN(bool is_dataclass, is_dataclass_instance(value));
  if (is_dataclass) return from_dataclass(value, context, depth);
  KS_PY_ASSIGN(std::optional<Scalar> record, from_object(value, context, depth));
  if (record) return std::move(*record);
  return unsupported(type_name);
}

// depth counts the levels above the value, 0 for the outermost. The exact type comparisons come
// first because they are cheap and run no Python code. Later tests look up attributes and import
// modules, and may raise.
PyResult<Scalar> convert(Borrowed value, Context& context, unsigned depth) {
  if (depth > context.depth_limit) {
    KS_PY_TRY(depth_refused(context));
  }
  PyObject* o = value.get();
  PyTypeObject* type = Py_TYPE(o);
  if (o == Py_None) return Scalar::null();
  if (type == &PyBool_Type) return Scalar::boolean(o == Py_True);
  if (type == &PyLong_Type) return from_int(value);
  if (type == &PyFloat_Type) return from_float(PyFloat_AS_DOUBLE(o));
  if (type == &PyUnicode_Type) return from_text(value);
  if (type == &PyBytes_Type) return from_bytes_object(value);
  if (type == &PyByteArray_Type) return from_bytearray(value);
  if (type == &PyMemoryView_Type) return from_memoryview(value);
  if (type == &PyList_Type) return from_list(value, context, depth);
  if (type == &PyTuple_Type) return from_tuple(value, context, depth);
  if (type == &PySet_Type || type == &PyFrozenSet_Type) return from_iterable(value, context, depth, true);
  if (type == &PyDict_Type) return from_dict(value, context, depth);
  if (is_version(value)) return Scalar::version(version_of(value));
  if (const Scalar* held = held_scalar(value)) return *held;
  if (is_data_type(value)) {
    // Its dictionary form; an object that one of its own members is changing
    // at this moment counts as no data type.
    DataTypeObject* object = as_object<DataTypeObject>(value);
    // The borrow lasts to the end of the if block, so the object is held while its tree is built.
    if (PyResult<SharedBorrow> hold = SharedBorrow::take(object->borrow)) {
      return value::datatype_value_tree(object->value.value);
    }
    PyErr_Clear();
  }
  // A column is taken whole as one sequence value of its rows.
  if (SerieObject* column = serie_object_of(value)) {
    // If the column cannot be had, the exception is cleared and the object goes on through the
    // remaining tests, as with data types and fields.
    if (PyResult<Serie> held = held_serie(column)) {
      return serie::serie_value_of(*held);
    }
    PyErr_Clear();
  }
  if (is_field(value)) {
    FieldObject* object = as_object<FieldObject>(value);
    if (PyResult<SharedBorrow> hold = SharedBorrow::take(object->borrow)) {
      return value::field_value_tree(object->value.value);
    }
    PyErr_Clear();
  }
  if (is_instance_of(value, uri_cell.get_or_panic())) {
    if (PyResult<uri::Uri> uri = identifier_value(value)) {
      return Scalar::string(Text::copy_unchecked(uri->to_string()));
    }
    PyErr_Clear();
  }
  // An expression object stands for its canonical text.
  if (is_expression_object(value)) {
    KS_PY_ASSIGN(Ref text, checked(PyObject_Str(o)));
    return from_text(text.borrow());
  }
  // An empty optional means that the value is not columnar and the search goes on, while an error
  // ends the conversion.
  KS_PY_ASSIGN(std::optional<Scalar> columnar, columnar_scalar_from_python(value));
  if (columnar) return std::move(*columnar);
  KS_PY_ASSIGN(bool path_like, has_attribute(value, "__fspath__"));
  if (path_like) return from_path(value);
  // From here on built-in and standard library types are told apart by name, which needs no import
  // of their modules. A subclass has a name of its own and falls through to from_instance().
  KS_PY_ASSIGN(std::string type_name, qualified_type_name(value));
  // A UUID becomes its hyphenated text, since no scalar kind of its own is used for it here.
  if (type_name == "uuid.UUID") {
    KS_PY_ASSIGN(Ref text, checked(PyObject_Str(o)));
    return from_text(text.borrow());
  }
  if (type_name == "datetime.date") return from_date(value);
  if (type_name == "datetime.time") return from_time(value);
  if (type_name == "datetime.datetime") return from_datetime(value);
  if (type_name == "datetime.timedelta") return from_timedelta(value);
  if (type_name == "decimal.Decimal") return from_decimal(value);
  if (type_name == "builtins.complex") return from_complex(value);
  if (type_name == "builtins.range" || type_name == "builtins.slice") return from_range(value, context, depth);
  if (type_name == "collections.deque") return from_iterable(value, context, depth, false);
  // These are dict subclasses, so from_dict() can read their storage directly. An OrderedDict
  // reordered with move_to_end() is therefore read in the order of that storage.
  if (type_name == "collections.Counter" || type_name == "collections.OrderedDict" ||
      type_name == "collections.defaultdict") {
    return from_dict(value, context, depth);
  }
  return from_instance(value, context, depth, type_name);
}

}  // namespace

PyResult<bool> is_python_mapping(Borrowed value) {
  // Spares dicts and their subclasses the import and the slower abstract class test.
  if (PyDict_Check(value.get())) return true;
  return is_instance_of_named(value, "collections.abc", "Mapping");
}

// Every call starts with an empty path, so nothing carries over between conversions. A depth_limit
// of 0 still accepts a single leaf, but refuses any container.
PyResult<Scalar> scalar_from_python(Borrowed value, unsigned depth_limit) {
  Context context{{}, {}, depth_limit};
  return convert(value, context, 0);
}

PyResult<int64_t> python_date_epoch_days(Borrowed value) {
  KS_PY_ASSIGN(int64_t ordinal, int64_method(value, "toordinal"));
  // toordinal() counts 1970-01-01 as 719163, so that day gives 0, 1970-01-02 gives 1 and
  // 1969-12-31 gives -1.
  return ordinal - kEpochOrdinal;
}

// Works for time and datetime alike and ignores any timezone. 01:02:03.000004 gives 62 minutes,
// then 3723 seconds, then 3,723,000,004 microseconds.
PyResult<int64_t> python_time_of_day_micros(Borrowed value) {
  KS_PY_ASSIGN(int64_t hour, int64_attribute(value, "hour"));
  KS_PY_ASSIGN(int64_t minute, int64_attribute(value, "minute"));
  KS_PY_ASSIGN(int64_t second, int64_attribute(value, "second"));
  KS_PY_ASSIGN(int64_t microsecond, int64_attribute(value, "microsecond"));
  int64_t count = 0;
  // Real values stay below one day, so the checks only matter for subclasses whose attributes
  // answer huge numbers. The || stops at the first overflow, so no later step builds on a wrapped
  // count.
  if (__builtin_mul_overflow(hour, 60, &count) || __builtin_add_overflow(count, minute, &count) ||
      __builtin_mul_overflow(count, 60, &count) || __builtin_add_overflow(count, second, &count) ||
      __builtin_mul_overflow(count, 1'000'000, &count) || __builtin_add_overflow(count, microsecond, &count)) {
    return raise_message(PyExc_OverflowError, "datetime is outside the microseconds a timestamp counts");
  }
  return count;
}

// Counts the wall time first and then subtracts the UTC offset. 1970-01-01 01:00 at +01:00 is
// 3,600,000,000 local microseconds less the same offset, giving 0 with aware set. Without an
// offset the wall time is returned unchanged and aware is false.
PyResult<DatetimeMicros> python_datetime_micros(Borrowed value) {
  KS_PY_ASSIGN(int64_t ordinal, int64_method(value, "toordinal"));
  KS_PY_ASSIGN(int64_t time_of_day, python_time_of_day_micros(value));
  int64_t local = 0;
  const bool overflow = __builtin_sub_overflow(ordinal, kEpochOrdinal, &local) ||
                        __builtin_mul_overflow(local, kMicrosPerDay, &local) ||
                        __builtin_add_overflow(local, time_of_day, &local);
  if (overflow) return raise_message(PyExc_OverflowError, "datetime is outside the microseconds a timestamp counts");
  KS_PY_ASSIGN(Ref offset, checked(PyObject_CallMethod(value.get(), "utcoffset", nullptr)));
  if (offset.get() == Py_None) return DatetimeMicros{local, false};
  KS_PY_ASSIGN(int64_t offset_micros, python_timedelta_micros(offset.borrow()));
  int64_t instant = 0;
  if (__builtin_sub_overflow(local, offset_micros, &instant)) {
    return raise_message(PyExc_OverflowError, "datetime is outside the microseconds a timestamp counts");
  }
  return DatetimeMicros{instant, true};
}

PyResult<int64_t> python_timedelta_micros(Borrowed value) {
  KS_PY_ASSIGN(int64_t days, int64_attribute(value, "days"));
  KS_PY_ASSIGN(int64_t seconds, int64_attribute(value, "seconds"));
  KS_PY_ASSIGN(int64_t microseconds, int64_attribute(value, "microseconds"));
  // The largest timedelta, 999,999,999 days, is about 8.6e19 microseconds and would overflow
  // int64_t, so the sum is formed in 128 bits and tested afterwards. Python keeps only days
  // negative: minus one microsecond is -1 day, 86,399 seconds and 999,999 microseconds, which adds
  // up to -1 here.
  const __int128 total = (static_cast<__int128>(days) * 86'400 + seconds) * 1'000'000 + microseconds;
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max()) {
    return raise_message(PyExc_OverflowError, "timedelta exceeds the microseconds a duration counts");
  }
  return static_cast<int64_t>(total);
}

}  // namespace kestrum::py
