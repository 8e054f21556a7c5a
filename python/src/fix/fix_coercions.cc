// The conversions the FIX members share: the registry argument, FIX keys,
// lookup errors, and code sets between Python records and core codes.
#include <limits>
#include <string>

#include "kestrum/error/rep.h"
#include "kestrum/fix/default_registry.h"
#include "kestrum/fix/derivations.h"
#include "kestrum/fix/fixed_row.h"
#include "kspy/field/field_object.h"
#include "kspy/fix/fix_objects.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

// Turns Python arguments into the registry shares, tags, names and code entries the core takes,
// and turns core errors, code sets and roots back into Python objects. A failing step leaves a
// Python exception set and returns an error result, which the KS_PY macros hand straight up, so a
// conversion stops at its first refusal. Registry use rests on share counts: resolving an argument
// hands out one more share, and sole_registry refuses for as long as a second one exists.
constexpr std::string_view kBoolTagMessage = "a FIX tag must be an integer, not bool";
constexpr std::string_view kBoolIdentifierMessage = "a FIX identifier must be an integer, not bool";

// bool is a subclass of int in Python, so it is refused first; otherwise True would pass as tag 1.
// A value outside the signed 32-bit range, such as 2147483648, fails in the conversion instead.
PyResult<int32_t> signed_tag(Borrowed o, std::string_view bool_message) {
  if (PyBool_Check(o.get())) return raise_message(PyExc_TypeError, bool_message);
  return FromPython<int32_t>::convert(o);
}

// Hands the result through unchanged. On failure it adds the note naming argument i to the
// exception already set, so nothing may clear that exception in between.
template <class T>
PyResult<T> noted(PyResult<T> value, const Call& c, std::size_t i) {
  if (!value) note_processing(c.name(i));
  return value;
}

// record[key], or nothing when the item is missing, None, or the
// subscription raised anything at all.
PyResult<std::optional<Ref>> optional_item(Borrowed record, const char* key) {
  Ref item = Ref::steal(PyObject_GetItem(record.get(), Ref::steal(PyUnicode_FromString(key)).get()));
  if (!item) {
    // The exception has to go: left set, it would be taken for an iteration failure by the
    // PyErr_Occurred check that ends the loop in codes_from_python.
    PyErr_Clear();
    return std::optional<Ref>();
  }
  if (item.get() == Py_None) return std::optional<Ref>();
  return std::optional<Ref>(std::move(item));
}

// Code records take only str values, refused with the binding's own downcast text.
PyResult<Text> text_of(Borrowed o) {
  if (!PyUnicode_Check(o.get())) return raise_downcast_error(o, &PyUnicode_Type);
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(o));
  // The view points into the str object, whose reference the caller may drop right after, so the
  // text is copied out.
  return Text::copy_unchecked(text);
}

// Only a missing or None item counts as absent. One that is present with another type is still
// refused: a "group" of 5 raises instead of reading as no group.
PyResult<std::optional<Text>> optional_text_item(Borrowed record, const char* key) {
  KS_PY_ASSIGN(std::optional<Ref> item, optional_item(record, key));
  if (!item) return std::optional<Text>();
  KS_PY_ASSIGN(Text text, text_of(item->borrow()));
  return std::optional<Text>(std::move(text));
}

// Unlike optional_item, this lets the lookup's own exception stand, so a dict without the key
// gives KeyError. None is refused too, as it is no str.
PyResult<Text> required_text_item(Borrowed record, const char* key) {
  KS_PY_ASSIGN(Ref name, checked(PyUnicode_FromString(key)));
  KS_PY_ASSIGN(Ref item, checked(PyObject_GetItem(record.get(), name.get())));
  return text_of(item.borrow());
}

PyResult<std::vector<Text>> alias_items(Borrowed record) {
  std::vector<Text> aliases;
  KS_PY_ASSIGN(std::optional<Ref> items, optional_item(record, "aliases"));
  if (!items) return aliases;
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(items->get())));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    KS_PY_ASSIGN(Text alias, text_of(item.borrow()));
    aliases.push_back(std::move(alias));
  }
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
  // apart. Without this check a broken iterator would pass as a shorter list.
  if (PyErr_Occurred()) return error_set();
  return aliases;
}

// Takes the whole result so a conversion can be nested in the call, its failure passed on before
// the dict is touched. The dict adds its own reference, so the one in `value` is still released
// here.
PyStatus set_item(Ref& dict, const char* key, PyResult<Ref> value) {
  if (!value) return error_set();
  return checked_status(PyDict_SetItemString(dict.get(), key, value->get()));
}

PyResult<Ref> optional_text(const std::optional<Text>& text) {
  return py_optional_text(text ? std::optional<std::string_view>(text->view()) : std::nullopt);
}

}  // namespace

// ---- The registry argument -------------------------------------------------------------

PyResult<FixRegistryObject*> extract_fix_registry(Borrowed o) {
  PyTypeObject* type = fix_registry_cell.get_or_panic();
  if (!is_instance_of(o, type)) return raise_downcast_error(o, type);
  return registry_object(o);
}

PyResult<RegistryShare> resolve_registry_argument(const Call& c, std::size_t i) {
  if (c.given(i) && c.arg(i).get() != Py_None) {
    KS_PY_ASSIGN(FixRegistryObject * o, noted(extract_fix_registry(c.arg(i)), c, i));
    // The borrow covers copying the share and ends on return. The copied share lives on: with it
    // the count is at least 2, so sole_registry refuses this registry until the caller drops it.
    KS_PY_ASSIGN(SharedBorrow hold, noted(SharedBorrow::take(o->borrow), c, i));
    return o->value;
  }
  Result<std::shared_ptr<fix::FixRegistry>> resolved = fix::resolve_default_registry();
  if (!resolved) return render_error(std::move(resolved.error()));
  return std::move(*resolved);
}

// The count includes the caller's own share, so 1 passes and 2 is already refused. The returned
// pointer owns nothing and is good only while `registry` keeps its share.
PyResult<fix::FixRegistry*> sole_registry(const RegistryShare& registry) {
  // Counting shares needs no lock: a share is only ever added by someone
  // holding one, and this object holds the one that would be added from.
  if (registry.use_count() > 1) return raise_message(PyExc_ValueError, kSharedRegistryMessage);
  // What was compiled from the definitions about to change goes with them;
  // the plan cache's lock may be held by a worker building a plan, so it is
  // not awaited with the interpreter lock held.
  {
    gil::Released released;
    fix::forget_derivation_plan(*registry);
  }
  return registry.get();
}

// ---- FIX keys --------------------------------------------------------------------------

PyResult<FixKey> fix_key_from_python(Borrowed o) {
  if (PyBool_Check(o.get())) return raise_message(PyExc_TypeError, kBoolTagMessage);
  if (PyLong_Check(o.get())) {
    KS_PY_ASSIGN(int32_t tag, FromPython<int32_t>::convert(o));
    return FixKey{true, tag, {}};
  }
  if (PyUnicode_Check(o.get())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o.get(), &size);
    // The name is a view into the UTF-8 buffer the str object caches, so the key must not outlive
    // the argument. Passing the size keeps names with embedded NULs whole.
    if (text != nullptr) return FixKey{false, 0, std::string_view(text, static_cast<std::size_t>(size))};
    // Text that cannot be UTF-8 counts as no str at all.
    PyErr_Clear();
  }
  PyErr_Format(PyExc_TypeError, "a FIX key must be an int tag or a str name, got %s", Py_TYPE(o.get())->tp_name);
  return error_set();
}

PyResult<int32_t> fix_tag_from_python(Borrowed o) { return signed_tag(o, kBoolTagMessage); }
PyResult<int32_t> fix_identifier_from_python(Borrowed o) { return signed_tag(o, kBoolIdentifierMessage); }

PyResult<int32_t> fix_tag_argument(const Call& c, std::size_t i) { return noted(fix_tag_from_python(c.arg(i)), c, i); }
PyResult<int32_t> fix_identifier_argument(const Call& c, std::size_t i) {
  return noted(fix_identifier_from_python(c.arg(i)), c, i);
}

// ---- Errors ----------------------------------------------------------------------------

std::unexpected<ErrorSet> lookup_error_to_exception(const Error& error) noexcept {
  bool absent = error.kind() == ErrorKind::Absent;
  // For an I/O error the inner kind decides: NotFound becomes KeyError, while any other kind,
  // though also a failed lookup, becomes ValueError.
  if (error.kind() == ErrorKind::Io) absent = error_as<errors::Io>(error)->error.kind() == IoKind::NotFound;
  return raise_message(absent ? PyExc_KeyError : PyExc_ValueError, error.message());
}

// ---- Code sets -------------------------------------------------------------------------

PyResult<std::vector<fix::CodeEntry>> codes_from_python(Borrowed codes) {
  // A refusal at any record drops the whole vector, so the caller never sees a partial set. Name
  // is read before value, so a record lacking both reports the name.
  std::vector<fix::CodeEntry> out;
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(codes.get())));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    fix::CodeEntry code;
    KS_PY_ASSIGN(code.name, required_text_item(item.borrow(), "name"));
    KS_PY_ASSIGN(code.value, required_text_item(item.borrow(), "value"));
    KS_PY_ASSIGN(code.doc, optional_text_item(item.borrow(), "description"));
    KS_PY_ASSIGN(code.group, optional_text_item(item.borrow(), "group"));
    KS_PY_ASSIGN(code.aliases, alias_items(item.borrow()));
    out.push_back(std::move(code));
  }
  if (PyErr_Occurred()) return error_set();
  return out;
}

// An absent description or group is written as None, not left out. codes_from_python reads None as
// absent, so a record made here can be passed back in.
PyResult<Ref> code_member_to_dict(const fix::CodeEntry& code) {
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  KS_PY_TRY(set_item(dict, "value", py_text(code.value.view())));
  KS_PY_TRY(set_item(dict, "name", py_text(code.name.view())));
  KS_PY_TRY(set_item(dict, "description", optional_text(code.doc)));
  KS_PY_ASSIGN(Ref aliases, checked(PyList_New(static_cast<Py_ssize_t>(code.aliases.size()))));
  for (std::size_t i = 0; i < code.aliases.size(); ++i) {
    KS_PY_ASSIGN(Ref alias, py_text(code.aliases[i].view()));
    // The list takes over the reference, hence release(). Slots not yet filled are null, which
    // list deallocation accepts when a later alias fails.
    PyList_SET_ITEM(aliases.get(), static_cast<Py_ssize_t>(i), alias.release());
  }
  KS_PY_TRY(set_item(dict, "aliases", std::move(aliases)));
  KS_PY_TRY(set_item(dict, "group", optional_text(code.group)));
  return dict;
}

PyResult<Ref> code_members_to_list(const std::vector<fix::CodeEntry>& codes) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(codes.size()))));
  for (std::size_t i = 0; i < codes.size(); ++i) {
    KS_PY_ASSIGN(Ref record, code_member_to_dict(codes[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record.release());
  }
  return list;
}

// The whole text is parsed before any Python object is made, so a parse error leaves no half-built
// list.
PyResult<Ref> codeset_document_to_python(std::string_view text) {
  KS_PY_ASSIGN(std::vector<fix::CodeEntry> codes, from_core(fix::read_code_entries(text)));
  return code_members_to_list(codes);
}

PyResult<Ref> fixed_root_object(const fix::FixRegistry& registry, std::string_view name) {
  KS_PY_ASSIGN(Field root, from_core(fix::fixed_root(registry, name)));
  return new_field_object(std::move(root));
}

}  // namespace kestrum::py
