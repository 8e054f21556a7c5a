// The FIX members of ProtocolField. Each reader takes a shared borrow of the
// field and converts one "FIX:" entry; each writer converts the whole Python
// value first, then passes the field's write gate, then lets the core check
// and store it, so a refusal changes nothing.
#include "kspy/field/field_fix.h"

#include <vector>

#include "kestrum/expression/parse.h"
#include "kestrum/expression/text.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/replacements.h"
#include "kestrum/metadata/metadata.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/field/field_members.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

// The refusal text shared by the three members that take tags through tag_from_python: tag,
// counter and tags.
constexpr std::string_view kBoolTagMessage = "a FIX tag must be an integer, not bool";

// Absent text becomes whatever py_optional_text makes of nullopt. The view points into the
// caller's Text, so that Text has to live until the Python string is built.
PyResult<Ref> optional_text(const std::optional<Text>& text) {
  return py_optional_text(text ? std::optional<std::string_view>(text->view()) : std::nullopt);
}

// Tests for presence, not for truth: a stored 0 comes back as the int 0, and None means that there
// is no value.
PyResult<Ref> optional_int(const std::optional<int32_t>& value) {
  if (!value) return Ref::none();
  return checked(PyLong_FromLong(*value));
}

// Bridges the core's Status to a Python status. The error is moved out of the status, so the
// status must not be used again afterwards.
PyStatus from_status(Status status) {
  if (!status) return render_error(std::move(status.error()));
  return {};
}

// `body` over the field behind a fix view, under a shared borrow.
template <class F>
auto fix_read(Borrowed self, std::string_view member, F&& body) -> decltype(body(std::declval<const Field&>())) {
  // The borrow comes after the view check because it is taken on the FieldObject that the check
  // returns. If either step fails, `body` does not run.
  KS_PY_ASSIGN(FieldObject * f, require_fix_view(self, member));
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(f->borrow));
  // `body` has to finish its Python object here: `hold` ends on return, and a reference into the
  // field that got out would no longer be covered by the borrow.
  return body(f->value.value);
}

// `body` changes the field behind a fix view once the write gate is passed;
// the view check has run already.
template <class F>
PyStatus fix_write(Borrowed self, F&& body) {
  // The check is made again because it supplies the FieldObject pointer. Setters run their own
  // check earlier, so that a wrong view is reported before anything about the value.
  KS_PY_ASSIGN(FieldObject * f, require_fix_view(self, ""));
  // `hold` must stay in scope until `body` returns. Callers convert their Python values before
  // this point, since iterating or indexing an object can run Python code, and that code might
  // reach for this same field while it is exclusively borrowed.
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(f));
  return from_status(body(f->value.value));
}

// Builds a Python list of str. PyList_New(n) leaves n empty slots and the loop fills them in
// order. If an item fails, the early return drops the partly filled list, which Python can free
// with slots still empty.
PyResult<Ref> text_list(std::span<const Text> items) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    KS_PY_ASSIGN(Ref item, py_text(items[i].view()));
    // PyList_SET_ITEM takes over the reference, so the Ref gives it up with release(). Keeping it
    // would drop the same reference twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// A tag: an int within 32 bits, never a bool.
PyResult<int32_t> tag_from_python(Borrowed value) {
  // This test must come first: bool is a subclass of int in Python, so True could otherwise pass
  // the integer conversion as tag 1.
  if (PyBool_Check(value.get())) return raise_message(PyExc_TypeError, kBoolTagMessage);
  return FromPython<int32_t>::convert(value);
}

// Calls `each` with every item of an iterable, to its end.
template <class F>
PyStatus for_each_item(Borrowed value, F&& each) {
  // An object that is not iterable fails here with Python's own TypeError, before `each` has been
  // called.
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(value.get())));
  while (true) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      // PyIter_Next gives null both at the end and when the iterator raised, and only the error
      // indicator tells them apart. Without this test a generator that fails after two items would
      // pass for a complete list of two.
      if (PyErr_Occurred()) return error_set();
      return {};
    }
    // The first item that `each` refuses ends the loop with that error. `item` owns its reference
    // for this one round, so `each` must copy whatever it wants to keep.
    KS_PY_TRY(each(item.borrow()));
  }
}

// The texts of a list property: every item of any iterable, each a str. A
// str is an iterable like any other, so the text AB states A and B.
PyResult<std::vector<Text>> list_texts(Borrowed value) {
  std::vector<Text> texts;
  KS_PY_TRY(for_each_item(value, [&](Borrowed item) -> PyStatus {
    KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(item));
    // The view points into the str held by `item`, which may be freed once this round ends, hence
    // the copy.
    texts.push_back(Text::copy_unchecked(text));
    return {};
  }));
  return texts;
}

// record[name]: a missing required item is the object's own KeyError; an
// optional one that raises KeyError or holds None is nothing.
PyResult<Ref> record_item(Borrowed record, const char* name) {
  // PyObject_GetItem works with any object that supports indexing by a str key, so a record need
  // not be a dict.
  KS_PY_ASSIGN(Ref key, checked(PyUnicode_FromString(name)));
  return checked(PyObject_GetItem(record.get(), key.get()));
}

// The outer PyResult carries a real failure, the inner optional says whether there is an item.
// Callers therefore test twice: the macro for the error, then an `if` for presence.
PyResult<std::optional<Ref>> optional_record_item(Borrowed record, const char* name) {
  KS_PY_ASSIGN(Ref key, checked(PyUnicode_FromString(name)));
  Ref item = Ref::steal(PyObject_GetItem(record.get(), key.get()));
  if (!item) {
    // Only KeyError means absent. Anything else, such as the TypeError from indexing an int with a
    // str, goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return error_set();
    // The indicator has to be cleared because this path returns success. If it were left set, a
    // later PyErr_Occurred, like the one in for_each_item, would take it for a new failure.
    PyErr_Clear();
    return std::optional<Ref>();
  }
  if (item.get() == Py_None) return std::optional<Ref>();
  return std::optional<Ref>(std::move(item));
}

// For required texts. None gets no special treatment here and goes to the str conversion like any
// other item.
PyResult<Text> record_text(Borrowed record, const char* name) {
  KS_PY_ASSIGN(Ref item, record_item(record, name));
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(item.borrow()));
  // The copy is made while `item` still owns the str; the view must not be used after this
  // function returns.
  return Text::copy_unchecked(text);
}

// A tag entry's getter and setter ("tag" or "counter").
template <Result<std::optional<int32_t>> (*Read)(const Field&)>
PyResult<Ref> tag_getter(Borrowed self, std::string_view member) {
  return fix_read(self, member, [](const Field& f) -> PyResult<Ref> {
    Result<std::optional<int32_t>> tag = Read(f);
    // The error is handled before the value is touched, which leaves three outcomes: an exception
    // for a failed read, None for no entry, an int for a tag.
    if (!tag) return render_error(std::move(tag.error()));
    return optional_int(*tag);
  });
}

// The stored text of an entry, unchecked.
PyResult<Ref> entry_getter(Borrowed self, std::string_view member, std::string_view entry) {
  // `member` is the Python attribute name used in the view check, while `entry` is the key in the
  // field's metadata. They differ for field_ref, whose entry is "field".
  return fix_read(self, member, [&](const Field& f) { return optional_text(fix::fix_entry(f, entry)); });
}

// A text setter: None removes the entry (when `removable`), else `store`.
template <class F>
PyStatus text_setter(Borrowed self, Borrowed value, std::string_view member, std::string_view entry, F&& store) {
  KS_PY_TRY(require_fix_view(self, member));
  if (value.get() == Py_None) {
    // Removal is a write and passes the same gate. For the entry "msgtype" the key is
    // "FIX:msgtype". The removed text is discarded, so assigning None when nothing is stored
    // succeeds as well.
    return fix_write(self, [&](Field& f) {
      (void)field::remove_field_metadata(f, std::string("FIX:").append(entry));
      return ok();
    });
  }
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
  // `text` still points into the Python str, which the caller keeps alive during the call. `store`
  // gets it under the exclusive borrow, and the Status it returns decides between success and an
  // exception.
  return fix_write(self, [&](Field& f) { return store(f, text); });
}

// The general form of text_list: `convert` turns one item into a new reference, and the first
// failure abandons the whole list.
template <class Item, class F>
PyResult<Ref> list_of(const std::vector<Item>& items, F&& convert) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    KS_PY_ASSIGN(Ref item, convert(items[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Takes the whole PyResult so that a conversion can be written inside the call. A failed one has
// already set the Python exception, which is just passed on.
PyStatus set_dict_item(Ref& dict, const char* key, PyResult<Ref> value) {
  if (!value) return error_set();
  // Unlike PyList_SET_ITEM, PyDict_SetItemString adds a reference of its own, so `value` keeps its
  // reference and drops it on return.
  return checked_status(PyDict_SetItemString(dict.get(), key, value->get()));
}

}  // namespace

// ---- Scalar facts ----------------------------------------------------------------------

PyResult<Ref> fx_id(Borrowed self) { return tag_getter<&fix::fix_field_id>(self, "id"); }

// The reader is a template argument, so each of id, tag and counter gets its own instantiation of
// tag_getter with the core function built in.
PyResult<Ref> fx_tag(Borrowed self) { return tag_getter<&fix::fix_tag>(self, "tag"); }

PyStatus fx_set_tag(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_fix_view(self, "tag"));
  // There is no branch for None here, unlike in fx_set_counter: None goes to the integer
  // conversion like any other value.
  KS_PY_ASSIGN(int32_t tag, tag_from_python(value));
  return fix_write(self, [&](Field& f) { return fix::set_fix_tag(f, tag); });
}

PyResult<Ref> fx_counter(Borrowed self) { return tag_getter<&fix::fix_counter>(self, "counter"); }

PyStatus fx_set_counter(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_fix_view(self, "counter"));
  if (value.get() == Py_None) {
    // Removal goes through the counter's own core function, not the generic metadata removal of
    // text_setter. KS_TRY passes its error on and drops any value it answers.
    return fix_write(self, [](Field& f) -> Status {
      KS_TRY(fix::remove_fix_counter(f));
      return ok();
    });
  }
  KS_PY_ASSIGN(int32_t counter, tag_from_python(value));
  return fix_write(self, [&](Field& f) { return fix::set_fix_counter(f, counter); });
}

PyResult<Ref> fx_group(Borrowed self) { return entry_getter(self, "group", "group"); }
PyResult<Ref> fx_component(Borrowed self) { return entry_getter(self, "component", "component"); }
// The one getter here whose attribute and entry names differ: `field_ref` reads "FIX:field".
// fx_set_field_ref has to name the same entry, or a value written would not be read back.
PyResult<Ref> fx_field_ref(Borrowed self) { return entry_getter(self, "field_ref", "field"); }
PyResult<Ref> fx_msgtype(Borrowed self) { return entry_getter(self, "msgtype", "msgtype"); }
PyResult<Ref> fx_msgcat(Borrowed self) { return entry_getter(self, "msgcat", "msgcat"); }
PyResult<Ref> fx_codeset(Borrowed self) { return entry_getter(self, "codeset", "codeset"); }

namespace {
// Group, component and field_ref share one core setter, which is told the entry to write. The
// three entries after them each have a setter of their own.
PyStatus set_catalog(Borrowed self, Borrowed value, std::string_view member, std::string_view entry) {
  return text_setter(self, value, member, entry,
                     [&](Field& f, std::string_view text) { return fix::set_catalog_name_key(f, entry, text); });
}
}  // namespace

PyStatus fx_set_group(Borrowed self, Borrowed value) { return set_catalog(self, value, "group", "group"); }
PyStatus fx_set_component(Borrowed self, Borrowed value) { return set_catalog(self, value, "component", "component"); }
PyStatus fx_set_field_ref(Borrowed self, Borrowed value) { return set_catalog(self, value, "field_ref", "field"); }

PyStatus fx_set_msgtype(Borrowed self, Borrowed value) {
  // The core function itself serves as `store`, since it already takes the field and the text.
  // None does not reach it, because text_setter handles removal first.
  return text_setter(self, value, "msgtype", "msgtype", &fix::set_fix_msgtype);
}

PyStatus fx_set_msgcat(Borrowed self, Borrowed value) {
  return text_setter(self, value, "msgcat", "msgcat", &fix::set_fix_msgcat);
}

PyStatus fx_set_codeset(Borrowed self, Borrowed value) {
  return text_setter(self, value, "codeset", "codeset", &fix::set_fix_codeset);
}

// Absent means transient; only "false" states a definition that is not.
PyResult<Ref> fx_transient(Borrowed self) {
  return fix_read(self, "transient", [](const Field& f) -> PyResult<Ref> {
    std::optional<Text> stored = fix::fix_entry(f, "transient");
    // The comparison is exact: "false" gives False, while a missing entry, "true" or even "False"
    // gives True.
    return bool_object(!stored || stored->view() != "false");
  });
}

PyStatus fx_set_transient(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_fix_view(self, "transient"));
  // Converted by FromPython<bool>, with no branch that removes the entry on None.
  KS_PY_ASSIGN(bool transient, FromPython<bool>::convert(value));
  return fix_write(self, [&](Field& f) { return fix::set_fix_transient(f, transient); });
}

PyResult<Ref> fx_description(Borrowed self) {
  return fix_read(self, "description", [](const Field& f) {
    // The key is plain "description" without the "FIX:" prefix, so this member shows the field's
    // general description.
    return optional_text(metadata::metadata_get(f.metadata_map(), std::string_view("description")));
  });
}

PyStatus fx_set_description(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_fix_view(self, "description"));
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
  // Goes through the field's general setter for the same reason. There is no branch for None, so
  // this member offers no removal.
  return fix_write(self, [&](Field& f) { return field::set_description(f, text); });
}

// How a value is derived: one expression, stored and answered in its
// canonical text.
PyResult<Ref> fx_derivation(Borrowed self) {
  return fix_read(self, "derivation", [](const Field& f) -> PyResult<Ref> {
    std::optional<Text> stored = fix::fix_entry(f, "derivation");
    if (!stored) return Ref::none();
    // The stored text is parsed on every read and printed again from the term. A text stored in
    // another spelling is thus answered in canonical form, while the entry itself stays as it was.
    Result<expression::Term> term = expression::parse_expression(stored->view());
    if (!term) {
      // The parser's message is wrapped in an error that names the key, because the bad text comes
      // from the stored metadata and not from the caller.
      return render_error(Error::invalid_metadata_value(Text::from_static("FIX:derivation"),
                                                        Text::copy_unchecked(term.error().message())));
    }
    return py_text(expression::term_text(*term));
  });
}

PyStatus fx_set_derivation(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_fix_view(self, "derivation"));
  if (value.get() == Py_None) {
    std::optional<Text> removed;
    // The removed text is carried out of the lambda, so that parsing and error reporting happen
    // after the exclusive borrow has ended.
    KS_PY_TRY(fix_write(self, [&](Field& f) {
      removed = field::remove_field_metadata(f, "FIX:derivation");
      return ok();
    }));
    // The entry is gone either way; a text that was no term is reported.
    if (removed) {
      Result<expression::Term> term = expression::parse_expression(removed->view());
      if (!term) {
        return render_error(Error::invalid_metadata_value(Text::from_static("FIX:derivation"),
                                                          Text::copy_unchecked(term.error().message())));
      }
    }
    return {};
  }
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(value));
  Result<expression::Term> term = expression::parse_expression(text);
  // Here the text is the caller's own, so the parser's error is raised as it is, without the
  // metadata key. This happens before the gate, and the field is not touched.
  if (!term) return render_error(std::move(term.error()));
  const std::string canonical = expression::term_text(*term);
  return fix_write(self, [&](Field& f) {
    // The generic metadata update takes a span of pairs. This one pair lives on the stack until
    // the call returns, which is long enough for a span of length 1.
    const std::pair<Text, Text> entry{Text::from_static("FIX:derivation"), Text::copy_unchecked(canonical)};
    return field::update_metadata(f, std::span<const std::pair<Text, Text>>(&entry, 1));
  });
}

// ---- Lists -----------------------------------------------------------------------------

PyResult<Ref> fx_tags(Borrowed self) {
  return fix_read(self, "tags", [](const Field& f) -> PyResult<Ref> {
    Result<std::vector<int32_t>> tags = fix::fix_alternate_tags(f);
    if (!tags) return render_error(std::move(tags.error()));
    // fix_alternate_tags has already checked and parsed the entry, so what is left is one Python
    // int per tag, in the order given.
    return list_of(*tags, [](int32_t tag) { return checked(PyLong_FromLong(tag)); });
  });
}

PyStatus fx_set_tags(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_fix_view(self, "tags"));
  std::vector<int32_t> tags;
  // Order and duplicates are kept: [35, 35] reaches the core as two tags. An empty iterable is not
  // a removal here; the core gets an empty list and decides what it means.
  KS_PY_TRY(for_each_item(value, [&](Borrowed item) -> PyStatus {
    KS_PY_ASSIGN(int32_t tag, tag_from_python(item));
    tags.push_back(tag);
    return {};
  }));
  return fix_write(self, [&](Field& f) { return fix::set_fix_tags(f, tags); });
}

PyResult<Ref> fx_names(Borrowed self) {
  return fix_read(self, "names", [](const Field& f) { return text_list(fix::fix_names(f)); });
}

PyResult<Ref> fx_nulls(Borrowed self) {
  return fix_read(self, "nulls", [](const Field& f) -> PyResult<Ref> {
    std::optional<Text> stored = fix::fix_entry(f, "nulls");
    // A missing entry reads as an empty list, not as None, so Python code can loop over the result
    // without a test.
    return text_list(stored ? fix::split_pieces(stored->view()) : std::vector<Text>());
  });
}

PyResult<Ref> fx_branches(Borrowed self) {
  return fix_read(self, "branches", [](const Field& f) -> PyResult<Ref> {
    std::optional<Text> stored = fix::fix_entry(f, "branches");
    // Split in the same way as nulls, from the entry "FIX:branches".
    return text_list(stored ? fix::split_pieces(stored->view()) : std::vector<Text>());
  });
}

namespace {
// `Set` is a template argument, so names, nulls and branches share the same steps: view check,
// conversion of all items, gate, core setter. An empty iterable gives an empty span, which is
// still handed to `Set`.
template <Status (*Set)(Field&, std::span<const Text>)>
PyStatus set_text_list(Borrowed self, Borrowed value, std::string_view member) {
  KS_PY_TRY(require_fix_view(self, member));
  KS_PY_ASSIGN(std::vector<Text> items, list_texts(value));
  return fix_write(self, [&](Field& f) { return Set(f, items); });
}
}  // namespace

PyStatus fx_set_names(Borrowed self, Borrowed value) { return set_text_list<&fix::set_fix_names>(self, value, "names"); }
PyStatus fx_set_nulls(Borrowed self, Borrowed value) { return set_text_list<&fix::set_fix_nulls>(self, value, "nulls"); }
PyStatus fx_set_branches(Borrowed self, Borrowed value) {
  return set_text_list<&fix::set_fix_branches>(self, value, "branches");
}

PyResult<Ref> fx_add_branch(Call& c) {
  // The argument is read before the view check, so a call with a bad argument on a wrong view
  // reports the argument. The setters do it the other way round.
  KS_PY_ASSIGN(std::string_view dialect, c.get<std::string_view>(0));
  KS_PY_TRY(require_fix_view(c.self(), "add_branch"));
  KS_PY_TRY(fix_write(c.self(), [&](Field& f) { return fix::add_dialect(f, dialect); }));
  return Ref::none();
}

PyResult<Ref> fx_has_branch(Call& c) {
  KS_PY_ASSIGN(std::string_view dialect, c.get<std::string_view>(0));
  // A plain query under the shared borrow: it does not pass the write gate.
  return fix_read(c.self(), "has_branch",
                  [&](const Field& f) -> PyResult<Ref> { return bool_object(fix::has_dialect(f, dialect)); });
}

// ---- Records ---------------------------------------------------------------------------

PyResult<Ref> fx_idmap(Borrowed self) {
  return fix_read(self, "idmap", [](const Field& f) -> PyResult<Ref> {
    std::optional<Text> stored = fix::fix_entry(f, "idmap");
    if (!stored) return checked(PyList_New(0));
    Result<std::vector<fix::IdMapRecord>> records = fix::read_fix_idmap(stored->view());
    // A text that cannot be read raises an error for the entry "idmap" with the reader's message,
    // instead of giving a shortened list.
    if (!records) return render_error(fix::invalid_protocol_value("idmap", records.error().message()));
    return list_of(*records, [](const fix::IdMapRecord& record) -> PyResult<Ref> {
      KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
      // All four keys are present in each dict. A missing role shows as None, which fx_set_idmap
      // accepts again, since optional_record_item takes None for nothing.
      KS_PY_TRY(set_dict_item(dict, "map", py_text(fix::idmap_name_text(record.map))));
      KS_PY_TRY(set_dict_item(dict, "key", py_text(record.key.view())));
      KS_PY_TRY(set_dict_item(dict, "follow", bool_object(record.follow)));
      KS_PY_TRY(set_dict_item(dict, "role", optional_text(record.role)));
      return dict;
    });
  });
}

PyStatus fx_set_idmap(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_fix_view(self, "idmap"));
  std::vector<fix::IdMapRecord> records;
  KS_PY_TRY(for_each_item(value, [&](Borrowed item) -> PyStatus {
    fix::IdMapRecord record;
    KS_PY_ASSIGN(Text map, record_text(item, "map"));
    // The map name must be one the core knows. The first unknown name ends the loop, and records
    // converted before it are dropped with the local vector.
    Result<fix::IdMapName> name = fix::parse_idmap_name(map.view());
    if (!name) return render_error(std::move(name.error()));
    record.map = *name;
    KS_PY_ASSIGN(record.key, record_text(item, "key"));
    KS_PY_ASSIGN(std::optional<Ref> follow, optional_record_item(item, "follow"));
    // When "follow" is missing or None, the record keeps the value it was constructed with; an
    // explicit False is converted and stored.
    if (follow) {
      KS_PY_ASSIGN(record.follow, FromPython<bool>::convert(follow->borrow()));
    }
    KS_PY_ASSIGN(std::optional<Ref> role, optional_record_item(item, "role"));
    if (role) {
      KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(role->borrow()));
      record.role = Text::copy_unchecked(text);
    }
    records.push_back(std::move(record));
    return {};
  }));
  return fix_write(self, [&](Field& f) { return fix::set_fix_idmap(f, records); });
}

PyResult<Ref> fx_directions(Borrowed self) {
  return fix_read(self, "directions", [](const Field& f) -> PyResult<Ref> {
    std::optional<Text> stored = fix::fix_entry(f, "directions");
    if (!stored) return checked(PyList_New(0));
    Result<std::vector<fix::DirectionRecord>> records = fix::read_fix_directions(stored->view());
    if (!records) return render_error(fix::invalid_protocol_value("directions", records.error().message()));
    return list_of(*records, [](const fix::DirectionRecord& record) -> PyResult<Ref> {
      KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
      KS_PY_TRY(set_dict_item(dict, "code", py_text(record.code.view())));
      // The patterns come out as a nested list of str, so each call returns fresh lists and
      // changing them in Python does not alter the field.
      KS_PY_TRY(set_dict_item(dict, "patterns", text_list(record.patterns)));
      return dict;
    });
  });
}

PyStatus fx_set_directions(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_fix_view(self, "directions"));
  std::vector<fix::DirectionRecord> records;
  KS_PY_TRY(for_each_item(value, [&](Borrowed item) -> PyStatus {
    fix::DirectionRecord record;
    KS_PY_ASSIGN(record.code, record_text(item, "code"));
    // "patterns" is required, and None is not skipped: it fails in list_texts because it cannot be
    // iterated. A bare str can, so "AB" gives the two patterns A and B.
    KS_PY_ASSIGN(Ref patterns, record_item(item, "patterns"));
    KS_PY_ASSIGN(record.patterns, list_texts(patterns.borrow()));
    records.push_back(std::move(record));
    return {};
  }));
  return fix_write(self, [&](Field& f) { return fix::set_fix_directions(f, records); });
}

PyResult<Ref> fx_replacements(Borrowed self) {
  return fix_read(self, "replacements", [](const Field& f) -> PyResult<Ref> {
    std::optional<Text> stored = fix::fix_entry(f, "replacements");
    if (!stored) return checked(PyList_New(0));
    Result<std::vector<fix::ReplacementRecord>> records = fix::read_fix_replacement_records(stored->view());
    if (!records) return render_error(fix::invalid_protocol_value("replacements", records.error().message()));
    return list_of(*records, [](const fix::ReplacementRecord& record) -> PyResult<Ref> {
      KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
      // The plan is answered as its stored text. The setter works on another type: it turns each
      // "plan" item into a plan object with plan_from_python before the core sees it.
      KS_PY_TRY(set_dict_item(dict, "plan", py_text(record.plan.view())));
      KS_PY_TRY(set_dict_item(dict, "doc", optional_text(record.doc)));
      return dict;
    });
  });
}

PyStatus fx_set_replacements(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_fix_view(self, "replacements"));
  std::vector<fix::ReplacementPlan> entries;
  KS_PY_TRY(for_each_item(value, [&](Borrowed item) -> PyStatus {
    fix::ReplacementPlan entry;
    KS_PY_ASSIGN(Ref plan, record_item(item, "plan"));
    KS_PY_ASSIGN(entry.plan, plan_from_python(plan.borrow()));
    // Only "doc" is optional. A record without "plan" has already failed above with the KeyError
    // of the record itself.
    KS_PY_ASSIGN(std::optional<Ref> doc, optional_record_item(item, "doc"));
    if (doc) {
      KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(doc->borrow()));
      entry.doc = Text::copy_unchecked(text);
    }
    entries.push_back(std::move(entry));
    return {};
  }));
  return fix_write(self, [&](Field& f) { return fix::set_fix_replacements(f, entries); });
}

// ---- Component identifiers -----------------------------------------------------------

PyResult<Ref> fx_identifiers(Borrowed self) {
  return fix_read(self, "identifiers", [](const Field& f) -> PyResult<Ref> {
    std::optional<Text> stored = fix::fix_entry(f, "identifiers");
    // These are the stored spellings, split but not resolved against the field again.
    return text_list(stored ? fix::split_pieces(stored->view()) : std::vector<Text>());
  });
}

PyStatus fx_set_identifiers(Borrowed self, Borrowed value) {
  KS_PY_TRY(require_fix_view(self, "identifiers"));
  // A single str is refused: a member name spelled out is never read as its
  // characters, nor quietly taken as a one-item list.
  KS_PY_ASSIGN(std::vector<Text> spellings, strings_from_python(value, "identifiers"));
  return fix_write(self, [&](Field& f) -> Status {
    // Spellings are turned into positions inside the gate, so that resolving and storing see the
    // same state of the field. If one does not resolve, the error returns before set_identifiers
    // and nothing is stored.
    KS_ASSIGN_OR_RETURN(std::vector<std::size_t> positions, fix::resolve_identifiers(f, spellings));
    return fix::set_identifiers(f, positions);
  });
}

}  // namespace kestrum::py
