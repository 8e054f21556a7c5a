// Field members over the marked columns of a struct root: digest holders
// ("DIGEST:role" = "holder") and partition columns ("FIELD:partition" =
// "true"), the partition mark of one field, and the restatement of a field
// for a compatibility target.
#include <vector>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/compat.h"
#include "kestrum/datatype/partition.h"
#include "kestrum/field/accessors.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/metadata/uri_scheme.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"

namespace kestrum::py {
namespace {

// A missing role and a role with other text both give false; only the exact, case-sensitive value
// "holder" marks a digest holder.
bool is_digest_holder(const Field& f) {
  std::optional<Text> role = metadata::metadata_get(f.metadata_map(), std::string_view("DIGEST:role"));
  return role && role->view() == "holder";
}

// The direct children of a struct that `keep` selects; none for other kinds.
template <class Keep>
std::vector<Field> selected_children(const Field& root, Keep&& keep) {
  // Matches are copied in schema order. For a non-struct the empty vector is the answer rather
  // than an error, so the list, name and count members built on this do not refuse a field for its
  // kind.
  std::vector<Field> out;
  if (root.tag() != datatype::DataTypeKindTag::Struct) return out;
  for (const Field& child : root.dtype().struct_fields()) {
    if (keep(child)) out.push_back(child);
  }
  return out;
}

// These two wrappers have the exact signature the templates below take as Keep, so one body serves
// both the digest and the partition selection.
bool not_holder(const Field& f) { return !is_digest_holder(f); }
bool is_partition(const Field& f) { return datatype::is_partition_field(f); }

template <bool (*Keep)(const Field&)>
PyResult<Ref> children_list(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  std::vector<Field> kept = selected_children(state.value, Keep);
  // The list is created at its final size with empty slots, which the loop then fills by index.
  // The selection is therefore finished before the list is made.
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(kept.size()))));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    KS_PY_ASSIGN(Ref item, new_field_object(kept[i]));
    // PyList_SET_ITEM takes over the reference it is given, so the item must be released here;
    // otherwise it would be dropped twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

template <bool (*Keep)(const Field&)>
PyResult<Ref> children_names(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  std::vector<Field> kept = selected_children(state.value, Keep);
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(kept.size()))));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::string_view name = kept[i].name().view();
    // The length is passed explicitly because a string_view need not end in a zero byte.
    KS_PY_ASSIGN(Ref item, checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Counts through the same selection as the list and name members, so for an unchanged field the
// three agree. A struct of five columns with one holder gives 4 for the digest count.
template <bool (*Keep)(const Field&)>
PyResult<Ref> children_len(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  return checked(PyLong_FromSize_t(selected_children(state.value, Keep).size()));
}

// A valid struct root, or its ValueError.
PyResult<PyField> struct_root(Borrowed self) {
  // Stricter than the readers above: a non-struct is an error here, not an empty answer.
  // Validation runs first, so an invalid field is reported as such before its kind is looked at.
  KS_PY_ASSIGN(PyField state, field_state(self));
  if (Status valid = field::validate_field(state.value); !valid) return render_error(std::move(valid.error()));
  if (auto children = datatype::struct_root_fields(state.value); !children)
    return render_error(std::move(children.error()));
  return state;
}

// Shared ending of the members that build a field: a library error becomes a Python exception, a
// field becomes a new Field object.
PyResult<Ref> answer(Result<Field> built) {
  if (!built) return render_error(std::move(built.error()));
  return new_field_object(std::move(*built));
}

}  // namespace

PyResult<Ref> f_digest_fields(Borrowed self) { return children_list<&not_holder>(self); }
PyResult<Ref> f_digest_field_names(Borrowed self) { return children_names<&not_holder>(self); }
PyResult<Ref> f_digest_field_len(Borrowed self) { return children_len<&not_holder>(self); }
PyResult<Ref> f_partition_fields(Borrowed self) { return children_list<&is_partition>(self); }
PyResult<Ref> f_partition_field_names(Borrowed self) { return children_names<&is_partition>(self); }
PyResult<Ref> f_partition_field_len(Borrowed self) { return children_len<&is_partition>(self); }

PyResult<Ref> f_has_partition_fields(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  return bool_object(datatype::partition_field_len(state.value) > 0);
}

PyResult<Ref> f_is_partition(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  return bool_object(datatype::is_partition_field(state.value));
}

PyResult<Ref> f_set_partition(Call& c) {
  FieldObject* o = as_object<FieldObject>(c.self());
  // The exclusive borrow is held until return, so the check for writability and the change act on
  // the same state. The argument is converted before that check, so a bad argument is reported
  // ahead of a read-only field.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(bool partition, c.get<bool>(0));
  KS_PY_TRY(check_field_writable(o->value));
  if (Status set = field::set_field_partition(o->value.value, partition); !set)
    return render_error(std::move(set.error()));
  return Ref::none();
}

PyResult<Ref> f_only_digest_fields(Borrowed self) {
  KS_PY_ASSIGN(PyField root, struct_root(self));
  // The struct type is rebuilt from the children that are not holders, and the root then takes
  // that type. A root with columns a, b and a holder h becomes one with a and b; self is left as
  // it was.
  Result<DataType> kept = datatype::struct_type_from_fields(selected_children(root.value, not_holder));
  if (!kept) return render_error(std::move(kept.error()));
  return new_field_object(root.value.with_dtype(std::move(*kept)));
}

PyResult<Ref> f_only_partition_fields(Borrowed self) {
  KS_PY_ASSIGN(PyField root, struct_root(self));
  return answer(datatype::only_partition_fields(root.value));
}

PyResult<Ref> f_without_partition_fields(Borrowed self) {
  KS_PY_ASSIGN(PyField root, struct_root(self));
  return answer(datatype::without_partition_fields(root.value));
}

PyResult<Ref> f_with_partition_fields(Call& c) {
  // The names are converted before the root is read, so a bad names argument is reported ahead of
  // an invalid or non-struct root.
  KS_PY_ASSIGN(std::vector<Text> names, strings_from_python(c.arg(0), "names"));
  KS_PY_ASSIGN(PyField root, struct_root(c.self()));
  return answer(datatype::with_partition_fields(root.value, names));
}

PyResult<Ref> f_into_scheme_compat(Call& c) {
  KS_PY_ASSIGN(std::string_view target, c.get<std::string_view>(0));
  // Called only for its check: a target that scheme_of refuses ends the call here. The parsed
  // scheme itself is not needed, since the conversion below takes the target text.
  KS_PY_ASSIGN(metadata::UriScheme scheme, scheme_of(target));
  (void)scheme;
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  return answer(datatype::field_into_compat(std::move(state.value), target));
}

}  // namespace kestrum::py
