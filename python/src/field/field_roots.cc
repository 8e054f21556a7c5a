// Field members over struct roots: the shape checks, flattening into
// columns, pruning, and merging two fields into one that describes both.
// None of them changes the field; every field they answer is writable.
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/merge.h"
#include "kestrum/datatype/partition.h"
#include "kestrum/field/accessors.h"
#include "kestrum/value/canonical/struct_root.h"
#include "kspy/field/args.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"

namespace kestrum::py {
namespace {

// Answers a new Python list with one new field object per element, in the order of the vector. An
// empty vector gives an empty list, not None.
PyResult<Ref> field_list(const std::vector<Field>& fields) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(fields.size()))));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    KS_PY_ASSIGN(Ref item, new_field_object(fields[i]));
    // PyList_SET_ITEM takes over the reference it is given, which is why item is released into it.
    // If a later field fails to convert, the early return drops the partly filled list, and list
    // deallocation accepts slots that are still null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// The field is valid and a struct: the first refusal as ValueError.
PyStatus check_struct_root(const Field& root) {
  // Validity is tested before shape, so a field that fails both tests is reported with its
  // validation error.
  if (Status valid = field::validate_field(root); !valid) return render_error(std::move(valid.error()));
  if (auto children = datatype::struct_root_fields(root); !children) return render_error(std::move(children.error()));
  return {};
}

}  // namespace

PyResult<Ref> f_is_struct(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  // Only the type tag is compared. An invalid struct field still answers True here, while
  // f_require_struct would refuse it.
  return bool_object(state.value.tag() == datatype::DataTypeKindTag::Struct);
}

PyResult<Ref> f_require_struct(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  const Field& root = state.value;
  if (Status valid = field::validate_field(root); !valid) return render_error(std::move(valid.error()));
  if (Status shape = value::struct_root_fields(root); !shape) return render_error(std::move(shape.error()));
  return Ref::none();
}

PyResult<Ref> f_validate_struct_root(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  const Field& root = state.value;
  if (Status valid = field::validate_field(root); !valid) return render_error(std::move(valid.error()));
  // Unlike f_require_struct, this asks for a struct root that is also not nullable.
  if (Status shape = value::expect_non_null_struct_root(root); !shape) return render_error(std::move(shape.error()));
  return Ref::none();
}

PyResult<Ref> f_unnest_fields(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  return field_list(datatype::unnest_fields(state.value.dtype()));
}

PyResult<Ref> f_explode_fields(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  return field_list(datatype::explode_fields(state.value.dtype()));
}

PyResult<Ref> f_without_fields(Call& c) {
  // The names are converted first, so an unusable argument is reported before anything about the
  // field's shape.
  KS_PY_ASSIGN(std::vector<Text> names, strings_from_python(c.arg(0), "names"));
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  // The pruning below runs only on a valid struct root. Any other field is refused here.
  KS_PY_TRY(check_struct_root(state.value));
  Result<Field> pruned = datatype::field_without_children(state.value, names);
  if (!pruned) return render_error(std::move(pruned.error()));
  return new_field_object(std::move(*pruned));
}

PyResult<Ref> f_merge_with(Call& c) {
  bool upscale = true;
  // Widening is on unless the caller passes the second argument.
  if (c.given(1)) { KS_PY_ASSIGN(upscale, c.get<bool>(1)); }
  KS_PY_ASSIGN(Field other, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  // This field is the left side of the merge and the argument the right. The last flag is fixed at
  // false and callers have no way to set it.
  Result<Field> merged = datatype::merge_fields(state.value, other, upscale, false);
  if (!merged) return render_error(std::move(merged.error()));
  return new_field_object(std::move(*merged));
}

}  // namespace kestrum::py
