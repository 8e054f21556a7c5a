// The Python class FieldMetadata, the live mapping view of one field's
// metadata, and PyFieldMetadataIterator, the snapshot iterator it hands out.
//
// A view holds only the Field object and reads the field's current metadata
// on every call, so two views of one field see each other's writes. An
// iterator holds a copy of the core field taken when it was made: the copy
// shares the metadata map, and since the field copies a shared map before
// its first write, the map the iterator walks never changes under it.
#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/field/accessors.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

using metadata::Metadata;

// ---- The iterator ---------------------------------------------------------------------

struct MetadataIteration {
  // Keeps the metadata map alive for as long as the iterator exists. `next` points into that map,
  // so this copy must stay in the object beside it.
  Field field;
  // The entry to hand out on the following call. It may be dereferenced only while `left` is above
  // zero.
  metadata::MetadataEntries::const_iterator next;
  // Entries not yet handed out. This count, not a comparison with an end iterator, decides when
  // the walk stops, and it is also the length hint.
  std::size_t left;
  PropertyMode mode;
};

using MetadataIteratorObject = MutableObject<MetadataIteration>;

// Hands out the entry at `next` and steps forward. At the end the lambda succeeds with `answer`
// still null, and a null return with no exception set is how tp_iternext tells Python that the
// iteration is over. A failure also returns null, but with the exception already set.
PyObject* mi_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    MetadataIteratorObject* o = as_object<MetadataIteratorObject>(self);
    // Advancing changes the iterator, so the borrow has to be exclusive even though the metadata
    // itself is only read.
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    MetadataIteration& it = o->value;
    if (it.left == 0) return {};
    const auto& [key, value] = *it.next;
    // The item is built before the position moves. If building it fails, `next` and `left` are
    // unchanged and a further call tries the same entry again.
    KS_PY_ASSIGN(Ref item, pair_item(key.view(), value.view(), it.mode));
    ++it.next;
    --it.left;
    answer = item.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

// Reports the entries still to come, not the size of the snapshot: with three entries and one
// already taken, the hint is 2.
PyResult<Ref> mi_length_hint(Borrowed self) {
  MetadataIteratorObject* o = as_object<MetadataIteratorObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return checked(PyLong_FromSize_t(o->value.left));
}

const MemberRow kMetadataIteratorMembers[] = {
    Members<"PyFieldMetadataIterator">::method<"__length_hint__($self)", &mi_length_hint>(),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &mi_next),
};

const ClassSpec kMetadataIteratorSpec{"PyFieldMetadataIterator",
                                      "Snapshot iterator over a field's sorted metadata.",
                                      nullptr,
                                      false,
                                      sizeof(MetadataIteratorObject),
                                      &dealloc_shim<MetadataIteratorObject>,
                                      kMetadataIteratorMembers};

// ---- The view ------------------------------------------------------------------------------

// The view holds the Field object and nothing else.
using FieldMetadataObject = FrozenObject<Ref>;

// Unwraps a view to its Field object without a new reference. The pointer stays good because the
// view owns a reference to that object, so the caller must keep the view alive while using it.
FieldObject* field_of(Borrowed view) {
  return as_object<FieldObject>(as_object<FieldMetadataObject>(view)->value.borrow());
}

// Runs `read` on the field's metadata under a shared borrow of the field.
template <class F>
auto read(Borrowed view, F&& body) -> decltype(body(std::declval<const Metadata&>())) {
  // The borrow lasts until `body` returns and no longer. A body must therefore return something
  // that stands on its own, such as a new Python object, a number or a bool, and never a reference
  // into the map.
  FieldObject* f = field_of(view);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(f->borrow));
  return body(f->value.value.metadata_map());
}


// Looks the key up and falls back in two steps: a missing key gives the caller's default if one
// was passed, otherwise None. A missing key is never an error here, unlike item access.
PyResult<Ref> fm_get(Call& c) {
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(0));
  return read(c.self(), [&](const Metadata& map) -> PyResult<Ref> {
    std::optional<Text> value = metadata::metadata_get(map, key);
    if (value) return py_text(value->view());
    if (c.given(1)) return c.arg(1).to_ref();
    return Ref::none();
  });
}

// Item access, where a missing key raises KeyError. The error carries the caller's own key object
// rather than a copy of its text. A key that can't be converted to text fails earlier, with the
// note naming "key".
PyObject* fm_subscript(PyObject* self, PyObject* key) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    KS_PY_ASSIGN(std::string_view text, text_argument(key, "key"));
    return read(self, [&](const Metadata& map) -> PyResult<Ref> {
      std::optional<Text> value = metadata::metadata_get(map, text);
      if (!value) {
        PyErr_SetObject(PyExc_KeyError, key);
        return error_set();
      }
      return py_text(value->view());
    });
  });
}

PyResult<bool> fm_contains(Borrowed self, Borrowed key) {
  // A key that isn't a str can't be in the map, so `5 in view` answers False. Without this test
  // the conversion below would raise instead.
  if (!PyUnicode_Check(key.get())) return false;
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(key));
  return read(self, [&](const Metadata& map) -> PyResult<bool> { return metadata::metadata_get(map, text).has_value(); });
}

PyResult<uint64_t> fm_len(Borrowed self) {
  return read(self, [](const Metadata& map) -> PyResult<uint64_t> { return map.size(); });
}

PyResult<bool> fm_bool(Borrowed self) {
  return read(self, [](const Metadata& map) -> PyResult<bool> { return !map.empty(); });
}

// Serves keys(), values(), items() and plain iteration; Mode only selects what each step yields.
// The field is borrowed just long enough to copy it, so the caller may change the field during the
// loop without a borrow conflict and without affecting the entries being walked.
template <PropertyMode Mode>
PyResult<Ref> fm_iterate(Borrowed self) {
  FieldObject* f = field_of(self);
  std::optional<Field> copy;
  {
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(f->borrow));
    copy = f->value.value;
  }
  // The entries are read through the copy, not through the live field, so that `first` belongs to
  // the map the iterator will own. Position and size are both taken before the copy is moved into
  // the iteration.
  const metadata::MetadataEntries& entries = copy->metadata();
  auto first = entries.begin();
  std::size_t size = entries.size();
  return new_object<MetadataIteratorObject>(field_metadata_iterator_cell.get_or_panic(),
                                            MetadataIteration{std::move(*copy), first, size, Mode});
}

PyResult<Ref> fm_update(Call& c) {
  // The pairs are converted before the field is borrowed. Reading a mapping or iterable can run
  // Python code, and that code may use this same field, which would collide with an exclusive
  // borrow already held. It also means that bad arguments are reported ahead of a frozen or hashed
  // field.
  KS_PY_ASSIGN(auto pairs, metadata_pairs_from_python(c.arg(0), c.star_star()));
  FieldObject* f = field_of(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  if (Status merged = field::update_metadata(f->value.value, std::span<const std::pair<Text, Text>>(pairs)); !merged)
    return render_error(std::move(merged.error()));
  return Ref::none();
}

// The write gate comes first whatever the map holds, so clearing a locked field raises even when
// it has no metadata.
PyResult<Ref> fm_clear(Borrowed self) {
  FieldObject* f = field_of(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  field::clear_field_metadata(f->value.value);
  return Ref::none();
}

// One slot serves both `view[key] = value` and `del view[key]`; Python passes a null `value` for
// the deletion. Key and value are converted before the gate, so a wrong type is reported before a
// locked field.
int fm_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
  return run_status([&]() -> PyStatus {
    KS_PY_ASSIGN(std::string_view key_text, text_argument(key, "key"));
    KS_PY_ASSIGN(std::optional<std::string_view> value_text, assigned_text(value));
    FieldObject* f = field_of(self);
    KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
    // Tests whether a value was given, not what it contains: assigning an empty str still stores
    // an entry and does not delete.
    if (value_text) {
      Result<std::optional<Text>> set = field::set_metadata_entry(f->value.value, key_text, *value_text);
      if (!set) return render_error(std::move(set.error()));
      return {};
    }
    // Deleting a key that isn't there raises KeyError with the caller's key object, as a dict
    // does.
    if (!field::remove_field_metadata(f->value.value, key_text)) {
      PyErr_SetObject(PyExc_KeyError, key);
      return error_set();
    }
    return {};
  });
}

// Writes the entries in map order, with a separator before each one except the first. An empty map
// gives `FieldMetadata({})`.
PyResult<Ref> fm_repr(Borrowed self) {
  return read(self, [](const Metadata& map) {
    std::string out = "FieldMetadata({";
    bool first = true;
    for (const auto& [key, value] : map.entries()) {
      if (!first) out.append(", ");
      first = false;
      write_quoted(out, key.view());
      out.append(": ");
      write_quoted(out, value.view());
    }
    out.append("})");
    return py_text(out);
  });
}

// Compares two maps pair by pair in step, which works because the entries are kept sorted by key:
// equal maps list equal pairs at equal positions. For a=1, b=2 against a=1, c=2 the walk stops at
// the second pair, where the keys differ.
bool same_entries(const Metadata& a, const Metadata& b) {
  // Copies of a field share their map until one of them is written, so this answers for unchanged
  // copies without reading any entry.
  if (a.same_map(b)) return true;
  // Needed for more than speed: `j` is advanced without an end check in the loop below, and equal
  // sizes keep it within `b`.
  if (a.size() != b.size()) return false;
  auto j = b.entries().begin();
  for (const auto& [key, value] : a.entries()) {
    if (key.view() != j->first.view() || value.view() != j->second.view()) return false;
    ++j;
  }
  return true;
}

// Only == and != between two views are answered. For anything else, a plain dict included,
// NotImplemented lets Python try the other operand and then fall back to its default, so an
// ordering such as `<` ends in TypeError.
PyResult<Ref> fm_compare(Borrowed self, Borrowed other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_instance_of(other, field_metadata_cell.get_or_panic()))
    return not_implemented();
  FieldObject* a = field_of(self);
  FieldObject* b = field_of(other);
  KS_PY_ASSIGN(SharedBorrow hold_a, SharedBorrow::take(a->borrow));
  // Both views may stand on the same Field object, in which case it is borrowed twice here. That
  // is why both borrows must be shared.
  KS_PY_ASSIGN(SharedBorrow hold_b, SharedBorrow::take(b->borrow));
  bool equal = same_entries(a->value.value.metadata_map(), b->value.value.metadata_map());
  return bool_object(op == Py_EQ ? equal : !equal);
}

using M = Members<"FieldMetadata">;

// Hashing is switched off because equality depends on metadata that can change. Plain iteration
// uses the Names mode, so looping over a view yields keys, as with a dict.
const MemberRow kFieldMetadataMembers[] = {
    M::method<"get($self, key, default=None, /)", &fm_get>(),
    M::method<"update($self, values=None, /, **kwargs)", &fm_update>(),
    M::method<"keys($self)", &fm_iterate<PropertyMode::Names>>(),
    M::method<"values($self)", &fm_iterate<PropertyMode::Values>>(),
    M::method<"items($self)", &fm_iterate<PropertyMode::Items>>(),
    M::method<"clear($self)", &fm_clear>(),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_repr, &unary_shim<&fm_repr>),
    slot(Py_tp_iter, &unary_shim<&fm_iterate<PropertyMode::Names>>),
    slot(Py_tp_richcompare, &richcompare_shim<&fm_compare>),
    slot(Py_mp_subscript, &fm_subscript),
    slot(Py_mp_ass_subscript, &fm_ass_subscript),
    slot(Py_mp_length, &length_shim<&fm_len>),
    slot(Py_sq_contains, &contains_shim<&fm_contains>),
    slot(Py_nb_bool, &truth_shim<&fm_bool>),
};

const ClassSpec kFieldMetadataSpec{
    "FieldMetadata",
    "A field's metadata, addressed by its keys.\n\n"
    "Item syntax on this view always means a metadata key, while item syntax on the\n"
    "Field itself means a nested child.\n\n"
    "The view holds the Python Field object and reaches the core through it on every\n"
    "call, so writes are visible in both directions; mutation routes through the\n"
    "field's own cache-aware metadata methods.",
    nullptr,
    false,
    sizeof(FieldMetadataObject),
    &dealloc_shim<FieldMetadataObject>,
    kFieldMetadataMembers};

}  // namespace

TypeCell field_metadata_iterator_cell{kMetadataIteratorSpec};
TypeCell field_metadata_cell{kFieldMetadataSpec};

// The view takes its own reference to the Field object, so it remains usable after the caller
// drops the field. `field` must already be a Field object, since `field_of` later casts without a
// check.
PyResult<Ref> new_field_metadata_view(Borrowed field) {
  return new_object<FieldMetadataObject>(field_metadata_cell.get_or_panic(), field.to_ref());
}

}  // namespace kestrum::py
