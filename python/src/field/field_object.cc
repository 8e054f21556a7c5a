/*
 * Creates Python Field objects, checks and unwraps them, and guards their changes. Writers go
 * through a gate that takes the exclusive borrow and then tests the two flags, while `field_state`
 * reads a copy under a shared borrow. The remaining helpers turn Python keys, values and mappings
 * into text before a writer touches the field.
 */
#include "kspy/field/field_object.h"

#include "kestrum/metadata/metadata.h"
#include "kspy/glue/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {

PyResult<Ref> new_field_object(Field value, bool read_only, bool hashed) {
  return new_object<FieldObject>(field_cell.get_or_panic(), PyField{std::move(value), read_only, hashed});
}

PyResult<Ref> new_field_object(PyTypeObject* type, PyField state) {
  return new_object<FieldObject>(type, std::move(state));
}

bool is_field(Borrowed o) { return is_instance_of(o, field_cell.get_or_panic()); }

PyResult<FieldObject*> extract_field(Borrowed o) {
  PyTypeObject* type = field_cell.get_or_panic();
  if (!is_instance_of(o, type)) return raise_downcast_error(o, type);
  return as_object<FieldObject>(o);
}

// The copy carries both flags, `hashed` included. Code that builds a new object from it must reset
// `hashed` itself if the new object is to be writable.
PyResult<PyField> field_state(Borrowed o) {
  KS_PY_ASSIGN(FieldObject * object, extract_field(o));
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(object->borrow));
  return object->value;
}

// The order settles which message a field with both flags gives: the read-only one.
PyStatus check_field_writable(const PyField& state) {
  if (state.read_only) return raise_message(PyExc_TypeError, kFrozenFieldMessage);
  if (state.hashed) return raise_message(PyExc_TypeError, kHashedFieldMessage);
  return {};
}

// The flags are read only once the borrow is held, so they can't change between the check and the
// write. On a refusal the borrow is released as the function returns.
PyResult<ExclusiveBorrow> field_write_gate(FieldObject* o) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_TRY(check_field_writable(o->value));
  return hold;
}

// The answer doesn't own its characters, so the str behind `o` must outlive every use of it.
PyResult<std::string_view> text_argument(Borrowed o, std::string_view name) {
  PyResult<std::string_view> text = FromPython<std::string_view>::convert(o);
  if (!text) note_processing(name);
  return text;
}

// A null `value` is Python's sign for a deletion. None is not null and goes through the text
// conversion like any other object.
PyResult<std::optional<std::string_view>> assigned_text(Borrowed value) {
  if (!value) return std::optional<std::string_view>();
  KS_PY_ASSIGN(std::string_view text, text_argument(value, "value"));
  return std::optional<std::string_view>(text);
}

PyResult<std::vector<std::pair<Text, Text>>> metadata_pairs_from_python(Borrowed values, Borrowed kwargs) {
  std::vector<std::pair<Text, Text>> given;
  if (values && values.get() != Py_None) {
    KS_PY_ASSIGN(auto items, mapping_items(values));
    given.reserve(items.size());
    for (auto& [key, value] : items) given.emplace_back(std::move(key), std::move(value));
  }
  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwargs.get(), &position, &key, &value)) {
      KS_PY_ASSIGN(std::string_view key_text, FromPython<std::string_view>::convert(key));
      KS_PY_ASSIGN(std::string_view value_text, FromPython<std::string_view>::convert(value));
      // The texts are copied because the views only point at strings that belong to the dict.
      given.emplace_back(Text::copy_unchecked(key_text), Text::copy_unchecked(value_text));
    }
  }
  // In key order, a key given twice (in the mapping and as a keyword) taking
  // its last value.
  metadata::MetadataEntries collected =
      metadata::MetadataEntries::from_unsorted(std::move(given), metadata::MetadataEntries::Repeat::KeepLast);
  std::vector<std::pair<Text, Text>> pairs;
  pairs.reserve(collected.size());
  for (auto& [key, value] : collected) pairs.emplace_back(std::move(key), std::move(value));
  return pairs;
}

}  // namespace kestrum::py
