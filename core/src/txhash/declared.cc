/*
 * Turns the declarations of a struct root into a reusable plan and runs that plan over batches.
 * apply_declared_columns builds up to four stages (entry cast, transform, digest fill, exit cast)
 * and pushes an empty batch through them as it goes, so the later casts are compiled against the
 * schema the stages before them leave. reconcile_batch_to_root replays the stages in the same
 * order over real rows. The one piece of shared mutable state is the transform compiler hook, read
 * while a plan is built and not while it runs.
 */
#include "kestrum/txhash/declared.h"

#include <atomic>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "kestrum/arrow/errors.h"
#include "kestrum/cast/batch.h"
#include "kestrum/datatype/partition.h"
#include "kestrum/digest/declaration.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/txhash/holders.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::txhash {
namespace {

// Null until a compiler is installed; atomic, so a store and a load from different threads do not
// race.
std::atomic<TransformColumnsCompiler> g_transform_compiler{nullptr};

using datatype::DataTypeKindTag;
using field::Field;

// Tried in this order for each field, so a field with both a TRANSFORM and a PARTITION entry
// reports the TRANSFORM key. DerivedColumn::key views these literals, which live as long as the
// program.
constexpr std::string_view kDerivedKeys[] = {"TRANSFORM:expression", "TRANSFORM:function", "TRANSFORM:sources",
                                             "PARTITION:sources", "PARTITION:transform"};

std::span<const Field> children_of(const Field& field) {
  return field.tag() == DataTypeKindTag::Struct ? field.dtype().struct_fields() : std::span<const Field>();
}

// Depth first, a field before its children: with entries on both $.a and $.a.b the answer is $.a,
// and $.a.b comes before a later sibling $.c.
std::optional<DerivedColumn> derived_below(std::span<const Field> fields, const std::string& level) {
  for (const Field& child : fields) {
    std::string path = level + "." + std::string(child.name().view());
    for (std::string_view key : kDerivedKeys)
      if (metadata::metadata_get(child.metadata_map(), key)) return DerivedColumn{path, key};
    if (auto below = derived_below(children_of(child), path)) return below;
  }
  return std::nullopt;
}

bool declares_holder(std::span<const Field> fields) {
  for (const Field& child : fields)
    if (digest::is_digest_holder(child) || declares_holder(children_of(child))) return true;
  return false;
}

template <class T>
Result<T> converted(ArrowResult<T> result) {
  if (!result) return std::unexpected(arrow_bridge::error_from_record_error(std::move(result).error()));
  return std::move(*result);
}

Result<std::shared_ptr<arrow::RecordBatch>> cast_batch(const cast::ArrowCastPlan& plan,
                                                       const std::shared_ptr<arrow::RecordBatch>& batch) {
  return converted(cast::apply_cast_plan_to_batch(plan, batch));
}

// Holder positions in step.plan index the root's children, so the batch must have the root's shape
// first; to_root is null when the entry cast has already seen to that.
Result<std::shared_ptr<arrow::RecordBatch>> run_digest_step(const DigestStep& step, const Field& root,
                                                            std::shared_ptr<arrow::RecordBatch> batch) {
  if (step.to_root) {
    KS_ASSIGN_OR_RETURN(batch, cast_batch(*step.to_root, batch));
  }
  // Declared holders digest with XXH3-64 from seed 0 and the default secret.
  const xxhash::HashState prototype = xxhash::HashState::seeded(digest::DigestAlgorithm::Xxh3_64, 0);
  return converted(fill_batch_holders(prototype, step.plan, children_of(root), batch, false));
}

}  // namespace

void set_transform_columns_compiler(TransformColumnsCompiler compiler) noexcept { g_transform_compiler.store(compiler); }

std::optional<DerivedColumn> find_derived_column(const Field& root) { return derived_below(children_of(root), "$"); }

std::string derived_column_text(const DerivedColumn& column) {
  return "field " + column.path + " declares a computed column (" + std::string(column.key) +
         "), and computing columns from expressions is not supported; apply with transform=False";
}

Error error_derived_column(const DerivedColumn& column) {
  return Error::invalid_metadata_value(Text::copy_unchecked(column.key), Text::from_lossy(derived_column_text(column)));
}

Result<DeclaredColumnsPlan> apply_declared_columns(const Field& root, const std::shared_ptr<arrow::Schema>& schema,
                                                   DeclaredSteps steps, const cast::CastOptions& options) {
  if (steps.digest || steps.transform) {
    KS_TRY(datatype::struct_root_fields(root));
  }
  std::span<const Field> children = children_of(root);
  std::shared_ptr<const TransformColumnsStep> transform;
  if (steps.transform) {
    // A compiler is needed only when the root has a derived column; otherwise transform stays null
    // and the stage is skipped at run time.
    if (auto derived = find_derived_column(root)) {
      TransformColumnsCompiler compiler = g_transform_compiler.load();
      if (compiler == nullptr) return std::unexpected(error_derived_column(*derived));
      KS_ASSIGN_OR_RETURN(transform, compiler(root));
    }
  }
  // Asking for digests is not enough: without a holder at some depth there is no digest stage.
  const bool digest = steps.digest && declares_holder(children);

  DeclaredColumnsPlan plan;
  plan.root = root;
  plan.transform = transform;
  if (steps.cast) {
    cast::CastOptions entry = options;
    entry.digest = digest;
    entry.transform = entry.transform || transform != nullptr;
    KS_ASSIGN_OR_RETURN(plan.entry_cast, converted(cast::compile_batch_cast_plan(schema, root, entry)));
  }

  // The applied shape, derived from an empty batch of the source schema.
  auto empty = arrow::RecordBatch::MakeEmpty(schema);
  if (!empty.ok()) return std::unexpected(Error::arrow(empty.status()));
  std::shared_ptr<arrow::RecordBatch> shaped = *empty;
  if (plan.entry_cast) {
    KS_ASSIGN_OR_RETURN(shaped, cast_batch(*plan.entry_cast, shaped));
  }
  if (plan.transform) {
    KS_ASSIGN_OR_RETURN(shaped, plan.transform->apply(shaped));
  }
  if (digest) {
    DigestStep step;
    KS_ASSIGN_OR_RETURN(step.plan, converted(digest::plan_digest_holders(children, digest::DigestAlgorithm::Xxh3_64, "$")));
    // Compiled from the schema after the transform, since that is what the digest stage receives
    // when no entry cast ran.
    if (!plan.entry_cast) {
      KS_ASSIGN_OR_RETURN(step.to_root, converted(cast::compile_batch_cast_plan(shaped->schema(), root, cast::CastOptions{})));
    }
    // With zero rows no cell is flagged, so this hashes nothing and serves to find the resulting
    // schema.
    KS_ASSIGN_OR_RETURN(shaped, run_digest_step(step, root, shaped));
    plan.digest = std::move(step);
  }
  // Strict with cast and digest gets both casts; strict with neither gets only this one; strict
  // with the cast alone gets none here, as entry_cast was already compiled with the strict option.
  if (options.nullability == cast::CastNullability::Strict && (plan.digest || !plan.entry_cast)) {
    KS_ASSIGN_OR_RETURN(plan.exit_cast, converted(cast::compile_batch_cast_plan(shaped->schema(), root, options)));
    KS_ASSIGN_OR_RETURN(shaped, cast_batch(*plan.exit_cast, shaped));
  }
  plan.applied_schema = shaped->schema();
  return plan;
}

// Keeps the stage order of apply_declared_columns, because applied_schema was recorded from that
// order and each stage expects the shape left by the one before. A plan with no stages returns the
// input batch itself.
Result<std::shared_ptr<arrow::RecordBatch>> reconcile_batch_to_root(const DeclaredColumnsPlan& plan,
                                                                    const std::shared_ptr<arrow::RecordBatch>& batch) {
  std::shared_ptr<arrow::RecordBatch> out = batch;
  if (plan.entry_cast) {
    KS_ASSIGN_OR_RETURN(out, cast_batch(*plan.entry_cast, out));
  }
  if (plan.transform) {
    KS_ASSIGN_OR_RETURN(out, plan.transform->apply(out));
  }
  if (plan.digest) {
    KS_ASSIGN_OR_RETURN(out, run_digest_step(*plan.digest, plan.root, out));
  }
  if (plan.exit_cast) {
    KS_ASSIGN_OR_RETURN(out, cast_batch(*plan.exit_cast, out));
  }
  return out;
}

}  // namespace kestrum::txhash
