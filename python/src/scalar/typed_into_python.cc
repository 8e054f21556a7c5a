/*
 * Turns a Scalar into plain Python objects by walking the value and its Field together.
 * typed_scalar_into_python is the entry point and the recursion step: it settles nulls, strips
 * encodings, then hands lists, records, unions and maps to a helper, which calls back into it for
 * nested values. Leaves go to scalar_into_python. A value whose shape does not fit its field
 * becomes a pending Python ValueError, and the partly built container is dropped with its Ref.
 */
#include "kspy/scalar/typed_into_python.h"

#include <string>

#include "kestrum/datatype/params.h"
#include "kestrum/error/quoted.h"
#include "kspy/glue/errors.h"
#include "kspy/scalar/into_python.h"

namespace kestrum::py {
namespace {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;

bool is_sequence_tag(DataTypeKindTag t) {
  return t == DataTypeKindTag::Serie || t == DataTypeKindTag::SerieView || t == DataTypeKindTag::FixedSizeSerie ||
         t == DataTypeKindTag::LargeSerie || t == DataTypeKindTag::LargeSerieView;
}

std::unexpected<ErrorSet> kind_error(std::string_view before, const Scalar& value) {
  return raise_message(PyExc_ValueError, std::string(before) + std::string(scalar::scalar_kind_name(value)));
}

// Each row is converted under the same item field, so the field's nested types apply at every
// position.
PyResult<Ref> sequence_under(const Scalar& value, const Field& item) {
  std::span<const Scalar> rows = value.serie_items();
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    KS_PY_ASSIGN(Ref converted, typed_scalar_into_python(rows[i], item));
    // The list takes over the reference, hence release(). If a later row fails, the slots still
    // unset are null, which list deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), converted.release());
  }
  return list;
}

// The dict takes its own references to key and value, so the caller's stay the caller's. The empty
// Ref returned only signals success.
PyResult<Ref> set_text_item(Borrowed dict, std::string_view key, Borrowed value) {
  KS_PY_ASSIGN(Ref name, checked(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()))));
  KS_PY_TRY(checked_status(PyDict_SetItem(dict.get(), name.get(), value.get())));
  return Ref();
}

// The dict follows the order of the declared children. A Struct value is matched by name, and
// entries that no child declares are left out. A serie is matched by position and needs exactly
// one item per child: [1, 2] under children a and b gives {"a": 1, "b": 2}.
PyResult<Ref> record_under(const Scalar& value, std::span<const Field> children) {
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  if (value.kind() == ScalarKind::Struct) {
    std::span<const std::pair<Text, Scalar>> entries = value.record_entries();
    for (const Field& child : children) {
      const Scalar* found = nullptr;
      for (const auto& entry : entries) {
        if (std::string_view(entry.first) == child.name()) {
          found = &entry.second;
          break;
        }
      }
      if (found == nullptr) {
        return raise_message(PyExc_ValueError, "typed record is missing field " + quoted(child.name()));
      }
      KS_PY_ASSIGN(Ref converted, typed_scalar_into_python(*found, child));
      KS_PY_TRY(set_text_item(dict.borrow(), child.name(), converted.borrow()));
    }
    return dict;
  }
  if (scalar::is_serie_kind(value.kind()) && value.serie_items().size() == children.size()) {
    std::span<const Scalar> rows = value.serie_items();
    for (std::size_t i = 0; i < children.size(); ++i) {
      KS_PY_ASSIGN(Ref converted, typed_scalar_into_python(rows[i], children[i]));
      KS_PY_TRY(set_text_item(dict.borrow(), children[i].name(), converted.borrow()));
    }
    return dict;
  }
  return kind_error("expected " + std::to_string(children.size()) + " typed struct values, got ", value);
}

// The value is a pair of type id and payload. Only the payload reaches Python, converted under the
// member whose type_id matches.
PyResult<Ref> union_under(const Scalar& value, std::span<const datatype::UnionMember> members) {
  if (!scalar::is_serie_kind(value.kind()) || value.serie_items().size() != 2) {
    return raise_message(PyExc_ValueError, "typed union value must contain its type id and payload");
  }
  const Scalar& id = value.serie_items()[0];
  // The range test must precede the narrowing to int8_t, or 261 would wrap to 5 and select the
  // wrong member. UInt128 is also tested unsigned, since its large values do not fit a signed
  // 128-bit integer.
  if (!scalar::is_integer_kind(id.kind()) || id.as_i128() < -128 || id.as_i128() > 127 ||
      (id.kind() == ScalarKind::UInt128 && id.as_u128() > 127)) {
    return raise_message(PyExc_ValueError, "typed union id must fit i8");
  }
  const auto type_id = static_cast<int8_t>(id.as_i128());
  for (const datatype::UnionMember& m : members) {
    if (m.type_id == type_id) return typed_scalar_into_python(value.serie_items()[1], m.field);
  }
  return raise_message(PyExc_ValueError, "typed union id is not declared");
}

PyResult<Ref> map_under(const Scalar& value, const Field& entries) {
  // An entries type other than Struct yields an empty span, so the size test below refuses it too.
  std::span<const Field> kv = entries.dtype().tag() == DataTypeKindTag::Struct
                                  ? entries.dtype().struct_fields()
                                  : std::span<const Field>();
  if (kv.size() != 2) return raise_message(PyExc_ValueError, "typed map entries need key and value fields");
  if (!scalar::is_mapping_kind(value.kind())) return kind_error("expected a typed mapping, got ", value);
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  for (const auto& [key, item] : value.mapping_pairs()) {
    KS_PY_ASSIGN(Ref k, scalar_into_python_key(key));
    // Python holds 1 and 1.0 to be equal, so storing without this test could silently overwrite an
    // earlier entry. A negative result means the lookup itself raised, and that exception is
    // passed on.
    int present = PyDict_Contains(dict.get(), k.get());
    if (present < 0) return error_set();
    if (present == 1) return raise_message(PyExc_ValueError, "distinct typed mapping keys collide under Python equality");
    KS_PY_ASSIGN(Ref v, typed_scalar_into_python(item, kv[1]));
    KS_PY_TRY(checked_status(PyDict_SetItem(dict.get(), k.get(), v.get())));
  }
  return dict;
}

}  // namespace

PyResult<Ref> typed_scalar_into_python(const Scalar& value, const Field& guide) {
  // Comes before any look at the type, so a null is None under every field and the helpers need no
  // null case of their own.
  if (value.is_null()) return Ref::incref(Py_None);
  const Field* field = &guide;
  while (field->dtype().tag() == DataTypeKindTag::RunEndEncoded) field = &field->dtype().run_end_type()->values;
  const DataType& t = field->dtype();
  const DataTypeKindTag tag = t.tag();
  if (is_sequence_tag(tag)) {
    if (!scalar::is_serie_kind(value.kind())) return kind_error("expected a typed serie sequence, got ", value);
    return sequence_under(value, *t.item_field());
  }
  switch (tag) {
    case DataTypeKindTag::Struct: return record_under(value, t.struct_fields());
    case DataTypeKindTag::Union: return union_under(value, t.union_members());
    case DataTypeKindTag::Dictionary: {
      // The value type takes the dictionary's place in a field of the same name and nullability,
      // and the recursion then handles nested value types. Without a value type the field adds
      // nothing.
      std::optional<DataType> values = t.dictionary_value();
      if (!values) return scalar_into_python(value);
      return typed_scalar_into_python(value, field::new_field(field->name(), *values, field->nullable()));
    }
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap: return map_under(value, t.map_type()->entries);
    default: return scalar_into_python(value);
  }
}

}  // namespace kestrum::py
