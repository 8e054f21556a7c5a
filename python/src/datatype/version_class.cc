// The Python class Version: a small immutable major.minor.patch number whose
// text form also reads service-pack suffixes (5.0SP2 reads as 5.0.2).
#include <string_view>

#include "kestrum/datatype/version.h"
#include "kestrum/scalar/value_forms.h"
#include "kestrum/wire/hash_feed.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/datatype/version_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"

namespace kestrum::py {
namespace {

using VersionValue = scalar::Version;
using VersionObject = FrozenObject<VersionValue>;

// The reference points into the Python object, so it is valid only while `self` is alive.
const VersionValue& value_of(Borrowed self) { return as_object<VersionObject>(self)->value; }

PyResult<Ref> new_version(VersionValue v) { return new_object<VersionObject>(version_cell.get_or_panic(), v); }

// The argument types set the ranges: major and minor are read as 8-bit values, 0 to 255, and patch
// as a 16-bit value, 0 to 65535. compare_versions packs the parts by these same widths.
PyResult<Ref> version_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(uint8_t major, c.get<uint8_t>(0));
  VersionValue v{major};
  // Minor and patch are read independently, so a call may give patch by keyword and leave minor at
  // its default.
  if (c.given(1)) {
    KS_PY_ASSIGN(v.minor, c.get<uint8_t>(1));
  }
  if (c.given(2)) {
    KS_PY_ASSIGN(v.patch, c.get<uint16_t>(2));
  }
  return new_object<VersionObject>(type, v);
}

// The parser answers the core's datatype::Version, a different type from the scalar::Version
// stored here, so the parts are carried over one by one. A text it refuses becomes the Python
// error for that refusal.
PyResult<Ref> version_from_str(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  Result<datatype::ParsedVersion> parsed = datatype::parse_version(text);
  if (!parsed) return render_error(std::move(parsed.error()));
  const datatype::Version& v = parsed->version;
  return new_version(VersionValue{v.major, v.minor, v.patch});
}

PyResult<Ref> version_major(Borrowed self) { return checked(PyLong_FromLong(value_of(self).major)); }
PyResult<Ref> version_minor(Borrowed self) { return checked(PyLong_FromLong(value_of(self).minor)); }
PyResult<Ref> version_patch(Borrowed self) { return checked(PyLong_FromLong(value_of(self).patch)); }

PyResult<Ref> version_str(Borrowed self) {
  // The text is held in a local so that its view stays valid while Python copies the bytes into a
  // new str.
  const Text text = scalar::version_text(value_of(self));
  return checked(PyUnicode_FromStringAndSize(text.view().data(), static_cast<Py_ssize_t>(text.view().size())));
}

PyResult<Ref> version_repr(Borrowed self) {
  const VersionValue& v = value_of(self);
  return checked(PyUnicode_FromFormat("Version(%d, %d, %d)", v.major, v.minor, v.patch));
}

// Packs the parts into one 32-bit number, major in the top 8 bits, minor in the next 8 and patch
// in the low 16, so one integer comparison orders them by major, then minor, then patch. Version
// 5.0.2 gives 0x05000002 and 5.1.0 gives 0x05010000, so 5.0.2 is the lower. A part wider than its
// field would spill into its neighbour.
int compare_versions(const VersionValue& a, const VersionValue& b) {
  auto key = [](const VersionValue& v) { return (uint32_t{v.major} << 24) | (uint32_t{v.minor} << 16) | v.patch; };
  return key(a) < key(b) ? -1 : (key(a) > key(b) ? 1 : 0);
}

// A comparison with something other than a Version, such as a tuple or a string, answers
// NotImplemented and leaves the decision to Python.
PyResult<Ref> version_compare(Borrowed self, Borrowed other, int op) {
  if (!is_instance_of(other, version_cell.get_or_panic())) return not_implemented();
  return compare_answer(compare_versions(value_of(self), value_of(other)), op);
}

// Hashed as the version scalar of the same parts: the same in every process.
PyResult<uint64_t> version_hash(Borrowed self) { return wire::version_stable_hash(value_of(self)); }

// The same digest that hash() starts from, handed out as an unsigned Python int so that values
// above the signed 64-bit range stay positive.
PyResult<Ref> version_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(wire::version_stable_hash(value_of(self))));
}

// Copying and deep copying do the same work, because the value is three plain numbers with nothing
// shared.
PyResult<Ref> version_copy(Borrowed self) { return new_version(value_of(self)); }
PyResult<Ref> version_deepcopy(Call& c) { return new_version(value_of(c.self())); }

// Pickles as a call of the class with three ints, so 5.0.2 loads through Version(5, 0, 2). The
// braces in int{...} make the arguments match the "i" codes and refuse to compile if a part's type
// could not fit an int.
PyResult<Ref> version_reduce(Borrowed self) {
  const VersionValue& v = value_of(self);
  PyObject* type = reinterpret_cast<PyObject*>(version_cell.get_or_panic());
  return checked(Py_BuildValue("(O(iii))", type, int{v.major}, int{v.minor}, int{v.patch}));
}

using M = Members<"Version">;

// No ordering is written per operator: the one richcompare slot serves all six through
// version_compare.
const MemberRow kVersionMembers[] = {
    M::method<"from_str(value)", &version_from_str>(),
    M::method<"stable_hash($self)", &version_stable_hash>(),
    M::method<"__deepcopy__($self, _memo)", &version_deepcopy>(),
    M::method<"__copy__($self)", &version_copy>(),
    M::method<"__reduce__($self)", &version_reduce>(),
    getter("major", &version_major),
    getter("minor", &version_minor),
    getter("patch", &version_patch),
    M::constructor<"Version(major, minor=0, patch=0)", &version_new>(),
    slot(Py_tp_repr, &unary_shim<&version_repr>),
    slot(Py_tp_str, &unary_shim<&version_str>),
    slot(Py_tp_hash, &hash_shim<&version_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&version_compare>),
};

const ClassSpec kVersionSpec{"Version",        "",
                             nullptr,          false,
                             sizeof(VersionObject), &dealloc_shim<VersionObject>,
                             kVersionMembers};

}  // namespace

TypeCell version_cell{kVersionSpec};

bool is_version(Borrowed o) { return is_instance_of(o, version_cell.get_or_panic()); }
// Returns the value by copy, so the result stays usable after `o` is released.
scalar::Version version_of(Borrowed o) { return value_of(o); }
PyResult<Ref> version_object_from_value(scalar::Version v) { return new_version(v); }

}  // namespace kestrum::py
