// Field members over values: one value checked and restated as the field
// declares it, one row checked or restated against a struct root, and the
// default the field's declaration selects, and pyarrow scalars of the
// field's exact type. None of them changes the field;
// every core refusal is ValueError with the error's message.
#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/record_read/document_values.h"
#include "kestrum/value/defaults.h"
#include "kestrum/value/canonical/struct_root.h"
#include "kestrum/value/canonical/walk.h"
#include "kspy/datatype/arrow_bridge.h"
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

// A loosely typed document value (text, numbers, sequences, mappings) typed
// by the field as a document reader types it.
PyResult<Ref> f_from_natural_value(Call& c) {
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  return scalar_answer(record_read::field_value_from_document(state.value, std::move(value)));
}

namespace {

// The nested, wrapper, variant and geospatial kinds, whose values the system
// lays out itself rather than pyarrow.
bool built_as_column(datatype::DataTypeKindTag tag) noexcept {
  using T = datatype::DataTypeKindTag;
  switch (tag) {
    case T::Serie: case T::SerieView: case T::FixedSizeSerie: case T::LargeSerie: case T::LargeSerieView:
    case T::Struct: case T::Map: case T::SortedMap: case T::Union: case T::Dictionary: case T::RunEndEncoded:
    case T::Variant: case T::Geometry: case T::Geography:
      return true;
    default:
      return pyarrow_lacks_value_type(tag);
  }
}

}  // namespace

PyResult<Ref> f_arrow_scalar(Call& c) {
  bool safe = true;
  if (c.given(1)) { KS_PY_ASSIGN(safe, c.get<bool>(1)); }
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  KS_PY_ASSIGN(Ref arrow_field, f_into_arrow(c.self()));
  KS_PY_ASSIGN(Ref pyarrow_type, checked(PyObject_GetAttrString(arrow_field.get(), "type")));
  Ref answer;
  if (built_as_column(state.value.tag())) {
    KS_PY_ASSIGN(answer, typed_value_into_pyarrow_scalar(c.arg(0), state.value.dtype(), pyarrow_type.borrow()));
  } else {
    KS_PY_ASSIGN(answer, value_into_pyarrow_scalar(c.arg(0), pyarrow_type.borrow(), safe));
  }
  if (state.value.nullable()) return answer;
  // A field that is not nullable never answers a null.
  KS_PY_ASSIGN(Ref valid, checked(PyObject_GetAttrString(answer.get(), "is_valid")));
  int truth = PyObject_IsTrue(valid.get());
  if (truth < 0) return error_set();
  if (truth) return answer;
  std::string message = "field ";
  write_quoted(message, state.value.name().view());
  message += " is not nullable";
  return raise_message(PyExc_ValueError, message);
}

PyResult<Ref> f_default_scalar(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  return scalar_answer(datatype::default_scalar_of_field(state.value));
}

}  // namespace kestrum::py
