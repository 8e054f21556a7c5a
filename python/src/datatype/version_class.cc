// The Python class Version: a small immutable major.minor.patch number whose
// text form also reads service-pack suffixes (5.0SP2 reads as 5.0.2).
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "kestrum/xxhash/xxh3.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"

namespace kestrum::py {
namespace {

struct VersionValue {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint16_t patch = 0;
};

using VersionObject = FrozenObject<VersionValue>;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads decimal digits from `at` up to `limit`; the digit that takes the
// value past the limit is the error's position.
template <std::size_t N>
Result<uint32_t> read_part(std::string_view text, std::size_t& at, uint32_t limit, const char (&reason)[N]) {
  uint32_t value = 0;
  while (at < text.size() && is_digit(text[at])) {
    value = value * 10 + static_cast<uint32_t>(text[at] - '0');
    if (value > limit) return std::unexpected(Error::parse("version", at, Text::from_static(reason)));
    ++at;
  }
  return value;
}

// A suffix that is "." or "sp" (either case) and then only digits of value at
// most 65535 gives that value; any other suffix a 16-bit fingerprint of its
// bytes, never 0.
uint16_t patch_of_suffix(std::string_view rest) {
  std::size_t digits_at = 0;
  if (rest.size() >= 2 && rest[0] == '.') {
    digits_at = 1;
  } else if (rest.size() >= 3 && (rest[0] == 's' || rest[0] == 'S') && (rest[1] == 'p' || rest[1] == 'P')) {
    digits_at = 2;
  }
  if (digits_at != 0) {
    uint32_t value = 0;
    bool number = true;
    for (std::size_t i = digits_at; i < rest.size() && number; ++i) {
      if (!is_digit(rest[i])) number = false;
      else value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(rest[i] - '0'), 65536);
    }
    if (number && value <= 65535) return static_cast<uint16_t>(value);
  }
  uint64_t digest = xxhash::xxh3_64(rest);
  auto fold = static_cast<uint16_t>(digest ^ (digest >> 16) ^ (digest >> 32) ^ (digest >> 48));
  auto patch = static_cast<uint16_t>(fold + 1);
  return patch == 0 ? uint16_t{1} : patch;
}

Result<VersionValue> parse_version(std::string_view text) {
  if (text.empty() || !is_digit(text[0]))
    return std::unexpected(Error::parse("version", 0, Text::from_static("expected a decimal major version")));
  std::size_t at = 0;
  KS_ASSIGN_OR_RETURN(uint32_t major, read_part(text, at, 255, "expected a major version in 0..=255"));
  uint32_t minor = 0;
  if (at + 1 < text.size() && text[at] == '.' && is_digit(text[at + 1])) {
    ++at;
    KS_ASSIGN_OR_RETURN(minor, read_part(text, at, 255, "expected a minor version in 0..=255"));
  }
  std::string_view rest = text.substr(at);
  uint16_t patch = rest.empty() ? 0 : patch_of_suffix(rest);
  return VersionValue{static_cast<uint8_t>(major), static_cast<uint8_t>(minor), patch};
}

const VersionValue& value_of(Borrowed self) { return as_object<VersionObject>(self)->value; }

PyResult<Ref> new_version(VersionValue v) { return new_object<VersionObject>(version_cell.get_or_panic(), v); }

PyResult<Ref> version_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(uint8_t major, c.get<uint8_t>(0));
  VersionValue v{major};
  if (c.given(1)) {
    KS_PY_ASSIGN(v.minor, c.get<uint8_t>(1));
  }
  if (c.given(2)) {
    KS_PY_ASSIGN(v.patch, c.get<uint16_t>(2));
  }
  return new_object<VersionObject>(type, v);
}

PyResult<Ref> version_from_str(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  Result<VersionValue> v = parse_version(text);
  if (!v) return render_error(std::move(v.error()));
  return new_version(*v);
}

PyResult<Ref> version_major(Borrowed self) { return checked(PyLong_FromLong(value_of(self).major)); }
PyResult<Ref> version_minor(Borrowed self) { return checked(PyLong_FromLong(value_of(self).minor)); }
PyResult<Ref> version_patch(Borrowed self) { return checked(PyLong_FromLong(value_of(self).patch)); }

PyResult<Ref> version_str(Borrowed self) {
  const VersionValue& v = value_of(self);
  std::string out = fmt::format("{}", v.major);
  if (v.minor != 0 || v.patch != 0) out.append(fmt::format(".{}", v.minor));
  if (v.patch != 0) out.append(fmt::format(".{}", v.patch));
  return checked(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

PyResult<Ref> version_repr(Borrowed self) {
  const VersionValue& v = value_of(self);
  return checked(PyUnicode_FromFormat("Version(%d, %d, %d)", v.major, v.minor, v.patch));
}

int compare_versions(const VersionValue& a, const VersionValue& b) {
  auto key = [](const VersionValue& v) { return (uint32_t{v.major} << 24) | (uint32_t{v.minor} << 16) | v.patch; };
  return key(a) < key(b) ? -1 : (key(a) > key(b) ? 1 : 0);
}

PyResult<Ref> version_compare(Borrowed self, Borrowed other, int op) {
  if (!is_instance_of(other, version_cell.get_or_panic())) return not_implemented();
  return compare_answer(compare_versions(value_of(self), value_of(other)), op);
}

PyResult<Ref> version_copy(Borrowed self) { return new_version(value_of(self)); }
PyResult<Ref> version_deepcopy(Call& c) { return new_version(value_of(c.self())); }

PyResult<Ref> version_reduce(Borrowed self) {
  const VersionValue& v = value_of(self);
  PyObject* type = reinterpret_cast<PyObject*>(version_cell.get_or_panic());
  return checked(Py_BuildValue("(O(iii))", type, int{v.major}, int{v.minor}, int{v.patch}));
}

using M = Members<"Version">;

const MemberRow kVersionMembers[] = {
    M::method<"from_str(value)", &version_from_str>(),
    M::method<"__deepcopy__($self, _memo)", &version_deepcopy>(),
    M::method<"__copy__($self)", &version_copy>(),
    M::method<"__reduce__($self)", &version_reduce>(),
    getter("major", &version_major),
    getter("minor", &version_minor),
    getter("patch", &version_patch),
    M::constructor<"Version(major, minor=0, patch=0)", &version_new>(),
    slot(Py_tp_repr, &unary_shim<&version_repr>),
    slot(Py_tp_str, &unary_shim<&version_str>),
    slot(Py_tp_richcompare, &richcompare_shim<&version_compare>),
};

const ClassSpec kVersionSpec{"Version",        "",
                             nullptr,          false,
                             sizeof(VersionObject), &dealloc_shim<VersionObject>,
                             kVersionMembers};

}  // namespace

TypeCell version_cell{kVersionSpec};

}  // namespace kestrum::py
