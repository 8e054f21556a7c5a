// Field members that address one protocol's properties by a scheme and a
// property name, and PyFieldPropertyIterator, the snapshot iterator over one
// protocol's (name, value) pairs.
//
// Every member converts its arguments under the object's borrow, passes the
// write gate (writers only) and only then parses the scheme, so a locked
// field refuses before a bad scheme is looked at.
#include <vector>

#include "kestrum/field/accessors.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/metadata/uri_scheme.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

// Tells an absent property from an empty one: absent gives None, while a present but empty text
// still gives a str.
PyResult<Ref> optional_text(const std::optional<Text>& text) {
  if (!text) return Ref::none();
  return py_text(text->view());
}

// ---- The iterator ---------------------------------------------------------------------

struct PropertyIteration {
  // The iterator's own copy of the pairs. It needs neither the field nor its borrow afterwards, so
  // later writes to the field don't show in it.
  std::vector<std::pair<Text, Text>> pairs;
  // Index of the following pair. It never passes `pairs.size()`, which the length hint relies on
  // for its unsigned subtraction.
  std::size_t next = 0;
  PropertyMode mode = PropertyMode::Items;
};

using PropertyIteratorObject = MutableObject<PropertyIteration>;

// Yields one pair per call in the form `mode` asks for. When the pairs run out, `answer` stays
// null with no exception set, which Python reads as the end of the iteration.
PyObject* pi_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    PropertyIteratorObject* o = as_object<PropertyIteratorObject>(self);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    PropertyIteration& it = o->value;
    if (it.next == it.pairs.size()) return {};
    const auto& [name, value] = it.pairs[it.next];
    // Comes before the increment, so a failure to build the item does not skip the pair.
    KS_PY_ASSIGN(Ref item, pair_item(name.view(), value.view(), it.mode));
    ++it.next;
    answer = item.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

// Counts what remains: with five pairs and two handed out, the hint is 3.
PyResult<Ref> pi_length_hint(Borrowed self) {
  PropertyIteratorObject* o = as_object<PropertyIteratorObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return checked(PyLong_FromSize_t(o->value.pairs.size() - o->value.next));
}

const MemberRow kPropertyIteratorMembers[] = {
    Members<"PyFieldPropertyIterator">::method<"__length_hint__($self)", &pi_length_hint>(),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &pi_next),
};

const ClassSpec kPropertyIteratorSpec{"PyFieldPropertyIterator",
                                      "Snapshot iterator over one protocol's field properties.",
                                      nullptr,
                                      false,
                                      sizeof(PropertyIteratorObject),
                                      &dealloc_shim<PropertyIteratorObject>,
                                      kPropertyIteratorMembers};

// ---- Arguments --------------------------------------------------------------------------

FieldObject* self_object(Borrowed self) { return as_object<FieldObject>(self); }

}  // namespace

TypeCell field_property_iterator_cell{kPropertyIteratorSpec};

// Builds the item for both this iterator and the one over FieldMetadata. Any mode other than Names
// and Values yields the pair.
PyResult<Ref> pair_item(std::string_view name, std::string_view value, PropertyMode mode) {
  if (mode == PropertyMode::Names) return py_text(name);
  if (mode == PropertyMode::Values) return py_text(value);
  KS_PY_ASSIGN(Ref n, py_text(name));
  KS_PY_ASSIGN(Ref v, py_text(value));
  // The tuple takes its own references, so `n` and `v` can drop theirs on return, also when the
  // tuple can't be made.
  return checked(PyTuple_Pack(2, n.get(), v.get()));
}

PyResult<metadata::UriScheme> scheme_of(std::string_view text) {
  Result<metadata::UriScheme> scheme = metadata::parse_uri_scheme(text);
  if (!scheme) return render_error(std::move(scheme.error()));
  return std::move(*scheme);
}

// Walks the protocol by asking for the property that follows `last`, starting with no name at all,
// until there is none. Each step searches by name and not by position, so the walk ends only
// because the names move strictly forward.
std::vector<std::pair<Text, Text>> protocol_pairs(const Field& field, const metadata::UriScheme& scheme) {
  std::vector<std::pair<Text, Text>> pairs;
  std::optional<Text> last;
  while (auto next = metadata::protocol_next_property(field.metadata_map(), scheme, last)) {
    // The name is copied out first, because the next line moves the pair away and the following
    // lookup still needs it.
    last = next->first;
    pairs.push_back(std::move(*next));
  }
  return pairs;
}

// Reads `field` only during this call. A caller passing the field of a live object must hold a
// borrow on it until the call returns.
PyResult<Ref> new_property_iterator(const Field& field, const metadata::UriScheme& scheme, PropertyMode mode) {
  PropertyIteration snapshot{protocol_pairs(field, scheme), 0, mode};
  return new_object<PropertyIteratorObject>(field_property_iterator_cell.get_or_panic(), std::move(snapshot));
}

// The readers: shared borrow, then the arguments, then the scheme.
template <bool Has>
PyResult<Ref> f_lookup_property(Call& c) {
  // One body for get and has, so both accept and refuse the same arguments. It makes no check of
  // the flags: a frozen or hashed field can still be read.
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view scheme_text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(1));
  KS_PY_ASSIGN(metadata::UriScheme scheme, scheme_of(scheme_text));
  std::optional<Text> value = metadata::metadata_get_text(o->value.value.metadata_map(), scheme, name);
  if constexpr (Has) return bool_object(value.has_value());
  else return optional_text(value);
}

PyResult<Ref> f_get_property(Call& c) { return f_lookup_property<false>(c); }
PyResult<Ref> f_has_property(Call& c) { return f_lookup_property<true>(c); }

// Stores the value and returns the one it replaced, or None if the property was not set before.
PyResult<Ref> f_set_property(Call& c) {
  FieldObject* o = self_object(c.self());
  // The borrow is taken here and the flags are checked separately below, instead of through
  // `field_write_gate`, so that the argument conversions can sit between the two. A wrong argument
  // type is thus reported before a locked field.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view scheme_text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::string_view value, c.get<std::string_view>(2));
  KS_PY_TRY(check_field_writable(o->value));
  KS_PY_ASSIGN(metadata::UriScheme scheme, scheme_of(scheme_text));
  Result<std::optional<Text>> previous = field::set_protocol_property(o->value.value, scheme, name, value);
  if (!previous) return render_error(std::move(previous.error()));
  return optional_text(*previous);
}

// Returns the removed value. A property that isn't there gives None, not an error, unlike deleting
// a missing key through the metadata view.
PyResult<Ref> f_remove_property(Call& c) {
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view scheme_text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(1));
  KS_PY_TRY(check_field_writable(o->value));
  KS_PY_ASSIGN(metadata::UriScheme scheme, scheme_of(scheme_text));
  return optional_text(field::remove_field_property(o->value.value, scheme, name));
}

PyResult<Ref> f_clear_properties(Call& c) {
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view scheme_text, c.get<std::string_view>(0));
  // Checked before the scheme is parsed and whether or not there is anything to clear, so a locked
  // field always refuses.
  KS_PY_TRY(check_field_writable(o->value));
  KS_PY_ASSIGN(metadata::UriScheme scheme, scheme_of(scheme_text));
  (void)field::clear_field_properties(o->value.value, scheme);
  return Ref::none();
}

// The shared borrow ends when this returns. Since the iterator holds its own pairs, the caller may
// set or remove properties while looping over it.
PyResult<Ref> f_property_iter(Call& c) {
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(std::string_view scheme_text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(metadata::UriScheme scheme, scheme_of(scheme_text));
  return new_property_iterator(o->value.value, scheme, PropertyMode::Items);
}

}  // namespace kestrum::py
