// The Python class FixRegistry: one FIX dictionary reached by tag, name or
// dotted path, and its iterator FixFieldIterator.
//
// Reading members take the object's shared borrow, changing members its
// exclusive borrow and then the only share of the core registry. Every
// change is staged by the core on a copy, so a refusal leaves the registry
// as it was.
#include <string>
#include <utility>

#include "kestrum/datatype/field_path.h"
#include "kestrum/fix/field_ref.h"
#include "kestrum/fix/idmap_sources.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry_folder.h"
#include "kestrum/fix/registry_json.h"
#include "kestrum/fix/viveva.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/fix/fix_objects.h"
#include "kspy/fix/registry_sources.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

using fix::FixRegistry;

// ---- Borrows ----------------------------------------------------------------------------

// The registry under a shared borrow of its object.
struct Reading {
  // The two references point into the Python object that `hold` keeps borrowed, so they are good
  // only as long as this struct lives. Keep it in a local for the whole method, and don't let
  // `registry` or `share` escape without copying the share.
  SharedBorrow hold;
  const FixRegistry& registry;
  const RegistryShare& share;
};

// The borrow is taken before the value is dereferenced, and a failed borrow returns at once. Both
// references bind to the object's own shared pointer, so reading adds no share to the count. A
// method that must outlive the borrow copies `r.share`, as fr_iter does.
PyResult<Reading> reading(Borrowed self) {
  FixRegistryObject* o = registry_object(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return Reading{std::move(hold), *o->value, o->value};
}

// This takes the borrow alone. The test for being the only share is a separate step,
// `sole_registry`, so that methods can convert their arguments between the two. The result has to
// be kept in a named local, because the borrow ends when it is destroyed.
PyResult<ExclusiveBorrow> changing(Borrowed self) { return ExclusiveBorrow::take(registry_object(self)->borrow); }

PyResult<Ref> field_answer(const Field* field) {
  if (field == nullptr) return Ref::none();
  return new_field_object(*field);
}

PyResult<Ref> optional_field_answer(std::optional<Field> field) {
  if (!field) return Ref::none();
  return new_field_object(std::move(*field));
}

PyResult<Ref> count_pair(std::size_t first, std::size_t second) {
  // The `n` format reads a Py_ssize_t from a variable argument list, where the compiler converts
  // nothing to fit, so the casts must stay.
  return checked(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(first), static_cast<Py_ssize_t>(second)));
}

// ---- Lookups ----------------------------------------------------------------------------

std::string path_text(const datatype::FieldPath& path) {
  std::string out;
  for (const datatype::PathSegment& segment : path.segments) datatype::write_path_segment(out, segment);
  // Text assembled as ".A.B" is reported as "A.B". Only one leading dot is dropped, and text that
  // starts with anything else is left whole.
  if (out.starts_with('.')) out.erase(0, 1);
  return out;
}

// What a best-match key reaches, and the absence it reports when nothing.
struct Match {
  // One of the two members has to be set. Callers test `field` and, when it is null, dereference
  // `absence` without a further check, so a new return in best_match that finds nothing must fill
  // in the error.
  const Field* field = nullptr;
  std::optional<Error> absence;
};

// Keys are tried in a fixed order: a tag goes straight to the tag lookup, while text is tried
// first as a whole name and then as a path. A field whose own name contains a dot is therefore
// found before the text is split. The pointer returned belongs to the registry, so the caller must
// still hold its borrow while using it.
Match best_match(const FixRegistry& registry, const FixKey& key) {
  if (key.is_tag) {
    Result<const Field*> found = registry.field_by_tag_or_absent(key.tag);
    if (found) return {*found, std::nullopt};
    return {nullptr, std::move(found.error())};
  }
  if (const Field* found = registry.field_by_name(key.name)) return {found, std::nullopt};
  // A dotted text of two or more steps is tried as a path; one that does
  // not parse simply reaches nothing.
  Result<datatype::FieldPath> path = datatype::parse_field_path(key.name);
  // A one-step path says no more than the name that has just failed, so it is not looked up again.
  // With "A.B" the path has two steps, and a miss is reported as "path A.B". With "A" the code
  // falls through to the error for a name.
  if (path && path->segments.size() >= 2) {
    if (const Field* found = registry.field_by_path(*path)) return {found, std::nullopt};
    return {nullptr, Error::absent("fix field", Text::copy_unchecked("path " + path_text(*path)))};
  }
  // Two cases end here: text that does not parse as a path, and text of a single step. Both are
  // reported as a missing name with the key as it was written, and the parse error itself is
  // dropped.
  return {nullptr, fix::error_expected_at("fix field", fix::FixFieldRef::named(Text::copy_unchecked(key.name)))};
}

// This serves `registry[key]`, where the slot passes two bare objects instead of a Call. Its steps
// are those of fr_field, so a change to how misses are raised belongs in both.
PyResult<Ref> required_match(Borrowed self, Borrowed key_object) {
  KS_PY_ASSIGN(Reading r, reading(self));
  KS_PY_ASSIGN(FixKey key, fix_key_from_python(key_object));
  Match match = best_match(r.registry, key);
  if (match.field == nullptr) return lookup_error_to_exception(*match.absence);
  return new_field_object(*match.field);
}

PyResult<Ref> fr_field(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  KS_PY_ASSIGN(FixKey key, fix_key_from_python(c.arg(0)));
  Match match = best_match(r.registry, key);
  if (match.field == nullptr) return lookup_error_to_exception(*match.absence);
  return new_field_object(*match.field);
}

PyResult<Ref> fr_get_field(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  KS_PY_ASSIGN(FixKey key, fix_key_from_python(c.arg(0)));
  // The prepared absence is discarded, so a miss becomes None. A key that cannot be converted has
  // already returned as an error on the line above.
  return field_answer(best_match(r.registry, key).field);
}

PyResult<Ref> fr_get(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  KS_PY_ASSIGN(FixKey key, fix_key_from_python(c.arg(0)));
  const Field* found = best_match(r.registry, key).field;
  if (found != nullptr) return new_field_object(*found);
  // The argument is a borrowed reference and the answer must be an owned one, hence the incref.
  // The default is handed back as the same object, and leaving it out gives None.
  return c.given(1) ? Ref::incref(c.arg(1).get()) : Ref::none();
}

PyResult<bool> fr_contains(Borrowed self, Borrowed key_object) {
  KS_PY_ASSIGN(Reading r, reading(self));
  // A key that fails conversion raises from the `in` test. It is not counted as False, which is
  // kept for a valid key that reaches nothing.
  KS_PY_ASSIGN(FixKey key, fix_key_from_python(key_object));
  return best_match(r.registry, key).field != nullptr;
}

// One lookup family: the plain member raises the absence, the get_ member answers None.
template <bool Required>
PyResult<Ref> lookup_answer(const Field* found, Error absence) {
  // The absence arrives already built, so callers form its text even when the field is found or
  // when the get_ member is going to ignore it.
  if (found != nullptr) return new_field_object(*found);
  if constexpr (Required) return lookup_error_to_exception(absence);
  return Ref::none();
}

// The core hands back its own error for a missing tag, so this does not go through lookup_answer,
// which wants an error made beforehand. In the get_ member that error is dropped and the answer is
// None.
template <bool Required>
PyResult<Ref> fr_by_tag(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  KS_PY_ASSIGN(int32_t tag, fix_tag_argument(c, 0));
  Result<const Field*> found = r.registry.field_by_tag_or_absent(tag);
  if (found) return new_field_object(**found);
  if constexpr (Required) return lookup_error_to_exception(found.error());
  return Ref::none();
}

// Only the name lookup runs here. Text such as "A.B" is looked up as one whole name and is not
// retried as a path, unlike in best_match.
template <bool Required>
PyResult<Ref> fr_by_name(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  return lookup_answer<Required>(r.registry.field_by_name(name),
                                 fix::error_expected_at("fix field", fix::FixFieldRef::named(Text::copy_unchecked(name))));
}

template <bool Required>
PyResult<Ref> fr_by_path(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  // A FieldPath object is read by its path text, as a path string is.
  Ref written;
  if (!PyUnicode_Check(c.arg(0).get())) {
    // Any Python object has a str(), so the `segments` attribute is what tells a path object from
    // an unrelated argument. The integer 35 has no such attribute, leaves `written` empty and is
    // refused instead of being read as the path "35".
    if (PyObject_HasAttrString(c.arg(0).get(), "segments")) written = Ref::steal(PyObject_Str(c.arg(0).get()));
    if (!written || !PyUnicode_Check(written.get())) {
      // `written` is empty either because the attribute is missing or because str() raised.
      // Clearing the pending exception first lets both cases end in the same TypeError.
      PyErr_Clear();
      return raise_message(PyExc_TypeError, "expected a FieldPath or a path string");
    }
  }
  // The view points into the string it was read from. `written` is declared outside the `if` so
  // that the converted text stays alive until the path has been parsed.
  KS_PY_ASSIGN(std::string_view text, str_utf8(written ? written.borrow() : c.arg(0)));
  Result<datatype::FieldPath> path = datatype::parse_field_path(text);
  // Malformed text raises in both members, the get_ one included, so None from get_field_by_path
  // means a well-formed path that reached nothing. In best_match the same text counts as a plain
  // miss. One-step paths are accepted here too.
  if (!path) return render_error(std::move(path.error()));
  return lookup_answer<Required>(r.registry.field_by_path(*path),
                                 Error::absent("fix field", Text::copy_unchecked("path " + path_text(*path))));
}

template <bool Required>
PyResult<Ref> fr_by_id(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  KS_PY_ASSIGN(int32_t id, fix_identifier_argument(c, 0));
  return lookup_answer<Required>(r.registry.field_by_id(static_cast<uint32_t>(id)),
                                 Error::absent("fix field", Text::copy_unchecked("identifier " + std::to_string(id))));
}

template <bool Required>
PyResult<Ref> fr_by_counter(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  KS_PY_ASSIGN(int32_t tag, fix_tag_argument(c, 0));
  return lookup_answer<Required>(r.registry.group_counted_by(tag),
                                 Error::absent("one unambiguous FIX group", Text::copy_unchecked(std::to_string(tag))));
}

// ---- Construction, size, identity ----------------------------------------------------------

PyResult<Ref> fr_new(PyTypeObject* type, Call&) {
  // A new object starts as the sole owner of its registry, which is the state the changing members
  // ask for through `sole_registry`.
  return new_object<FixRegistryObject>(type, std::make_shared<FixRegistry>(FixRegistry::make()));
}

PyResult<Ref> fr_from_fields(Call& c) {
  // The registry is built in a local and wrapped at the end. If an item fails to convert or is
  // refused, the partial registry is dropped and the caller gets the error and no object.
  FixRegistry registry = FixRegistry::make();
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    KS_PY_ASSIGN(Field field, field_from_python(item.borrow()));
    // insert_field also returns the definition it replaced, which is ignored here. When two given
    // fields have the same place in the registry, the later one stays and nothing is reported.
    KS_PY_TRY(from_core(registry.insert_field(std::move(field))));
  }
  // PyIter_Next returns null both at the end and when the iterator raises. Without this check an
  // iterable that failed halfway would yield a registry holding the first part of its fields.
  if (PyErr_Occurred()) return error_set();
  return new_registry_object(std::make_shared<FixRegistry>(std::move(registry)));
}

// The size adds two separate collections: 3 ordered fields and 2 catalog definitions give 5.
// len(), truth, repr and the iterator's length hint all use this sum, so they change together.
std::size_t registry_size(const FixRegistry& registry) {
  return registry.ordered_fields().size() + registry.catalog().definitions().size();
}

PyResult<uint64_t> fr_len(Borrowed self) {
  KS_PY_ASSIGN(Reading r, reading(self));
  return registry_size(r.registry);
}

PyResult<bool> fr_bool(Borrowed self) {
  KS_PY_ASSIGN(Reading r, reading(self));
  return registry_size(r.registry) != 0;
}

PyResult<Ref> fr_repr(Borrowed self) {
  KS_PY_ASSIGN(Reading r, reading(self));
  return py_text("FixRegistry(" + std::to_string(registry_size(r.registry)) + " fields)");
}

PyResult<Ref> copy_of(Borrowed self) {
  KS_PY_ASSIGN(Reading r, reading(self));
  // The core registry itself is copied, not the shared pointer. The copy has its own share, so
  // either object can be changed afterwards without the other seeing it or blocking it.
  return new_registry_object(std::make_shared<FixRegistry>(r.registry));
}

PyResult<Ref> fr_copy(Borrowed self) { return copy_of(self); }
// The memo argument is not consulted, because copy.deepcopy looks up and records results around
// this call.
PyResult<Ref> fr_deepcopy(Call& c) { return copy_of(c.self()); }

PyResult<Ref> fr_compare(Borrowed self, Borrowed other, int op) {
  // Ordering operators and foreign types answer NotImplemented, which lets Python try the other
  // operand. For `<` between two registries it then raises TypeError, and for `==` it falls back
  // to identity.
  if ((op != Py_EQ && op != Py_NE) || !is_instance_of(other, fix_registry_cell.get_or_panic())) return not_implemented();
  FixRegistryObject* a = registry_object(self);
  FixRegistryObject* b = registry_object(other);
  PyResult<SharedBorrow> hold_a = SharedBorrow::take(a->borrow);
  // A registry that cannot be borrowed at this moment does not make the comparison raise. The
  // borrow error is cleared and the answer is NotImplemented, and the second operand is treated
  // the same way below.
  if (!hold_a) {
    PyErr_Clear();
    return not_implemented();
  }
  // The same object, or two objects over one core registry, are equal without looking inside. This
  // also skips the second borrow and the comparison of contents.
  bool equal = a == b || a->value == b->value;
  if (!equal) {
    PyResult<SharedBorrow> hold_b = SharedBorrow::take(b->borrow);
    if (!hold_b) {
      PyErr_Clear();
      return not_implemented();
    }
    equal = *a->value == *b->value;
  }
  // One expression serves both operators. With equal registries and `!=`, `equal` is true and `op
  // == Py_EQ` is false, so the answer is False. With unequal ones both sides are false and the
  // answer is True.
  return bool_object(equal == (op == Py_EQ));
}

// ---- Iteration ---------------------------------------------------------------------------

struct FieldWalk {
  // This is a share of its own, so the registry outlives the object it came from. It also makes
  // the count more than one, and changing members need the only share, so they are refused while
  // the iterator exists. The end of the walk does not give the share up; it goes with the iterator
  // object.
  RegistryShare registry;
  // The walk remembers the identifier of the last field answered, not a position. An empty value
  // means it has not started.
  std::optional<uint32_t> last;
  std::size_t answered = 0;
  bool finished = false;
};
using FieldWalkObject = MutableObject<FieldWalk>;

PyResult<Ref> fr_iter(Borrowed self) {
  KS_PY_ASSIGN(Reading r, reading(self));
  // Passing `r.share` copies the shared pointer into the walk. The borrow ends with this method,
  // and from then on the copied share is what keeps the registry unchanged.
  return new_object<FieldWalkObject>(fix_field_iterator_cell.get_or_panic(), FieldWalk{r.share, std::nullopt, 0, false});
}

// The iterator protocol has two null answers. Null without an exception ends the loop, and null
// with one raises. An early `return {}` leaves `answer` null for the first case, and a negative
// `rc` stands for the second.
PyObject* walk_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    FieldWalkObject* o = as_object<FieldWalkObject>(self);
    // Stepping changes the walk's state, so it needs the exclusive borrow of the iterator. The
    // registry itself is only read, through the walk's share.
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    FieldWalk& walk = o->value;
    // Once set, the flag makes each further call end at once, so an exhausted iterator stays
    // exhausted.
    if (walk.finished) return {};
    const Field* field = walk.registry->next_field_after(walk.last);
    if (field == nullptr) {
      walk.finished = true;
      return {};
    }
    Result<std::optional<int32_t>> id = fix::fix_field_id(*field);
    if (id && *id) {
      // The next call asks for the field after this identifier: once 35 has been answered,
      // `next_field_after(35)` continues from there.
      walk.last = static_cast<uint32_t>(**id);
    } else {
      walk.finished = true;  // a field without an identity ends the walk after itself
    }
    // The cursor and the count move before the Python object is made. If making it fails, the
    // error is raised and a further call goes on with the following field instead of repeating
    // this one.
    ++walk.answered;
    KS_PY_ASSIGN(Ref item, new_field_object(*field));
    // Ownership passes to the caller as a raw pointer. Without the release, the Ref would drop its
    // reference at the end of the lambda and `answer` could point at a dead object.
    answer = item.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

PyResult<Ref> walk_length_hint(Borrowed self) {
  FieldWalkObject* o = as_object<FieldWalkObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  const FieldWalk& walk = o->value;
  std::size_t size = registry_size(*walk.registry);
  // The sizes are unsigned, so the comparison has to come before the subtraction, which would
  // otherwise wrap to a huge number. With a size of 5 and 2 answered the hint is 3, and with 5 or
  // more answered it is 0.
  std::size_t left = walk.finished || walk.answered >= size ? 0 : size - walk.answered;
  return checked(PyLong_FromSize_t(left));
}

// ---- Mutation ----------------------------------------------------------------------------

PyResult<Ref> fr_insert(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  // The share test follows the conversion of the argument, so a bad field is reported before a
  // registry that is shared. The pointer is used under the exclusive borrow held above.
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(registry_object(c.self())->value));
  KS_PY_ASSIGN(std::optional<Field> replaced, from_core(registry->insert_field(std::move(field))));
  return optional_field_answer(std::move(replaced));
}

PyResult<Ref> fr_update(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(registry_object(c.self())->value));
  KS_PY_TRY(from_core(registry->update(std::move(field))));
  return Ref::none();
}

// A removal nothing reaches answers None, and so does one the whole-registry
// check refuses (another definition still refers to it): the definition
// stays, and the registry is as it was.
PyResult<Ref> remove_by(Borrowed self, const fix::RemovalKey& key) {
  // The caller must already hold the exclusive borrow, as this helper takes none. A failed share
  // test still raises; only a refusal by `remove` itself is turned into None.
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(registry_object(self)->value));
  Result<std::optional<Field>> removed = registry->remove(key);
  if (!removed) return Ref::none();
  return optional_field_answer(std::move(*removed));
}

PyResult<Ref> fr_remove(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  KS_PY_ASSIGN(FixKey key, fix_key_from_python(c.arg(0)));
  if (key.is_tag) {
    // A tag key without a held tag can match nothing and answers None here, before the share test.
    // Such a call succeeds even while an iterator holds a share.
    if (!key.held_tag()) return Ref::none();
    return remove_by(c.self(), fix::ByTag{*key.held_tag()});
  }
  // The text goes to the core whole. The path step that best_match adds for lookups is not run
  // here, so a key that `get` resolves as a path is not resolved that way for removal.
  return remove_by(c.self(), std::string(key.name));
}

PyResult<Ref> fr_remove_by_id(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  KS_PY_ASSIGN(int32_t id, fix_identifier_argument(c, 0));
  return remove_by(c.self(), fix::ById{static_cast<uint32_t>(id)});
}

PyResult<Ref> fr_add_field(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(registry_object(c.self())->value));
  // False only for a field merged into one held: an added field and one of
  // the system's own tags (skipped, it changes nothing) answer True.
  KS_PY_ASSIGN(fix::FoldOutcome outcome, from_core(registry->add_field(std::move(field))));
  return bool_object(outcome != fix::FoldOutcome::Merged);
}

PyResult<Ref> fr_add_fields(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  // The items are collected first and the registry is touched only after the iterable has ended
  // cleanly, so one bad item leaves it unchanged. The iterable runs under the exclusive borrow.
  // Passing an iterator over this same registry is refused by the share test, since that iterator
  // holds a share.
  std::vector<Field> fields;
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    KS_PY_ASSIGN(Field field, field_from_python(item.borrow()));
    fields.push_back(std::move(field));
  }
  if (PyErr_Occurred()) return error_set();
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(registry_object(c.self())->value));
  KS_PY_ASSIGN(auto counts, from_core(registry->add_fields(fields)));
  return count_pair(counts.first, counts.second);
}

PyResult<Ref> fr_merge_with(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  PyResult<FixRegistryObject*> other = extract_fix_registry(c.arg(0));
  if (!other) {
    note_processing(c.name(0));
    return error_set();
  }
  // The other registry is borrowed for reading while this one is held exclusively. Merging an
  // object with itself therefore fails at this step, before anything is folded.
  PyResult<SharedBorrow> other_hold = SharedBorrow::take((*other)->borrow);
  if (!other_hold) {
    note_processing(c.name(0));
    return error_set();
  }
  // The copied share keeps the source alive during the merge. It is also counted by the test on
  // the next line, so two objects over one core registry cannot be folded into each other.
  RegistryShare source = (*other)->value;
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(registry_object(c.self())->value));
  KS_PY_ASSIGN(fix::FoldCounts counts, from_core(fix::merge_registries(*registry, *source)));
  return count_pair(counts.added, counts.merged);
}

// ---- Code sets, message types, dialects, identifier maps -------------------------------------

template <bool Required>
PyResult<Ref> fr_codeset(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  // A code set is kept as document text and converted to Python on each call.
  if (const std::string* text = r.registry.find_codeset(name)) return codeset_document_to_python(*text);
  if constexpr (Required) return lookup_error_to_exception(Error::absent("codesets", Text::copy_unchecked(name)));
  return Ref::none();
}

PyResult<Ref> fr_codeset_of(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  // The field need not belong to this registry. Only its "codeset" entry is read, and that name is
  // looked up here. None therefore has two causes: the field names no code set, or it names one
  // this registry does not hold.
  std::optional<Text> name = fix::fix_entry(field, "codeset");
  if (!name) return Ref::none();
  const std::string* text = r.registry.find_codeset(name->view());
  if (text == nullptr) return Ref::none();
  return codeset_document_to_python(*text);
}

PyResult<Ref> fr_codeset_names(Borrowed self) {
  KS_PY_ASSIGN(Reading r, reading(self));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const auto& [name, text] : r.registry.codesets()) {
    KS_PY_ASSIGN(Ref item, py_text(name));
    // PyList_Append takes a reference of its own, so `item` keeps ownership and is released
    // normally at the end of each pass.
    KS_PY_TRY(checked_status(PyList_Append(list.get(), item.get())));
  }
  return list;
}

template <bool Merge>
PyResult<Ref> fr_change_codeset(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  // The codes are converted in full before the share test and the change, so a bad entry is
  // reported with the code set still as it was.
  KS_PY_ASSIGN(std::vector<fix::CodeEntry> codes, codes_from_python(c.arg(1)));
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(registry_object(c.self())->value));
  if constexpr (Merge) {
    KS_PY_TRY(from_core(registry->merge_codeset(name, codes)));
  } else {
    KS_PY_TRY(from_core(registry->set_codeset(name, codes)));
  }
  return Ref::none();
}

PyResult<Ref> fr_remove_codeset(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(registry_object(c.self())->value));
  // An error from the core is raised here, unlike in remove_by, which answers None. None from this
  // member means that there was nothing to remove.
  KS_PY_ASSIGN(auto removed, from_core(registry->remove_codeset(name)));
  if (!removed) return Ref::none();
  return code_members_to_list(*removed);
}

template <bool Required>
PyResult<Ref> fr_msgtype(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  KS_PY_ASSIGN(std::string_view spelling, c.get<std::string_view>(0));
  if (const Field* found = r.registry.find_msgtype(spelling)) return new_msgtype_object(r.share, *found);
  if constexpr (Required)
    return lookup_error_to_exception(Error::absent("one FIX message type", Text::copy_unchecked(spelling)));
  return Ref::none();
}

PyResult<Ref> fr_register_msgtype(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  KS_PY_ASSIGN(std::string_view spelling, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::optional<std::string_view> name, c.optional<std::string_view>(1));
  KS_PY_ASSIGN(std::optional<std::string_view> description, c.optional<std::string_view>(2));
  // This must stay a reference. Copying the shared pointer would add a second share, and
  // `sole_registry` on the next line would refuse the change. The share is handed to the view only
  // after the registration has succeeded.
  const RegistryShare& share = registry_object(c.self())->value;
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(share));
  KS_PY_ASSIGN(Field definition, from_core(registry->register_msgtype(spelling, name, description)));
  return new_msgtype_object(share, definition);
}

PyResult<Ref> fr_dialects(Borrowed self) {
  KS_PY_ASSIGN(Reading r, reading(self));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const std::string& dialect : r.registry.dialects()) {
    KS_PY_ASSIGN(Ref item, py_text(dialect));
    KS_PY_TRY(checked_status(PyList_Append(list.get(), item.get())));
  }
  return list;
}

PyResult<Ref> fr_idmap_sources(Borrowed self) {
  KS_PY_ASSIGN(Reading r, reading(self));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const fix::IdMapSource& source : fix::idmap_sources(r.registry)) {
    const fix::IdMapRecord& record = source.record;
    KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
    KS_PY_ASSIGN(Ref tag_value, checked(PyLong_FromLong(source.tag)));
    KS_PY_ASSIGN(Ref map, py_text(fix::idmap_name_text(record.map)));
    KS_PY_ASSIGN(Ref key, py_text(record.key.view()));
    // A record without a role yields None, and the key is still set below, so each dictionary has
    // the same five keys.
    KS_PY_ASSIGN(Ref role, py_optional_text(record.role ? std::optional<std::string_view>(record.role->view())
                                                        : std::nullopt));
    KS_PY_TRY(checked_status(PyDict_SetItemString(dict.get(), "tag", tag_value.get())));
    KS_PY_TRY(checked_status(PyDict_SetItemString(dict.get(), "map", map.get())));
    KS_PY_TRY(checked_status(PyDict_SetItemString(dict.get(), "key", key.get())));
    // Py_True and Py_False are passed without an incref because PyDict_SetItemString takes its own
    // reference to the value.
    KS_PY_TRY(checked_status(PyDict_SetItemString(dict.get(), "follow", record.follow ? Py_True : Py_False)));
    KS_PY_TRY(checked_status(PyDict_SetItemString(dict.get(), "role", role.get())));
    KS_PY_TRY(checked_status(PyList_Append(list.get(), dict.get())));
  }
  return list;
}

// ---- Documents, pickling, folders ---------------------------------------------------------

PyResult<Ref> fr_from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view document, c.get<std::string_view>(0));
  KS_PY_ASSIGN(FixRegistry registry, from_core(fix::read_registry_json(document)));
  return new_registry_object(std::make_shared<FixRegistry>(std::move(registry)));
}

PyResult<Ref> fr_into_json(Borrowed self) {
  KS_PY_ASSIGN(Reading r, reading(self));
  KS_PY_ASSIGN(std::string text, from_core(fix::write_registry_json(r.registry)));
  return py_text(text);
}

PyResult<Ref> fr_reduce(Borrowed self) {
  KS_PY_ASSIGN(Ref loader, checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(fix_registry_cell.get_or_panic()),
                                                          "from_json")));
  KS_PY_ASSIGN(Ref text, fr_into_json(self));
  // The format builds `(from_json, (text,))`, which pickle reads as a callable and its argument
  // tuple. Unpickling thus parses the JSON document again. `O` adds its own references, so both
  // Refs may release theirs on return.
  return checked(Py_BuildValue("(O(O))", loader.get(), text.get()));
}

PyResult<Ref> fr_stable_hash(Borrowed self) {
  KS_PY_ASSIGN(Reading r, reading(self));
  // The unsigned conversion keeps a hash with its top bit set positive in Python. This is separate
  // from hash(), which the class table turns off.
  return checked(PyLong_FromUnsignedLongLong(r.registry.stable_hash()));
}

PyResult<Ref> fr_from_handle(Call& c) {
  KS_PY_ASSIGN(FixLocation location, folder_location(c, 0));
  KS_PY_ASSIGN(FixRegistry registry, from_core(fix::read_registry_folder(location.handle())));
  return new_registry_object(std::make_shared<FixRegistry>(std::move(registry)));
}

// Both writing members come through here. The shared borrow lasts until the commit returns, so the
// registry cannot be changed while the folder is being written.
PyResult<fix::CommitReport> commit_into(Call& c) {
  KS_PY_ASSIGN(Reading r, reading(c.self()));
  KS_PY_ASSIGN(FixLocation location, folder_location(c, 0));
  return from_core(fix::commit_registry(r.registry, location.handle()));
}

PyResult<Ref> fr_write_into(Call& c) {
  // The report is dropped, so write_into tells success from failure and nothing more. fr_commit
  // runs the same write and returns the details.
  KS_PY_TRY(commit_into(c));
  return Ref::none();
}

PyResult<Ref> text_list(const std::vector<std::string>& items) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    KS_PY_ASSIGN(Ref item, py_text(items[i]));
    // PyList_SET_ITEM takes over the reference, hence the release. The list begins with empty
    // slots; if a text fails midway, the list is dropped with the rest still null, which its
    // deallocation allows for.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<Ref> fr_commit(Call& c) {
  KS_PY_ASSIGN(fix::CommitReport report, commit_into(c));
  KS_PY_ASSIGN(Ref written, text_list(report.written));
  KS_PY_ASSIGN(Ref removed, text_list(report.removed));
  KS_PY_ASSIGN(Ref skipped, checked(PyLong_FromUnsignedLongLong(report.skipped)));
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  KS_PY_TRY(checked_status(PyDict_SetItemString(dict.get(), "written", written.get())));
  KS_PY_TRY(checked_status(PyDict_SetItemString(dict.get(), "skipped", skipped.get())));
  KS_PY_TRY(checked_status(PyDict_SetItemString(dict.get(), "removed", removed.get())));
  return dict;
}

PyResult<Ref> fr_add_json_file(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  // The share test comes before the location is converted, so a shared registry is reported ahead
  // of a bad location. fr_add_cfb_files uses the opposite order.
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(registry_object(c.self())->value));
  KS_PY_ASSIGN(FixLocation location, file_location(c, 0));
  KS_PY_ASSIGN(fix::FoldCounts counts, from_core(fold_json_file(*registry, location.handle())));
  return count_pair(counts.added, counts.merged);
}

// ---- VIveva dictionary files ----------------------------------------------------------------

PyResult<Ref> fr_add_cfb_file(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  KS_PY_ASSIGN(std::optional<std::string_view> dialect, c.optional<std::string_view>(1));
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(registry_object(c.self())->value));
  KS_PY_ASSIGN(FixLocation location, file_location(c, 0));
  KS_PY_ASSIGN(fix::FoldCounts counts, from_core(fix::add_cfb_file(*registry, location.handle(), dialect)));
  return count_pair(counts.added, counts.merged);
}

PyResult<Ref> fr_add_cfb_files(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, changing(c.self()));
  KS_PY_ASSIGN(std::string_view pattern, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::optional<std::string_view> dialect, c.optional<std::string_view>(2));
  // The folder is converted before the share test, so a bad location is named first.
  KS_PY_ASSIGN(FixLocation location, folder_location(c, 0));
  KS_PY_ASSIGN(FixRegistry * registry, sole_registry(registry_object(c.self())->value));
  KS_PY_ASSIGN(fix::CfbFilesCounts counts,
               from_core(fix::add_cfb_files(*registry, location.handle(), pattern, dialect)));
  return checked(Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(counts.files), static_cast<Py_ssize_t>(counts.added),
                               static_cast<Py_ssize_t>(counts.merged)));
}

PyResult<Ref> fr_from_cfb_file(Call& c) {
  KS_PY_ASSIGN(std::optional<std::string_view> dialect, c.optional<std::string_view>(1));
  KS_PY_ASSIGN(FixLocation location, file_location(c, 0));
  KS_PY_ASSIGN(fix::CfbDictionary dictionary, from_core(fix::read_cfb_registry(location.handle(), dialect)));
  KS_PY_ASSIGN(Ref roots, checked(PyList_New(static_cast<Py_ssize_t>(dictionary.messages.size()))));
  for (std::size_t i = 0; i < dictionary.messages.size(); ++i) {
    // Each message is moved out of the dictionary, which leaves the vector's size unchanged, so
    // the loop bound holds. The registry is moved out further down, and the dictionary must not be
    // read after that.
    KS_PY_ASSIGN(Ref root, new_field_object(std::move(dictionary.messages[i])));
    PyList_SET_ITEM(roots.get(), static_cast<Py_ssize_t>(i), root.release());
  }
  KS_PY_ASSIGN(Ref registry, new_registry_object(std::make_shared<FixRegistry>(std::move(dictionary.registry))));
  // `O` adds a reference for the tuple, so the two Refs can release their own when the function
  // returns.
  return checked(Py_BuildValue("(OO)", registry.get(), roots.get()));
}

// ---- The class tables ----------------------------------------------------------------------

using M = Members<"FixRegistry">;

// The positions used in the methods follow these signature strings, counted after `$self`: for
// add_cfb_files, location is 0, pattern 1 and dialect 2. Reordering parameters here means changing
// the matching argument reads. Paired rows use one template, with `<false>` for the get_ member
// that answers None and `<true>` for the one that raises.
const MemberRow kFixRegistryMembers[] = {
    M::method<"from_fields(fields)", &fr_from_fields>("A new registry holding the given fields, each filed by its shape."),
    M::method<"from_handle(location)", &fr_from_handle>("The registry a registry folder states."),
    M::method<"add_field($self, field)", &fr_add_field>("Fold one field in; True when it was added."),
    M::method<"add_fields($self, fields)", &fr_add_fields>("Fold every field in; the added and merged counts."),
    M::method<"merge_with($self, other)", &fr_merge_with>("Fold another registry in; the added and merged counts."),
    M::method<"add_json_file($self, location)", &fr_add_json_file>(
        "Fold a registry document read from a file in; the added and merged counts."),
    M::method<"add_cfb_file($self, location, dialect=None)", &fr_add_cfb_file>(
        "Fold one VIveva dictionary file in; the added and merged counts."),
    M::method<"add_cfb_files($self, location, pattern, dialect=None)", &fr_add_cfb_files>(
        "Fold every VIveva file a pattern selects under a folder; the file, added and merged counts."),
    M::method<"from_cfb_file(location, dialect=None)", &fr_from_cfb_file>(
        "A new registry read from one VIveva file, and the message roots it declares."),
    M::method<"register_msgtype($self, spelling, name=None, description=None)", &fr_register_msgtype>(
        "Declare a message type; its view."),
    M::method<"get_msgtype($self, spelling)", &fr_msgtype<false>>("The message type a spelling reaches, or None."),
    M::method<"msgtype($self, spelling)", &fr_msgtype<true>>("The message type a spelling reaches."),
    M::method<"get_codeset($self, name)", &fr_codeset<false>>("The members of a code set, or None."),
    M::method<"codeset($self, name)", &fr_codeset<true>>("The members of a code set."),
    M::method<"codeset_of($self, field)", &fr_codeset_of>("The members of the code set a field reads by, or None."),
    M::method<"set_codeset($self, name, codes)", &fr_change_codeset<false>>(
        "Replace a code set's members; no codes remove the set."),
    M::method<"merge_codeset($self, name, codes)", &fr_change_codeset<true>>("Fold codes into a code set by value."),
    M::method<"remove_codeset($self, name)", &fr_remove_codeset>("Remove a code set; its members, or None."),
    M::method<"get_field_by_counter($self, tag)", &fr_by_counter<false>>("The group a counter tag opens, or None."),
    M::method<"field_by_counter($self, tag)", &fr_by_counter<true>>("The group a counter tag opens."),
    M::method<"from_json(document)", &fr_from_json>("The registry a registry document states."),
    M::method<"__deepcopy__($self, _memo)", &fr_deepcopy>(),
    M::method<"write_into($self, location)", &fr_write_into>("Write the registry into a registry folder."),
    M::method<"commit($self, location)", &fr_commit>(
        "Write the registry into a registry folder; what was written, skipped and removed."),
    M::method<"get_field_by_id($self, id)", &fr_by_id<false>>("The field of a FIX identifier, or None."),
    M::method<"field_by_id($self, id)", &fr_by_id<true>>("The field of a FIX identifier."),
    M::method<"get_field_by_tag($self, tag)", &fr_by_tag<false>>("The field of a tag, or None."),
    M::method<"field_by_tag($self, tag)", &fr_by_tag<true>>("The field of a tag."),
    M::method<"get_field_by_name($self, name)", &fr_by_name<false>>("The field of a name or alias, or None."),
    M::method<"field_by_name($self, name)", &fr_by_name<true>>("The field of a name or alias."),
    M::method<"get_field_by_path($self, path)", &fr_by_path<false>>("The field a dotted path reaches, or None."),
    M::method<"field_by_path($self, path)", &fr_by_path<true>>("The field a dotted path reaches."),
    M::method<"get_field($self, key)", &fr_get_field>("The field a tag, name or path reaches, or None."),
    M::method<"field($self, key)", &fr_field>("The field a tag, name or path reaches."),
    M::method<"insert($self, field)", &fr_insert>("File a definition by its shape; the one it replaced, or None."),
    M::method<"update($self, field)", &fr_update>("Merge a definition into the held one of its identity."),
    M::method<"remove($self, key)", &fr_remove>("Remove what a tag or name reaches; the removed field, or None."),
    M::method<"remove_by_id($self, id)", &fr_remove_by_id>("Remove the field of an identifier; it, or None."),
    M::method<"get($self, key, default=None, /)", &fr_get>("The field a tag, name or path reaches, or the default."),
    M::method<"codeset_names($self)", &fr_codeset_names>("The filed names of every code set."),
    M::method<"idmap_sources($self)", &fr_idmap_sources>("The identifier-map keys the fields declare."),
    M::method<"into_json($self)", &fr_into_json>("The registry document."),
    M::method<"stable_hash($self)", &fr_stable_hash>("A hash of the content, the same in every process."),
    M::method<"__reduce__($self)", &fr_reduce>(),
    M::method<"__copy__($self)", &fr_copy>(),
    M::method<"dialects($self)", &fr_dialects>("The dialects the definitions name."),
    M::constructor<"FixRegistry()", &fr_new>(),
    slot(Py_tp_repr, &unary_shim<&fr_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_richcompare, &richcompare_shim<&fr_compare>),
    slot(Py_tp_iter, &unary_shim<&fr_iter>),
    slot(Py_mp_subscript, &binary_shim<&required_match>),
    slot(Py_mp_length, &length_shim<&fr_len>),
    slot(Py_sq_contains, &contains_shim<&fr_contains>),
    slot(Py_nb_bool, &truth_shim<&fr_bool>),
};

// The size and the dealloc shim must name the same object type that `new_object` creates for this
// class, as memory is reserved by one and released by the other.
const ClassSpec kFixRegistrySpec{"FixRegistry",
                                 "One FIX dictionary: scalar fields, components and groups by tag, name or path.",
                                 nullptr,
                                 false,
                                 sizeof(FixRegistryObject),
                                 &dealloc_shim<FixRegistryObject>,
                                 kFixRegistryMembers};

using I = Members<"FixFieldIterator">;

// The iterator returns itself from iter(), so a loop that is broken off and started again on the
// same object continues where it stopped.
const MemberRow kFixFieldIteratorMembers[] = {
    I::method<"__length_hint__($self)", &walk_length_hint>(
        "What is left to walk: the registry cannot change while this holds it."),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &walk_next),
};

const ClassSpec kFixFieldIteratorSpec{"FixFieldIterator",
                                      nullptr,
                                      nullptr,
                                      false,
                                      sizeof(FieldWalkObject),
                                      &dealloc_shim<FieldWalkObject>,
                                      kFixFieldIteratorMembers};

}  // namespace

// The cells supply the Python types through `get_or_panic`, so they have to be filled before a
// registry is wrapped, compared or iterated.
TypeCell fix_registry_cell{kFixRegistrySpec};
TypeCell fix_field_iterator_cell{kFixFieldIteratorSpec};

// The share is taken as it comes. The callers above pass a freshly made registry, so the new
// object is its sole owner. Passing a share that is held elsewhere gives an object that can be
// read but not changed until the other holder lets go.
PyResult<Ref> new_registry_object(RegistryShare registry) {
  return new_object<FixRegistryObject>(fix_registry_cell.get_or_panic(), std::move(registry));
}

}  // namespace kestrum::py
