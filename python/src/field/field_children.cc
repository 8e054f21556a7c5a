// Field members that read, replace and remove one nested child by position,
// by path, or by one selector of either kind.
//
// A child read off a field is a new object holding a copy of the child, with
// the parent's read_only flag and no hash lock; a removed child is writable.
// Changes pass the write gate before the child is converted and before any
// position or path is looked at; a failed change leaves the field as it was.
#include <optional>

#include "kestrum/datatype/children.h"
#include "kspy/datatype/datatype_members.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/field/args.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"

namespace kestrum::py {
namespace {

// Raised both when no selector is given and when more than one is.
constexpr std::string_view kSelectorMessage = "field() takes exactly one of a positional key, idx=, or path=";
// Also the answer to an integer that does not fit 64 bits, not only to a key of another type.
constexpr std::string_view kChildIndexMessage = "schema child index must be int or str";

FieldObject* self_object(Borrowed self) { return as_object<FieldObject>(self); }

// Copies the field's state under a shared borrow that ends on return. Readers then work on their
// own copy, so no borrow of the field is held while they build Python objects.
PyResult<PyField> self_state(Borrowed self) {
  FieldObject* o = self_object(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return o->value;
}

// The last argument starts the new object without a hash lock, whatever the state of the parent it
// was read from.
PyResult<Ref> child_object(const Field& child, bool read_only) { return new_field_object(child, read_only, false); }

// The exception's argument is the position as the caller gave it, so -4 on three children raises
// IndexError(-4), not the shifted -1. If the integer cannot be created, the exception of that
// failure stays pending instead.
std::unexpected<ErrorSet> index_error(int64_t position) {
  if (Ref argument = Ref::steal(PyLong_FromLongLong(position)); argument) PyErr_SetObject(PyExc_IndexError, argument.get());
  return error_set();
}

// The path is passed with its length, since a view need not end in a null byte. As in index_error,
// a failure to build the argument leaves its own exception pending.
std::unexpected<ErrorSet> key_error(std::string_view path) {
  Ref argument = Ref::steal(PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (argument) PyErr_SetObject(PyExc_KeyError, argument.get());
  return error_set();
}

// A position from the end when negative; nothing when out of range.
template <class Node>
std::optional<std::size_t> resolve_position(const Node& node, int64_t position) {
  const auto n = static_cast<int64_t>(datatype::child_count(node));
  // With three children, -1 becomes 2 and is accepted, while -4 becomes -1 and is refused by the
  // range test, as is 3. The sum cannot overflow, since a count is added to negative positions
  // only. A node without children refuses every position.
  int64_t p = position < 0 ? position + n : position;
  if (p < 0 || p >= n) return std::nullopt;
  return static_cast<std::size_t>(p);
}

// ---- Selectors ---------------------------------------------------------------------

struct Selector {
  // Exactly one of the two is set in a selector handed out here, so callers test one and
  // dereference the other without a check. The path is a view that owns no text and is used only
  // within the call whose argument it came from.
  std::optional<int64_t> position;
  std::optional<std::string_view> path;
};

// A positional key: a str is a path, anything else a 64-bit position.
PyResult<Selector> key_selector(Borrowed key) {
  if (PyUnicode_Check(key.get())) {
    KS_PY_ASSIGN(std::string_view path, FromPython<std::string_view>::convert(key));
    return Selector{std::nullopt, path};
  }
  // Goes through __index__, so any integer-like object selects a position, and True counts as 1. A
  // float has no __index__ and is refused.
  Ref index = Ref::steal(PyNumber_Index(key.get()));
  int overflow = 0;
  long long value = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
  // -1 is both a valid position and the error answer, so it counts as a failure only with an
  // exception pending. An integer such as 2**63 raises nothing but sets overflow, hence the
  // separate test.
  if (!index || overflow != 0 || (value == -1 && PyErr_Occurred())) {
    // Whatever __index__ raised is replaced by the one message for bad keys.
    PyErr_Clear();
    return raise_message(PyExc_TypeError, kChildIndexMessage);
  }
  return Selector{value, std::nullopt};
}

// An explicit None counts as not given, so field(None, idx=1) selects by position 1 and
// field(idx=None) has no selector at all.
bool given(Call& c, std::size_t i) { return c.given(i) && c.arg(i).get() != Py_None; }

// The selector of field(), get_field(), set_field() and remove_field():
// `idx` then `path` converted, then the count of given selectors tested.
PyResult<Selector> selector(Call& c, std::size_t key, std::size_t idx, std::size_t path,
                            std::optional<std::size_t> child = std::nullopt) {
  // The size_t parameters are argument positions, which differ between members: set_field has its
  // child at 1 and so passes idx and path as 2 and 3. The child position is passed only when this
  // function should also test that the child is there.
  std::optional<int64_t> position;
  std::optional<std::string_view> path_text;
  if (given(c, idx)) { KS_PY_ASSIGN(position, c.get<int64_t>(idx)); }
  if (given(c, path)) { KS_PY_ASSIGN(path_text, c.get<std::string_view>(path)); }
  // Tested after the conversions and before the count, so a wrongly typed idx is reported ahead of
  // a missing child, and a missing child ahead of a wrong number of selectors.
  if (child && !given(c, *child)) return raise_message(PyExc_TypeError, "set_field() needs a child");
  // Position 0 and an empty path count as given, because the test is whether a value is there, not
  // what it is. field("a", idx=0) counts two and is refused, as is field() with none.
  int count = int{given(c, key)} + int{position.has_value()} + int{path_text.has_value()};
  if (count != 1) return raise_message(PyExc_TypeError, kSelectorMessage);
  // The key is converted only once it is known to be the sole selector, so a bad key beside idx is
  // reported as a wrong count.
  if (given(c, key)) return key_selector(c.arg(key));
  return Selector{position, path_text};
}

// ---- Reading --------------------------------------------------------------------------

// The child of a field or data type at a position, or by path; when there
// is none, the refusal or None.
template <class Node>
PyResult<Ref> child_at_or_none(const Node& node, bool read_only, int64_t position, bool required) {
  // Serves both the Field and the DataType readers. `required` separates the raising members from
  // the get_ members, which answer None for a position out of range.
  std::optional<std::size_t> p = resolve_position(node, position);
  if (!p) {
    if (required) return index_error(position);
    return Ref::none();
  }
  // The pointer needs no null test, because resolve_position answered a position below the child
  // count of this same node.
  return child_object(*datatype::child_at(node, *p), read_only);
}

PyResult<Ref> child_by_path_or_none(const DataType& dtype, bool read_only, std::string_view path, bool required) {
  // Answers a Field held by value, so the object made from it shares no storage with a temporary
  // and outlives `dtype`.
  std::optional<Field> child = datatype::field_by_path(dtype, path);
  if (!child) {
    if (required) return key_error(path);
    return Ref::none();
  }
  return child_object(*child, read_only);
}

// The child takes its read_only flag from the same snapshot as its value, so the two cannot come
// from different moments of the field.
PyResult<Ref> read_at(Borrowed self, int64_t position, bool required) {
  KS_PY_ASSIGN(PyField state, self_state(self));
  return child_at_or_none(state.value, state.read_only, position, required);
}

PyResult<Ref> read_by_path(Borrowed self, std::string_view path, bool required) {
  KS_PY_ASSIGN(PyField state, self_state(self));
  return child_by_path_or_none(state.value.dtype(), state.read_only, path, required);
}

PyResult<Ref> read_selected(Call& c, bool required) {
  KS_PY_ASSIGN(Selector s, selector(c, 0, 1, 2));
  if (s.position) return read_at(c.self(), *s.position, required);
  // With no position the path must be set, by the rule of Selector.
  return read_by_path(c.self(), *s.path, required);
}

// ---- Changing --------------------------------------------------------------------------

PyResult<Ref> set_at(Borrowed self, int64_t position, Borrowed child_object) {
  FieldObject* o = self_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
  // The child is converted while the gate's exclusive borrow is held and before the position is
  // resolved. A bad child is therefore reported ahead of a position out of range, and the field
  // cannot change between the position test and the replacement.
  KS_PY_ASSIGN(Field child, field_from_python(child_object));
  std::optional<std::size_t> p = resolve_position(o->value.value, position);
  if (!p) return index_error(position);
  if (Status set = datatype::replace_child_at(o->value.value, *p, std::move(child)); !set)
    return render_error(std::move(set.error()));
  return Ref::none();
}

PyResult<Ref> set_by_path(Borrowed self, std::string_view path, Borrowed child_object) {
  FieldObject* o = self_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
  KS_PY_ASSIGN(Field child, field_from_python(child_object));
  // Unlike a position, a path that names no present child is not refused here first: the core
  // decides whether it replaces or appends, and its refusal is rendered as it stands rather than
  // as a KeyError.
  if (Status set = datatype::set_field_by_path(o->value.value, path, std::move(child)); !set)
    return render_error(std::move(set.error()));
  return Ref::none();
}

// Takes the child at a position out of a node (a field or a data type) that
// the caller holds exclusively; the child comes back writable.
template <class Node>
PyResult<Ref> take_child_at(Node& node, int64_t position, Result<Field> (*take)(Node&, std::size_t)) {
  // `take` is the core function that removes from this kind of node. The position is resolved
  // first, so the function gets only positions in range, and any refusal left is the core's own
  // and is rendered with its text.
  std::optional<std::size_t> p = resolve_position(node, position);
  if (!p) return index_error(position);
  Result<Field> removed = take(node, *p);
  if (!removed) return render_error(std::move(removed.error()));
  return new_field_object(std::move(*removed));
}

PyResult<Ref> remove_at(Borrowed self, int64_t position) {
  FieldObject* o = self_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
  // The borrow in `hold` must last until the child has been taken, so the call is made within its
  // scope.
  return take_child_at<Field>(o->value.value, position, &datatype::pop_child_at);
}

PyResult<Ref> remove_by_path(Borrowed self, std::string_view path) {
  FieldObject* o = self_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
  Result<Field> removed = datatype::remove_field_by_path(o->value.value, path);
  // Every failure becomes a KeyError with the path and the core's own text is dropped, whereas
  // remove_at renders the core's refusal.
  if (!removed) return key_error(path);
  return new_field_object(std::move(*removed));
}

}  // namespace

PyResult<Ref> f_field(Call& c) { return read_selected(c, true); }
PyResult<Ref> f_get_field(Call& c) { return read_selected(c, false); }

PyResult<Ref> f_set_field(Call& c) {
  // The arguments are key, child, idx and path in that order. The selector is read before the
  // write gate is passed, so a selector error is reported ahead of a field that refuses changes.
  KS_PY_ASSIGN(Selector s, selector(c, 0, 2, 3, 1));
  if (s.position) return set_at(c.self(), *s.position, c.arg(1));
  return set_by_path(c.self(), *s.path, c.arg(1));
}

PyResult<Ref> f_remove_field(Call& c) {
  KS_PY_ASSIGN(Selector s, selector(c, 0, 1, 2));
  if (s.position) return remove_at(c.self(), *s.position);
  return remove_by_path(c.self(), *s.path);
}

PyResult<Ref> f_field_at(Call& c) {
  KS_PY_ASSIGN(int64_t index, c.get<int64_t>(0));
  return read_at(c.self(), index, true);
}

PyResult<Ref> f_get_field_at(Call& c) {
  KS_PY_ASSIGN(int64_t index, c.get<int64_t>(0));
  return read_at(c.self(), index, false);
}

PyResult<Ref> f_set_field_at(Call& c) {
  KS_PY_ASSIGN(int64_t index, c.get<int64_t>(0));
  return set_at(c.self(), index, c.arg(1));
}

PyResult<Ref> f_remove_field_at(Call& c) {
  KS_PY_ASSIGN(int64_t index, c.get<int64_t>(0));
  return remove_at(c.self(), index);
}

PyResult<Ref> f_field_by_path(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  return read_by_path(c.self(), path, true);
}

PyResult<Ref> f_get_field_by_path(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  return read_by_path(c.self(), path, false);
}

PyResult<Ref> f_set_field_by_path(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  return set_by_path(c.self(), path, c.arg(1));
}

PyResult<Ref> f_remove_field_by_path(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  return remove_by_path(c.self(), path);
}

PyResult<Ref> f_index_of(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(PyField state, self_state(c.self()));
  // Only a struct's children are looked up by name. Any other type answers None, as a missing name
  // does, even when it has children that a position would reach.
  if (state.value.tag() != datatype::DataTypeKindTag::Struct) return Ref::none();
  std::optional<std::size_t> position = datatype::child_position_by_name(state.value.dtype(), name);
  if (!position) return Ref::none();
  return checked(PyLong_FromSize_t(*position));
}

// ---- The child protocol ------------------------------------------------------------------

namespace {

// The iterator over a data type's direct children: a copy of the data type,
// the next position, and whether the children it hands out are read-only.
struct ChildIteration {
  // Being a copy, it keeps the iteration on the children present when it began, whatever is done
  // to the field or data type afterwards.
  DataType dtype;
  std::size_t next = 0;
  bool read_only = false;
};

using ChildIteratorObject = MutableObject<ChildIteration>;

// A null answer with no exception pending ends the iteration in Python, while a null with one
// reports a failure. Both leave through the final returns, and rc only shows which happened.
PyObject* ci_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    ChildIteratorObject* o = as_object<ChildIteratorObject>(self);
    // Exclusive because the call moves `next`: reading the position and stepping it must be one
    // action, or two callers could receive the same child.
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    ChildIteration& it = o->value;
    const Field* child = datatype::child_at(it.dtype, it.next);
    // Past the last child the position stays where it is, so a finished iterator keeps ending on
    // every later call.
    if (child == nullptr) return {};
    KS_PY_ASSIGN(Ref made, child_object(*child, it.read_only));
    // Steps only after the object exists, so a failed creation leaves the child to be handed out
    // by the next call instead of skipping it.
    ++it.next;
    answer = made.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

PyResult<Ref> ci_length_hint(Borrowed self) {
  ChildIteratorObject* o = as_object<ChildIteratorObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  std::size_t count = datatype::child_count(o->value.dtype);
  // With five children and two handed out the hint is 3. The comparison keeps the unsigned
  // subtraction from wrapping.
  return checked(PyLong_FromSize_t(count > o->value.next ? count - o->value.next : 0));
}

// Instances are unhashable, and iterating one answers the same object, so a second loop goes on
// where the first stopped.
const MemberRow kChildIteratorMembers[] = {
    Members<"PyDataTypeIterator">::method<"__length_hint__($self)", &ci_length_hint>(),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &ci_next),
};

const ClassSpec kChildIteratorSpec{"PyDataTypeIterator",
                                   "Iterator over a datatype's direct child fields.",
                                   nullptr,
                                   false,
                                   sizeof(ChildIteratorObject),
                                   &dealloc_shim<ChildIteratorObject>,
                                   kChildIteratorMembers};

// The child a key selects, as Field.field(key) selects it.
PyResult<Ref> child_by_key(Borrowed self, Borrowed key) {
  KS_PY_ASSIGN(Selector s, key_selector(key));
  if (s.position) return read_at(self, *s.position, true);
  return read_by_path(self, *s.path, true);
}

}  // namespace

TypeCell data_type_iterator_cell{kChildIteratorSpec};

// Takes the data type by value and begins at position 0, so every iterator has its own copy and
// its own progress.
PyResult<Ref> new_data_type_iterator(DataType dtype, bool read_only) {
  return new_object<ChildIteratorObject>(data_type_iterator_cell.get_or_panic(),
                                         ChildIteration{std::move(dtype), 0, read_only});
}

PyResult<uint64_t> f_len(Borrowed self) {
  KS_PY_ASSIGN(PyField state, self_state(self));
  return datatype::child_count(state.value);
}

PyResult<Ref> f_iter(Borrowed self) {
  KS_PY_ASSIGN(PyField state, self_state(self));
  return new_data_type_iterator(state.value.dtype(), state.read_only);
}

PyObject* f_subscript(PyObject* self, PyObject* key) noexcept {
  return run_object([&]() -> PyResult<Ref> { return child_by_key(self, key); });
}

// A key that selects a child, or a Field equal to one of the children.
PyResult<bool> f_contains(Borrowed self, Borrowed key) {
  // The selected child is built only to learn whether there is one, then dropped. With three
  // children, 5 raises IndexError and a Field key raises TypeError; both go on to the tests below.
  PyResult<Ref> selected = child_by_key(self, key);
  if (selected) return true;
  // A RuntimeError is passed on rather than read as absence. Any other exception is cleared, and
  // the answer is then settled by equality or is false.
  if (PyErr_ExceptionMatches(PyExc_RuntimeError)) return error_set();
  PyErr_Clear();
  if (!is_field(key)) return false;
  KS_PY_ASSIGN(PyField wanted, field_state(key));
  KS_PY_ASSIGN(PyField state, self_state(self));
  for (std::size_t i = 0, n = datatype::child_count(state.value); i < n; ++i) {
    // Compares with the direct children only, whereas a text key is resolved as a path.
    if (*datatype::child_at(state.value, i) == wanted.value) return true;
  }
  return false;
}

// Item assignment and deletion: the gate first, then the value (for an
// assignment), then the key; a path key replaces or appends, a position key
// replaces or removes.
int f_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
  return run_status([&]() -> PyStatus {
    FieldObject* o = self_object(self);
    KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
    // Stays empty when `value` is null, which is how Python signals a deletion; the branches below
    // go by it. Assigning None is no deletion, because None is converted like any other value.
    std::optional<Field> child;
    if (value != nullptr) { KS_PY_ASSIGN(child, field_from_python(value)); }
    KS_PY_ASSIGN(Selector s, key_selector(key));
    Field& f = o->value.value;
    if (s.path) {
      if (child) {
        if (Status set = datatype::set_field_by_path(f, *s.path, std::move(*child)); !set)
          return render_error(std::move(set.error()));
        return {};
      }
      // The removed child is dropped here, unlike in remove_field, which hands it back.
      if (!datatype::remove_field_by_path(f, *s.path)) return key_error(*s.path);
      return {};
    }
    std::optional<std::size_t> p = resolve_position(f, *s.position);
    if (!p) return index_error(*s.position);
    if (child) {
      if (Status set = datatype::replace_child_at(f, *p, std::move(*child)); !set)
        return render_error(std::move(set.error()));
      return {};
    }
    // The position is already known to be in range, so a failure here is the core refusing the
    // removal.
    if (Result<Field> removed = datatype::pop_child_at(f, *p); !removed) return render_error(std::move(removed.error()));
    return {};
  });
}

// ---- DataType members over its children -----------------------------------------------------

namespace {

// A data type's child handed out: a copy, read-only when the data type is
// the snapshot of a frozen field, never hashed.
PyResult<Ref> dt_read_at(Borrowed self, int64_t position, bool required) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  // Held until the child object is made, because the node is read in place and not copied first as
  // read_at does for a field.
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return child_at_or_none(o->value.value, o->value.frozen_field, position, required);
}

PyResult<Ref> dt_read_by_path(Borrowed self, std::string_view path, bool required) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return child_by_path_or_none(o->value.value, o->value.frozen_field, path, required);
}

PyResult<Ref> dt_read_selected(Call& c, bool required) {
  KS_PY_ASSIGN(Selector s, selector(c, 0, 1, 2));
  if (s.position) return dt_read_at(c.self(), *s.position, required);
  return dt_read_by_path(c.self(), *s.path, required);
}

// Replacement under the exclusive borrow the caller holds: the guard, the
// child, then the position; the core keeps the old children on failure.
PyResult<Ref> dt_set_at(DataTypeObject* o, int64_t position, Borrowed child_object) {
  // The caller must already hold the exclusive borrow. The guard comes first, so a data type that
  // refuses changes is reported ahead of a bad child or position.
  KS_PY_TRY(check_data_type_mutable(o->value));
  KS_PY_ASSIGN(Field child, field_from_python(child_object));
  std::optional<std::size_t> p = resolve_position(o->value.value, position);
  if (!p) return index_error(position);
  if (Status set = datatype::set_child_at(o->value.value, *p, std::move(child)); !set)
    return render_error(std::move(set.error()));
  return Ref::none();
}

PyResult<Ref> dt_set_by_path(DataTypeObject* o, std::string_view path, Borrowed child_object) {
  KS_PY_TRY(check_data_type_mutable(o->value));
  KS_PY_ASSIGN(Field child, field_from_python(child_object));
  // The edit works on a copy that is moved in only on success, so a path that fails partway leaves
  // the object's type untouched.
  DataType changed = o->value.value;
  if (Status set = datatype::set_field_by_path(changed, path, std::move(child)); !set)
    return render_error(std::move(set.error()));
  o->value.value = std::move(changed);
  return Ref::none();
}

PyResult<Ref> dt_remove_at(DataTypeObject* o, int64_t position) {
  KS_PY_TRY(check_data_type_mutable(o->value));
  // Works on the object's own data type, without the copy that a removal by path makes.
  return take_child_at<DataType>(o->value.value, position, &datatype::remove_child_at);
}

// Every failure of a removal by path reads as the path not being there.
PyResult<Ref> dt_remove_by_path(DataTypeObject* o, std::string_view path) {
  KS_PY_TRY(check_data_type_mutable(o->value));
  // The copy is changed and stored only after the removal succeeded; on failure it is thrown away
  // and the object keeps its children.
  DataType changed = o->value.value;
  Result<Field> removed = datatype::remove_field_by_path(changed, path);
  if (!removed) return key_error(path);
  o->value.value = std::move(changed);
  return new_field_object(std::move(*removed));
}

// PyList_New leaves the slots null and PyList_SET_ITEM takes over the reference, so each item is
// released into its slot. If a creation fails midway, dropping the list is still valid with the
// remaining slots null.
PyResult<Ref> field_list(std::vector<Field> fields) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(fields.size()))));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    KS_PY_ASSIGN(Ref item, new_field_object(std::move(fields[i])));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<Ref> dt_flattened(Borrowed self, std::vector<Field> (*flatten)(const DataType&)) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  std::vector<Field> fields;
  {
    // The borrow ends with this block, before any Python object is made. Creating objects can run
    // the garbage collector and with it other Python code, which may then use this data type
    // without meeting a held borrow.
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    fields = flatten(o->value.value);
  }
  return field_list(std::move(fields));
}

}  // namespace

PyResult<Ref> dt_field(Call& c) { return dt_read_selected(c, true); }
PyResult<Ref> dt_get_field(Call& c) { return dt_read_selected(c, false); }

PyResult<Ref> dt_field_at(Call& c) {
  KS_PY_ASSIGN(int64_t index, c.get<int64_t>(0));
  return dt_read_at(c.self(), index, true);
}

PyResult<Ref> dt_get_field_at(Call& c) {
  KS_PY_ASSIGN(int64_t index, c.get<int64_t>(0));
  return dt_read_at(c.self(), index, false);
}

PyResult<Ref> dt_field_by_path(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  return dt_read_by_path(c.self(), path, true);
}

// The exclusive borrow first, then the child's presence, then the selector.
PyResult<Ref> dt_set_field(Call& c) {
  DataTypeObject* o = as_object<DataTypeObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // Tested before idx and path are converted, so a call with a missing child and a wrongly typed
  // idx reports the child. Field.set_field reports the idx first.
  if (!given(c, 1)) return raise_message(PyExc_TypeError, "set_field() needs a child");
  KS_PY_ASSIGN(Selector s, selector(c, 0, 2, 3));
  if (s.position) return dt_set_at(o, *s.position, c.arg(1));
  return dt_set_by_path(o, *s.path, c.arg(1));
}

PyResult<Ref> dt_set_field_at(Call& c) {
  KS_PY_ASSIGN(int64_t index, c.get<int64_t>(0));
  DataTypeObject* o = as_object<DataTypeObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  return dt_set_at(o, index, c.arg(1));
}

PyResult<Ref> dt_remove_field(Call& c) {
  DataTypeObject* o = as_object<DataTypeObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // Read under the borrow but before the guard, which sits in the removal helpers: a wrong
  // selector is reported ahead of a data type that refuses changes.
  KS_PY_ASSIGN(Selector s, selector(c, 0, 1, 2));
  if (s.position) return dt_remove_at(o, *s.position);
  return dt_remove_by_path(o, *s.path);
}

PyResult<Ref> dt_unnest_fields(Borrowed self) { return dt_flattened(self, &datatype::unnest_fields); }
PyResult<Ref> dt_explode_fields(Borrowed self) { return dt_flattened(self, &datatype::explode_fields); }

PyResult<Ref> dt_remove_field_at(Call& c) {
  KS_PY_ASSIGN(int64_t index, c.get<int64_t>(0));
  DataTypeObject* o = as_object<DataTypeObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  return dt_remove_at(o, index);
}

PyResult<Ref> dt_get_field_by_path(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  return dt_read_by_path(c.self(), path, false);
}

PyResult<Ref> dt_set_field_by_path(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  DataTypeObject* o = as_object<DataTypeObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  return dt_set_by_path(o, path, c.arg(1));
}

PyResult<Ref> dt_remove_field_by_path(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  DataTypeObject* o = as_object<DataTypeObject>(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  return dt_remove_by_path(o, path);
}

PyObject* dt_subscript(PyObject* self, PyObject* key) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    // The key is read before any borrow is taken, so an __index__ written in Python runs while
    // this object is free.
    KS_PY_ASSIGN(Selector s, key_selector(key));
    if (s.position) return dt_read_at(self, *s.position, true);
    return dt_read_by_path(self, *s.path, true);
  });
}

// As the Field body: the borrow and the guard first, then the value, then
// the key; a path names the child to replace (or the name to append) or to
// remove, a position the child to replace or remove.
int dt_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
  return run_status([&]() -> PyStatus {
    DataTypeObject* o = as_object<DataTypeObject>(self);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    KS_PY_TRY(check_data_type_mutable(o->value));
    std::optional<Field> child;
    if (value != nullptr) { KS_PY_ASSIGN(child, field_from_python(value)); }
    KS_PY_ASSIGN(Selector s, key_selector(key));
    DataType& dtype = o->value.value;
    if (s.path) {
      // One copy serves both replacement and removal, and the assignment after the branches is
      // reached only when the edit succeeded.
      DataType changed = dtype;
      if (child) {
        if (Status set = datatype::set_field_by_path(changed, *s.path, std::move(*child)); !set)
          return render_error(std::move(set.error()));
      } else if (!datatype::remove_field_by_path(changed, *s.path)) {
        return key_error(*s.path);
      }
      dtype = std::move(changed);
      return {};
    }
    std::optional<std::size_t> p = resolve_position(dtype, *s.position);
    if (!p) return index_error(*s.position);
    if (child) {
      // A position edit works on the data type itself without a copy, relying on the core to keep
      // the old children when it refuses.
      if (Status set = datatype::set_child_at(dtype, *p, std::move(*child)); !set)
        return render_error(std::move(set.error()));
      return {};
    }
    if (Result<Field> removed = datatype::remove_child_at(dtype, *p); !removed)
      return render_error(std::move(removed.error()));
    return {};
  });
}

}  // namespace kestrum::py
