// The Python class Field: construction and state, the write gate's members,
// the free-text annotations, comparison, hashing, copies, pickling and the
// text forms.
#include <compare>
#include <optional>
#include <string>

#include "kestrum/datatype/field_text.h"
#include "kestrum/datatype/text.h"
#include "kestrum/error/quoted.h"
#include "kestrum/field/accessors.h"
#include "kestrum/field/difference.h"
#include "kestrum/field/equality.h"
#include "kestrum/json/writer.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/datatype/difference_iterator.h"
#include "kspy/field/args.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

// Views the receiver as its FieldObject. That object pairs the PyField state in `value` with the
// `borrow` guarding it, and the functions below take a borrow, or go through the write gate,
// before they touch `value` directly.
FieldObject* self_object(Borrowed self) { return as_object<FieldObject>(self); }

// Runs `read` on the state under a shared borrow of the object.
template <class F>
PyResult<Ref> read(Borrowed self, F&& read) {
  // The parameter `read` hides this function's own name, so the call at the end runs the callback
  // and is not a recursion.
  FieldObject* o = self_object(self);
  // The hold lives until the callback has returned, so a callback may build its Python result
  // straight from views into the state. If the borrow cannot be taken, the callback never runs.
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  // The callback gets a const reference: the borrow is shared, so nothing run through here may
  // change the state.
  return read(static_cast<const PyField&>(o->value));
}

// Reads an optional bool at position `i`, with `absent` as the default when the caller left it
// out. An explicit None counts as given, so it goes to the bool conversion and does not select the
// default. The value passed as `absent` has to agree with the default written in the member's
// signature text in the table below.
PyResult<bool> flag_argument(Call& c, std::size_t i, bool absent) {
  if (!c.given(i)) return absent;
  return c.get<bool>(i);
}

// A Field argument named by the call (the downcast gains the note).
PyResult<PyField> field_argument(Call& c, std::size_t i) {
  // The result is a PyField held by value, so callers can use it after any borrow of the argument
  // has ended and before they borrow `self`.
  PyResult<PyField> state = field_state(c.arg(i));
  // Only a failed conversion is annotated with the argument's name; a RuntimeError passes through
  // unchanged. The exception test sits behind `!state` because PyErr_ExceptionMatches may only be
  // called while an exception is set.
  if (!state && !PyErr_ExceptionMatches(PyExc_RuntimeError)) note_processing(c.name(i));
  return state;
}

// The core field a caller describes: the name, the data type, the flag and
// the pairs, validated entry by entry and then as a whole field.
PyResult<Field> build_field(Text name, DataType dtype, bool nullable,
                            std::optional<std::vector<std::pair<Text, Text>>> pairs) {
  // The first build carries no metadata. `name` and `dtype` are moved from here, so the later
  // steps must read them back from `built`.
  Field built = field::new_field(std::move(name), std::move(dtype), nullable);
  // An empty optional means that no metadata was passed and skips this step. An optional holding
  // an empty list still goes through it and ends in a field built with whatever map the empty list
  // gives.
  if (pairs) {
    // Entry errors surface here, before the whole-field check, so a bad pair is reported as such
    // even when the field would also fail as a whole.
    Result<metadata::Metadata> map = field::metadata_core_from_entries(std::span<const std::pair<Text, Text>>(*pairs));
    if (!map) return render_error(std::move(map.error()));
    // A second field is built from the first one's name and data type, since the parameters no
    // longer hold them. The right-hand side is complete before it replaces `built`, so reading
    // from `built` in the same statement is fine.
    built = field::new_field_with_metadata(built.name(), built.dtype(), nullable, std::move(*map));
  }
  // Runs with or without metadata, because the combination of name, data type and flag can be
  // refused on its own.
  if (Status valid = field::validate_field(built); !valid) return render_error(std::move(valid.error()));
  return built;
}

// ---- Construction and state ---------------------------------------------------

PyResult<Ref> f_new(PyTypeObject* type, Call& c) {
  // The conversion order is name, nullable, dtype, metadata, which is not the signature's order.
  // With several bad arguments the first in this order decides the error: if both `dtype` and
  // `nullable` are unusable, the caller hears about `nullable`.
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  // Takes an owned copy at once, so the name no longer depends on the view while the remaining
  // arguments are converted.
  Text owned_name = Text::copy_unchecked(name);
  KS_PY_ASSIGN(bool nullable, flag_argument(c, 2, true));
  KS_PY_ASSIGN(DataType dtype, data_type_from_python(c.arg(1)));
  std::optional<std::vector<std::pair<Text, Text>>> pairs;
  // An explicit `metadata=None` is treated like an omitted argument, so `pairs` stays empty and
  // build_field skips the metadata step.
  if (c.given(3) && c.arg(3).get() != Py_None) {
    // The second source of pairs is left empty because the constructor takes no keyword entries;
    // f_set_metadata passes its `**kwargs` in that place.
    KS_PY_ASSIGN(pairs, metadata_pairs_from_python(c.arg(3), Borrowed()));
  }
  KS_PY_ASSIGN(Field built, build_field(std::move(owned_name), std::move(dtype), nullable, std::move(pairs)));
  // Passes on the type that Python asked for, where the factories below use the overload without a
  // type. Only the core field is given, so the rest of PyField starts from its defaults.
  return new_field_object(type, PyField{std::move(built)});
}

// Converts argument `i` to text and parses it as a field. A parse failure is turned into a Python
// exception here, so the caller only has to pass the failure on.
PyResult<Field> parse_text_argument(Call& c, std::size_t i) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(i));
  Result<Field> parsed = datatype::parse_field_text(text);
  if (!parsed) return render_error(std::move(parsed.error()));
  return std::move(*parsed);
}

// Inverse of f_str: it accepts the text that `str(field)` produces, which is also the text quoted
// inside `repr(field)`.
PyResult<Ref> f_from_str(Call& c) {
  KS_PY_ASSIGN(Field parsed, parse_text_argument(c, 0));
  return new_field_object(std::move(parsed));
}

// Counterpart of f_reduce, whose two-element argument tuple arrives here as `value` and
// `read_only`. Both arguments are converted before the text is parsed, so a bad flag is reported
// ahead of bad text.
PyResult<Ref> f_from_pickle(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(bool read_only, c.get<bool>(1));
  Result<Field> parsed = datatype::parse_field_text(text);
  if (!parsed) return render_error(std::move(parsed.error()));
  // The first flag restores the frozen state, the second is the hash lock. The lock starts false
  // because the new object has not been hashed yet and so is no dictionary key; the first `hash()`
  // on it sets the lock again.
  return new_field_object(std::move(*parsed), read_only, false);
}

// The Python string is made inside the callback, while the shared borrow still protects the name
// that the view points into.
PyResult<Ref> f_name(Borrowed self) {
  return read(self, [](const PyField& f) { return py_text(f.value.name().view()); });
}

PyResult<Ref> f_nullable(Borrowed self) {
  return read(self, [](const PyField& f) { return bool_object(f.value.nullable()); });
}

// A snapshot of the data type: its own mutators refuse, and a change of it
// never reaches the field.
PyResult<Ref> f_dtype(Borrowed self) {
  // The field's own `read_only` travels into the snapshot as its last member. A snapshot taken
  // before `_freeze()` therefore keeps the old flag, and one taken afterwards carries the new one.
  return read(self, [](const PyField& f) {
    return new_data_type_object(data_type_cell.get_or_panic(), PyDataType{f.value.dtype(), false, true, f.read_only});
  });
}

// Takes no borrow and reads no state: the view is given the object itself, which is what makes it
// live. A change made through the field later on shows up in a view obtained earlier.
PyResult<Ref> f_metadata(Borrowed self) { return new_field_metadata_view(self); }

// The setters that convert their argument after the exclusive borrow and
// before the gate's checks.
template <class T, class Apply>
PyResult<Ref> convert_then_change(Call& c, Apply&& apply) {
  // Three failures are possible before `apply` runs, in a fixed order: the object is in use, the
  // argument has the wrong type, the field is not writable. So a wrong type given to a frozen
  // field raises the type error. f_set_dtype and f_set_metadata differ, since they pass the whole
  // gate before they convert.
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // For text, `value` is a view into the argument, so `apply` has to copy what it wants to keep
  // and must not store the view.
  KS_PY_ASSIGN(T value, c.get<T>(0));
  // Must stay ahead of `apply`: this is the check that keeps a frozen or hashed field from
  // changing, and nothing after it looks at those flags again.
  KS_PY_TRY(check_field_writable(o->value));
  KS_PY_TRY(apply(o->value.value, value));
  return Ref::none();
}

// Renaming cannot be refused by the core call, so the callback reports success unconditionally.
// The checks before it, in convert_then_change, are the only ones that can stop a rename.
PyResult<Ref> f_set_name(Call& c) {
  return convert_then_change<std::string_view>(c, [](Field& f, std::string_view name) -> PyStatus {
    f.set_name(name);
    return {};
  });
}

// Goes through the core helper instead of writing the flag directly. The helper has no result to
// inspect, so once the value is converted and the field proves writable, the change succeeds.
PyResult<Ref> f_set_nullable(Call& c) {
  return convert_then_change<bool>(c, [](Field& f, bool nullable) -> PyStatus {
    field::set_field_nullable(f, nullable);
    return {};
  });
}

// Opens the write gate first and converts afterwards, so an unwritable field is reported before an
// unusable data type. The exclusive borrow is held during the conversion, so Python code run by it
// cannot read or change this field. `f.set_dtype(f.dtype)` is no conflict, because the `dtype`
// getter has returned its snapshot and released its borrow by then.
PyResult<Ref> f_set_dtype(Call& c) {
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
  KS_PY_ASSIGN(DataType dtype, data_type_from_python(c.arg(0)));
  // The data type can be valid in itself and still be refused by this particular field, so the
  // status has to be checked even after a successful conversion.
  if (Status set = field::set_field_dtype(o->value.value, std::move(dtype)); !set)
    return render_error(std::move(set.error()));
  return Ref::none();
}

// Replaces the whole mapping instead of merging into it. The positional mapping and the `**kwargs`
// are gathered into one list of pairs first, and only the complete list is handed to the core, in
// a single call. A conversion error in a late pair therefore leaves the field untouched.
PyResult<Ref> f_set_metadata(Call& c) {
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
  KS_PY_ASSIGN(auto pairs, metadata_pairs_from_python(c.arg(0), c.star_star()));
  // The span only borrows the pairs; `pairs` is a local that outlives the call, so the core reads
  // live memory.
  if (Status set = field::set_metadata(o->value.value, std::span<const std::pair<Text, Text>>(pairs)); !set)
    return render_error(std::move(set.error()));
  return Ref::none();
}

// Runs the same whole-field check as build_field, but on the current state, which may have gone
// through setters since construction. It changes nothing, returns None for a valid field and
// raises otherwise, so it also works on a frozen or hashed field.
PyResult<Ref> f_validate(Borrowed self) {
  return read(self, [](const PyField& f) -> PyResult<Ref> {
    if (Status valid = field::validate_field(f.value); !valid) return render_error(std::move(valid.error()));
    return Ref::none();
  });
}

// Takes the exclusive borrow directly and not through the write gate, so a field already locked by
// hashing can still be frozen and a second call is harmless. Nothing here resets the flag; copies
// and pickles carry it along.
PyResult<Ref> f_freeze(Borrowed self) {
  FieldObject* o = self_object(self);
  // Exclusive because the flag is part of the state that readers see: it cannot flip while a
  // shared borrow is out.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  o->value.read_only = true;
  return Ref::none();
}

// ---- Free-text annotations ------------------------------------------------------

template <FixedString Key>
PyResult<Ref> f_text_property(Borrowed self) {
  // `Key` is a template argument, so each annotation gets a function of its own whose address fits
  // a row of the member table. `comment` reads the entry "comment", while `etag` reads
  // "HTTP:etag".
  return read(self, [](const PyField& f) -> PyResult<Ref> {
    std::optional<Text> value = metadata::metadata_get(f.value.metadata_map(), std::string_view(Key.view()));
    // Only a missing entry gives None. An entry that holds an empty string comes back as an empty
    // string, so callers can tell the two apart.
    if (!value) return Ref::none();
    return py_text(value->view());
  });
}

// Writer for the entry that f_text_property reads under the same key. It inherits the check order
// of convert_then_change: borrow, text conversion, writability, and only then the store.
template <FixedString Key>
PyResult<Ref> f_set_text_property(Call& c) {
  return convert_then_change<std::string_view>(c, [](Field& f, std::string_view value) -> PyStatus {
    // On success the optional inside the result is not needed and is dropped; only a refusal by
    // the core is passed on, as a Python exception.
    Result<std::optional<Text>> set = field::set_metadata_entry(f, Key.view(), value);
    if (!set) return render_error(std::move(set.error()));
    return {};
  });
}

// Removes the entry under `Key` and returns the text it held, so the caller can put it back. With
// no argument to convert it goes straight through the write gate, which means a frozen field
// refuses even when there is no such entry to remove.
template <FixedString Key>
PyResult<Ref> f_remove_text_property(Borrowed self) {
  FieldObject* o = self_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
  std::optional<Text> removed = field::remove_field_metadata(o->value.value, Key.view());
  // Removing an absent entry is not an error: it answers None, so a repeated call succeeds.
  if (!removed) return Ref::none();
  return py_text(removed->view());
}

// ---- Comparison, hashing, copies, pickling ----------------------------------------

// Fields order by name first; two fields of one kind then by nullability
// (non-nullable first); the rest is the core's order of fields.
int field_order(const Field& a, const Field& b) {
  // The name decides before anything else, by plain comparison of the text with no locale or case
  // folding: "Z" sorts before "a".
  if (auto c = a.name().view() <=> b.name().view(); c != 0) return c < 0 ? -1 : 1;
  // For two fields named "id" with the same tag, the non-nullable one gives -1 against the
  // nullable one and 1 the other way round. With different tags the flag is skipped here and the
  // core order below decides.
  if (a.tag() == b.tag() && a.nullable() != b.nullable()) return a.nullable() ? 1 : -1;
  // Reached when name and, within one tag, nullability agree. Folds the core's ordering to -1, 0
  // or 1; 0 is what makes two fields equal under `==`, so whatever the core order looks at counts
  // for equality too.
  auto c = a <=> b;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Serves all six comparison operators. For a foreign type it answers NotImplemented, so Python
// tries the other operand and then falls back: `field == 3` becomes False and `field < 3` raises
// TypeError.
PyResult<Ref> f_compare(Borrowed self, Borrowed other, int op) {
  if (!is_field(other)) return not_implemented();
  FieldObject* a = self_object(self);
  FieldObject* b = self_object(other);
  // Both borrows are shared so that comparing a field with itself, where `a` and `b` are one
  // object, does not lock itself out. They are held until the order is known.
  KS_PY_ASSIGN(SharedBorrow hold_a, SharedBorrow::take(a->borrow));
  KS_PY_ASSIGN(SharedBorrow hold_b, SharedBorrow::take(b->borrow));
  // One three-way order answers any operator: an order of -1 makes `<`, `<=` and `!=` true and the
  // other three false.
  return compare_answer(field_order(a->value.value, b->value.value), op);
}

// Unlike `==`, this accepts only a Field as the other side, raises for anything else, and can
// leave metadata out. The other field's state is fetched before `self` is borrowed, so
// `f.equals(f)` never needs two borrows at once.
PyResult<Ref> f_equals(Call& c) {
  KS_PY_ASSIGN(PyField other, field_argument(c, 0));
  KS_PY_ASSIGN(bool with_metadata, flag_argument(c, 1, true));
  return read(c.self(), [&](const PyField& f) {
    return bool_object(field::field_equals(f.value, other.value, with_metadata));
  });
}

// The argument goes through field_from_python, a conversion, where f_equals insists on a Field
// object. It is converted before `self` is borrowed, so Python code run by the conversion may
// still use this field. The name and the flag are compared first, and the walk through the data
// types runs only when both agree.
PyResult<Ref> f_layout_eq(Call& c) {
  KS_PY_ASSIGN(Field other, field_from_python(c.arg(0)));
  return read(c.self(), [&](const PyField& f) {
    const Field& a = f.value;
    return bool_object(a.name().view() == other.name().view() && a.nullable() == other.nullable() &&
                       field::datatype_layout_eq(a.dtype(), other.dtype(), true));
  });
}

// The text the layout hash covers: name, data type and nullability only.
std::string layout_text(const Field& f) {
  // The result has the shape `field("id",T,nullable=false)`, with T standing for the data type's
  // text. This text is the input of the stable layout hash, so any change to the punctuation or
  // the order of its parts changes the hash of every field.
  std::string out = "field(";
  // The name is written as a quoted, escaped JSON string, so a name containing a comma or a quote
  // cannot run into the data type that follows and make two different layouts read the same.
  json::write_json_string(out, f.name().view());
  out.push_back(',');
  datatype::write_datatype_text(out, f.dtype());
  // The flag is spelled out in both cases, so the text states it explicitly and no default is
  // implied.
  out.append(f.nullable() ? ",nullable=true)" : ",nullable=false)");
  return out;
}

// Hashing locks the object: from then on it may be a dictionary key or a set
// member, so it must not change.
PyResult<uint64_t> f_hash(Borrowed self) {
  FieldObject* o = self_object(self);
  // Exclusive although hashing looks like a read, because it sets `hashed`. Hashing a field while
  // something holds a shared borrow of it, for example from inside a `_repr_pretty_` printer,
  // therefore fails with the borrow error.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // Set before the text is made and never cleared on this object. To get a field that can be
  // changed again, take a copy, which starts unhashed unless the original was also frozen with
  // `_freeze()`, since that flag is kept.
  o->value.hashed = true;
  // Uses the same text as f_stable_hash. Python's own hash is a signed value and this one is
  // unsigned 64-bit, so `hash(f)` need not show the same number as `f.stable_hash()`.
  return stable_text_hash(field::field_to_text(o->value.value));
}

// Gives the number without the lock: it only needs a shared borrow, does not set `hashed`, and
// leaves the field as writable as before. A later change to the field can then change the number.
PyResult<Ref> f_stable_hash(Borrowed self) {
  return read(self, [](const PyField& f) {
    return checked(PyLong_FromUnsignedLongLong(stable_text_hash(field::field_to_text(f.value))));
  });
}

// Like f_stable_hash, but over layout_text, which leaves out this field's own metadata. Two fields
// that differ only in their comment get the same value here.
PyResult<Ref> f_stable_layout_hash(Borrowed self) {
  return read(self, [](const PyField& f) {
    return checked(PyLong_FromUnsignedLongLong(stable_text_hash(layout_text(f.value))));
  });
}

// Copies are plain Field objects that keep read_only and start unhashed.
PyResult<Ref> copy_of(Borrowed self) {
  // Works from a state held by value, so the move below empties this local and not the original
  // object.
  KS_PY_ASSIGN(PyField state, field_state(self));
  return new_field_object(std::move(state.value), state.read_only, false);
}

// The shallow copy already has a state of its own, so `__copy__` and `__deepcopy__` share one
// implementation.
PyResult<Ref> f_copy(Borrowed self) { return copy_of(self); }
// The memo argument is not consulted. `copy.deepcopy` records the result itself, so a field
// reached twice within one deep copy is still copied once.
PyResult<Ref> f_deepcopy(Call& c) { return copy_of(c.self()); }

// Answers pickle with a callable and its arguments. A frozen field gives `(Field._from_pickle,
// (text, True))`, and unpickling calls f_from_pickle with that text and flag. The hash lock is
// left out, so a field that had been used as a dictionary key comes back unlocked.
PyResult<Ref> f_reduce(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  KS_PY_ASSIGN(Ref text, py_text(field::field_to_text(state.value)));
  PyTypeObject* type = field_cell.get_or_panic();
  // The attribute name has to match the `_from_pickle` row in the member table. It also ends up in
  // stored pickles, so renaming the method would make existing ones unreadable.
  KS_PY_ASSIGN(Ref from_pickle, checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "_from_pickle")));
  // The "O" codes take references of their own, so the local Refs may release theirs when this
  // returns. The inner parentheses make the argument tuple that pickle expects as the second
  // element.
  return checked(Py_BuildValue("(O(OO))", from_pickle.get(), text.get(), state.read_only ? Py_True : Py_False));
}

// ---- Text forms and differences ------------------------------------------------------

PyResult<Ref> f_str(Borrowed self) {
  // Uses the compact text that f_from_str parses, so this form has to remain parseable; the
  // readable layout belongs to f_pretty.
  return read(self, [](const PyField& f) { return py_text(field::field_to_text(f.value)); });
}

// Wraps the `str` form in a call, giving a Python expression that rebuilds the field. The field's
// text contains quotes of its own, so it goes through write_quoted and is not pasted between two
// quote characters.
PyResult<Ref> f_repr(Borrowed self) {
  return read(self, [](const PyField& f) {
    std::string out = "Field.from_str(";
    write_quoted(out, field::field_to_text(f.value));
    out.push_back(')');
    return py_text(out);
  });
}

// Shares its rendering call with f_repr_pretty, so `pretty()` and the notebook display show the
// same text.
PyResult<Ref> f_pretty(Borrowed self) {
  return read(self, [](const PyField& f) { return py_text(datatype::field_display(f.value, true)); });
}

// The printer runs while the field is under a shared borrow, so a printer
// that tries to change the field meets the borrow error.
PyResult<Ref> f_repr_pretty(Call& c) {
  // The value is not used, but converting it still rejects a call whose second argument is no
  // bool, and does so before the printer is touched.
  KS_PY_ASSIGN(bool cycle, c.get<bool>(1));
  (void)cycle;
  return read(c.self(), [&](const PyField& f) -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref text, py_text(datatype::field_display(f.value, true)));
    // The printer is whatever object the caller passed; all it needs is a `text` method that takes
    // one string. A missing method raises through `checked`, as does an exception from the call
    // itself.
    KS_PY_ASSIGN(Ref method, checked(PyObject_GetAttrString(c.arg(0).get(), "text")));
    // Only success matters here. The printer's return value is released and the method answers
    // None.
    KS_PY_ASSIGN(Ref answer, checked(PyObject_CallOneArg(method.get(), text.get())));
    return Ref::none();
  });
}

// Shared first half of f_show_diffs and f_show_diff: it reads the arguments, then starts the walk
// from this field to the other. The two callers differ in the default for `return_equal`, which is
// False for the iterator and True for the joined text, matching their signatures in the table.
PyResult<field::DifferenceWalk> difference_walk(Call& c, bool return_equal_default) {
  KS_PY_ASSIGN(PyField other, field_argument(c, 0));
  KS_PY_ASSIGN(bool with_metadata, flag_argument(c, 1, true));
  KS_PY_ASSIGN(bool return_equal, flag_argument(c, 2, return_equal_default));
  FieldObject* o = self_object(c.self());
  // The borrow covers only the start of the walk and ends when this returns, so an iterator that a
  // caller keeps around does not block later writes to the field.
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  field::DifferenceWalk walk = field::start_field_differences(o->value.value, other.value, with_metadata);
  // Set on the finished walk because start_field_differences does not take it. It matters only
  // when the two fields match: the walk then reports the equal marker if this is true, and nothing
  // if it is false.
  walk.return_equal = return_equal;
  return walk;
}

// Hands the walk to a Python iterator, so the lines can be taken one at a time. For two equal
// fields and the default flag the iteration is empty.
PyResult<Ref> f_show_diffs(Call& c) {
  KS_PY_ASSIGN(field::DifferenceWalk walk, difference_walk(c, false));
  return new_difference_iterator(std::move(walk));
}

// Runs the walk to its end and returns one string. For two equal fields the default gives the
// equal marker, and `return_equal=False` gives an empty string.
PyResult<Ref> f_show_diff(Call& c) {
  KS_PY_ASSIGN(field::DifferenceWalk walk, difference_walk(c, true));
  return py_text(field::join_differences(std::move(walk)));
}

// ---- The class table ----------------------------------------------------------------

using M = Members<"Field">;

constexpr const char* kMetadataDoc =
    "A live mapping view of this field's metadata.\n\n"
    "Item access on a Field reaches a nested child, so metadata is reached\n"
    "through this view. It carries the whole mapping protocol (`get`, `keys`,\n"
    "`values`, `items`, `update`, `clear`) and is live, not a snapshot.";

// Binds each Python name to its function. In a `M::method` row the signature text is also the
// contract for argument positions: `$self` is not counted, so `metadata` in `Field(name, dtype,
// nullable=True, metadata=None)` is argument 3 in f_new. Reordering parameters or changing a
// default here needs the same change in the function. An annotation's `set_`, `remove_` and getter
// rows must name the same key, or they would work on different entries. The hash and comparison
// slots belong together, since Python does not inherit a hash for a type that defines only
// comparison.
const MemberRow kFieldMembers[] = {
    M::method<"from_value(value)", &f_from_value>(),
    M::method<"from_pyhint(name, hint, metadata=None)", &f_from_pyhint>(
        "Infers a native field from a name and Python type annotation."),
    M::method<"from_str(value)", &f_from_str>(),
    M::method<"_from_pickle(value, read_only)", &f_from_pickle>(
        "Rebuild pickle state without carrying a transient hash lock."),
    M::method<"from_arrow(value)", &f_from_value>(),
    M::method<"from_arrow_schema(schema, name='row')", &f_from_arrow_schema>(
        "Imports one complete Arrow schema, under the system's Arrow IPC metadata rules, as a non-nullable "
        "struct field."),
    M::method<"from_json(value)", &f_from_json>(),
    M::method<"into_json($self, *, indent=None)", &f_into_json>("Serialize as deterministic structural JSON."),
    M::method<"into_json_bytes($self, *, indent=None)", &f_into_json_bytes>("Serialize to structural JSON bytes."),
    M::method<"from_dict(value)", &f_from_dict>("Read this value back from a plain structural mapping."),
    M::method<"from_yaml(value)", &f_from_yaml>("Deserialize and validate from structural YAML."),
    M::method<"from_toml(value)", &f_from_toml>("Deserialize and validate from structural TOML."),
    M::method<"into_yaml($self, *, indent=...)", &f_into_yaml>("Serialize as YAML: block style, one key per line."),
    M::method<"into_toml($self, *, indent=None)", &f_into_toml>("Serialize as TOML."),
    M::method<"into_dataclass($self, name=None, *, module=None)", &f_into_dataclass>(
        "Builds a plain dataclass whose fields follow this native Struct field."),
    M::method<"_repr_pretty_($self, printer, _cycle)", &f_repr_pretty>(
        "The readable rendering, for `IPython` and notebook cells."),
    M::method<"set_name($self, value)", &f_set_name>(
        "Replace the physical name this field is stored under.\n\nA populated Arrow projection is invalidated "
        "once, and only when the\nname actually changes."),
    M::method<"set_dtype($self, value)", &f_set_dtype>(
        "Replace the datatype, validated against this field's own declarations.\n\nA refused datatype - one that "
        "contradicts the field's dictionary\noptions - leaves the field exactly as it was."),
    M::method<"set_nullable($self, value)", &f_set_nullable>("Replace whether a value of this field may be absent."),
    M::method<"set_dictionary_options($self, id, is_ordered)", &f_set_dictionary_options>(),
    M::method<"set_parquet_field_id($self, id)", &f_set_parquet_field_id>(),
    M::method<"field_by_parquet_field_id($self, id)", &f_field_by_parquet_field_id>(),
    M::method<"assign_parquet_field_ids($self, start=...)", &f_assign_parquet_field_ids>(),
    M::method<"set_init($self, init)", &f_set_init>(
        "Declare whether a constructor may supply a value for this field.\n\n`True` removes the reserved key rather "
        "than storing a redundant default,\nso two schemas that say the same thing stay equal."),
    M::method<"set_string_enum($self, value)", &f_set_string_enum>(),
    M::method<"set_alias($self, value)", &f_set_text_property<"alias">>(),
    M::method<"set_comment($self, value)", &f_set_text_property<"comment">>(),
    M::method<"set_display($self, value)", &f_set_text_property<"display">>(),
    M::method<"set_description($self, value)", &f_set_text_property<"description">>(),
    M::method<"get_property($self, scheme, name)", &f_get_property>(),
    M::method<"has_property($self, scheme, name)", &f_has_property>(),
    M::method<"set_property($self, scheme, name, value)", &f_set_property>(),
    M::method<"remove_property($self, scheme, name)", &f_remove_property>(),
    M::method<"property_iter($self, scheme)", &f_property_iter>(),
    M::method<"clear_properties($self, scheme)", &f_clear_properties>(),
    M::method<"protocol($self, scheme)", &f_protocol>(
        "Returns one protocol's properties as a live view of this field.\n\nThe scheme accepts every spelling "
        "`get_property` accepts, so `HTTPS`\nselects the one canonical `HTTP:` namespace."),
    M::method<"set_content_length($self, value)", &f_set_content_length>(),
    M::method<"set_accept($self, value)", &f_set_text_property<"HTTP:accept">>(),
    M::method<"set_accept_encoding($self, value)", &f_set_text_property<"HTTP:accept-encoding">>(),
    M::method<"set_accept_language($self, value)", &f_set_text_property<"HTTP:accept-language">>(),
    M::method<"set_accept_ranges($self, value)", &f_set_text_property<"HTTP:accept-ranges">>(),
    M::method<"set_cache_control($self, value)", &f_set_text_property<"HTTP:cache-control">>(),
    M::method<"set_content_disposition($self, value)", &f_set_text_property<"HTTP:content-disposition">>(),
    M::method<"set_content_encoding($self, value)", &f_set_text_property<"HTTP:content-encoding">>(),
    M::method<"set_content_language($self, value)", &f_set_text_property<"HTTP:content-language">>(),
    M::method<"set_content_location($self, value)", &f_set_text_property<"HTTP:content-location">>(),
    M::method<"set_content_range($self, value)", &f_set_text_property<"HTTP:content-range">>(),
    M::method<"set_content_type($self, value)", &f_set_text_property<"HTTP:content-type">>(),
    M::method<"set_etag($self, value)", &f_set_text_property<"HTTP:etag">>(),
    M::method<"set_expires($self, value)", &f_set_text_property<"HTTP:expires">>(),
    M::method<"set_last_modified($self, value)", &f_set_text_property<"HTTP:last-modified">>(),
    M::method<"set_range($self, value)", &f_set_text_property<"HTTP:range">>(),
    M::method<"set_vary($self, value)", &f_set_text_property<"HTTP:vary">>(),
    M::method<"equals($self, other, with_metadata=True)", &f_equals>(
        "Compare recursively, optionally ignoring metadata on every Field."),
    M::method<"show_diffs($self, other, with_metadata=True, return_equal=False)", &f_show_diffs>(
        "Iterate stable, terminal-readable recursive difference lines."),
    M::method<"show_diff($self, other, with_metadata=True, return_equal=True)", &f_show_diff>(
        "Join every recursive difference line.\n\n``return_equal`` reports the equal marker instead of an empty\n"
        "string when the two values match."),
    M::method<"into_scheme_compat($self, target)", &f_into_scheme_compat>(
        "Returns a recursively normalized field for a named compatibility target."),
    M::method<"set_partition($self, partition)", &f_set_partition>(),
    M::method<"with_partition_fields($self, names)", &f_with_partition_fields>(),
    M::method<"merge_with($self, other, upscale=True)", &f_merge_with>(),
    M::method<"without_fields($self, names)", &f_without_fields>(),
    M::method<"require_struct($self)", &f_require_struct>(),
    M::method<"validate_struct_root($self)", &f_validate_struct_root>(
        "Require what a record schema root is: valid, non-null, and a struct."),
    M::method<"unnest_fields($self)", &f_unnest_fields>(),
    M::method<"explode_fields($self)", &f_explode_fields>(),
    M::method<"layout_eq($self, other)", &f_layout_eq>(
        "Compare name, nullability, and nested layout, ignoring all metadata.\n\nThis is what two schemas agreeing "
        "on storage means, as opposed to\n`==`, which also compares every property either one carries."),
    M::method<"index_of($self, name)", &f_index_of>(),
    M::method<"get_field_at($self, index)", &f_get_field_at>(),
    M::method<"get_field_by_path($self, path)", &f_get_field_by_path>(),
    M::method<"get_field($self, key=None, *, idx=None, path=None)", &f_get_field>(),
    M::method<"field_at($self, index)", &f_field_at>(),
    M::method<"field_by_path($self, path)", &f_field_by_path>(),
    M::method<"field($self, key=None, *, idx=None, path=None)", &f_field>(),
    M::method<"set_field_at($self, index, child)", &f_set_field_at>(),
    M::method<"set_field_by_path($self, path, child)", &f_set_field_by_path>(),
    M::method<"set_field($self, key=None, child=None, *, idx=None, path=None)", &f_set_field>(),
    M::method<"remove_field_at($self, index)", &f_remove_field_at>(),
    M::method<"remove_field_by_path($self, path)", &f_remove_field_by_path>(),
    M::method<"remove_field($self, key=None, *, idx=None, path=None)", &f_remove_field>(),
    M::method<"__deepcopy__($self, _memo)", &f_deepcopy>(),
    M::method<"into_arrow_schema($self)", &f_into_arrow_schema>(
        "Projects a complete struct root as an Arrow transport schema, keeping the reserved dictionary-id entry "
        "out of field metadata."),
    M::method<"default_pyhint($self)", &f_default_pyhint>(
        "Returns the cached Python annotation corresponding to this Field."),
    M::method<"scalar($self, value)", &f_scalar>(
        "Check one value against this field and restate it as the field declares."),
    M::method<"validate_value($self, value)", &f_validate_value>(
        "Check one row against this struct root, raising `ValueError` on a miss."),
    M::method<"from_natural_value($self, value)", &f_from_natural_value>(
        "Recover this field's typed value from a natural text-shaped one."),
    M::method<"canonicalize_value($self, value)", &f_canonicalize_value>(
        "Check one row and restate it in the exact form this root stores."),
    M::method<"arrow_scalar($self, value, *, safe=True)", &f_arrow_scalar>(
        "Constructs a `PyArrow` scalar with this field's exact datatype."),
    M::method<"apply_arrow_batch($self, value, *, digest=True, transform=True, cast=True, safe=True, "
              "nullability='default', representation='value')",
              &f_apply_arrow_batch>("Applies this schema's metadata-declared columns to one `RecordBatch`."),
    M::method<"apply_arrow_schema($self, value, *, digest=True, transform=True, cast=True, safe=True, "
              "nullability='default', representation='value')",
              &f_apply_arrow_schema>("Answers the `pyarrow.Schema` `apply_arrow_batch` produces, with no rows."),
    M::method<"apply_arrow_reader($self, value, *, digest=True, transform=True, cast=True, safe=True, "
              "nullability='default', representation='value')",
              &f_apply_arrow_reader>("Wraps a `pyarrow.RecordBatchReader` so every batch it yields is applied."),
    M::method<"default_scalar($self)", &f_default_scalar>(
        "Returns the core-selected Field default as one generic `Scalar`.\n\nA default is answered as the same "
        "`Scalar` every other value of the system is,\nso reading it, building an array of it or feeding it to a "
        "cast uses\nthe one conversion vocabulary."),
    M::method<"validate($self)", &f_validate>("Re-check the recursive datatype and this field's own declarations."),
    M::method<"into_arrow($self)", &f_into_arrow>(),
    M::method<"into_dict($self)", &f_into_dict>("Project this value onto a plain structural mapping."),
    M::method<"pretty($self)", &f_pretty>(
        "A readable, indented rendering of this value and everything under it.\n\n`str` and `repr` are unchanged - "
        "the compact constructor form, which\nround-trips through `from_str` - because that is what a Python "
        "reader\nexpects of `repr` and what the parsers depend on. This is the form for\na human looking at a "
        "schema three levels deep."),
    M::method<"only_digest_fields($self)", &f_only_digest_fields>(),
    M::method<"only_partition_fields($self)", &f_only_partition_fields>(),
    M::method<"without_partition_fields($self)", &f_without_partition_fields>(),
    M::method<"remove_parquet_field_id($self)", &f_remove_parquet_field_id>(),
    M::method<"max_parquet_field_id($self)", &f_max_parquet_field_id>(),
    M::method<"remove_string_enum($self)", &f_remove_string_enum>(),
    M::method<"remove_alias($self)", &f_remove_text_property<"alias">>(),
    M::method<"remove_comment($self)", &f_remove_text_property<"comment">>(),
    M::method<"remove_display($self)", &f_remove_text_property<"display">>(),
    M::method<"remove_description($self)", &f_remove_text_property<"description">>(),
    M::method<"remove_content_length($self)", &f_remove_content_length>(),
    M::method<"set_location($self, value)", &f_set_location>(),
    M::method<"remove_location($self)", &f_remove_location>(),
    M::method<"set_http_location($self, value)", &f_set_http_location>(),
    M::method<"remove_http_location($self)", &f_remove_http_location>(),
    M::method<"set_mime_type($self, value)", &f_set_mime_type>(),
    M::method<"remove_mime_type($self)", &f_remove_mime_type>(),
    M::method<"set_media_type($self, value)", &f_set_media_type>(),
    M::method<"remove_media_type($self)", &f_remove_media_type>(),
    M::method<"remove_accept($self)", &f_remove_text_property<"HTTP:accept">>(),
    M::method<"remove_accept_encoding($self)", &f_remove_text_property<"HTTP:accept-encoding">>(),
    M::method<"remove_accept_language($self)", &f_remove_text_property<"HTTP:accept-language">>(),
    M::method<"remove_accept_ranges($self)", &f_remove_text_property<"HTTP:accept-ranges">>(),
    M::method<"remove_cache_control($self)", &f_remove_text_property<"HTTP:cache-control">>(),
    M::method<"remove_content_disposition($self)", &f_remove_text_property<"HTTP:content-disposition">>(),
    M::method<"remove_content_encoding($self)", &f_remove_text_property<"HTTP:content-encoding">>(),
    M::method<"remove_content_language($self)", &f_remove_text_property<"HTTP:content-language">>(),
    M::method<"remove_content_location($self)", &f_remove_text_property<"HTTP:content-location">>(),
    M::method<"remove_content_range($self)", &f_remove_text_property<"HTTP:content-range">>(),
    M::method<"remove_content_type($self)", &f_remove_text_property<"HTTP:content-type">>(),
    M::method<"remove_etag($self)", &f_remove_text_property<"HTTP:etag">>(),
    M::method<"remove_expires($self)", &f_remove_text_property<"HTTP:expires">>(),
    M::method<"remove_last_modified($self)", &f_remove_text_property<"HTTP:last-modified">>(),
    M::method<"remove_range($self)", &f_remove_text_property<"HTTP:range">>(),
    M::method<"remove_vary($self)", &f_remove_text_property<"HTTP:vary">>(),
    M::method<"_freeze($self)", &f_freeze>("Makes a cached class field immutable at the Python boundary."),
    M::method<"stable_layout_hash($self)", &f_stable_layout_hash>(
        "The cross-language hash of name, datatype, and nullability alone.\n\nThis is the hash counterpart of "
        "`layout_eq`, as `stable_hash` is of\n`==`."),
    M::method<"stable_hash($self)", &f_stable_hash>(),
    M::method<"__reduce__($self)", &f_reduce>(),
    M::method<"__copy__($self)", &f_copy>(),
    M::method<"set_metadata($self, values=None, /, **kwargs)", &f_set_metadata>(
        "Replace every metadata entry with exactly these, atomically.\n\nThe live `metadata` view mutates entry by "
        "entry; this validates the\nwhole replacement first, so a rejected entry leaves the field with the\nentries "
        "it already had rather than a half-applied set."),
    getter("name", &f_name),
    getter("nullable", &f_nullable),
    getter("dtype", &f_dtype),
    getter("metadata", &f_metadata, kMetadataDoc),
    getter("is_struct", &f_is_struct),
    getter("parquet_field_id", &f_parquet_field_id),
    getter("digest_fields", &f_digest_fields),
    getter("digest_field_names", &f_digest_field_names),
    getter("digest_field_len", &f_digest_field_len),
    getter("is_partition", &f_is_partition),
    getter("partition_fields", &f_partition_fields),
    getter("partition_field_names", &f_partition_field_names),
    getter("partition_field_len", &f_partition_field_len),
    getter("has_partition_fields", &f_has_partition_fields),
    getter("string_enum", &f_string_enum,
           "The declared string enum, or None.\n\nThe declaration is one `FIELD:enum` document, so it reaches Arrow, a "
           "file\nand another runtime as ordinary field metadata and comes back the enum\nthat was written."),
    getter("is_init", &f_is_init,
           "Whether a constructor may supply a value for this field.\n\nAn absent marker means it may; an explicit "
           "`False` marks a field a schema\ndeclares but a constructor must refuse."),
    getter("dictionary_id", &f_dictionary_id),
    getter("dictionary_is_ordered", &f_dictionary_is_ordered),
    getter("comment", &f_text_property<"comment">),
    getter("display", &f_text_property<"display">),
    getter("description", &f_text_property<"description">),
    getter("alias", &f_text_property<"alias">),
    getter("http", &f_protocol_view<metadata::KnownScheme::Http>, "Returns the live HTTP and HTTPS property view."),
    getter("file", &f_protocol_view<metadata::KnownScheme::File>, "Returns the live file protocol property view."),
    getter("urn", &f_protocol_view<metadata::KnownScheme::Urn>, "Returns the live uniform resource name property view."),
    getter("postgres", &f_protocol_view<metadata::KnownScheme::Postgres>, "Returns the live short-spelling `PostgreSQL` property view."),
    getter("postgresql", &f_protocol_view<metadata::KnownScheme::Postgresql>, "Returns the live long-spelling `PostgreSQL` property view."),
    getter("mysql", &f_protocol_view<metadata::KnownScheme::Mysql>, "Returns the live `MySQL` property view."),
    getter("arrow", &f_protocol_view<metadata::KnownScheme::Arrow>, "Returns the live Arrow property view."),
    getter("sql", &f_protocol_view<metadata::KnownScheme::Sql>, "Returns the live generic SQL property view."),
    getter("glue", &f_protocol_view<metadata::KnownScheme::Glue>, "Returns the live AWS Glue property view."),
    getter("iceberg", &f_protocol_view<metadata::KnownScheme::Iceberg>, "Returns the live Apache Iceberg property view."),
    getter("fix", &f_protocol_view<metadata::KnownScheme::Fix>, "Returns the live Financial Information eXchange property view."),
    getter("field_properties", &f_protocol_view<metadata::KnownScheme::Field>, "Returns the live Kestrum field property view.\n\nNamed for the namespace it exposes rather than plain `field`, which on a\nschema node reaches a nested child."),
    getter("digest", &f_protocol_view<metadata::KnownScheme::Digest>, "Returns the live row-digest property view."),
    getter("identity", &f_protocol_view<metadata::KnownScheme::Identity>, "Returns the live generic field-identity property view."),
    getter("partition", &f_protocol_view<metadata::KnownScheme::Partition>, "Returns the live generic partition-field property view."),
    getter("transform", &f_protocol_view<metadata::KnownScheme::Transform>, "Returns the live generic transform-field property view."),
    getter("s3", &f_protocol_view<metadata::KnownScheme::S3>, "Returns the live Amazon S3 property view."),
    getter("gs", &f_protocol_view<metadata::KnownScheme::Gs>, "Returns the live Google Cloud Storage property view."),
    getter("az", &f_protocol_view<metadata::KnownScheme::Az>, "Returns the live Azure Blob Storage property view."),
    getter("spark", &f_protocol_view<metadata::KnownScheme::Spark>, "Returns the live Apache Spark property view."),
    getter("polars", &f_protocol_view<metadata::KnownScheme::Polars>, "Returns the live Polars property view."),
    getter("pandas", &f_protocol_view<metadata::KnownScheme::Pandas>, "Returns the live pandas property view."),
    getter("python", &f_protocol_view<metadata::KnownScheme::Python>, "Returns the live Python runtime property view.\n\nThe declaring Python class a schema was built from is read and written\nhere, through `class_metadata` on this view and the three parts behind it."),
    getter("content_length", &f_content_length),
    getter("location", &f_location),
    getter("http_location", &f_http_location),
    getter("mime_type", &f_mime_type),
    getter("media_type", &f_media_type),
    getter("accept", &f_text_property<"HTTP:accept">),
    getter("accept_encoding", &f_text_property<"HTTP:accept-encoding">),
    getter("accept_language", &f_text_property<"HTTP:accept-language">),
    getter("accept_ranges", &f_text_property<"HTTP:accept-ranges">),
    getter("cache_control", &f_text_property<"HTTP:cache-control">),
    getter("content_disposition", &f_text_property<"HTTP:content-disposition">),
    getter("content_encoding", &f_text_property<"HTTP:content-encoding">),
    getter("content_language", &f_text_property<"HTTP:content-language">),
    getter("content_location", &f_text_property<"HTTP:content-location">),
    getter("content_range", &f_text_property<"HTTP:content-range">),
    getter("content_type", &f_text_property<"HTTP:content-type">),
    getter("etag", &f_text_property<"HTTP:etag">),
    getter("expires", &f_text_property<"HTTP:expires">),
    getter("last_modified", &f_text_property<"HTTP:last-modified">),
    getter("range", &f_text_property<"HTTP:range">),
    getter("vary", &f_text_property<"HTTP:vary">),
    M::constructor<"Field(name, dtype, nullable=True, metadata=None)", &f_new>(),
    slot(Py_tp_repr, &unary_shim<&f_repr>),
    slot(Py_tp_str, &unary_shim<&f_str>),
    slot(Py_tp_hash, &hash_shim<&f_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&f_compare>),
    slot(Py_tp_iter, &unary_shim<&f_iter>),
    slot(Py_mp_subscript, &f_subscript),
    slot(Py_mp_ass_subscript, &f_ass_subscript),
    slot(Py_mp_length, &length_shim<&f_len>),
    slot(Py_sq_contains, &contains_shim<&f_contains>),
};

// The values are positional, so their order must follow ClassSpec. The size and the deallocator
// both name FieldObject, the type self_object casts to; they have to change together, or instances
// would be allocated or destroyed as something else.
const ClassSpec kFieldSpec{"Field",
                           "A Kestrum field whose mapping protocol directly manages core metadata.",
                           nullptr,
                           false,
                           sizeof(FieldObject),
                           &dealloc_shim<FieldObject>,
                           kFieldMembers};

}  // namespace

// Defined outside the unnamed namespace, so other source files can reach the class through it;
// within this file f_reduce uses it to look up `_from_pickle`. It stands after kFieldSpec because
// it is initialised from it, and objects in one source file are initialised in order of
// definition.
TypeCell field_cell{kFieldSpec};

}  // namespace kestrum::py
