// Applying a struct root's declared columns to Arrow data from Python: the
// cast to the root, the derived columns and the digest holders of
// Field.apply_arrow_batch and Field.apply_arrow_schema, and the one-protocol
// ProtocolField.apply_arrow_batch.
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "kestrum/arrow/schema.h"
#include "kestrum/datatype/partition.h"
#include "kestrum/cast/options.h"
#include "kestrum/txhash/declared.h"
#include "kestrum/txhash/holders.h"
#include "kestrum/xxhash/state.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/hash/arrow_digests.h"

namespace kestrum::py {
namespace {

struct ApplyOptions {
  txhash::DeclaredSteps steps;
  cast::CastOptions cast;
};

// The options of the three members, read in their order: the four flags,
// then the two words, both parsed before the value is looked at.
PyResult<ApplyOptions> apply_options(Call& c) {
  ApplyOptions out;
  bool* flags[] = {&out.steps.digest, &out.steps.transform, &out.steps.cast, &out.cast.safe};
  for (std::size_t i = 0; i < 4; ++i) {
    if (c.given(i + 1)) { KS_PY_ASSIGN(*flags[i], c.get<bool>(i + 1)); }
  }
  std::string_view nullability = "default";
  std::string_view representation = "value";
  if (c.given(5)) { KS_PY_ASSIGN(nullability, c.get<std::string_view>(5)); }
  if (c.given(6)) { KS_PY_ASSIGN(representation, c.get<std::string_view>(6)); }
  Result<cast::CastNullability> n = cast::parse_nullability(nullability);
  if (!n) return render_error(std::move(n.error()));
  Result<cast::CastRepresentation> r = cast::parse_representation(representation);
  if (!r) return render_error(std::move(r.error()));
  out.cast.nullability = *n;
  out.cast.representation = *r;
  return out;
}

// NotImplementedError when the root declares a column an expression
// computes: the transform step cannot run here.
PyStatus refuse_derived_columns(const Field& root) {
  if (auto derived = txhash::find_derived_column(root))
    return raise_message(PyExc_NotImplementedError, txhash::derived_column_text(*derived));
  return {};
}

// The prepared application, or its refusal: a derived column the transform
// step would have to compute is NotImplementedError, anything else the
// core's ValueError.
PyResult<txhash::DeclaredColumnsPlan> prepared(const Field& root, const std::shared_ptr<arrow::Schema>& schema,
                                               const ApplyOptions& options) {
  if (options.steps.transform) {
    KS_PY_TRY(refuse_derived_columns(root));
  }
  Result<txhash::DeclaredColumnsPlan> plan =
      txhash::apply_declared_columns(root, schema, options.steps, options.cast);
  if (!plan) return render_error(std::move(plan.error()));
  return std::move(*plan);
}

// ---- Readers ------------------------------------------------------------------------------

constexpr const char* kPlanCapsule = "kestrum.declared_columns_plan";

void drop_plan(PyObject* capsule) noexcept {
  delete static_cast<txhash::DeclaredColumnsPlan*>(PyCapsule_GetPointer(capsule, kPlanCapsule));
}

// One pulled pyarrow batch applied by the plan its capsule holds.
PyObject* apply_pulled_batch(PyObject* capsule, PyObject* batch) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    const auto* plan = static_cast<const txhash::DeclaredColumnsPlan*>(PyCapsule_GetPointer(capsule, kPlanCapsule));
    if (plan == nullptr) return error_set();
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> imported, import_batch(batch));
    Result<std::shared_ptr<arrow::RecordBatch>> applied = txhash::reconcile_batch_to_root(*plan, imported);
    if (!applied) return render_error(std::move(applied.error()));
    return arrow_batch_into_pyarrow(**applied);
  });
}

PyMethodDef kApplyPulledBatch = {"apply_declared_columns", &apply_pulled_batch, METH_O, nullptr};

// The shared reader coercion: anything pyarrow reads as a record-batch
// stream (a reader or Arrow C stream exporter, a Table, a RecordBatch, a
// pandas frame).
PyResult<Ref> reader_from_python(Borrowed value, Borrowed pyarrow) {
  KS_PY_ASSIGN(Ref reader_type, checked(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader")));
  if (PyObject_IsInstance(value.get(), reader_type.get()) == 1) return Ref::incref(value.get());
  if (PyObject_HasAttrString(value.get(), "__arrow_c_stream__") == 1)
    return checked(PyObject_CallMethod(reader_type.get(), "from_stream", "O", value.get()));
  std::string message = "expected a pyarrow.RecordBatchReader or Arrow C stream reader, got ";
  message.append(Py_TYPE(value.get())->tp_name);
  return raise_message(PyExc_TypeError, message);
}

}  // namespace

PyResult<Ref> f_apply_arrow_reader(Call& c) {
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  KS_PY_ASSIGN(ApplyOptions options, apply_options(c));
  KS_PY_ASSIGN(Ref pyarrow, checked(PyImport_ImportModule("pyarrow")));
  KS_PY_ASSIGN(Ref reader, reader_from_python(c.arg(0), pyarrow.borrow()));
  if (!options.steps.digest && !options.steps.transform && !options.steps.cast) return reader;
  KS_PY_ASSIGN(Ref source_schema, checked(PyObject_GetAttrString(reader.get(), "schema")));
  KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> schema, import_arrow_schema(source_schema.borrow()));
  KS_PY_ASSIGN(txhash::DeclaredColumnsPlan plan, prepared(state.value, schema, options));
  KS_PY_ASSIGN(Ref applied_schema, arrow_schema_into_pyarrow(*plan.applied_schema));
  auto* held = new txhash::DeclaredColumnsPlan(std::move(plan));
  Ref capsule = Ref::steal(PyCapsule_New(held, kPlanCapsule, &drop_plan));
  if (!capsule) {
    delete held;
    return error_set();
  }
  KS_PY_ASSIGN(Ref apply, checked(PyCFunction_New(&kApplyPulledBatch, capsule.get())));
  KS_PY_ASSIGN(Ref pulled, checked(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyMap_Type), apply.get(),
                                                                  reader.get(), nullptr)));
  KS_PY_ASSIGN(Ref reader_type, checked(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader")));
  return checked(PyObject_CallMethod(reader_type.get(), "from_batches", "OO", applied_schema.get(), pulled.get()));
}

PyResult<Ref> f_apply_arrow_batch(Call& c) {
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  KS_PY_ASSIGN(ApplyOptions options, apply_options(c));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(c.arg(0)));
  KS_PY_ASSIGN(txhash::DeclaredColumnsPlan plan, prepared(state.value, batch->schema(), options));
  Result<std::shared_ptr<arrow::RecordBatch>> applied = txhash::reconcile_batch_to_root(plan, batch);
  if (!applied) return render_error(std::move(applied.error()));
  return arrow_batch_into_pyarrow(**applied);
}

PyResult<Ref> f_apply_arrow_schema(Call& c) {
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  KS_PY_ASSIGN(ApplyOptions options, apply_options(c));
  KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> schema, import_arrow_schema(c.arg(0)));
  KS_PY_ASSIGN(txhash::DeclaredColumnsPlan plan, prepared(state.value, schema, options));
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *plan.applied_schema);
  if (!root) return render_arrow_record_error(std::move(root.error()));
  return root_into_pyarrow_schema(*root);
}

PyResult<Ref> apply_protocol_to_batch(Borrowed field, const metadata::UriScheme& scheme, Call& c) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(c.arg(0)));
  KS_PY_ASSIGN(PyField state, field_state(field));
  if (scheme.is(metadata::KnownScheme::Partition) || scheme.is(metadata::KnownScheme::Transform)) {
    Result<std::span<const Field>> children = datatype::struct_root_fields(state.value);
    if (!children) return render_error(std::move(children.error()));
    KS_PY_TRY(refuse_derived_columns(state.value));
    return arrow_batch_into_pyarrow(*batch);
  }
  if (!scheme.is(metadata::KnownScheme::Digest)) {
    std::string message = "apply_arrow_batch is a transform, partition or digest operation, and this is a ";
    message.append(scheme.word()).append(" view");
    return raise_message(PyExc_TypeError, message);
  }
  Result<std::span<const Field>> children = datatype::struct_root_fields(state.value);
  if (!children) return render_error(std::move(children.error()));
  const xxhash::HashState prototype = xxhash::HashState::seeded(digest::DigestAlgorithm::Xxh3_64, 0);
  auto filled = txhash::apply_digest_holders(prototype, state.value, batch, false);
  if (!filled) return render_arrow_record_error(std::move(filled).error());
  return arrow_batch_into_pyarrow(**filled);
}

}  // namespace kestrum::py
