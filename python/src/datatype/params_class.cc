// The value classes StringParameters and BytesParameters: a string or byte
// leaf with its bound, resolved from the spellings users write.
#include <fmt/format.h>

#include <string>

#include "kspy/datatype/datatype_args.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/datatype/params_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

// The test is for presence, not for zero: a bound of 0 becomes the int 0, and an absent one
// becomes None.
PyResult<Ref> py_bound(std::optional<uint32_t> bound) {
  if (!bound) return Ref::none();
  return checked(PyLong_FromUnsignedLong(*bound));
}

// ---- The leaves as plain values ---------------------------------------------

struct StringLeaf {
  using Value = string::StringParameters;
  // Whether the number counts is decided by the shape of the layout, so layouts that share a shape
  // share this answer whatever their charset.
  static bool bounded(const Value& v) { return string::is_bounded_shape(string::string_shape(v.layout)); }
  static bool fixed(const Value& v) { return string::string_shape(v.layout) == string::StringShape::Fixed; }
  static uint8_t index(const Value& v) { return static_cast<uint8_t>(v.layout); }
  static std::string_view name(const Value& v) { return string::string_layout_name(v.layout).view(); }
  static std::string text(const Value& v) { return string::string_parameters_text(v); }
};

// Offers the same names as StringLeaf, because the templates below are instantiated with both. A
// helper that a shared template calls must exist in each struct with the same meaning.
struct BytesLeaf {
  using Value = bytes::BytesParameters;
  static bool bounded(const Value& v) {
    return v.layout == bytes::BytesLayout::FixedBinary || v.layout == bytes::BytesLayout::SizedBinary;
  }
  static bool fixed(const Value& v) { return v.layout == bytes::BytesLayout::FixedBinary; }
  static uint8_t index(const Value& v) { return static_cast<uint8_t>(v.layout); }
  static std::string_view name(const Value& v) { return bytes::bytes_layout_name(v.layout).view(); }
  static std::string text(const Value& v) { return bytes::bytes_parameters_text(v); }
};

// The cast rests on the caller: `self` must already be an object of this leaf's class. The
// reference points into that object and is valid while the object lives. No borrow is taken,
// unlike for the mutable DataType object.
template <class Leaf>
const typename Leaf::Value& value_of(Borrowed self) {
  return as_object<FrozenObject<typename Leaf::Value>>(self)->value;
}

// Hides the stored number of an unbounded leaf, so it cannot reach Python through a getter or a
// pickle.
template <class Leaf>
std::optional<uint32_t> bound_of(const typename Leaf::Value& v) {
  if (!Leaf::bounded(v)) return std::nullopt;
  return v.bound;
}

template <class Leaf>
PyResult<Ref> leaf_layout(Borrowed self) {
  return py_text(Leaf::name(value_of<Leaf>(self)));
}
template <class Leaf>
PyResult<Ref> leaf_bound(Borrowed self) {
  return py_bound(bound_of<Leaf>(value_of<Leaf>(self)));
}
// Together with leaf_max this splits the bound by kind. A fixed_binary leaf of 16 gives fixed 16
// and max None; a sized_binary leaf of 16 gives fixed None and max 16; an unbounded leaf gives
// None for both.
template <class Leaf>
PyResult<Ref> leaf_fixed(Borrowed self) {
  const auto& v = value_of<Leaf>(self);
  return py_bound(Leaf::fixed(v) ? bound_of<Leaf>(v) : std::nullopt);
}
template <class Leaf>
PyResult<Ref> leaf_max(Borrowed self) {
  const auto& v = value_of<Leaf>(self);
  return py_bound(Leaf::fixed(v) ? std::nullopt : bound_of<Leaf>(v));
}
template <class Leaf>
PyResult<Ref> leaf_str(Borrowed self) {
  return py_text(Leaf::text(value_of<Leaf>(self)));
}
// Python requires equal objects to hash alike. compare_leaves ignores the number of an unbounded
// leaf, so the text hashed here must not depend on that number either.
template <class Leaf>
PyResult<uint64_t> leaf_hash(Borrowed self) {
  return stable_text_hash(Leaf::text(value_of<Leaf>(self)));
}
// Converts the digest as unsigned, so one with its top bit set is still a positive int.
template <class Leaf>
PyResult<Ref> leaf_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(stable_text_hash(Leaf::text(value_of<Leaf>(self)))));
}

// One total order: the leaf index first, then the bound of a bounded leaf.
template <class Leaf>
int compare_leaves(const typename Leaf::Value& a, const typename Leaf::Value& b) {
  // The index is the numeric value of the layout enum, so reordering the enumerators changes how
  // leaves sort. Past this line both layouts are equal, which is why testing `a` alone for a bound
  // is enough. For example, fixed_binary 8 against fixed_binary 16 passes both early returns and
  // gives -1.
  if (Leaf::index(a) != Leaf::index(b)) return Leaf::index(a) < Leaf::index(b) ? -1 : 1;
  if (!Leaf::bounded(a) || a.bound == b.bound) return 0;
  return a.bound < b.bound ? -1 : 1;
}

template <class Leaf, TypeCell& Cell>
PyResult<Ref> leaf_compare(Borrowed self, Borrowed other, int op) {
  // The type test must precede value_of on `other`, whose cast relies on it. NotImplemented lets
  // Python try the other operand; if that declines too, == falls back to identity and < raises
  // TypeError.
  if (!is_instance_of(other, Cell.get_or_panic())) return not_implemented();
  return compare_answer(compare_leaves<Leaf>(value_of<Leaf>(self), value_of<Leaf>(other)), op);
}

template <class Leaf, TypeCell& Cell>
PyResult<Ref> leaf_copy(Borrowed self) {
  // Builds a separate object of the class held in `Cell`, so a copy compares equal to its source
  // but is not the same object.
  return new_object<FrozenObject<typename Leaf::Value>>(Cell.get_or_panic(), value_of<Leaf>(self));
}
template <class Leaf, TypeCell& Cell>
PyResult<Ref> leaf_deepcopy(Call& c) {
  // The leaf is a plain C++ value with no Python objects inside to share or recurse into, so a
  // deep copy is the same as a shallow one.
  return leaf_copy<Leaf, Cell>(c.self());
}

// ---- StringParameters ---------------------------------------------------------

PyResult<Ref> string_parameters_new(PyTypeObject* type, Call& c) {
  // The arguments are resolved to a leaf before anything is allocated, so a refused spelling
  // leaves no half-built object. The object is made from the `type` passed in, not from the class
  // in the cell.
  KS_PY_ASSIGN(string::StringParameters leaf, string_parameters_argument(c));
  return new_object<StringParametersObject>(type, leaf);
}

PyResult<Ref> string_parameters_charset(Borrowed self) {
  const auto& v = value_of<StringLeaf>(self);
  // The charset is not read from a field of its own but derived from the layout through its
  // family, so the two cannot disagree.
  charset::Charset set = string::string_family_charset(string::string_family(v.layout));
  return py_text(charset::charset_name(set).view());
}

PyResult<Ref> string_parameters_repr(Borrowed self) {
  const auto& v = value_of<StringLeaf>(self);
  std::string out = "StringParameters(";
  write_python_quoted(out, StringLeaf::name(v));
  // The bound is written by keyword because charset stands between layout and bound in the
  // constructor; a second positional value would be taken as the charset.
  if (StringLeaf::bounded(v)) out.append(fmt::format(", bound={}", v.bound));
  out.push_back(')');
  return py_text(out);
}

PyResult<Ref> string_parameters_reduce(Borrowed self) {
  const auto& v = value_of<StringLeaf>(self);
  KS_PY_ASSIGN(Ref name, py_text(StringLeaf::name(v)));
  KS_PY_ASSIGN(Ref bound, py_bound(bound_of<StringLeaf>(v)));
  PyObject* type = reinterpret_cast<PyObject*>(string_parameters_cell.get_or_panic());
  // Gives the pair of class and constructor arguments (name, None, bound). The charset is None
  // because the layout name already determines it, so the constructor must go on accepting a
  // canonical name alone, with None for an unbounded leaf. The "O" codes take their own
  // references, so `name` and `bound` can release theirs on return.
  return checked(Py_BuildValue("(O(OOO))", type, name.get(), Py_None, bound.get()));
}

using SM = Members<"StringParameters">;
using S = StringLeaf;

// The shared templates are bound here to the string leaf and its cell. Hash and comparison belong
// together: CPython makes a class that defines comparison without a hash unhashable.
const MemberRow kStringParametersMembers[] = {
    SM::method<"__deepcopy__($self, _memo)", &leaf_deepcopy<S, string_parameters_cell>>("An equal copy; `_memo` is not used."),
    SM::method<"stable_hash($self)", &leaf_stable_hash<S>>(
        "The XXH3 64-bit digest of the leaf's type text, the same in every process."),
    SM::method<"__reduce__($self)", &string_parameters_reduce>("Pickles through the constructor."),
    SM::method<"__copy__($self)", &leaf_copy<S, string_parameters_cell>>("An equal copy."),
    getter("layout", &leaf_layout<S>, "The leaf's canonical name."),
    getter("charset", &string_parameters_charset, "\"utf-8\", \"us-ascii\" or \"windows-1252\"."),
    getter("bound", &leaf_bound<S>, "The width of a fixed leaf or the maximum of a sized one, else None."),
    getter("fixed", &leaf_fixed<S>, "The width of a fixed leaf, else None."),
    getter("max", &leaf_max<S>, "The maximum of a sized leaf, else None."),
    SM::constructor<"StringParameters(layout=\"string\", charset=None, bound=None)", &string_parameters_new>(),
    slot(Py_tp_repr, &unary_shim<&string_parameters_repr>),
    slot(Py_tp_str, &unary_shim<&leaf_str<S>>),
    slot(Py_tp_hash, &hash_shim<&leaf_hash<S>>),
    slot(Py_tp_richcompare, &richcompare_shim<&leaf_compare<S, string_parameters_cell>>),
};

// The size and the deallocator must name the same object type as the one string_parameters_new
// allocates.
const ClassSpec kStringParametersSpec{
    "StringParameters",
    "A string column's storage: one of the eighteen leaves (six layouts in UTF-8, US-ASCII and "
    "windows-1252) and, where the leaf carries one, its number: the exact width of a fixed leaf or the "
    "maximum of a sized one.",
    nullptr,
    false,
    sizeof(StringParametersObject),
    &dealloc_shim<StringParametersObject>,
    kStringParametersMembers};

// ---- BytesParameters ------------------------------------------------------------

PyResult<Ref> bytes_parameters_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(bytes::BytesParameters leaf, bytes_parameters_argument(c));
  return new_object<BytesParametersObject>(type, leaf);
}

PyResult<Ref> bytes_parameters_repr(Borrowed self) {
  const auto& v = value_of<BytesLeaf>(self);
  std::string out = "BytesParameters(";
  write_python_quoted(out, BytesLeaf::name(v));
  // Here the bound is the second constructor parameter, so it is written without a keyword: a
  // fixed_binary leaf of 16 reads BytesParameters("fixed_binary", 16).
  if (BytesLeaf::bounded(v)) out.append(fmt::format(", {}", v.bound));
  out.push_back(')');
  return py_text(out);
}

PyResult<Ref> bytes_parameters_reduce(Borrowed self) {
  const auto& v = value_of<BytesLeaf>(self);
  KS_PY_ASSIGN(Ref name, py_text(BytesLeaf::name(v)));
  KS_PY_ASSIGN(Ref bound, py_bound(bound_of<BytesLeaf>(v)));
  PyObject* type = reinterpret_cast<PyObject*>(bytes_parameters_cell.get_or_panic());
  // Two arguments rather than the three of the string class, as there is no charset. Their order
  // must match the constructor's, since unpickling passes them by position.
  return checked(Py_BuildValue("(O(OO))", type, name.get(), bound.get()));
}

using BM = Members<"BytesParameters">;
using B = BytesLeaf;

// Uses the same templates as the string table, with the byte leaf and its cell. Both template
// arguments must change together, or copies would be created under the wrong class.
const MemberRow kBytesParametersMembers[] = {
    BM::method<"__deepcopy__($self, _memo)", &leaf_deepcopy<B, bytes_parameters_cell>>("An equal copy; `_memo` is not used."),
    BM::method<"stable_hash($self)", &leaf_stable_hash<B>>(
        "The XXH3 64-bit digest of the leaf's type text, the same in every process."),
    BM::method<"__reduce__($self)", &bytes_parameters_reduce>("Pickles through the constructor."),
    BM::method<"__copy__($self)", &leaf_copy<B, bytes_parameters_cell>>("An equal copy."),
    getter("layout", &leaf_layout<B>, "The leaf's canonical name."),
    getter("bound", &leaf_bound<B>, "The width of fixed_binary or the maximum of sized_binary, else None."),
    getter("fixed", &leaf_fixed<B>, "The width of fixed_binary, else None."),
    getter("max", &leaf_max<B>, "The maximum of sized_binary, else None."),
    BM::constructor<"BytesParameters(layout=\"binary\", bound=None)", &bytes_parameters_new>(),
    slot(Py_tp_repr, &unary_shim<&bytes_parameters_repr>),
    slot(Py_tp_str, &unary_shim<&leaf_str<B>>),
    slot(Py_tp_hash, &hash_shim<&leaf_hash<B>>),
    slot(Py_tp_richcompare, &richcompare_shim<&leaf_compare<B, bytes_parameters_cell>>),
};

const ClassSpec kBytesParametersSpec{
    "BytesParameters",
    "A byte column's storage: its layout and its bound (the exact width of fixed_binary, the maximum "
    "of sized_binary).",
    nullptr,
    false,
    sizeof(BytesParametersObject),
    &dealloc_shim<BytesParametersObject>,
    kBytesParametersMembers};

}  // namespace

// The member tables above already use these cells as template arguments, which works because
// datatype_object.h declares them extern. They stand outside the unnamed namespace so that other
// sources can link to them.
TypeCell string_parameters_cell{kStringParametersSpec};
TypeCell bytes_parameters_cell{kBytesParametersSpec};

// For a leaf that is already resolved: no argument parsing takes place, and the class comes from
// the cell rather than from a caller.
PyResult<Ref> new_string_parameters_object(string::StringParameters value) {
  return new_object<StringParametersObject>(string_parameters_cell.get_or_panic(), value);
}

PyResult<Ref> new_bytes_parameters_object(bytes::BytesParameters value) {
  return new_object<BytesParametersObject>(bytes_parameters_cell.get_or_panic(), value);
}

}  // namespace kestrum::py
