// The Python class FieldPath: one immutable path into nested data, with an
// optional alias, written in the expression language's path syntax.
#include <string>

#include "kestrum/expression/parse.h"
#include "kestrum/expression/term_order.h"
#include "kestrum/expression/text.h"
#include "kestrum/scalar/scalar.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {

namespace ex = expression;
using ex::FieldPath;
using ex::FieldSegment;
using ex::SegmentKind;

namespace {

// The reference points into the Python object, so it is good only while `self` is alive.
const FieldPath& path_of(Borrowed self) { return as_object<FieldPathObject>(self)->value; }

// The one root every root path shares.
const FieldPath& root_path() {
  // Allocated once and deliberately left without a delete, so no destructor runs at process exit
  // while path objects may still share the segment list. The language makes the first
  // initialisation of a local static thread-safe.
  static const FieldPath* root = [] {
    auto* p = new FieldPath;
    p->segments = std::make_shared<const std::vector<FieldSegment>>();
    return p;
  }();
  return *root;
}

// A FieldPath made by default has no segment list at all. This treats it as the empty path, so the
// other functions never test for null. The result refers to storage owned by `p` or by the root
// and must not outlive `p`.
const std::vector<FieldSegment>& segments_of(const FieldPath& p) { return *(p.segments ? p.segments : root_path().segments); }

PyResult<Ref> answer(FieldPath p) { return new_field_path_object(std::move(p)); }

// No value or None gives the root, another FieldPath is copied together with its alias, and a str
// is parsed. Other types are refused; a position such as 3 is accepted by `join` but not here.
PyResult<Ref> field_path_new(PyTypeObject* type, Call& c) {
  if (!c.given(0) || c.arg(0).get() == Py_None) return new_object<FieldPathObject>(type, root_path());
  if (is_field_path(c.arg(0))) return new_object<FieldPathObject>(type, path_of(c.arg(0)));
  if (!PyUnicode_Check(c.arg(0).get())) return raise_message(PyExc_TypeError, "expected a FieldPath or a path string");
  KS_PY_ASSIGN(std::string_view text, str_utf8(c.arg(0)));
  KS_PY_ASSIGN(FieldPath p, from_core(ex::parse_field_path(text)));
  // A parsed path that is plainly empty is swapped for the shared root. One with an alias is kept,
  // since the root has none and the swap would lose it.
  if (segments_of(p).empty() && !p.alias) p = root_path();
  return new_object<FieldPathObject>(type, std::move(p));
}

PyResult<Ref> field_path_root(Borrowed) { return answer(root_path()); }

// The segments with one more (or one less) at the end, in one allocation; the
// alias is dropped.
FieldPath with_segments(const std::vector<FieldSegment>& segments, std::size_t keep, const FieldSegment* extra) {
  // `keep` must not exceed the number of segments. For a path of three, `join` passes 3 and a
  // segment and gets four, while `parent` passes 2 and null and gets two. The source list is left
  // alone, as other paths may share it.
  auto list = std::make_shared<std::vector<FieldSegment>>();
  list->reserve(keep + (extra ? 1 : 0));
  list->insert(list->end(), segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(keep));
  if (extra) list->push_back(*extra);
  FieldPath p;
  p.segments = std::move(list);
  return p;
}

PyResult<Ref> field_path_join(Call& c) {
  Borrowed segment = c.arg(0);
  FieldSegment s;
  if (PyUnicode_Check(segment.get())) {
    KS_PY_ASSIGN(std::string_view name, str_utf8(segment));
    // An empty name writes `""`, which no path text reads back: refuse it here as `Term.column` does.
    KS_PY_ASSIGN(s, from_core(ex::field_segment_from_name(name)));
  } else {
    // Anything that is not a str must offer `__index__`, so integers and integer-like objects
    // become positions. A bool counts as an integer: True gives position 1.
    Ref index = Ref::steal(PyNumber_Index(segment.get()));
    int overflow = 0;
    long long value = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
    // -1 is both a valid position and the sign of an error, so it counts as a failure only when an
    // exception is set. `join(-1)` therefore works. A value such as 2**63 sets `overflow` without
    // raising, which is why that is tested separately.
    if (!index || overflow != 0 || (value == -1 && PyErr_Occurred())) {
      // Whatever error the conversion raised is dropped, so all unusable arguments end in the same
      // TypeError.
      PyErr_Clear();
      return raise_message(PyExc_TypeError, "expected a segment name or a position");
    }
    s = FieldSegment::at(value);
  }
  const auto& segments = segments_of(path_of(c.self()));
  return answer(with_segments(segments, segments.size(), &s));
}

PyResult<Ref> field_path_parent(Borrowed self) {
  const auto& segments = segments_of(path_of(self));
  // The empty case must be handled first, or `size() - 1` below would wrap around. The root has no
  // parent and gives None, while a path of one segment gives the root.
  if (segments.empty()) return Ref::none();
  if (segments.size() == 1) return answer(root_path());
  return answer(with_segments(segments, segments.size() - 1, nullptr));
}

// The text of a text key, else nothing.
std::optional<std::string_view> key_text(const FieldSegment& s) {
  // The view points into the key's scalar and lasts only as long as the segment does.
  if (s.kind() != SegmentKind::Key) return std::nullopt;
  return scalar_text(s.key());
}

// Fields and text keys both count as names. Positions, and keys that are not text, have none.
std::optional<std::string_view> segment_name(const FieldSegment& s) {
  if (s.kind() == SegmentKind::Field) return s.name.view();
  return key_text(s);
}

PyResult<Ref> field_path_segments(Borrowed self) {
  const auto& segments = segments_of(path_of(self));
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(segments.size())));
  if (!tuple) return error_set();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const FieldSegment& s = segments[i];
    Ref item;
    // A named segment becomes a str and a position an int, so a path through `a` and then position
    // 2 gives ('a', 2).
    if (auto name = segment_name(s)) {
      KS_PY_ASSIGN(item, py_text(*name));
    } else {
      KS_PY_ASSIGN(item, checked(PyLong_FromLongLong(s.kind() == SegmentKind::Index ? s.index() : 0)));
    }
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple;
}

PyResult<Ref> field_path_name(Borrowed self) {
  const auto& segments = segments_of(path_of(self));
  // Only a path of exactly one segment has this name. A longer path gives None here, though
  // column_name may still find one.
  if (segments.size() != 1) return Ref::none();
  return py_optional_text(segment_name(segments[0]));
}

PyResult<Ref> field_path_alias(Borrowed self) {
  const FieldPath& p = path_of(self);
  if (!p.alias) return Ref::none();
  return py_text(p.alias->view());
}

PyResult<Ref> field_path_column_name(Borrowed self) {
  const FieldPath& p = path_of(self);
  if (p.alias) return py_text(p.alias->view());
  // The name the value is reached under: positions after it pick elements
  // of that named value and give no name of their own.
  const auto& segments = segments_of(p);
  // Walks back over trailing positions. For `b` inside `a` followed by positions 0 and 1, it skips
  // 1 and 0 and stops at `b`. The root, and a path made of positions alone, reach the end and give
  // None.
  auto last = segments.rbegin();
  while (last != segments.rend() && last->kind() == SegmentKind::Index) ++last;
  if (last == segments.rend()) return Ref::none();
  return py_optional_text(segment_name(*last));
}

PyResult<Ref> field_path_is_root(Borrowed self) { return bool_object(segments_of(path_of(self)).empty()); }

// Python requires equal objects to have equal hashes, so a change to this hash or to
// field_path_compare has to keep the two in step.
PyResult<uint64_t> field_path_hash(Borrowed self) { return ex::field_path_stable_hash(path_of(self)); }
PyResult<Ref> field_path_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(ex::field_path_stable_hash(path_of(self))));
}

PyResult<Ref> field_path_str(Borrowed self) { return py_text(ex::field_path_text(path_of(self))); }
PyResult<Ref> field_path_repr(Borrowed self) { return expression_repr("FieldPath", ex::field_path_text(path_of(self))); }

// Unpickling calls FieldPath with this text, so the path has to survive being written and parsed
// again. That is why `join` refuses a name the parser could not read back.
PyResult<Ref> field_path_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref text, py_text(ex::field_path_text(path_of(self))));
  return checked(Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(field_path_cell.get_or_panic()), text.get()));
}

// Counts segments only, not the alias. The root has length 0 and is therefore false in a Python
// truth test, so a loop over `parent` should compare with None if it wants to visit the root.
PyResult<uint64_t> field_path_len(Borrowed self) { return segments_of(path_of(self)).size(); }

PyResult<Ref> field_path_compare(Borrowed self, Borrowed other, int op) {
  // Lets Python try the other operand's method. If that declines too, == gives False and < raises
  // TypeError.
  if (!is_field_path(other)) return not_implemented();
  return compare_answer(ex::compare_field_paths(path_of(self), path_of(other)), op);
}

using M = Members<"FieldPath">;

const MemberRow kFieldPathMembers[] = {
    M::method<"root($cls)", &field_path_root>("The empty path, which selects the value it is applied to."),
    M::method<"join($self, segment)", &field_path_join>("This path with one more named or positional segment."),
    M::method<"parent($self)", &field_path_parent>("This path without its last segment."),
    M::method<"stable_hash($self)", &field_path_stable_hash>("The path's hash, the same in every process."),
    M::method<"__reduce__($self)", &field_path_reduce>(),
    getter("segments", &field_path_segments, "The segments, each a name or a position."),
    getter("name", &field_path_name, "The single name this path addresses, when it addresses exactly one."),
    getter("alias", &field_path_alias, "What to call what this path reaches, written `... as name`."),
    getter("column_name", &field_path_column_name, "The name this path gives what it reaches."),
    getter("is_root", &field_path_is_root, "Whether this path selects the value it is applied to."),
    M::constructor<"FieldPath(value=None)", &field_path_new>(),
    slot(Py_tp_repr, &unary_shim<&field_path_repr>),
    slot(Py_tp_str, &unary_shim<&field_path_str>),
    slot(Py_tp_hash, &hash_shim<&field_path_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&field_path_compare>),
    slot(Py_mp_length, &length_shim<&field_path_len>),
    slot(Py_sq_length, &length_shim<&field_path_len>),
};

const ClassSpec kFieldPathSpec{"FieldPath",
                               "One resolved path into a nested schema or value.",
                               nullptr,
                               false,
                               sizeof(FieldPathObject),
                               &dealloc_shim<FieldPathObject>,
                               kFieldPathMembers};

}  // namespace

TypeCell field_path_cell{kFieldPathSpec};

// Looks the type up through get_or_panic, so the class has to be created before the first check or
// the first new_field_path_object call.
bool is_field_path(Borrowed o) { return is_instance_of(o, field_path_cell.get_or_panic()); }

PyResult<Ref> new_field_path_object(FieldPath path) {
  return new_object<FieldPathObject>(field_path_cell.get_or_panic(), std::move(path));
}

}  // namespace kestrum::py
