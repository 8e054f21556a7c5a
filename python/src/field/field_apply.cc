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
#include "kspy/serie/serie_arrow.h"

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

// The prepared application, or the core's refusal as ValueError.
PyResult<txhash::DeclaredColumnsPlan> prepared(const Field& root, const std::shared_ptr<arrow::Schema>& schema,
                                               const ApplyOptions& options) {
  Result<txhash::DeclaredColumnsPlan> plan =
      txhash::apply_declared_columns(root, schema, options.steps, options.cast);
  if (!plan) return render_error(std::move(plan.error()));
  return std::move(*plan);
}

// ---- Readers ------------------------------------------------------------------------------

// The batches of a source stream, each applied by the plan as it is pulled.
// Pulls run wherever the consumer reads (pyarrow reads without the
// interpreter lock); a refusal of the plan ends the pull with its status.
class AppliedReader final : public arrow::RecordBatchReader {
 public:
  AppliedReader(std::shared_ptr<arrow::RecordBatchReader> source, txhash::DeclaredColumnsPlan plan)
      : source_(std::move(source)), plan_(std::move(plan)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return plan_.applied_schema; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    std::shared_ptr<arrow::RecordBatch> batch;
    ARROW_RETURN_NOT_OK(source_->ReadNext(&batch));
    if (!batch) {
      out->reset();
      return arrow::Status::OK();
    }
    Result<std::shared_ptr<arrow::RecordBatch>> applied = txhash::reconcile_batch_to_root(plan_, batch);
    // Refused data: pyarrow raises ArrowInvalid (a ValueError) at the pull.
    if (!applied) return arrow::Status::Invalid(applied.error().message());
    *out = std::move(*applied);
    return arrow::Status::OK();
  }

  arrow::Status Close() override { return source_->Close(); }

 private:
  std::shared_ptr<arrow::RecordBatchReader> source_;
  txhash::DeclaredColumnsPlan plan_;
};

// The shared reader coercion: anything that exports a record-batch stream
// (a pyarrow reader, Table or RecordBatch, an Arrow C stream exporter).
PyStatus check_stream_source(Borrowed value) {
  if (PyObject_HasAttrString(value.get(), "__arrow_c_stream__") == 1) return {};
  std::string message = "expected a pyarrow.RecordBatchReader or Arrow C stream reader, got ";
  message.append(Py_TYPE(value.get())->tp_name);
  return raise_message(PyExc_TypeError, message);
}

}  // namespace

PyResult<Ref> f_apply_arrow_reader(Call& c) {
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  KS_PY_ASSIGN(ApplyOptions options, apply_options(c));
  KS_PY_TRY(check_stream_source(c.arg(0)));
  KS_PY_ASSIGN(bool is_reader, is_pyarrow_instance(c.arg(0), "RecordBatchReader"));
  if (!options.steps.digest && !options.steps.transform && !options.steps.cast) {
    // Nothing to apply: a pyarrow reader is answered as it is.
    if (is_reader) return Ref::incref(c.arg(0).get());
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> source, import_stream_capsule(c.arg(0)));
    return stream_into_pyarrow(source);
  }
  // A pyarrow reader is planned from its schema before its stream is taken,
  // so a refused declaration leaves the reader unread and still usable.
  std::optional<txhash::DeclaredColumnsPlan> plan;
  if (is_reader) {
    KS_PY_ASSIGN(Ref schema_object, checked(PyObject_GetAttrString(c.arg(0).get(), "schema")));
    KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> schema, import_arrow_schema(schema_object.borrow()));
    KS_PY_ASSIGN(plan, prepared(state.value, schema, options));
  }
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> source, import_stream_capsule(c.arg(0)));
  if (!plan) { KS_PY_ASSIGN(plan, prepared(state.value, source->schema(), options)); }
  return stream_into_pyarrow(std::make_shared<AppliedReader>(std::move(source), std::move(*plan)));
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
    // The view computes its declared columns alone: no cast, no digest.
    Result<txhash::DeclaredColumnsPlan> plan =
        txhash::apply_declared_columns(state.value, batch->schema(), txhash::DeclaredSteps{false, true, false}, {});
    if (!plan) return render_error(std::move(plan.error()));
    Result<std::shared_ptr<arrow::RecordBatch>> out = txhash::reconcile_batch_to_root(*plan, batch);
    if (!out) return render_error(std::move(out.error()));
    return arrow_batch_into_pyarrow(**out);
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
