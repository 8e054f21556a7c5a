#pragma once
// The Python Field object: one core field and two flags that make it refuse
// change. `read_only` is set by _freeze and travels into copies, children and
// pickles; `hashed` is set by the first hash() and never travels anywhere.
// Neither is ever cleared on an object.
//
// Every change of a field, whether made on the Field itself or through one of
// its views, passes the write gate: the exclusive borrow of the object, then
// the refusal of a read-only field, then the refusal of a hashed one.
#include <optional>
#include <string_view>

#include "kestrum/field/field.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

struct PyField {
  Field value;
  bool read_only = false;
  bool hashed = false;
};

using FieldObject = MutableObject<PyField>;

extern TypeCell field_cell;
extern TypeCell field_metadata_cell;
extern TypeCell field_metadata_iterator_cell;
extern TypeCell data_type_iterator_cell;
extern TypeCell field_property_iterator_cell;
extern TypeCell protocol_field_cell;

inline constexpr std::string_view kFrozenFieldMessage = "frozen fields are read-only";
inline constexpr std::string_view kHashedFieldMessage = "a hashed Field is frozen; copy it before mutation";

// A new object of class Field holding `value` with the given flags.
PyResult<Ref> new_field_object(Field value, bool read_only = false, bool hashed = false);
// The same of another type (a subclass, for the constructor).
PyResult<Ref> new_field_object(PyTypeObject* type, PyField state);

// Whether `o` is a Field (or an instance of a subclass).
bool is_field(Borrowed o);
// The downcast: the object, or the TypeError naming Field.
PyResult<FieldObject*> extract_field(Borrowed o);
// A copy of the object's state (field and flags), read under a shared borrow.
PyResult<PyField> field_state(Borrowed o);

// The checks of the write gate that follow the exclusive borrow: TypeError
// kFrozenFieldMessage, then TypeError kHashedFieldMessage.
PyStatus check_field_writable(const PyField& state);
// The whole write gate: the exclusive borrow of a Field object, then the
// checks. The borrow is held until the answer is dropped.
PyResult<ExclusiveBorrow> field_write_gate(FieldObject* o);

// The text of a str handed to a slot, or the runtime's conversion error with
// the note naming `name`.
PyResult<std::string_view> text_argument(Borrowed o, std::string_view name);
// The value of an item assignment as text (argument "value"); nothing for a
// deletion.
PyResult<std::optional<std::string_view>> assigned_text(Borrowed value);

// Metadata pairs given by a caller: the items of `values` (when given and not
// None: a mapping's items(), or any iterable of pairs of two str), then each
// keyword of `kwargs` (a dict, may be null) with its str value. A later pair
// with an equal key replaces an earlier one; the answer is sorted by key.
PyResult<std::vector<std::pair<Text, Text>>> metadata_pairs_from_python(Borrowed values, Borrowed kwargs);

}  // namespace kestrum::py
