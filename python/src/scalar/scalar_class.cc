// The Python class Scalar: constructors, identity getters, accessors,
// comparison, copying, pickling through the value stream, the children
// iterator and the checked arithmetic.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/kinds.h"
#include "kestrum/int256/int256.h"
#include "kestrum/scalar/abs_neg.h"
#include "kestrum/scalar/arithmetic.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/paths.h"
#include "kestrum/securityid/enum_member.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/valuestream/text_forms.h"
#include "kestrum/valuestream/reader.h"
#include "kestrum/valuestream/writer.h"
#include "kestrum/wire/json_value.h"
#include "kestrum/wire/keywords.h"
#include "kestrum/xxhash/scalar.h"
#include "kspy/glue/args.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/trampoline.h"
#include "kspy/hash/hash_objects.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"
#include "kspy/scalar/pickle_state.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/serie/serie_members.h"

namespace kestrum::py {
namespace {

using scalar::ScalarKind;
using scalar::TimeUnit;
using ScalarObject = FrozenObject<Scalar>;

// The reference points into the Python object itself, so it stays good only while the caller keeps
// that object alive. The cast checks nothing: self must already be known to be a Scalar, which the
// type's own methods and slots get from Python and held_scalar proves for other objects.
const Scalar& value_of(Borrowed self) { return as_object<ScalarObject>(self)->value; }

// Tests a range of enumerator values, so it holds only while the temporal kinds stand side by side
// in ScalarKind with Date32 first and Interval last. Interval counts as temporal here but keeps
// its data in interval_value(), not temporal(), so callers must branch on it before they read
// temporal().
bool is_temporal_kind(ScalarKind k) {
  const int tag = static_cast<int>(k);
  return tag >= static_cast<int>(ScalarKind::Date32) && tag <= static_cast<int>(ScalarKind::Interval);
}
bool is_container_kind(ScalarKind k) { return scalar::is_serie_kind(k) || scalar::is_mapping_kind(k) || k == ScalarKind::Struct; }
// Geometry and Geography are not among the kinds is_byte_kind is asked about here, so they are
// added by hand. The test guards each call of byte_payload() below.
bool holds_bytes(ScalarKind k) {
  return scalar::is_byte_kind(k) || k == ScalarKind::Geometry || k == ScalarKind::Geography;
}

PyResult<Ref> text_object(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<Ref> none() { return Ref::incref(Py_None); }

// ---- Constructors -------------------------------------------------------------

PyResult<Ref> scalar_from(Call& c) {
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  return new_scalar_object(std::move(value));
}

// The type test comes first so that a wrong key gets a message about field names rather than the
// general conversion error. The text is copied because the view only borrows the characters of the
// Python str, while the field name has to outlive it.
PyResult<Text> record_field_name(Borrowed name) {
  if (!PyUnicode_Check(name.get())) return raise_message(PyExc_TypeError, "record field names must be str");
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(name));
  return Text::copy_unchecked(text);
}

// The name is converted before the value, so when both are bad the error is about the name.
PyResult<scalar::OwnedNamedValue> struct_entry(Borrowed name, Borrowed value) {
  KS_PY_ASSIGN(Text text, record_field_name(name));
  KS_PY_ASSIGN(Scalar converted, scalar_from_python(value));
  return scalar::OwnedNamedValue{std::move(text), std::move(converted)};
}

// Takes either a dict or any iterable of two-element tuples. Both branches fill the same list in
// the order met, and record_scalar_from_fields then judges the fields as a whole, so a rule about
// the set of names belongs there and not in the loops.
PyResult<Ref> scalar_from_struct(Call& c) {
  Borrowed entries_arg = c.arg(0);
  std::vector<scalar::OwnedNamedValue> entries;
  if (PyDict_Check(entries_arg.get())) {
    // Walks a list of the items, not the dict itself, because converting a value can run Python
    // code, and that code could change the dict in mid-walk. The list holds its own references, so
    // names and values stay alive until the loop ends.
    KS_PY_ASSIGN(Ref items, checked(PyDict_Items(entries_arg.get())));
    const Py_ssize_t size = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      // The tuple reads are unchecked, which is fine for what PyDict_Items returns: a list of
      // exact pairs. The iterable branch below has no such promise and checks type and length
      // first.
      KS_PY_ASSIGN(auto entry, struct_entry(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)));
      entries.push_back(std::move(entry));
    }
  } else {
    KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(entries_arg.get())));
    KS_PY_ASSIGN(entries, collect_python_items(iterator.borrow(), [](Borrowed item) -> PyResult<scalar::OwnedNamedValue> {
                   // Only real tuples pass. A two-element list such as ["a", 1] is refused with a
                   // type error, and a tuple of three elements with a ValueError that gives its
                   // length.
                   if (!PyTuple_Check(item.get())) return raise_downcast_error(item, &PyTuple_Type);
                   const Py_ssize_t size = PyTuple_GET_SIZE(item.get());
                   if (size != 2) {
                     return raise_message(PyExc_ValueError,
                                          "expected a tuple of length 2, got one of length " + std::to_string(size));
                   }
                   return struct_entry(PyTuple_GET_ITEM(item.get(), 0), PyTuple_GET_ITEM(item.get(), 1));
                 }));
  }
  Result<Scalar> built = scalar::record_scalar_from_fields(std::move(entries));
  if (!built) return render_error(std::move(built.error()));
  return new_scalar_object(std::move(*built));
}

// Builds the value from the coefficient's base-10 text, so an int and a str take the same path and
// no digits pass through a float. The scale is 0 unless given and must fit in eight signed bits.
PyResult<Ref> scalar_decimal(Call& c) {
  Borrowed coefficient = c.arg(0);
  // bool is a subclass of int in Python, so PyLong_Check alone would let True through as the
  // coefficient 1. It has to be ruled out by name.
  if (PyBool_Check(coefficient.get()) || !(PyLong_Check(coefficient.get()) || PyUnicode_Check(coefficient.get()))) {
    return raise_message(PyExc_TypeError, "a decimal coefficient must be an integer or base-10 integer string");
  }
  int8_t scale = 0;
  if (c.given(1)) {
    KS_PY_ASSIGN(scale, c.get<int8_t>(1));
  }
  KS_PY_ASSIGN(Ref text_object_ref, checked(PyObject_Str(coefficient.get())));
  // The view borrows the characters of text_object_ref, so that reference must stay in scope until
  // parse_i256 is done with them.
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(text_object_ref.borrow()));
  Result<int256::I256> parsed = int256::parse_i256(text);
  if (!parsed) return raise_message(PyExc_OverflowError, parsed.error().message());
  // The narrowest fitting of the two widths is picked from the coefficient alone, not from the
  // scale: 12345 becomes a d128, while 2**127, one more than the largest signed 128-bit number,
  // becomes a d256.
  if (std::optional<int256::int128> narrow = parsed->to_i128()) return new_scalar_object(Scalar::d128(*narrow, scale));
  return new_scalar_object(Scalar::d256(*parsed, scale));
}

// A member of a core vocabulary as a string of its canonical text.
PyResult<Ref> scalar_from_enum(Call& c) {
  KS_PY_ASSIGN(std::string_view kind, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view member_text, c.get<std::string_view>(1));
  Result<securityid::EnumMember> member = securityid::parse_enum_member(kind, member_text);
  if (!member) return render_error(std::move(member.error()));
  // What is stored is the member's canonical text, not the text the caller passed, and the result
  // is a plain string value: the vocabulary it came from is not kept.
  return new_scalar_object(Scalar::string(Text::copy_unchecked(securityid::enum_member_text(*member))));
}

// The units a duration may have. The calendar units, where a step has no fixed length, fall
// outside the list and make scalar_duration fail.
bool is_fixed_unit(TimeUnit unit) {
  return unit == TimeUnit::Day || unit == TimeUnit::Second || unit == TimeUnit::Millisecond ||
         unit == TimeUnit::Microsecond || unit == TimeUnit::Nanosecond;
}

PyResult<Ref> scalar_duration(Call& c) {
  KS_PY_ASSIGN(int64_t count, c.get<int64_t>(0));
  KS_PY_ASSIGN(std::string_view unit_name, c.get<std::string_view>(1));
  Result<TimeUnit> unit = wire::parse_temporal_unit(unit_name);
  if (!unit) return render_error(std::move(unit.error()));
  // The round trip through 32 bits shows whether the count fits. 2147483647 comes back unchanged
  // and gives Duration32; 2147483648 comes back as -2147483648, differs, and gives Duration64.
  const bool narrow = count == static_cast<int32_t>(count);
  // The unit is checked after the width is known because the message names the kind that would
  // have been built, duration32 or duration64.
  if (!is_fixed_unit(*unit)) {
    return render_error(Error::invalid_record(
        Text::from_static("$"), Text::from_static(narrow ? "duration32 requires a fixed temporal unit"
                                                         : "duration64 requires a fixed temporal unit")));
  }
  return new_scalar_object(Scalar::temporal(narrow ? ScalarKind::Duration32 : ScalarKind::Duration64, count, *unit));
}

// Copies the whole buffer into an owned string before decoding, so the reader never works on
// memory that the exporter could change or free. Once the buffer has been acquired, each way out
// must pass PyBuffer_Release exactly once, or the exporter stays locked: a bytearray, for
// instance, could no longer be resized.
PyResult<Ref> value_from_buffer(Borrowed data) {
  Py_buffer view;
  // PyBUF_FULL_RO asks for format, shape and strides and accepts read-only memory, so bytes as
  // well as sliced views are taken. Whatever exception the exporter raised is cleared and replaced
  // by one TypeError.
  if (PyObject_GetBuffer(data.get(), &view, PyBUF_FULL_RO) < 0) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError, "value bytes must be bytes, a bytearray or a buffer");
  }
  // Only a buffer of unsigned bytes holds value bytes.
  const std::string_view format = view.format != nullptr ? view.format : "B";
  // An item size of 1 is not enough, since signed bytes and chars have it too: a memoryview cast
  // to "b" or "c" is refused. A null format means "B" by the buffer protocol, and a byte-order
  // prefix changes nothing for single bytes.
  if (view.itemsize != 1 || (format != "B" && format != "=B" && format != "<B" && format != ">B" && format != "@B")) {
    PyBuffer_Release(&view);
    return raise_message(PyExc_TypeError, "value bytes must be bytes, a bytearray or a buffer");
  }
  std::string bytes(static_cast<std::size_t>(view.len), '\0');
  // Flattens in C order, so a view with gaps works: memoryview(data)[::2] arrives here as every
  // second byte, packed. The result is tested only after the release below, so that a failed copy
  // lets go of the buffer as well.
  const int copied = PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C');
  PyBuffer_Release(&view);
  if (copied < 0) return error_set();
  Result<Scalar> value = valuestream::read_value_stream(bytes);
  if (!value) return render_error(std::move(value.error()));
  return new_scalar_object(std::move(*value));
}

PyResult<Ref> scalar_from_value_bytes(Call& c) { return value_from_buffer(c.arg(0)); }

// The bytes that __reduce__ hands pickle, or the tagged state repr prints.
PyResult<Ref> scalar_from_pickle(Call& c) {
  // Only exact bytes or a subclass take the value stream path. A bytearray falls through to the
  // tagged state reader, unlike in from_value_bytes, which takes any buffer of unsigned bytes.
  if (PyBytes_Check(c.arg(0).get())) return value_from_buffer(c.arg(0));
  // The depth starts at 0 for the outermost state; the reader measures nesting against
  // kScalarStateDepthLimit from there.
  KS_PY_ASSIGN(Scalar value, scalar_from_pickle_state(c.arg(0), 0));
  return new_scalar_object(std::move(value));
}

// The text is a call that _from_pickle understands, since the state consists of plain Python data
// whose own repr is valid source. A change to the state's layout therefore changes what repr
// prints and must be matched in scalar_from_pickle_state.
PyResult<Ref> scalar_repr(Borrowed self) {
  KS_PY_ASSIGN(Ref state, scalar_into_pickle_state(value_of(self)));
  KS_PY_ASSIGN(Ref text, checked(PyObject_Repr(state.get())));
  return checked(PyUnicode_FromFormat("Scalar._from_pickle(%U)", text.get()));
}

// ---- Conversions back ------------------------------------------------------------

PyResult<Ref> scalar_as_py(Borrowed self) { return scalar_into_python(value_of(self)); }

// Shared by into_value_bytes and __reduce__, so pickles carry exactly the bytes that
// from_value_bytes reads. Writing can fail, and the error then reaches Python instead of a partial
// result.
PyResult<Ref> value_bytes(const Scalar& value) {
  Result<std::string> bytes = valuestream::write_value_stream(value);
  if (!bytes) return render_error(std::move(bytes.error()));
  return checked(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
}

PyResult<Ref> scalar_into_value_bytes(Borrowed self) { return value_bytes(value_of(self)); }

PyResult<Ref> scalar_into_json(Borrowed self) {
  Result<std::string> text = wire::to_json_string(value_of(self));
  if (!text) return render_error(std::move(text.error()));
  return text_object(*text);
}

PyResult<Ref> scalar_into_json_bytes(Borrowed self) {
  Result<std::string> text = wire::to_json_string(value_of(self));
  if (!text) return render_error(std::move(text.error()));
  return checked(PyBytes_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
}

// ---- Identity getters -----------------------------------------------------------

PyResult<Ref> scalar_kind(Borrowed self) { return text_object(scalar::scalar_kind_name(value_of(self))); }
PyResult<Ref> scalar_id(Borrowed self) {
  return text_object(datatype::datatype_id_name(scalar::scalar_datatype_id(value_of(self))));
}
PyResult<Ref> scalar_family(Borrowed self) { return text_object(scalar::scalar_family_name(value_of(self))); }

PyResult<Ref> scalar_count(Borrowed self) {
  const Scalar& v = value_of(self);
  // Must come before the general branch: Interval passes is_temporal_kind, but its numbers are in
  // interval_value(). The count of an interval is its nanoseconds part alone; an interval of 2
  // months, 3 days and 5 nanoseconds answers 5.
  if (v.kind() == ScalarKind::Interval) return checked(PyLong_FromLongLong(v.interval_value().nanoseconds));
  if (!is_temporal_kind(v.kind())) return none();
  return checked(PyLong_FromLongLong(v.temporal().count));
}

PyResult<Ref> scalar_unit(Borrowed self) {
  const Scalar& v = value_of(self);
  if (!is_temporal_kind(v.kind())) return none();
  const TimeUnit unit = v.kind() == ScalarKind::Interval ? v.interval_value().unit : v.temporal().unit;
  return text_object(temporal_unit_short_name(unit));
}

PyResult<Ref> scalar_zone(Borrowed self) {
  const Scalar& v = value_of(self);
  if (!is_temporal_kind(v.kind())) return none();
  // An interval has no timezone to read, so it answers with a fixed name, while a value that is
  // not temporal at all answers None.
  if (v.kind() == ScalarKind::Interval) return text_object("NAIVE");
  return text_object(timezone::timezone_name(timezone::Timezone(v.temporal().timezone)));
}

// Goes through base-10 text because a coefficient can have up to 256 bits, more than the C integer
// conversions of the Python API can take. The scale is left out: coefficient 12345 with scale 2
// gives 12345.
PyResult<Ref> scalar_unscaled(Borrowed self) {
  const Scalar& v = value_of(self);
  if (!scalar::is_decimal_kind(v.kind())) return none();
  const std::string text = int256::i256_text(v.decimal_coefficient());
  return checked(PyLong_FromString(text.c_str(), nullptr, 10));
}

PyResult<Ref> scalar_scale(Borrowed self) {
  const Scalar& v = value_of(self);
  if (!scalar::is_decimal_kind(v.kind())) return none();
  return checked(PyLong_FromLong(v.decimal_scale()));
}

// ---- Predicates and accessors ----------------------------------------------------

PyResult<Ref> scalar_is_null(Borrowed self) { return bool_object(value_of(self).is_null()); }
PyResult<Ref> scalar_is_container(Borrowed self) { return bool_object(is_container_kind(value_of(self).kind())); }
PyResult<Ref> scalar_is_number(Borrowed self) { return bool_object(scalar::scalar_is_number(value_of(self))); }
PyResult<Ref> scalar_is_integer(Borrowed self) { return bool_object(scalar::scalar_is_integer(value_of(self))); }

PyResult<Ref> scalar_as_bool(Borrowed self) {
  const Scalar& v = value_of(self);
  if (v.kind() != ScalarKind::Boolean) return none();
  return bool_object(v.as_bool());
}

// The as_ accessors go by the stored kind and do not convert: a Float64 of 3.0 gives None here,
// and an integer gives None from as_float. A None therefore means another kind, not a failed
// conversion.
PyResult<Ref> scalar_as_int(Borrowed self) {
  const Scalar& v = value_of(self);
  if (!scalar::is_integer_kind(v.kind())) return none();
  return scalar_into_python(v);
}

PyResult<Ref> scalar_as_float(Borrowed self) {
  const Scalar& v = value_of(self);
  if (!scalar::is_float_kind(v.kind())) return none();
  // The narrower float kinds are widened to a Python float, which loses nothing, since a double
  // holds each 16-bit and 32-bit float exactly.
  return checked(PyFloat_FromDouble(v.float_value()));
}

PyResult<Ref> scalar_as_str(Borrowed self) {
  std::optional<std::string_view> text = scalar::scalar_text(value_of(self));
  if (!text) return none();
  return text_object(*text);
}

PyResult<Ref> scalar_as_bytes(Borrowed self) {
  const Scalar& v = value_of(self);
  if (!holds_bytes(v.kind())) return none();
  const std::string_view bytes = v.byte_payload();
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// The little-endian bytes of the low `width` bytes of a number.
std::string little_endian(unsigned __int128 value, std::size_t width) {
  std::string out(width, '\0');
  // For 0x1234 and width 2 this writes 34 then 12. The width must not pass 16, because a shift by
  // 128 bits or more is undefined for this type; that is why 256-bit coefficients are written word
  // by word.
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<char>(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// The payload bytes of a value with no type tag and no length; nothing for
// null, version, url, urn, mediatype, the containers and variant.
std::optional<std::string> value_payload_bytes(const Scalar& v) {
  const ScalarKind k = v.kind();
  if (k == ScalarKind::Boolean) return std::string(1, v.as_bool() ? '\1' : '\0');
  if (scalar::is_integer_kind(k)) {
    // Indexed by the distance from Int8, so the order of the ten widths must match the order of
    // the integer kinds in ScalarKind. The kind two places after Int8 gets 4 bytes. An integer
    // kind added or moved in the enum needs this table changed with it.
    static constexpr std::size_t kWidths[] = {1, 2, 4, 8, 1, 2, 4, 8, 16, 16};
    const std::size_t width = kWidths[static_cast<int>(k) - static_cast<int>(ScalarKind::Int8)];
    // Negative numbers come out in two's complement, cut to the width: -1 as an Int16 gives ff ff.
    return little_endian(static_cast<unsigned __int128>(v.as_u128()), width);
  }
  if (k == ScalarKind::Float16) return little_endian(v.f16_bits(), 2);
  if (k == ScalarKind::Float32) {
    uint32_t bits = 0;
    const float f = v.as_f32();
    // Copies the bit pattern rather than the number, so -0.0 and the payload of a NaN survive. For
    // 1.0 the bits are 3f800000, written as 00 00 80 3f.
    std::memcpy(&bits, &f, sizeof bits);
    return little_endian(bits, 4);
  }
  if (k == ScalarKind::Float64) {
    uint64_t bits = 0;
    const double d = v.as_f64();
    std::memcpy(&bits, &d, sizeof bits);
    return little_endian(bits, 8);
  }
  if (scalar::is_decimal_kind(k)) {
    // Same scheme as the integer widths: the four decimal kinds must follow each other in
    // ScalarKind, starting with Decimal32.
    static constexpr std::size_t kWidths[] = {4, 8, 16, 32};
    const std::size_t width = kWidths[static_cast<int>(k) - static_cast<int>(ScalarKind::Decimal32)];
    const int256::I256 coefficient = v.decimal_coefficient();
    std::string out;
    // Writes all the words of the 256-bit number, then keeps the first width bytes. That gives the
    // right low bytes because the words are taken least significant first. For a negative
    // coefficient the bytes cut off are only copies of the sign, provided the number fits its
    // kind.
    for (uint64_t word : coefficient.words()) out += little_endian(word, 8);
    out.resize(width);
    return out;
  }
  if (scalar::is_temporal_count_kind(k)) {
    // Three of the count kinds are stored in 32 bits, and for them the low 4 bytes of the 64-bit
    // count are the payload. A Date32 of -1 gives ff ff ff ff; the wider kinds write 8 bytes. The
    // unit and the timezone are not part of the payload.
    const bool narrow = k == ScalarKind::Date32 || k == ScalarKind::Time32 || k == ScalarKind::Duration32;
    return little_endian(static_cast<unsigned __int128>(static_cast<uint64_t>(v.temporal().count)), narrow ? 4 : 8);
  }
  if (k == ScalarKind::Interval) {
    const scalar::Interval i = v.interval_value();
    // A fixed layout of 16 bytes: months in 4, days in 4, nanoseconds in 8. The parts are written
    // one by one and not summed, as a month has no fixed number of days. The unit is left out.
    return little_endian(static_cast<uint32_t>(i.months), 4) + little_endian(static_cast<uint32_t>(i.days), 4) +
           little_endian(static_cast<uint64_t>(i.nanoseconds), 8);
  }
  if (k == ScalarKind::Uuid) {
    const uuid::UuidBytes bytes = v.uuid_bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  if (k == ScalarKind::Timezone || k == ScalarKind::MimeType) return valuestream::value_text_form(v);
  if (holds_bytes(k)) return std::string(v.byte_payload());
  // Last resort for the kinds that hold text. The earlier branches return first, so only kinds not
  // handled above get here, and those without text fall to the empty answer, which as_value_bytes
  // turns into None.
  if (std::optional<std::string_view> text = scalar::scalar_text(v)) return std::string(*text);
  return std::nullopt;
}

PyResult<Ref> scalar_as_value_bytes(Borrowed self) {
  std::optional<std::string> bytes = value_payload_bytes(value_of(self));
  if (!bytes) return none();
  return checked(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
}

// ---- Object protocol -------------------------------------------------------------

PyResult<Ref> scalar_compare(Borrowed self, Borrowed other, int op) {
  const Scalar* right = held_scalar(other);
  if (right == nullptr) return not_implemented();
  return compare_answer(scalar::compare_scalars(value_of(self), *right), op);
}

// ---- Hashing ---------------------------------------------------------------------

PyResult<uint64_t> scalar_hash_bits(Borrowed self) { return xxhash::scalar_stable_hash(value_of(self)); }

PyResult<Ref> scalar_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(xxhash::scalar_stable_hash(value_of(self))));
}

PyResult<Ref> scalar_digest(Call& c) {
  digest::DigestAlgorithm algorithm = digest::DigestAlgorithm::Xxh3_64;
  if (c.given(0)) {
    KS_PY_ASSIGN(algorithm, algorithm_argument(c, 0));
  }
  return new_digest_object(xxhash::scalar_digest(value_of(c.self()), algorithm));
}

// Copying makes a new Python object around a copy of the value. The value is never edited in place
// by the methods here, so the deep copy does the same and has no use for the memo it is passed.
PyResult<Ref> scalar_copy(Borrowed self) { return new_scalar_object(value_of(self)); }
PyResult<Ref> scalar_deepcopy(Call& c) { return new_scalar_object(value_of(c.self())); }

PyResult<Ref> scalar_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref bytes, value_bytes(value_of(self)));
  PyObject* type = reinterpret_cast<PyObject*>(scalar_cell.get_or_panic());
  // Looked up on the Scalar type itself and not on the type of self, so pickle finds the function
  // by its name on that class. Renaming _from_pickle would stop existing pickles from loading.
  KS_PY_ASSIGN(Ref rebuild, checked(PyObject_GetAttrString(type, "_from_pickle")));
  // Builds the pair pickle expects: the callable, then a tuple of its arguments, here the one
  // bytes object. The inner parentheses matter, for without them the bytes would stand where the
  // argument tuple belongs. "O" takes new references, so both Refs can let go of theirs.
  return checked(Py_BuildValue("(O(O))", rebuild.get(), bytes.get()));
}

// A value that is not a container has length 0 instead of raising, so a zero does not prove an
// empty container. scalar_is_empty tests the kind as well for this reason.
PyResult<uint64_t> scalar_length(Borrowed self) {
  const Scalar& v = value_of(self);
  if (scalar::is_serie_kind(v.kind())) return v.serie_items().size();
  if (scalar::is_mapping_kind(v.kind())) return v.mapping_pairs().size();
  if (v.kind() == ScalarKind::Struct) return v.record_entries().size();
  return 0;
}

// This slot has to exist: without it Python would fall back on the length, and each value that is
// no container would count as false, since scalar_length answers 0 for it.
PyResult<bool> scalar_truth(Borrowed self) { return scalar::scalar_is_truthy(value_of(self)); }

// A sequence yields its items, a map its keys, as a dict does, but a record yields its values, not
// its names. Other kinds yield nothing and raise no error. The children are copied, so the
// iterator does not depend on self staying alive.
PyResult<Ref> scalar_iter(Borrowed self) {
  const Scalar& v = value_of(self);
  std::vector<Scalar> children;
  if (scalar::is_serie_kind(v.kind())) {
    children.assign(v.serie_items().begin(), v.serie_items().end());
  } else if (scalar::is_mapping_kind(v.kind())) {
    for (const auto& pair : v.mapping_pairs()) children.push_back(pair.first);
  } else if (v.kind() == ScalarKind::Struct) {
    for (const auto& entry : v.record_entries()) children.push_back(entry.second);
  }
  return new_scalar_iterator_object(std::move(children));
}

// ---- Navigation and persistent edits ------------------------------------------------

// The position `index` addresses in a sequence of `size`, negatives from the end.
std::optional<std::size_t> position_of(int64_t index, std::size_t size) {
  if (index >= 0) {
    if (static_cast<uint64_t>(index) >= size) return std::nullopt;
    return static_cast<std::size_t>(index);
  }
  // Adding 1 before the negation keeps the smallest int64 from overflowing. For index -1 this
  // gives 1, so a sequence of 5 answers position 4; for -5 it gives 0, and -6 has no position.
  const uint64_t back = static_cast<uint64_t>(-(index + 1)) + 1;
  if (back > size) return std::nullopt;
  return size - back;
}

// Turns a missing child into None and a child that holds null into a Scalar, so callers can tell
// the two apart. The child is copied because the pointer only borrows from its parent.
PyResult<Ref> optional_scalar(const Scalar* child) {
  if (child == nullptr) return none();
  return new_scalar_object(*child);
}

PyResult<Ref> scalar_at(Call& c) {
  // Accepts anything with __index__, bools included, where the subscript takes real ints only. The
  // index is converted before the kind of self is looked at, so a bad index raises even on a value
  // that has no positions.
  Ref index_object = Ref::steal(PyNumber_Index(c.arg(0).get()));
  if (!index_object) {
    // Only a TypeError gets the message that names the argument. Another exception raised inside a
    // custom __index__ passes on unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return raise_message(PyExc_TypeError, "argument 'index' must be an integer");
    }
    return error_set();
  }
  KS_PY_ASSIGN(int64_t index, FromPython<int64_t>::convert(index_object.borrow()));
  const Scalar& v = value_of(c.self());
  // No error for other kinds: at() answers None for them, as it does for a position out of range.
  // The subscript raises in both cases.
  if (!scalar::is_serie_kind(v.kind())) return none();
  std::optional<std::size_t> at = position_of(index, v.serie_items().size());
  return optional_scalar(at ? &v.serie_items()[*at] : nullptr);
}

PyResult<std::string_view> struct_key(Borrowed key) {
  if (!PyUnicode_Check(key.get())) return raise_message(PyExc_TypeError, "struct keys must be str");
  return FromPython<std::string_view>::convert(key);
}

// The child stored under a Python key in a map or record, or null.
PyResult<const Scalar*> child_under(const Scalar& v, Borrowed key) {
  // Records take str keys only and are searched by name. The pointer returned, here and below,
  // leads into v and must not be used after v is gone.
  if (v.kind() == ScalarKind::Struct) {
    KS_PY_ASSIGN(std::string_view name, struct_key(key));
    return scalar::scalar_member(v, name);
  }
  if (!scalar::is_mapping_kind(v.kind())) {
    return raise_message(PyExc_TypeError, std::string(scalar::scalar_kind_name(v)) + " values do not have keys");
  }
  // The key goes through the same conversion as stored values, then the pairs are tried one after
  // the other, so a lookup takes time in line with the size of the map. Equality is
  // compare_scalars giving 0, and the first match wins.
  KS_PY_ASSIGN(Scalar converted, scalar_from_python(key));
  for (const auto& pair : v.mapping_pairs()) {
    if (scalar::compare_scalars(pair.first, converted) == 0) return &pair.second;
  }
  // A key that is absent is a normal answer, not an error. Each caller decides what it means: None
  // in get, False in has, KeyError in the subscript.
  return static_cast<const Scalar*>(nullptr);
}

PyResult<Ref> scalar_get(Call& c) {
  KS_PY_ASSIGN(const Scalar* child, child_under(value_of(c.self()), c.arg(0)));
  return optional_scalar(child);
}

PyResult<Ref> scalar_get_or(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  // The fallback is converted before the lookup, so a default that cannot become a Scalar raises
  // even when the name is present.
  KS_PY_ASSIGN(Scalar fallback, scalar_from_python(c.arg(1)));
  const Scalar* child = scalar::scalar_member(value_of(c.self()), name);
  // A stored null counts as absent here, which sets this apart from get, where such a child comes
  // back as a null Scalar.
  if (child == nullptr || child->is_null()) return new_scalar_object(std::move(fallback));
  return new_scalar_object(*child);
}

PyResult<Ref> scalar_path_member(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  std::optional<Scalar> reached = scalar::scalar_path(value_of(c.self()), path);
  if (!reached) return none();
  return new_scalar_object(std::move(*reached));
}

PyResult<bool> scalar_has_key(Borrowed self, Borrowed key) {
  const Scalar& v = value_of(self);
  // For a sequence, membership asks about the items, by comparison; for maps and records it asks
  // about the keys. Both has() and the "in" operator end up here. A value that is no container
  // raises the TypeError from child_under.
  if (scalar::is_serie_kind(v.kind())) {
    KS_PY_ASSIGN(Scalar candidate, scalar_from_python(key));
    for (const Scalar& item : v.serie_items()) {
      if (scalar::compare_scalars(item, candidate) == 0) return true;
    }
    return false;
  }
  KS_PY_ASSIGN(const Scalar* child, child_under(v, key));
  return child != nullptr;
}

PyResult<Ref> scalar_has(Call& c) {
  KS_PY_ASSIGN(bool found, scalar_has_key(c.self(), c.arg(0)));
  return bool_object(found);
}

PyResult<Ref> scalar_subscript(Borrowed self, Borrowed key) {
  const Scalar& v = value_of(self);
  if (scalar::is_serie_kind(v.kind())) {
    // bool passes PyLong_Check as a subclass of int, so it is refused by name; otherwise
    // value[True] would read item 1. Negative indexes arrive here as written and are resolved by
    // position_of.
    if (!PyLong_Check(key.get()) || PyBool_Check(key.get())) {
      return raise_message(PyExc_TypeError, "sequence indexes must be int");
    }
    KS_PY_ASSIGN(int64_t index, FromPython<int64_t>::convert(key));
    std::optional<std::size_t> at = position_of(index, v.serie_items().size());
    if (!at) {
      PyErr_SetObject(PyExc_IndexError, key.get());
      return error_set();
    }
    return new_scalar_object(v.serie_items()[*at]);
  }
  KS_PY_ASSIGN(const Scalar* child, child_under(v, key));
  if (child == nullptr) {
    // The key is wrapped in a tuple of one because Python spreads a bare tuple over the
    // exception's arguments: a missing key (1, 2) would otherwise raise KeyError(1, 2) with two
    // arguments.
    KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, key.get())));
    PyErr_SetObject(PyExc_KeyError, args.get());
    return error_set();
  }
  return new_scalar_object(*child);
}

// Common end of set and remove: the edit functions return a new value, which gets its own Python
// object, so self and the objects that share its value stay as they were.
PyResult<Ref> edit_answer(Result<Scalar> edited) {
  if (!edited) return render_error(std::move(edited.error()));
  return new_scalar_object(std::move(*edited));
}

PyResult<Ref> scalar_set(Call& c) {
  // The new child is converted before the key, so with both unusable the error is about the value.
  // Kinds other than record go to mapping_set_key, and its answer stands for those that are no map
  // either.
  KS_PY_ASSIGN(Scalar child, scalar_from_python(c.arg(1)));
  const Scalar& v = value_of(c.self());
  if (v.kind() == ScalarKind::Struct) {
    KS_PY_ASSIGN(std::string_view name, struct_key(c.arg(0)));
    return edit_answer(scalar::record_set_field(v, name, std::move(child)));
  }
  KS_PY_ASSIGN(Scalar key, scalar_from_python(c.arg(0)));
  return edit_answer(scalar::mapping_set_key(v, std::move(key), std::move(child)));
}

// Takes str keys only, for maps too, although set and get accept any convertible key for a map.
// The check stands before the look at the kind, so a wrong key type gives the same error for each
// kind.
PyResult<Ref> scalar_remove(Call& c) {
  if (!PyUnicode_Check(c.arg(0).get())) return raise_message(PyExc_TypeError, "remove() key must be str");
  KS_PY_ASSIGN(std::string_view name, FromPython<std::string_view>::convert(c.arg(0)));
  const Scalar& v = value_of(c.self());
  if (v.kind() == ScalarKind::Struct) return edit_answer(scalar::record_remove_field(v, name));
  return edit_answer(scalar::mapping_remove_key(v, name));
}

// A record's names as string values, or a map's keys.
std::vector<Scalar> entry_keys(const Scalar& v) {
  std::vector<Scalar> keys;
  if (scalar::is_mapping_kind(v.kind())) {
    for (const auto& pair : v.mapping_pairs()) keys.push_back(pair.first);
  } else if (v.kind() == ScalarKind::Struct) {
    for (const auto& entry : v.record_entries()) keys.push_back(Scalar::string(entry.first));
  }
  return keys;
}

// Must walk the entries in the same order as entry_keys and cover the same kinds, because
// scalar_items pairs the two lists by position.
std::vector<Scalar> entry_values(const Scalar& v) {
  std::vector<Scalar> values;
  if (scalar::is_mapping_kind(v.kind())) {
    for (const auto& pair : v.mapping_pairs()) values.push_back(pair.second);
  } else if (v.kind() == ScalarKind::Struct) {
    for (const auto& entry : v.record_entries()) values.push_back(entry.second);
  }
  return values;
}

PyResult<Ref> scalar_keys(Borrowed self) { return new_scalar_iterator_object(entry_keys(value_of(self))); }
PyResult<Ref> scalar_values(Borrowed self) { return new_scalar_iterator_object(entry_values(value_of(self))); }

PyResult<Ref> scalar_items(Borrowed self) {
  const Scalar& v = value_of(self);
  std::vector<Scalar> keys = entry_keys(v);
  std::vector<Scalar> values = entry_values(v);
  std::vector<std::pair<Scalar, Scalar>> pairs;
  pairs.reserve(keys.size());
  // The lists have equal length, as both helpers add one element for each entry. The parts are
  // moved, since the lists are not used afterwards. A value that is neither map nor record gives
  // two empty lists and so an empty iterator.
  for (std::size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(std::move(keys[i]), std::move(values[i]));
  return new_scalar_entry_iterator_object(std::move(pairs));
}

PyResult<Ref> scalar_is_empty(Borrowed self) {
  const Scalar& v = value_of(self);
  KS_PY_ASSIGN(uint64_t length, scalar_length(self));
  return bool_object(is_container_kind(v.kind()) && length == 0);
}

// ---- Arithmetic ---------------------------------------------------------------------

PyResult<Ref> arithmetic_answer(Result<Scalar> outcome) {
  if (!outcome) return error_to_python(outcome.error());
  return new_scalar_object(std::move(*outcome));
}

// The right operand may be any Python value that scalar_from_python takes. If the conversion
// fails, its error is returned, not NotImplemented.
PyResult<Ref> binary_operation(const Scalar& left, Borrowed right, scalar::ArithmeticOperation operation) {
  KS_PY_ASSIGN(Scalar operand, scalar_from_python(right));
  return arithmetic_answer(scalar::scalar_arithmetic(left, operand, operation));
}

template <scalar::ArithmeticOperation Operation>
PyResult<Ref> scalar_method(Call& c) {
  return binary_operation(value_of(c.self()), c.arg(0), Operation);
}

// The operator slots: a Scalar on the left takes the right operand as the
// method does; a Scalar only on the right stays the right operand.
template <scalar::ArithmeticOperation Operation>
PyResult<Ref> scalar_operator(Borrowed left, Borrowed right) {
  // Python calls the same slot for both operand orders, so the Scalar can be on either side. The
  // order is kept, which matters for subtraction, division and remainder: 5 - Scalar(3) converts
  // the 5, reaches the last line with 5 on the left and asks for 5 - 3.
  if (const Scalar* l = held_scalar(left)) return binary_operation(*l, right, Operation);
  const Scalar* r = held_scalar(right);
  // Neither side is a Scalar. NotImplemented leaves the decision to Python instead of raising
  // here.
  if (r == nullptr) return not_implemented();
  KS_PY_ASSIGN(Scalar operand, scalar_from_python(left));
  return arithmetic_answer(scalar::scalar_arithmetic(operand, *r, Operation));
}

PyResult<Ref> scalar_negate(Borrowed self) { return arithmetic_answer(scalar::scalar_negate(value_of(self))); }
PyResult<Ref> scalar_absolute(Borrowed self) { return arithmetic_answer(scalar::scalar_absolute(value_of(self))); }

using Op = scalar::ArithmeticOperation;
using M = Members<"Scalar">;

// The methods and the slots of an operation share one function template, so add() and + cannot
// drift apart. The hash slot must stay next to the comparison slot: Python makes a type unhashable
// when it defines comparison alone.
const MemberRow kScalarMembers[] = {
    M::method<"from_(value)", &scalar_from>(),
    M::method<"from_struct(entries)", &scalar_from_struct>(),
    M::method<"from_enum(kind, value)", &scalar_from_enum>(
        "A string holding the canonical text of one member of a core vocabulary (\"Codec\", \"IOKind\", "
        "\"IOMode\", \"TimeUnit\", \"UnionMode\", \"DataTypeId\", \"DataTypeKind\", \"EdgeAlgorithm\")."),
    M::method<"decimal(coefficient, scale=0)", &scalar_decimal>(),
    M::method<"duration(count, unit)", &scalar_duration>(),
    M::method<"from_value_bytes(data)", &scalar_from_value_bytes>(),
    M::method<"_from_pickle(state)", &scalar_from_pickle>(),
    M::method<"as_py($self)", &scalar_as_py>(),
    M::method<"into_field($self)", &scalar_into_field>(
        "The field named `value` that describes this value exactly, nullable only for null."),
    M::method<"into_array_field($self)", &scalar_into_array_field>(
        "The item field (named `item`) this whole sequence infers."),
    M::method<"into_struct_field($self)", &scalar_into_struct_field>(
        "Infer a non-null Struct root from named Record rows."),
    M::method<"into_arrow_scalar($self, field=None)", &scalar_into_arrow_scalar>(
        "This value as one pyarrow scalar of `field`, or of the field it infers."),
    M::method<"into_arrow_array($self, field=None)", &scalar_into_arrow_array>(
        "This sequence laid out as one pyarrow array of `field`, or of the item field it infers."),
    M::method<"into_arrow_batch($self, field=None)", &scalar_into_arrow_batch>(
        "This sequence of records as one `pyarrow.RecordBatch` under the root `field`, or the one it infers."),
    M::method<"into_arrow_table($self, field=None)", &scalar_into_arrow_table>(
        "This sequence of records as a `pyarrow.Table` of one batch."),
    M::method<"as_serie($self)", &scalar_as_serie>("This sequence as a `Serie` sharing its rows, or `None`."),
    M::method<"into_value_bytes($self)", &scalar_into_value_bytes>(),
    M::method<"into_json($self)", &scalar_into_json>("The value as compact JSON text."),
    M::method<"into_json_bytes($self)", &scalar_into_json_bytes>("The value as compact JSON, UTF-8 bytes."),
    M::method<"is_null($self)", &scalar_is_null>(),
    M::method<"is_container($self)", &scalar_is_container>(),
    M::method<"is_number($self)", &scalar_is_number>(),
    M::method<"is_integer($self)", &scalar_is_integer>(),
    M::method<"as_bool($self)", &scalar_as_bool>(),
    M::method<"as_int($self)", &scalar_as_int>(),
    M::method<"as_float($self)", &scalar_as_float>(),
    M::method<"as_str($self)", &scalar_as_str>(),
    M::method<"as_bytes($self)", &scalar_as_bytes>(),
    M::method<"as_value_bytes($self)", &scalar_as_value_bytes>(
        "The payload bytes of any value: no type tag, no length prefix."),
    M::method<"at($self, index)", &scalar_at>(),
    M::method<"get($self, key)", &scalar_get>(),
    M::method<"get_or($self, key, default)", &scalar_get_or>(
        "Look one name up, falling back when it is absent or stored as null."),
    M::method<"path($self, path)", &scalar_path_member>("Walk a dotted mapping/record/sequence path."),
    M::method<"has($self, key)", &scalar_has>(),
    M::method<"set($self, key, value)", &scalar_set>(),
    M::method<"remove($self, key)", &scalar_remove>(
        "Persistently remove one string mapping key or record field."),
    M::method<"keys($self)", &scalar_keys>(),
    M::method<"values($self)", &scalar_values>(),
    M::method<"items($self)", &scalar_items>(),
    M::method<"is_empty($self)", &scalar_is_empty>(),
    M::method<"add($self, other)", &scalar_method<Op::Addition>>(
        "Add an inferred Python/native value through the core's checked rules."),
    M::method<"subtract($self, other)", &scalar_method<Op::Subtraction>>(
        "Subtract an inferred Python/native value through the core's checked rules."),
    M::method<"multiply($self, other)", &scalar_method<Op::Multiplication>>(
        "Multiply by an inferred Python/native value through the core's checked rules."),
    M::method<"divide($self, other)", &scalar_method<Op::Division>>(
        "Divide by an inferred Python/native value through the core's checked rules."),
    M::method<"remainder($self, other)", &scalar_method<Op::Remainder>>(
        "Take the remainder by an inferred Python/native value through the core's checked rules."),
    M::method<"negate($self)", &scalar_negate>(),
    M::method<"absolute($self)", &scalar_absolute>(),
    M::method<"stable_hash($self)", &scalar_stable_hash>(
        "XXH3-64 (seed 0) of the canonical feed: the same in every process and run."),
    M::method<"digest($self, algorithm='xxh3-64')", &scalar_digest>("The named digest of the canonical feed."),
    M::method<"__copy__($self)", &scalar_copy>(),
    M::method<"__deepcopy__($self, _memo)", &scalar_deepcopy>(),
    M::method<"__reduce__($self)", &scalar_reduce>(),
    getter("kind", &scalar_kind),
    getter("id", &scalar_id, "The parameter-free datatype identifier this value proves."),
    getter("family", &scalar_family),
    getter("count", &scalar_count),
    getter("unit", &scalar_unit),
    getter("zone", &scalar_zone),
    getter("unscaled", &scalar_unscaled),
    getter("scale", &scalar_scale),
    getter("dtype", &scalar_dtype, "The data type inferred exactly from this value."),
    slot(Py_tp_repr, &unary_shim<&scalar_repr>),
    slot(Py_tp_richcompare, &richcompare_shim<&scalar_compare>),
    slot(Py_tp_hash, &hash_shim<&scalar_hash_bits>),
    slot(Py_mp_length, &length_shim<&scalar_length>),
    slot(Py_nb_bool, &truth_shim<&scalar_truth>),
    slot(Py_tp_iter, &unary_shim<&scalar_iter>),
    slot(Py_mp_subscript, &binary_shim<&scalar_subscript>),
    slot(Py_sq_contains, &contains_shim<&scalar_has_key>),
    slot(Py_nb_add, &binary_shim<&scalar_operator<Op::Addition>>),
    slot(Py_nb_subtract, &binary_shim<&scalar_operator<Op::Subtraction>>),
    slot(Py_nb_multiply, &binary_shim<&scalar_operator<Op::Multiplication>>),
    slot(Py_nb_true_divide, &binary_shim<&scalar_operator<Op::Division>>),
    slot(Py_nb_remainder, &binary_shim<&scalar_operator<Op::Remainder>>),
    slot(Py_nb_negative, &unary_shim<&scalar_negate>),
    slot(Py_nb_absolute, &unary_shim<&scalar_absolute>),
};

// The size and the deallocator must name the same object type that new_scalar_object creates.
// Otherwise the memory reserved would not fit the value, or the wrong destructor would run on it.
// The iterator specs below follow the same rule.
const ClassSpec kScalarSpec{"Scalar",
                            "One immutable value of any kind the system holds.",
                            nullptr,
                            false,
                            sizeof(ScalarObject),
                            &dealloc_shim<ScalarObject>,
                            kScalarMembers};

// ---- The two owning iterators ----------------------------------------------------

// The children an iterator owns, and the next to yield.
template <class Item>
struct OwnedItems {
  // Items stay here after they are yielded and are freed together with the iterator. The index
  // never passes items.size(), which the length hint needs for its subtraction.
  std::vector<Item> items;
  std::size_t next = 0;
};

PyResult<Ref> item_object(const Scalar& item) { return new_scalar_object(item); }

// Each call makes two new Scalars and a new tuple. PyTuple_Pack takes its own references, so the
// two Refs drop theirs on return and the tuple is the sole owner.
PyResult<Ref> item_object(const std::pair<Scalar, Scalar>& entry) {
  KS_PY_ASSIGN(Ref key, new_scalar_object(entry.first));
  KS_PY_ASSIGN(Ref value, new_scalar_object(entry.second));
  return checked(PyTuple_Pack(2, key.get(), value.get()));
}

// A null return has two meanings in this slot: with an exception set it is a failure, without one
// it is the end of the iteration. The end leaves answer null and reports success, so no
// StopIteration has to be raised.
template <class Item>
PyObject* owned_items_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    auto* o = as_object<MutableObject<OwnedItems<Item>>>(self);
    // Held while the item is built, so a second entry into the same iterator cannot move the index
    // at the same time.
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    if (o->value.next >= o->value.items.size()) return {};
    // The index moves on before the object is made, so each item is tried once at most. After the
    // last one the test above keeps answering the end, however often next is called.
    KS_PY_ASSIGN(Ref item, item_object(o->value.items[o->value.next++]));
    answer = item.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

template <class Item>
PyResult<Ref> owned_items_length_hint(Borrowed self) {
  auto* o = as_object<MutableObject<OwnedItems<Item>>>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  // Counts what is left, not the whole: of 5 items with 2 yielded it answers 3, and 0 at the end.
  // list() uses the hint to reserve room.
  return checked(PyLong_FromSize_t(o->value.items.size() - o->value.next));
}

using Entry = std::pair<Scalar, Scalar>;
using IteratorObject = MutableObject<OwnedItems<Scalar>>;
using EntryIteratorObject = MutableObject<OwnedItems<Entry>>;

// The hash slot is filled with the function that raises, which makes the iterators unhashable, and
// iter() on an iterator returns the iterator itself, so a for loop continues where an earlier walk
// stopped.
const MemberRow kIteratorMembers[] = {
    Members<"ScalarIterator">::method<"__length_hint__($self)", &owned_items_length_hint<Scalar>>("What is left to walk"),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &owned_items_next<Scalar>),
};

const MemberRow kEntryIteratorMembers[] = {
    Members<"ScalarEntryIterator">::method<"__length_hint__($self)", &owned_items_length_hint<Entry>>(),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &owned_items_next<Entry>),
};

const ClassSpec kIteratorSpec{"ScalarIterator",
                              "Owning lazy iterator over exact native children.",
                              nullptr,
                              false,
                              sizeof(IteratorObject),
                              &dealloc_shim<IteratorObject>,
                              kIteratorMembers};

const ClassSpec kEntryIteratorSpec{"ScalarEntryIterator",
                                   "Iterator over owned entries, each yielded as a (key, value) pair of new Scalars.",
                                   nullptr,
                                   false,
                                   sizeof(EntryIteratorObject),
                                   &dealloc_shim<EntryIteratorObject>,
                                   kEntryIteratorMembers};

}  // namespace

// The cells stand after the specs they are built from, because objects of one source file are
// initialized in the order of their definition.
TypeCell scalar_cell{kScalarSpec};
TypeCell scalar_iterator_cell{kIteratorSpec};
TypeCell scalar_entry_iterator_cell{kEntryIteratorSpec};

// Takes the value by copy or by move, as the caller passes it, so the new Python object owns its
// value and shares no reference with the caller's variable.
PyResult<Ref> new_scalar_object(Scalar value) {
  return new_object<ScalarObject>(scalar_cell.get_or_panic(), std::move(value));
}

// The way to ask whether an object is a Scalar: null means it is not, and no Python exception is
// set, so callers are free to answer NotImplemented or to convert. The pointer borrows from o.
const Scalar* held_scalar(Borrowed o) {
  if (!is_instance_of(o, scalar_cell.get_or_panic())) return nullptr;
  return &value_of(o);
}

// For parameters that must already be Scalars: unlike scalar_from_python it converts nothing, so a
// plain int is refused. The message names the Python type that was passed, and note_processing is
// given the parameter's name while that exception is set.
PyResult<const Scalar*> scalar_argument(const Call& c, std::size_t i) {
  if (const Scalar* held = held_scalar(c.arg(i))) return held;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Scalar'", Py_TYPE(c.arg(i).get())->tp_name);
  note_processing(c.name(i));
  return error_set();
}

// Takes over the entries and starts at index 0; an empty list is allowed and gives an iterator
// that ends at once.
PyResult<Ref> new_scalar_entry_iterator_object(std::vector<std::pair<Scalar, Scalar>> entries) {
  return new_object<EntryIteratorObject>(scalar_entry_iterator_cell.get_or_panic(),
                                         OwnedItems<Entry>{std::move(entries), 0});
}

PyResult<Ref> new_scalar_iterator_object(std::vector<Scalar> values) {
  return new_object<IteratorObject>(scalar_iterator_cell.get_or_panic(), OwnedItems<Scalar>{std::move(values), 0});
}

}  // namespace kestrum::py
