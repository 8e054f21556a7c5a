// Field members over values: one value checked and restated as the field
// declares it, one row checked or restated against a struct root, and the
// default the field's declaration selects. None of them changes the field;
// every core refusal is ValueError with the error's message.
#include "kestrum/value/defaults.h"
#include "kestrum/value/canonical/struct_root.h"
#include "kestrum/value/canonical/walk.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/scalar_object.h"

namespace kestrum::py {
namespace {

PyResult<Ref> scalar_answer(Result<Scalar> value) {
  if (!value) return render_error(std::move(value.error()));
  return new_scalar_object(std::move(*value));
}

}  // namespace

PyResult<Ref> f_scalar(Call& c) {
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  return scalar_answer(value::coerce_to_field(state.value, std::move(value)));
}

PyResult<Ref> f_validate_value(Call& c) {
  KS_PY_ASSIGN(Scalar row, scalar_from_python(c.arg(0)));
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  if (Status root = value::struct_root_fields(state.value); !root) return render_error(std::move(root.error()));
  if (Status valid = value::validate_field_value(state.value, row); !valid)
    return render_error(std::move(valid.error()));
  return Ref::none();
}

PyResult<Ref> f_canonicalize_value(Call& c) {
  KS_PY_ASSIGN(Scalar row, scalar_from_python(c.arg(0)));
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  return scalar_answer(value::struct_root_values(state.value, std::move(row)));
}

PyResult<Ref> f_default_scalar(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  return scalar_answer(datatype::default_scalar_of_field(state.value));
}

}  // namespace kestrum::py
