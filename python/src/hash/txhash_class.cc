// The Python class TxHash: one instant coupled with one digest, with its
// text, canonical bytes, order and hash; and the reading of Python instants
// that every `unix` argument goes through.
#include <datetime.h>

#include <string>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/quoted.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/txhash/time.h"
#include "kestrum/txhash/uuid.h"
#include "kestrum/txhash/value.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/glue/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/hash/hash_objects.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/scalar_object.h"

namespace kestrum::py {
namespace {

using txhash::TxHash;
using TxHashObject = FrozenObject<TxHash>;

const TxHash& value_of(Borrowed self) { return as_object<TxHashObject>(self)->value; }

// Carries a library Result over to a PyResult, so that KS_PY_ASSIGN can unpack a library call in
// one line. A failure is rendered as a Python error on the way; a success is moved out of `r`,
// which the function owns.
template <class T>
PyResult<T> or_raise(Result<T> r) {
  if (!r) return render_error(std::move(r.error()));
  return std::move(*r);
}

// Builds the `type` it was handed, unlike new_txhash_object, which takes the type from
// txhash_cell. The text read here is also what txhash_reduce stores, so parse_txhash has to accept
// whatever txhash_text writes, or pickles stop loading.
PyResult<Ref> txhash_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(TxHash value, or_raise(txhash::parse_txhash(text)));
  return new_object<TxHashObject>(type, value);
}

// The canonical bytes hold the instant and the digest and nothing else, so the caller must name
// the unit and the algorithm. The type of `data` is checked before either word is parsed; a wrong
// type is therefore reported ahead of an unknown word.
PyResult<Ref> txhash_from_bytes(Call& c) {
  KS_PY_ASSIGN(std::string_view unit_text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view algorithm_text, c.get<std::string_view>(1));
  PyObject* data = c.arg(2).get();
  // Subclasses of bytes pass this check; a bytearray or a memoryview does not.
  if (!PyBytes_Check(data)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'", Py_TYPE(data)->tp_name);
    note_processing(c.name(2));
    return error_set();
  }
  KS_PY_ASSIGN(txhash::TimeUnit unit, or_raise(txhash::parse_temporal_unit(unit_text)));
  KS_PY_ASSIGN(digest::DigestAlgorithm algorithm, or_raise(digest::parse_digest_algorithm(algorithm_text)));
  // The view borrows the buffer of the bytes object and takes its length explicitly, so zero bytes
  // inside the data count like the others.
  std::string_view bytes(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  KS_PY_ASSIGN(TxHash value, or_raise(txhash::txhash_from_bytes(unit, algorithm, bytes)));
  return new_txhash_object(value);
}

PyResult<Ref> txhash_from_parts(Call& c) {
  std::string_view unit_text = "us";
  if (c.given(2)) {
    KS_PY_ASSIGN(unit_text, c.get<std::string_view>(2));
  }
  // This check must stay ahead of the as_object cast below, which reads the argument as a Digest
  // object.
  if (!is_instance_of(c.arg(1), digest_cell.get_or_panic())) {
    raise_downcast_error(c.arg(1), digest_cell.get_or_panic());
    note_processing(c.name(1));
    return error_set();
  }
  const digest::Digest& d = as_object<FrozenObject<digest::Digest>>(c.arg(1))->value;
  KS_PY_ASSIGN(txhash::TimeUnit unit, or_raise(txhash::parse_temporal_unit(unit_text)));
  // The unit has to be known before the instant is read. At "ms", the datetime 1970-01-01 00:00:01
  // becomes 1000, while the plain integer 1 stays 1.
  KS_PY_ASSIGN(int64_t unix, instant_from_python(c.arg(0), unit));
  KS_PY_ASSIGN(TxHash value, or_raise(txhash::txhash_from_parts(unix, d, unit)));
  return new_txhash_object(value);
}

PyResult<Ref> txhash_unix(Borrowed self) { return checked(PyLong_FromLongLong(value_of(self).unix)); }
PyResult<Ref> txhash_unit(Borrowed self) { return py_text(txhash::unit_word(value_of(self).unit)); }
PyResult<Ref> txhash_digest_getter(Borrowed self) { return new_digest_object(value_of(self).digest); }
PyResult<Ref> txhash_algorithm(Borrowed self) {
  return py_text(digest::algorithm_token(value_of(self).digest.algorithm));
}
// Eight bytes of instant plus the 4, 8 or 16 bytes of the digest give 12, 16 or 24. Only the
// algorithm decides it, never the unit.
PyResult<Ref> txhash_width(Borrowed self) {
  return checked(PyLong_FromUnsignedLong(txhash::coupled_width(value_of(self).digest.algorithm)));
}
PyResult<Ref> txhash_dtype(Borrowed self) { return coupled_dtype_object(value_of(self).digest.algorithm); }

PyResult<Ref> txhash_with_unit(Call& c) {
  KS_PY_ASSIGN(std::string_view unit_text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(txhash::TimeUnit unit, or_raise(txhash::parse_temporal_unit(unit_text)));
  KS_PY_ASSIGN(TxHash value, or_raise(txhash::txhash_with_unit(value_of(c.self()), unit)));
  return new_txhash_object(value);
}

PyResult<Ref> txhash_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(txhash::txhash_stable_hash(value_of(self))));
}
// Python needs values that are equal under txhash_compare to hash alike, so a change to either
// must keep the two in step. The slot's result is a signed Py_hash_t, so hash(x) need not print as
// the same number as x.stable_hash().
PyResult<uint64_t> txhash_hash(Borrowed self) { return txhash::txhash_stable_hash(value_of(self)); }

PyResult<Ref> txhash_bytes(Borrowed self) {
  const TxHash& v = value_of(self);
  auto bytes = txhash::txhash_bytes(v);
  // The length comes from the algorithm and not from the buffer: only the first coupled_width
  // bytes are the value.
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           txhash::coupled_width(v.digest.algorithm)));
}
// The stored count is passed on together with its own unit, so nothing is restated and no
// precision is lost.
PyResult<Ref> txhash_into_datetime(Borrowed self) {
  const TxHash& v = value_of(self);
  return new_scalar_object(Scalar::temporal(scalar::ScalarKind::DateTime64, v.unix, v.unit, datatype::kUtcZoneId));
}

PyResult<Ref> txhash_into_scalar(Borrowed self) {
  const TxHash& v = value_of(self);
  auto bytes = txhash::txhash_bytes(v);
  const unsigned width = txhash::coupled_width(v.digest.algorithm);
  // The same width serves as the length of the view and as the declared width of the fixed binary
  // type; the two must agree.
  return new_scalar_object(Scalar::bytes_of(scalar::ScalarKind::FixedBinary,
                                            std::string_view(reinterpret_cast<const char*>(bytes.data()), width), width));
}

PyResult<Ref> txhash_into_uuid(Borrowed self) {
  KS_PY_ASSIGN(uuid::UuidBytes id, or_raise(txhash::txhash_microsecond_uuid(value_of(self))));
  return new_scalar_object(Scalar::uuid(id));
}

PyResult<Ref> txhash_into_sequenced_uuid(Call& c) {
  KS_PY_ASSIGN(uint64_t sequence, c.get<uint64_t>(0));
  KS_PY_ASSIGN(uint64_t seed, c.get<uint64_t>(1));
  KS_PY_ASSIGN(uuid::UuidBytes id, or_raise(txhash::txhash_to_uuid_v7(value_of(c.self()), sequence, seed)));
  return new_scalar_object(Scalar::uuid(id));
}

// len(x) equals len(bytes(x)), since both take coupled_width of the algorithm.
PyResult<uint64_t> txhash_len(Borrowed self) { return txhash::coupled_width(value_of(self).digest.algorithm); }
PyResult<Ref> txhash_str(Borrowed self) { return py_text(txhash::txhash_text(value_of(self))); }
// Prints a constructor call around the quoted text, the same text that txhash_new parses.
PyResult<Ref> txhash_repr(Borrowed self) {
  std::string out = "TxHash(";
  write_quoted(out, txhash::txhash_text(value_of(self)));
  out.push_back(')');
  return py_text(out);
}

PyResult<Ref> txhash_compare(Borrowed self, Borrowed other, int op) {
  // NotImplemented lets Python try the other operand. If that declines too, == answers by identity
  // and < raises TypeError. The check also guards the value_of(other) cast below.
  if (!is_instance_of(other, txhash_cell.get_or_panic())) return not_implemented();
  auto order = value_of(self) <=> value_of(other);
  return compare_answer(order < 0 ? -1 : order > 0 ? 1 : 0, op);
}

// Answers the pair (type, (text,)), so unpickling calls TxHash(text). The "O" codes take
// references of their own, which is why `text` may be released on return.
PyResult<Ref> txhash_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref text, txhash_str(self));
  PyObject* type = reinterpret_cast<PyObject*>(txhash_cell.get_or_panic());
  return checked(Py_BuildValue("(O(O))", type, text.get()));
}
PyResult<Ref> txhash_copy(Borrowed self) { return new_txhash_object(value_of(self)); }
// The value holds a digest, a count and a unit but no Python objects, so a deep copy has nothing
// further to descend into and the memo goes unused.
PyResult<Ref> txhash_deepcopy(Call& c) { return new_txhash_object(value_of(c.self())); }

using M = Members<"TxHash">;

// The indices the bodies pass to c.get, c.arg and c.given follow the parameter order written in
// these signatures, not counting $self or $cls: in from_parts, unix is 0, digest 1 and unit 2.
// Reordering a signature means renumbering its body. A default such as unit='us' is also set in
// the body, so both places must change together.
const MemberRow kTxHashMembers[] = {
    M::method<"from_bytes($cls, unit, algorithm, data)", &txhash_from_bytes>(
        "The value whose canonical bytes (the instant big-endian, then the digest) are `data`."),
    M::method<"from_parts($cls, unix, digest, unit='us')", &txhash_from_parts>(
        "Couple an instant, read at `unit`, with a digest."),
    M::method<"with_unit($self, unit)", &txhash_with_unit>("The same value restated at another unit."),
    M::method<"into_datetime($self)", &txhash_into_datetime>("The instant as a UTC datetime at this value's unit."),
    M::method<"into_scalar($self)", &txhash_into_scalar>("The canonical bytes as a fixed-size binary value."),
    M::method<"into_uuid($self)", &txhash_into_uuid>(
        "Project this value to RFC 9562 `UUIDv7` as a `uuid` `Scalar`."),
    M::method<"into_sequenced_uuid($self, sequence, seed)", &txhash_into_sequenced_uuid>(
        "Project this value to a sequence-ordered RFC 9562 `UUIDv7` scalar."),
    M::method<"stable_hash($self)", &txhash_stable_hash>("A deterministic cross-language hash of this value."),
    M::method<"__bytes__($self)", &txhash_bytes>("The canonical bytes: the instant big-endian, then the digest."),
    M::method<"__reduce__($self)", &txhash_reduce>(),
    M::method<"__copy__($self)", &txhash_copy>(),
    M::method<"__deepcopy__($self, _memo)", &txhash_deepcopy>(),
    getter("unix", &txhash_unix, "The instant as a unix count of `unit`."),
    getter("unit", &txhash_unit, "The unit token: s, ms, us or ns."),
    getter("digest", &txhash_digest_getter, "The digest the instant is coupled with."),
    getter("algorithm", &txhash_algorithm, "The canonical algorithm token."),
    getter("width", &txhash_width, "The width of the canonical bytes."),
    getter("dtype", &txhash_dtype, "The fixed-size binary data type of a column of such values."),
    M::constructor<"TxHash(value)", &txhash_new>(),
    slot(Py_tp_repr, &unary_shim<&txhash_repr>),
    slot(Py_tp_str, &unary_shim<&txhash_str>),
    slot(Py_tp_hash, &hash_shim<&txhash_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&txhash_compare>),
    slot(Py_mp_length, &length_shim<&txhash_len>),
};

// The instance size and the deallocator must name the same object type that new_object fills,
// TxHashObject.
const ClassSpec kTxHashSpec{"TxHash",
                            "One instant coupled with one digest.",
                            nullptr,
                            false,
                            sizeof(TxHashObject),
                            &dealloc_shim<TxHashObject>,
                            kTxHashMembers};

// What date(1970, 1, 1).toordinal() answers; Python counts 0001-01-01 as day 1. Subtracting it
// turns an ordinal into days since the unix epoch.
constexpr int64_t kEpochOrdinal = 719'163;
constexpr int64_t kMicrosPerDay = 86'400'000'000;

PyResult<int64_t> long_of(PyObject* o, const char* name) {
  KS_PY_ASSIGN(Ref v, checked(PyObject_CallMethod(o, name, nullptr)));
  long long n = PyLong_AsLongLong(v.get());
  // -1 is both a legitimate number and the error mark of PyLong_AsLongLong, so only a pending
  // exception tells them apart.
  if (n == -1 && PyErr_Occurred()) return error_set();
  return static_cast<int64_t>(n);
}

// Microseconds of a timedelta.
PyResult<int64_t> timedelta_micros(PyObject* delta) {
  // A timedelta keeps its sign in the days alone; seconds and microseconds are never negative. An
  // offset of -5 hours is stored as -1 day and 68,400 seconds: -86,400,000,000 + 68,400,000,000 =
  // -18,000,000,000. The casts widen to 64 bits before the multiplication, which would overflow an
  // int.
  return static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(delta)) * kMicrosPerDay +
         static_cast<int64_t>(PyDateTime_DELTA_GET_SECONDS(delta)) * 1'000'000 +
         PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

}  // namespace

TypeCell txhash_cell{kTxHashSpec};

PyResult<Ref> new_txhash_object(const TxHash& value) { return new_object<TxHashObject>(txhash_cell.get_or_panic(), value); }

// Shared by the value, the hasher and the module function txhash_dtype, so all three name the same
// column type for an algorithm.
PyResult<Ref> coupled_dtype_object(digest::DigestAlgorithm algorithm) {
  Result<DataType> dtype = datatype::binary_datatype(datatype::Layout::Fixed, txhash::coupled_width(algorithm));
  if (!dtype) return render_error(std::move(dtype.error()));
  return new_data_type_object(std::move(*dtype));
}

// Tries the readings in a fixed order: integer, datetime, date, text, held Scalar, then general
// conversion. An integer that fits 64 bits is taken as a count already at `unit`; the other
// readings go through a conversion to `unit`. On failure a Python error is set.
PyResult<int64_t> instant_from_python(Borrowed value, txhash::TimeUnit unit) {
  PyObject* o = value.get();
  // bool is a subclass of int, so without this test ahead of the integer branch True would be read
  // as the count 1.
  if (Py_IS_TYPE(o, &PyBool_Type)) return raise_message(PyExc_TypeError, "a bool names no instant");
  // Checked before the value is looked at, because the integer branch returns its number without
  // consulting the unit again.
  if (Status checked_unit = txhash::check_txhash_unit(unit); !checked_unit)
    return render_error(std::move(checked_unit.error()));
  // datetime.h gives each translation unit its own API pointer, which stays null until
  // PyDateTime_IMPORT runs here. The PyDateTime_Check and PyDate_Check macros below read through
  // it. A failed import leaves it null with the exception set.
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return error_set();
  }
  // Objects with __index__, such as NumPy integers, count as integers too. Text and floats are
  // shut out by name, so that a subclass of either that defines __index__ still takes its own
  // branch.
  if (PyLong_Check(o) || (!PyUnicode_Check(o) && !PyFloat_Check(o) && PyIndex_Check(o))) {
    KS_PY_ASSIGN(Ref index, checked(PyNumber_Index(o)));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // On overflow the call also answers -1 but sets no exception, hence the test of all three
    // conditions.
    if (n == -1 && overflow == 0 && PyErr_Occurred()) return error_set();
    // Beyond 64 bits the integer is read as a scalar below.
    if (overflow == 0) return static_cast<int64_t>(n);
  }
  // datetime is a subclass of date, so this branch must come before PyDate_Check; otherwise the
  // time of day would be dropped.
  if (PyDateTime_Check(o)) {
    KS_PY_ASSIGN(int64_t ordinal, long_of(o, "toordinal"));
    // For 1970-01-02 01:00:05 the ordinal is 719,164, so one day gives 86,400,000,000, and the
    // 3,605 seconds add 3,605,000,000, making 90,005,000,000. The 60LL widens the clock part to 64
    // bits before it is multiplied by a million.
    int64_t micros = (ordinal - kEpochOrdinal) * kMicrosPerDay +
                     ((PyDateTime_DATE_GET_HOUR(o) * 60 + PyDateTime_DATE_GET_MINUTE(o)) * 60LL +
                      PyDateTime_DATE_GET_SECOND(o)) * 1'000'000 +
                     PyDateTime_DATE_GET_MICROSECOND(o);
    KS_PY_ASSIGN(Ref offset, checked(PyObject_CallMethod(o, "utcoffset", nullptr)));
    // A naive datetime has no offset and is read as UTC. For an aware one the offset is
    // subtracted: 02:00 on 1970-01-01 at +02:00 is 7,200,000,000 - 7,200,000,000 = 0.
    if (offset.get() != Py_None) {
      KS_PY_ASSIGN(int64_t shift, timedelta_micros(offset.get()));
      micros -= shift;
    }
    // Microseconds are the finest step a datetime has, so the sum above is exact. The restatement
    // can still fail: the year 9999 counted in nanoseconds does not fit 64 bits.
    Result<int64_t> count = txhash::restate_unix(micros, txhash::TimeUnit::Microsecond, unit);
    if (!count) return render_error(std::move(count.error()));
    return *count;
  }
  // A plain date stands for its midnight in UTC: 1970-01-02 is day 1, which is 86,400 at seconds.
  if (PyDate_Check(o)) {
    KS_PY_ASSIGN(int64_t ordinal, long_of(o, "toordinal"));
    Result<int64_t> count = txhash::restate_unix(ordinal - kEpochOrdinal, txhash::TimeUnit::Day, unit);
    if (!count) return render_error(std::move(count.error()));
    return *count;
  }
  if (PyUnicode_Check(o)) {
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(o));
    Result<int64_t> count = txhash::text_unix_count(text, unit);
    if (!count) return render_error(std::move(count.error()));
    return *count;
  }
  // A null pointer means the object is not a Scalar, and the general conversion below takes over.
  if (const Scalar* held = held_scalar(value)) {
    Result<int64_t> count = txhash::scalar_unix_count(*held, unit);
    if (!count) return render_error(std::move(count.error()));
    return *count;
  }
  // Anything else is read as the value it converts to; a refusal of the
  // conversion is raised as it is.
  KS_PY_ASSIGN(Scalar converted, scalar_from_python(value));
  // Floats arrive here, as do integers beyond 64 bits that fell through the first branch.
  Result<int64_t> count = txhash::scalar_unix_count(converted, unit);
  if (!count) return render_error(std::move(count.error()));
  return *count;
}

}  // namespace kestrum::py
