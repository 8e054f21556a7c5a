// The Python class ArrowCastPlan: one Arrow cast compiled from a source field
// layout and a target field under the three cast options, then applied to
// any number of columns of that layout.
#include <memory>
#include <string>

#include <arrow/type.h>

#include "kestrum/arrow/schema.h"
#include "kestrum/cast/batch.h"
#include "kestrum/cast/plan.h"
#include "kestrum/error/quoted.h"
#include "kestrum/field/arrow.h"
#include "kspy/cast/cast_plan_object.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/serie/serie_members.h"
#include "kspy/serie/serie_object.h"

namespace kestrum::py {
namespace {

using PlanValue = std::shared_ptr<const cast::ArrowCastPlan>;
using PlanObject = FrozenObject<PlanValue>;
using chunked_serie::ChunkedSerie;

// The pointer is followed without a null check. This holds because plan_new builds an object only
// after compilation has succeeded. The reference is good while self is alive.
const cast::ArrowCastPlan& plan_of(Borrowed self) { return *as_object<PlanObject>(self)->value; }

// A source field: a pyarrow.Schema is the record root "row" over its fields;
// anything else is read as a field.
PyResult<Field> source_from_python(Borrowed o) {
  // A plan is compiled from one field to one field, so a whole schema first has to be gathered
  // under a single root. A schema with columns a and b becomes one record field holding both.
  KS_PY_ASSIGN(bool schema, is_pyarrow_instance(o, "Schema"));
  if (!schema) return field_from_python(o);
  KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> imported, import_arrow_schema(o));
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *imported);
  if (!root) return render_arrow_record_error(std::move(root.error()));
  return std::move(*root);
}

// The options are read first, from slot 2 on, so a bad option is reported before either field is
// looked at.
PyResult<Ref> plan_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(cast::CastOptions options, read_cast_options(c, 2));
  // The attribute itself is dropped. The call is made for its failure, which ends construction
  // here, before source_from_python tests the argument against pyarrow's Schema.
  KS_PY_TRY(pyarrow_attribute("Schema"));
  KS_PY_ASSIGN(Field source, source_from_python(c.arg(0)));
  KS_PY_ASSIGN(Field target, field_from_python(c.arg(1)));
  ArrowResult<std::shared_ptr<cast::ArrowCastPlan>> plan = cast::compile_cast_plan_for_field(source, target, options);
  if (!plan) return render_arrow_record_error(std::move(plan.error()));
  // The compiled plan moves into a pointer to const, so the methods of this class can read it but
  // not change it.
  return new_object<PlanObject>(type, PlanValue(std::move(*plan)));
}

// The chunks of a chunked input read as ChunkedSerie.from_ reads them with
// no field, or nothing when the input is a single column.
PyResult<std::optional<ChunkedSerie>> chunked_input(Borrowed o) {
  // The value is copied while the shared borrow is held. If the borrow is refused, its error is
  // cleared and the input is tried as the other forms; the clearing matters because further Python
  // calls must not start with an exception pending.
  if (ChunkedSerieObject* s = chunked_serie_object_of(o)) {
    if (PyResult<SharedBorrow> hold = SharedBorrow::take(s->borrow)) return std::optional<ChunkedSerie>(s->value);
    PyErr_Clear();
  }
  KS_PY_ASSIGN(bool chunked_array, is_pyarrow_instance(o, "ChunkedArray"));
  KS_PY_ASSIGN(bool table, is_pyarrow_instance(o, "Table"));
  // An empty optional is a success that means "not chunked", on which plan_apply turns to
  // single_input. Real failures travel as errors in the PyResult.
  if (!chunked_array && !table) return std::optional<ChunkedSerie>();
  KS_PY_ASSIGN(PyTypeObject * cls, chunked_serie_cell.get());
  // The reading goes through the Python class method, so chunked arrays and tables follow the same
  // rules here as in a direct call from Python.
  KS_PY_ASSIGN(Ref read, checked(PyObject_CallMethod(reinterpret_cast<PyObject*>(cls), "from_", "O", o.get())));
  ChunkedSerieObject* s = chunked_serie_object_of(read.borrow());
  if (s == nullptr) return std::optional<ChunkedSerie>();
  // The object is owned by read, which is released on return, so the value is copied out first.
  return std::optional<ChunkedSerie>(s->value);
}

// A single column: a Serie as it is, a record batch as the record column of
// its own schema, anything else as the column of the Arrow array it exports.
PyResult<Serie> single_input(Borrowed o) {
  // A Serie that can be held is used without any Arrow conversion. If holding it fails, the error
  // is cleared and the object goes on to the Arrow route below.
  if (SerieObject* s = serie_object_of(o)) {
    if (PyResult<Serie> held = held_serie(s)) return std::move(*held);
    PyErr_Clear();
  }
  KS_PY_ASSIGN(bool batch, is_pyarrow_instance(o, "RecordBatch"));
  KS_PY_ASSIGN(PyTypeObject * cls, serie_cell.get());
  // The two imports differ in what they expect: a record batch brings its own schema, while the
  // other method takes a single array. Only the method name changes, and the result is unwrapped
  // in the same way.
  KS_PY_ASSIGN(Ref read, checked(PyObject_CallMethod(reinterpret_cast<PyObject*>(cls),
                                                     batch ? "from_arrow_batch" : "from_arrow_array", "O", o.get())));
  return held_serie(serie_object_of(read.borrow()));
}

// The chunked reading is tried first, because single_input has no test for chunked arrays or
// tables and would hand them to from_arrow_array. Each path ends in its own result class, and cast
// errors are turned into Python exceptions before returning.
PyResult<Ref> plan_apply(Call& c) {
  const cast::ArrowCastPlan& plan = plan_of(c.self());
  // As in plan_new, the call matters only for its failure, which is raised here before the input
  // is examined.
  KS_PY_TRY(pyarrow_attribute("Table"));
  KS_PY_ASSIGN(std::optional<ChunkedSerie> chunked, chunked_input(c.arg(0)));
  if (chunked) {
    ArrowResult<ChunkedSerie> cast = cast::cast_chunked_serie(plan, *chunked);
    if (!cast) return render_arrow_record_error(std::move(cast.error()));
    return new_chunked_serie_object(std::move(*cast));
  }
  KS_PY_ASSIGN(Serie column, single_input(c.arg(0)));
  // A run without a schema has no field to hold against the source layout of the plan, so it is
  // refused before cast_serie is called. The error is placed at "$".
  if (column.is_run()) {
    return render_error(
        Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field")));
  }
  ArrowResult<Serie> cast = cast::cast_serie(plan, column);
  if (!cast) return render_arrow_record_error(std::move(cast.error()));
  return new_serie_object(std::move(*cast));
}

// Nothing is returned but None, so success shows only in the absence of an exception. No column is
// needed, which lets a caller test a plan before any data exists.
PyResult<Ref> plan_preflight(Borrowed self) {
  if (ArrowStatus st = cast::preflight(plan_of(self)); !st) return render_arrow_record_error(std::move(st.error()));
  return Ref::incref(Py_None);
}

PyResult<Ref> plan_source(Borrowed self) {
  const std::shared_ptr<arrow::Field>& source = plan_of(self).source();
  // The result of this reading is discarded; it serves as a check, and a source that cannot be
  // read as a field raises here. The object returned is made directly from the Arrow field, not
  // from that reading.
  KS_PY_TRY(from_core(field::field_from_arrow_field(source)));
  return arrow_field_into_pyarrow(*source);
}

// Unlike source, which is handed out as a pyarrow field, the target comes back as this package's
// own field object.
PyResult<Ref> plan_target(Borrowed self) { return new_field_object(plan_of(self).target()); }
// True and False are shared objects, and Ref owns a reference, so one has to be added before
// either is returned.
PyResult<Ref> plan_safe(Borrowed self) { return Ref::incref(plan_of(self).safe() ? Py_True : Py_False); }
PyResult<Ref> plan_is_identity(Borrowed self) {
  return Ref::incref(plan_of(self).is_identity() ? Py_True : Py_False);
}

// The length is passed along because a string_view need not end in a zero byte.
PyResult<Ref> word_object(std::string_view word) {
  return checked(PyUnicode_FromStringAndSize(word.data(), static_cast<Py_ssize_t>(word.size())));
}
PyResult<Ref> plan_nullability(Borrowed self) { return word_object(cast::nullability_name(plan_of(self).nullability())); }
PyResult<Ref> plan_representation(Borrowed self) {
  return word_object(cast::representation_name(plan_of(self).representation()));
}

// The text names the target and the three options but not the source, so plans compiled from
// different sources can print alike. The boolean is spelled as Python writes it.
PyResult<Ref> plan_repr(Borrowed self) {
  const cast::ArrowCastPlan& plan = plan_of(self);
  std::string text = "ArrowCastPlan(target=" + quoted(plan.target().name().view()) +
                     ", safe=" + (plan.safe() ? "True" : "False") +
                     ", nullability=" + quoted(cast::nullability_name(plan.nullability())) +
                     ", representation=" + quoted(cast::representation_name(plan.representation())) + ")";
  return word_object(text);
}

using M = Members<"ArrowCastPlan">;

// Slots follow the constructor's signature text: source is 0, target is 1 and the options start at
// 2. plan_new reads them by these numbers, so moving a parameter means changing both places.
const MemberRow kPlanMembers[] = {
    M::method<"apply($self, serie)", &plan_apply>(
        "This plan applied to `serie`: a `ChunkedSerie`, `pyarrow.ChunkedArray` or `pyarrow.Table` gives a "
        "`ChunkedSerie` of as many chunks; a `Serie`, `pyarrow.RecordBatch` or Arrow array gives a `Serie`. The "
        "input is never changed."),
    M::method<"preflight($self)", &plan_preflight>(
        "Run the cast over zero rows of the source layout: what the plan refuses before it sees a value fails "
        "here; what only values can refuse is left to `apply`."),
    getter("source", &plan_source, "The Arrow field an input must lay out as, as a `pyarrow.Field`."),
    getter("target", &plan_target, "The field every cast lands under."),
    getter("safe", &plan_safe, "Whether a present value that does not convert becomes null."),
    getter("nullability", &plan_nullability, "The policy for a declared value the source cannot fill."),
    getter("representation", &plan_representation, "What a same-width pair carries."),
    getter("is_identity", &plan_is_identity,
           "Whether the plan hands every input of its source layout straight back."),
    M::constructor<"ArrowCastPlan(source, target, *, safe=True, nullability='default', representation='value')",
                   &plan_new>(),
    slot(Py_tp_repr, &unary_shim<&plan_repr>),
};

// The size and the dealloc shim must name the same object type, since one describes the memory of
// an instance and the other tears it down, including its share of the plan.
const ClassSpec kPlanSpec{"ArrowCastPlan",
                          "One Arrow cast compiled from a source field and a target field.\n\nCompiling is paid once "
                          "per source layout; the plan is immutable and holds no column, so one plan serves every "
                          "column of that layout, from any thread.",
                          nullptr,
                          false,
                          sizeof(PlanObject),
                          &dealloc_shim<PlanObject>,
                          kPlanMembers};

}  // namespace

// Defined outside the unnamed namespace because cast_plan_object.h declares it extern for other
// sources.
TypeCell arrow_cast_plan_cell{kPlanSpec};

}  // namespace kestrum::py
