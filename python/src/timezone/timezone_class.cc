// The Python class Timezone: construction from names, offsets and tzinfo
// objects, and the rule readings (offsets, daylight saving, abbreviations,
// local and UTC readings) of the zones this build carries.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/timezone/builtin.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/hash/xxh3.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/trampoline.h"
#include "kspy/timezone/timezone_object.h"
#include "kspy/glue/coercions.h"

namespace kestrum::py {
namespace {

using timezone::Timezone;
using TimezoneObject = FrozenObject<Timezone>;

// Answers Python's questions about one zone value by copying it out of the frozen object and
// handing it to the timezone library. Constructors turn a Python value, an offset or a built-in
// index into a zone, and new_zone wraps it. Readings go through standard_offset, saving_at or the
// library's lookups; where no rules exist, most of them answer None, while the two conversions
// between local and UTC seconds raise. Equality, ordering, hashing and pickling all rest on the
// canonical name, so they agree with one another. The tables at the end bind these functions to
// the class.
Timezone zone_of(Borrowed self) { return as_object<TimezoneObject>(self)->value; }

// The overload with a type lets the constructor build the class it was called on. The one below it
// is used everywhere else and gives a plain Timezone.
PyResult<Ref> new_zone(PyTypeObject* type, Timezone zone) { return new_object<TimezoneObject>(type, zone); }
PyResult<Ref> new_zone(Timezone zone) { return new_zone(timezone_cell.get_or_panic(), zone); }

// The length is passed on because a string_view need not end in a null byte.
PyResult<Ref> text_object(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The standard offset of a zone with rules; nothing for NAIVE and zones
// known by name only.
std::optional<int32_t> standard_offset(Timezone zone) {
  // The order of the cases decides the answer: UTC is 0, a fixed offset is turned from minutes
  // into seconds (330 minutes gives 19800), and only then are the built-in rules asked.
  if (zone.is_utc()) return 0;
  if (std::optional<int32_t> minutes = zone.fixed_offset_minutes()) return *minutes * 60;
  if (const timezone::BuiltinZone* rules = zone.builtin()) return rules->standard_offset;
  return std::nullopt;
}

// The daylight saving in force at `instant`; 0 for UTC and fixed offsets.
std::optional<int32_t> saving_at(Timezone zone, int64_t instant) {
  if (const timezone::BuiltinZone* rules = zone.builtin()) return timezone::dst_saving_at(*rules, instant);
  // A zone without a rule table may still have a known offset. Only when it has none is the saving
  // unknown, which callers must keep apart from a saving of 0.
  if (!timezone::has_rules(zone)) return std::nullopt;
  return 0;
}

// Tests for presence, not for zero, so an offset of 0 becomes the int 0 and only a missing value
// becomes None.
PyResult<Ref> optional_int(std::optional<int64_t> value) {
  if (!value) return Ref::incref(Py_None);
  return checked(PyLong_FromLongLong(*value));
}

// ---- Construction --------------------------------------------------------------

PyResult<Ref> timezone_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(Timezone zone, timezone_from_python(c.arg(0)));
  return new_zone(type, zone);
}

PyResult<Ref> timezone_from_value(Call& c) {
  KS_PY_ASSIGN(Timezone zone, timezone_from_python(c.arg(0)));
  return new_zone(zone);
}

// The library decides which offsets are acceptable; its refusal becomes a Python exception and no
// object is made.
PyResult<Ref> timezone_from_offset(Call& c) {
  KS_PY_ASSIGN(int32_t seconds, c.get<int32_t>(0));
  Result<Timezone> zone = timezone::fixed_offset_timezone(seconds);
  if (!zone) return render_error(std::move(zone.error()));
  return new_zone(*zone);
}

// Built-in handles are made from the indexes 0 up to the zone count, so the tuple keeps the order
// of the built-in table.
PyResult<Ref> timezone_registered(Borrowed) {
  KS_PY_ASSIGN(Ref out, checked(PyTuple_New(static_cast<Py_ssize_t>(timezone::kBuiltinZoneCount))));
  for (uint32_t i = 0; i < timezone::kBuiltinZoneCount; ++i) {
    KS_PY_ASSIGN(Ref zone, new_zone(Timezone(timezone::builtin_zone_handle(i))));
    // PyTuple_SET_ITEM takes over the reference, hence release(). If a later zone fails, dropping
    // the tuple frees the ones already placed, and its empty slots do no harm.
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), zone.release());
  }
  return out;
}

PyResult<Ref> timezone_aliases(Borrowed) {
  const auto aliases = timezone::zone_aliases();
  KS_PY_ASSIGN(Ref out, checked(PyTuple_New(static_cast<Py_ssize_t>(aliases.size()))));
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    const auto& alias = aliases[i];
    // Each "s#" reads a pointer and a Py_ssize_t length, so both casts are required by the varargs
    // call. The parentheses in the format make the result a (legacy, target) tuple.
    KS_PY_ASSIGN(Ref pair, checked(Py_BuildValue("(s#s#)", alias.legacy.data(), static_cast<Py_ssize_t>(alias.legacy.size()),
                                                 alias.target.data(), static_cast<Py_ssize_t>(alias.target.size()))));
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return out;
}

PyResult<Ref> timezone_utc_attribute() { return new_zone(timezone::UTC); }
PyResult<Ref> timezone_naive_attribute() { return new_zone(timezone::NAIVE); }

// ---- Reading ---------------------------------------------------------------------

PyResult<Ref> timezone_key(Borrowed self) { return text_object(timezone::timezone_name(zone_of(self))); }
PyResult<Ref> timezone_is_utc(Borrowed self) { return bool_object(zone_of(self).is_utc()); }
PyResult<Ref> timezone_is_naive(Borrowed self) { return bool_object(zone_of(self).is_naive()); }
PyResult<Ref> timezone_is_known(Borrowed self) { return bool_object(timezone::has_rules(zone_of(self))); }
PyResult<Ref> timezone_is_fixed(Borrowed self) {
  const Timezone zone = zone_of(self);
  // UTC counts as fixed too, although it is tested separately from the fixed offsets.
  return bool_object(zone.is_utc() || zone.is_fixed_offset());
}
PyResult<Ref> timezone_observes_saving(Borrowed self) { return bool_object(timezone::observes_saving(zone_of(self))); }
PyResult<Ref> timezone_standard_offset(Borrowed self) { return optional_int(standard_offset(zone_of(self))); }

// A failed lookup is answered with None and its error dropped, whereas timezone_into_local raises
// the same error.
PyResult<Ref> timezone_offset_at(Call& c) {
  KS_PY_ASSIGN(int64_t epoch, c.get<int64_t>(0));
  Result<int32_t> offset = timezone::offset_at(zone_of(c.self()), epoch);
  if (!offset) return Ref::incref(Py_None);
  return checked(PyLong_FromLong(*offset));
}

PyResult<Ref> timezone_is_saving_at(Call& c) {
  KS_PY_ASSIGN(int64_t epoch, c.get<int64_t>(0));
  std::optional<int32_t> saving = saving_at(zone_of(c.self()), epoch);
  // None means that the saving is unknown; False means that it is known to be zero at this
  // instant.
  if (!saving) return Ref::incref(Py_None);
  return bool_object(*saving != 0);
}

PyResult<Ref> timezone_abbreviation_at(Call& c) {
  KS_PY_ASSIGN(int64_t epoch, c.get<int64_t>(0));
  std::optional<std::string_view> abbreviation = timezone::abbreviation_at(zone_of(c.self()), epoch);
  if (!abbreviation) return Ref::incref(Py_None);
  return text_object(*abbreviation);
}

// Adds the offset in force at the instant: epoch 0 in a zone at -18000 seconds reads as -18000.
PyResult<Ref> timezone_into_local(Call& c) {
  KS_PY_ASSIGN(int64_t epoch, c.get<int64_t>(0));
  Result<int32_t> offset = timezone::offset_at(zone_of(c.self()), epoch);
  if (!offset) return render_error(std::move(offset.error()));
  int64_t local = 0;
  // Signed overflow is undefined in C++, so the sum is checked as it is made; an epoch near either
  // end of int64 raises OverflowError.
  if (__builtin_add_overflow(epoch, int64_t{*offset}, &local)) {
    return raise_message(PyExc_OverflowError, "the local reading exceeds the seconds an instant counts");
  }
  return checked(PyLong_FromLongLong(local));
}

// Two evaluations of the saving: a reading in a spring-forward gap or a
// repeated fall-back hour resolves, never fails.
PyResult<Ref> timezone_into_utc(Call& c) {
  KS_PY_ASSIGN(int64_t local, c.get<int64_t>(0));
  const Timezone zone = zone_of(c.self());
  std::optional<int32_t> standard = standard_offset(zone);
  // Without a standard offset there is nothing to start from, so this raises where the plain
  // readings would answer None.
  if (!standard) return render_error(timezone::missing_rules_error(zone));
  // The subtraction is done in 128 bits because a local value near an int64 limit could overflow
  // here and still come back into range once the saving is taken off.
  __int128 instant = static_cast<__int128>(local) - *standard;
  // UTC and fixed offsets have no rule table and no saving, so the first estimate is already their
  // answer.
  if (const timezone::BuiltinZone* rules = zone.builtin()) {
    // The rule lookup takes an int64, so only its argument is clamped; the instant itself keeps
    // its full value for the range check below.
    const auto clamp = [](__int128 v) {
      return static_cast<int64_t>(std::clamp<__int128>(v, std::numeric_limits<int64_t>::min(),
                                                       std::numeric_limits<int64_t>::max()));
    };
    // The first lookup treats the local reading as standard time, and the second corrects it near
    // a change. Take standard -5 h, saving 1 h, and clocks going forward at 07:00 UTC. Local
    // 02:30, inside the gap, gives 07:30 and a first saving of 1 h; at 06:30 the second saving is
    // 0, so the answer is 07:30 UTC. Local 03:30 gives 08:30, both savings are 1 h, and the answer
    // is 07:30 UTC as well.
    const int32_t first = timezone::dst_saving_at(*rules, clamp(instant));
    const int32_t second = timezone::dst_saving_at(*rules, clamp(instant - first));
    instant -= second;
  }
  // This must come after the saving is removed and before the narrowing cast, which would
  // otherwise change the value silently.
  if (instant < std::numeric_limits<int64_t>::min() || instant > std::numeric_limits<int64_t>::max()) {
    return raise_message(PyExc_OverflowError, "the UTC instant exceeds the seconds an instant counts");
  }
  return checked(PyLong_FromLongLong(static_cast<int64_t>(instant)));
}

PyResult<Ref> timezone_utcoffset(Call& c) {
  // The handler holds the default itself; the epoch=0 in the member table's signature must stay in
  // step with it.
  int64_t epoch = 0;
  if (c.given(0)) {
    KS_PY_ASSIGN(epoch, c.get<int64_t>(0));
  }
  Result<int32_t> offset = timezone::offset_at(zone_of(c.self()), epoch);
  if (!offset) return Ref::incref(Py_None);
  KS_PY_ASSIGN(Ref datetime, checked(PyImport_ImportModule("datetime")));
  KS_PY_ASSIGN(Ref timedelta, checked(PyObject_GetAttrString(datetime.get(), "timedelta")));
  // The arguments are days and seconds. timedelta normalises negative offsets: -18000 seconds
  // becomes days=-1, seconds=68400.
  return checked(PyObject_CallFunction(timedelta.get(), "ii", 0, *offset));
}

// Hashes the same name that timezone_compare compares, so equal zones have equal hashes. Both
// stable_hash and the hash slot use it, so changing the input or the algorithm changes the values
// callers may have stored.
uint64_t zone_hash(Borrowed self) { return xxhash::xxh3_64(timezone::timezone_name(zone_of(self))); }

PyResult<Ref> timezone_stable_hash(Borrowed self) { return checked(PyLong_FromUnsignedLongLong(zone_hash(self))); }
PyResult<uint64_t> timezone_hash(Borrowed self) { return zone_hash(self); }

// ---- Object protocol ---------------------------------------------------------------

PyResult<Ref> timezone_str(Borrowed self) { return timezone_key(self); }

// Quotes and backslashes in the name get a backslash in front, so they can't end the quoted text
// early.
PyResult<Ref> timezone_repr(Borrowed self) {
  std::string text = "Timezone(\"";
  for (char ch : timezone::timezone_name(zone_of(self))) {
    if (ch == '"' || ch == '\\') text.push_back('\\');
    text.push_back(ch);
  }
  text += "\")";
  return text_object(text);
}

PyResult<Ref> timezone_compare(Borrowed self, Borrowed other, int op) {
  const Timezone* right = held_timezone(other);
  // NotImplemented, not False, lets Python try the other operand's comparison before it falls back
  // to its default.
  if (right == nullptr) return not_implemented();
  const int c = timezone::timezone_name(zone_of(self)).compare(timezone::timezone_name(*right));
  // compare() promises only the sign of its result, so it is reduced to -1, 0 or 1. "Asia/Tokyo"
  // against "Europe/Paris" gives -1.
  return compare_answer(c < 0 ? -1 : (c > 0 ? 1 : 0), op);
}

// Pickles as a call of Timezone with the canonical name, so loading parses that name again. The
// class comes from the type cell, not from self, and the "O" units take their own references while
// name keeps its own.
PyResult<Ref> timezone_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref name, timezone_key(self));
  return checked(Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(timezone_cell.get_or_panic()), name.get()));
}

PyResult<Ref> timezone_copy(Borrowed self) { return new_zone(zone_of(self)); }
// The memo is not consulted, because a zone value holds no Python objects to copy in turn.
PyResult<Ref> timezone_deepcopy(Call& c) { return new_zone(zone_of(c.self())); }

using M = Members<"Timezone">;

// Each signature fixes the argument positions its handler reads: $self and $cls are not counted,
// so c.arg(0) is the first argument after them. Reordering parameters here means changing the
// indexes in the handler.
const MemberRow kTimezoneMembers[] = {
    M::method<"from_value($cls, value)", &timezone_from_value>("Parse a zone from anything that names one."),
    M::method<"from_offset($cls, seconds)", &timezone_from_offset>(
        "Build a zone from a fixed offset east of UTC, in seconds."),
    M::method<"registered($cls)", &timezone_registered>("Every zone this build knows the rules for, sorted by name."),
    M::method<"aliases($cls)", &timezone_aliases>("Every alias and the canonical name it resolves to."),
    M::method<"is_utc($self)", &timezone_is_utc>("Whether this zone is UTC itself."),
    M::method<"is_naive($self)", &timezone_is_naive>(
        "Whether this is the explicit zone-free marker rather than a zone."),
    M::method<"is_known($self)", &timezone_is_known>("Whether this build knows the offset rules for this zone."),
    M::method<"is_fixed($self)", &timezone_is_fixed>("Whether the name is a fixed offset rather than a place."),
    M::method<"observes_saving($self)", &timezone_observes_saving>("Whether this zone ever observes daylight saving."),
    M::method<"offset_at($self, epoch)", &timezone_offset_at>("The offset east of UTC, in seconds, at an instant."),
    M::method<"is_saving_at($self, epoch)", &timezone_is_saving_at>(
        "Whether daylight saving is in force at an instant."),
    M::method<"abbreviation_at($self, epoch)", &timezone_abbreviation_at>(
        "The abbreviation in use at an instant, such as `EST` or `CEST`."),
    M::method<"into_local($self, epoch)", &timezone_into_local>("The local reading, in epoch seconds, of a UTC instant."),
    M::method<"into_utc($self, local)", &timezone_into_utc>("The UTC instant a local reading names."),
    M::method<"utcoffset($self, epoch=0)", &timezone_utcoffset>(
        "The offset as a `datetime.timedelta`, as `tzinfo.utcoffset` returns."),
    M::method<"stable_hash($self)", &timezone_stable_hash>(
        "A deterministic cross-language hash of the canonical name."),
    M::method<"__reduce__($self)", &timezone_reduce>(),
    M::method<"__copy__($self)", &timezone_copy>(),
    M::method<"__deepcopy__($self, _memo)", &timezone_deepcopy>(),
    getter("key", &timezone_key, "The canonical name."),
    getter("standard_offset", &timezone_standard_offset, "The standard offset east of UTC, ignoring daylight saving."),
    class_attribute("UTC", &timezone_utc_attribute),
    class_attribute("NAIVE", &timezone_naive_attribute),
    M::constructor<"Timezone(value)", &timezone_new>(),
    slot(Py_tp_str, &unary_shim<&timezone_str>),
    slot(Py_tp_repr, &unary_shim<&timezone_repr>),
    slot(Py_tp_hash, &hash_shim<&timezone_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&timezone_compare>),
};

// The size and the deallocator must name the same TimezoneObject that new_zone creates, so a
// change of the object type has to reach all three.
const ClassSpec kTimezoneSpec{"Timezone",
                              "A canonical IANA time zone, with the offset rules this build knows.",
                              nullptr,
                              false,
                              sizeof(TimezoneObject),
                              &dealloc_shim<TimezoneObject>,
                              kTimezoneMembers};

}  // namespace

TypeCell timezone_cell{kTimezoneSpec};

// The pointer leads into the object itself, so it is valid only while the caller keeps that object
// alive. A null result means another type and sets no Python error.
const timezone::Timezone* held_timezone(Borrowed o) {
  if (!is_instance_of(o, timezone_cell.get_or_panic())) return nullptr;
  return &as_object<TimezoneObject>(o)->value;
}

}  // namespace kestrum::py
