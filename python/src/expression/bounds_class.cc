// The Python class Bounds: one container's per-column statistics, and the
// judgement of bound predicates against them.
#include <string>
#include <vector>

#include "kestrum/expression/bounds.h"
#include "kspy/expression/expression_eval.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/field/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/scalar_object.h"

namespace kestrum::py {

namespace ex = expression;

namespace {

// The reference is const and lives inside the Python object, so members that change something
// build a new Bounds instead.
const ex::Bounds& bounds_of(Borrowed self) { return as_object<BoundsObject>(self)->value; }

PyResult<std::optional<uint64_t>> optional_u64(Call& c, std::size_t i) {
  // An omitted argument and an explicit None both mean unknown, which is kept apart from 0:
  // nulls=0 records that there are no nulls, while nulls=None records nothing.
  if (!c.given(i) || c.arg(i).get() == Py_None) return std::optional<uint64_t>();
  KS_PY_ASSIGN(uint64_t n, c.get<uint64_t>(i));
  return std::optional<uint64_t>(n);
}

PyResult<std::optional<Scalar>> optional_scalar(Call& c, std::size_t i) {
  // None is caught before scalar_from_python sees it, so it means that no bound was recorded, not
  // a bound whose value is null.
  if (!c.given(i) || c.arg(i).get() == Py_None) return std::optional<Scalar>();
  KS_PY_ASSIGN(Scalar v, scalar_from_python(c.arg(i)));
  return std::optional<Scalar>(std::move(v));
}

PyResult<Ref> bounds_new(PyTypeObject* type, Call& c) {
  ex::Bounds b;
  // The row count is the only statistic given at construction. Columns are added afterwards with
  // with_column.
  KS_PY_ASSIGN(b.rows, optional_u64(c, 0));
  return new_object<BoundsObject>(type, std::move(b));
}

PyResult<Ref> bounds_with_column(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  ex::ColumnBounds column;
  // The indices follow the signature in kBoundsMembers without $self: 1 is the minimum, 2 the
  // maximum and 3 the null count. The count is read first, so when several arguments are bad its
  // error is the one raised.
  KS_PY_ASSIGN(column.nulls, optional_u64(c, 3));
  KS_PY_ASSIGN(column.minimum, optional_scalar(c, 1));
  KS_PY_ASSIGN(column.maximum, optional_scalar(c, 2));
  // `name` is only a view of the argument's text, so it is copied for the new object. with_column
  // answers a new Bounds and `self` keeps its statistics, so the caller must use the returned
  // object.
  return new_bounds_object(bounds_of(c.self()).with_column(Text::copy_unchecked(name), std::move(column)));
}

PyResult<Ref> optional_scalar_object(const std::optional<Scalar>& v) {
  if (!v) return Ref::incref(Py_None);
  return new_scalar_object(*v);
}

PyResult<Ref> bounds_column(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  const ex::ColumnBounds* column = bounds_of(c.self()).find(name);
  // None means that nothing is recorded under this name. A recorded column always answers a tuple,
  // with None in each place that is unknown: minimum=1 alone gives (1, None, None), the 1 being a
  // Scalar object.
  if (column == nullptr) return Ref::incref(Py_None);
  KS_PY_ASSIGN(Ref minimum, optional_scalar_object(column->minimum));
  KS_PY_ASSIGN(Ref maximum, optional_scalar_object(column->maximum));
  Ref nulls = column->nulls ? Ref::steal(PyLong_FromUnsignedLongLong(*column->nulls)) : Ref::incref(Py_None);
  // Only the integer conversion can leave this null, since the other arm holds None itself.
  if (!nulls) return error_set();
  return checked(PyTuple_Pack(3, minimum.get(), maximum.get(), nulls.get()));
}

PyResult<Ref> bounds_from_partitions_member(Call& c) {
  // The schema is read before the iterator is touched, so a bad schema does not consume any of the
  // caller's pairs.
  KS_PY_ASSIGN(Field schema, field_from_python(c.arg(0)));
  Ref iterator = Ref::steal(PyObject_GetIter(c.arg(1).get()));
  if (!iterator) return error_set();
  std::vector<std::pair<Text, Text>> pairs;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      // PyIter_Next returns null both at the end and on failure. Without this test an iterator
      // that raised halfway would pass for a shorter list of partitions.
      if (PyErr_Occurred()) return error_set();
      break;
    }
    PyObject* o = item.get();
    // Only tuples of exactly two str are accepted, so ["year", "2024"] and ("year", 2024) are both
    // refused. The tuple test must come first, because the item macros check nothing themselves.
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(o, 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(o, 1))) {
      return raise_message(PyExc_TypeError, "expected each partition as a (name, value) pair of str");
    }
    KS_PY_ASSIGN(std::string_view name, str_utf8(PyTuple_GET_ITEM(o, 0)));
    KS_PY_ASSIGN(std::string_view value, str_utf8(PyTuple_GET_ITEM(o, 1)));
    // The views point into strings held by `item`, which is released at the end of each pass, so
    // both texts are copied now.
    pairs.emplace_back(Text::copy_unchecked(name), Text::copy_unchecked(value));
  }
  return new_bounds_object(ex::bounds_from_partitions(schema, pairs));
}

PyResult<Ref> bounds_copy(Borrowed self) { return new_bounds_object(bounds_of(self)); }
// The memo argument is ignored, and the copy is made just as __copy__ makes it.
PyResult<Ref> bounds_deepcopy(Call& c) { return new_bounds_object(bounds_of(c.self())); }
PyResult<Ref> bounds_repr(Borrowed self) { return py_text(ex::bounds_debug_text(bounds_of(self))); }

using M = Members<"Bounds">;

const MemberRow kBoundsMembers[] = {
    M::method<"from_partitions(schema, partitions)", &bounds_from_partitions_member>(
        "Read the bounds a path's partition values imply under a schema."),
    M::method<"with_column($self, name, minimum=None, maximum=None, nulls=None)", &bounds_with_column>(
        "Record one column's minimum, maximum, and null count."),
    M::method<"column($self, name)", &bounds_column>(
        "One column's recorded statistics, as `(minimum, maximum, nulls)`."),
    M::method<"__copy__($self)", &bounds_copy>(),
    M::method<"__deepcopy__($self, _memo)", &bounds_deepcopy>(),
    M::constructor<"Bounds(rows=None)", &bounds_new>(),
    slot(Py_tp_repr, &unary_shim<&bounds_repr>),
};

// As with Bound, the size and the dealloc shim must match the BoundsObject that new_bounds_object
// and the constructor allocate.
const ClassSpec kBoundsSpec{"Bounds",
                            "One container's per-column statistics, as a pushdown reads them.",
                            nullptr,
                            false,
                            sizeof(BoundsObject),
                            &dealloc_shim<BoundsObject>,
                            kBoundsMembers};

}  // namespace

TypeCell bounds_cell{kBoundsSpec};

bool is_bounds(Borrowed o) { return is_instance_of(o, bounds_cell.get_or_panic()); }

PyResult<Ref> new_bounds_object(ex::Bounds b) {
  return new_object<BoundsObject>(bounds_cell.get_or_panic(), std::move(b));
}

// This and bound_statistics_prune stand outside the unnamed namespace because the member table of
// Bound, in another source file, takes their addresses.
PyResult<Ref> bound_statistics_certainty(Call& c) {
  // The type is tested before bounds_of, which casts the object without a test of its own here.
  if (!is_bounds(c.arg(0))) return raise_message(PyExc_TypeError, "expected a Bounds");
  const ex::Bound& bound = as_object<BoundObject>(c.self())->value;
  switch (ex::bound_statistics_certainty(bound, bounds_of(c.arg(0)))) {
    case ex::Certainty::Always: return Ref::incref(Py_True);
    case ex::Certainty::Never: return Ref::incref(Py_False);
    case ex::Certainty::Undecided: return Ref::incref(Py_None);
  }
  // The switch returns for each named certainty. This line gives a value outside them the
  // undecided answer, so control never runs off the end.
  return Ref::incref(Py_None);
}

PyResult<Ref> bound_statistics_prune(Call& c) {
  if (!is_bounds(c.arg(0))) return raise_message(PyExc_TypeError, "expected a Bounds");
  const ex::Bound& bound = as_object<BoundObject>(c.self())->value;
  // Always and Undecided both give True, and only Never gives False. If `x > 10` is judged Never
  // for a container whose `x` runs from 1 to 5, the answer is False and the container can be
  // skipped. Treating Undecided as False would lose matching rows.
  return bool_object(ex::bound_statistics_certainty(bound, bounds_of(c.arg(0))) != ex::Certainty::Never);
}

}  // namespace kestrum::py
