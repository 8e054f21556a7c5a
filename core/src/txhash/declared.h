#pragma once
// The columns a struct root declares for the system to compute, applied to
// Arrow record batches: the cast of the incoming columns to the root first,
// then the derived columns, then the digest holders over the rows as they
// finally stand. Each step leaves a cell holding anything but its canonical
// default alone, so applying twice writes nothing new.
//
// The application is prepared once per source schema, from the schema alone
// (a declaration the schema cannot satisfy fails there, before any row), and
// then run over every batch of that schema. A prepared application never
// changes and may run on several batches at once.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/cast/plan.h"
#include "kestrum/digest/plan.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::txhash {

// Which steps an application runs; all on by default.
struct DeclaredSteps {
  bool digest = true;
  bool transform = true;
  bool cast = true;
};

struct DigestStep {
  digest::DigestPlan plan;
  // Without an entry cast: the cast (safe, "default", "value") that brings a
  // batch to the root before its holders are filled.
  std::shared_ptr<const cast::ArrowCastPlan> to_root;
};

// The computed columns of one root, prepared for batches shaped like the
// root: the expression layer above builds it (the start-up hook below), and
// the application runs it between the cast and the digest holders.
class TransformColumnsStep {
 public:
  virtual ~TransformColumnsStep() = default;
  virtual Result<std::shared_ptr<arrow::RecordBatch>> apply(const std::shared_ptr<arrow::RecordBatch>& batch) const = 0;
};
using TransformColumnsCompiler = Result<std::shared_ptr<const TransformColumnsStep>> (*)(const field::Field& root);
// Installed once at start-up by the layer that evaluates terms; without one,
// a root that declares computed columns is refused when transforms are on.
void set_transform_columns_compiler(TransformColumnsCompiler compiler) noexcept;

struct DeclaredColumnsPlan {
  field::Field root{Text(), datatype::DataType(), true};
  std::shared_ptr<const cast::ArrowCastPlan> entry_cast;
  std::shared_ptr<const TransformColumnsStep> transform;
  std::optional<DigestStep> digest;
  // Under nullability "strict" after a digest step or without an entry
  // cast: the last cast back to the root, so a required column left null
  // fails at the end.
  std::shared_ptr<const cast::ArrowCastPlan> exit_cast;
  std::shared_ptr<arrow::Schema> applied_schema;
};

// The first column beneath `root` (descending into struct children) whose
// value an expression computes: a "TRANSFORM:expression", "TRANSFORM:function"
// or "TRANSFORM:sources" entry, or a "PARTITION:sources" or
// "PARTITION:transform" entry. Its path ("$.a.b") and the key found.
struct DerivedColumn {
  std::string path;
  std::string_view key;
};
std::optional<DerivedColumn> find_derived_column(const field::Field& root);

// The refusal of a derived column: computing such columns needs the
// expression language, which this application does not run. The text names
// the column's path and key; the error carries it under that key.
std::string derived_column_text(const DerivedColumn& column);
Error error_derived_column(const DerivedColumn& column);

// Prepares the application of `root` to batches of `schema`.
Result<DeclaredColumnsPlan> apply_declared_columns(const field::Field& root,
                                                   const std::shared_ptr<arrow::Schema>& schema,
                                                   DeclaredSteps steps, const cast::CastOptions& options);

// Runs a prepared application over one batch of its source schema.
Result<std::shared_ptr<arrow::RecordBatch>> reconcile_batch_to_root(const DeclaredColumnsPlan& plan,
                                                                    const std::shared_ptr<arrow::RecordBatch>& batch);

}  // namespace kestrum::txhash
