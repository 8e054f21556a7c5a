// The computed columns of a declared root over record batches, and the
// checks of the two `TRANSFORM:` metadata values; both are installed into
// the lower layers at start-up (install_transform_columns).
#include "kestrum/expression/transform_columns.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/cache.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/children.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/eval_batch.h"
#include "kestrum/expression/functions.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/text.h"
#include "kestrum/expression/transform.h"
#include "kestrum/metadata/validation.h"
#include "kestrum/serie/serie.h"
#include "kestrum/txhash/declared.h"
#include "kestrum/value/defaults.h"

namespace kestrum::expression {

namespace {

using datatype::DataTypeKindTag;

// The record error's own text, carried once: not read back into an Arrow
// status of its own, whose code name would stand before it.
Error transform_arrow_error(ArrowRecordError&& e) { return arrow_bridge::error_from_record_error(std::move(e)); }

// Descends through struct children alone, so a declaration inside a serie's or map's element type
// is not found here and gets no nested level. The field's own declaration is not looked at;
// compile asks declares_transform about it separately.
bool declares_below(const Field& field) {
  if (field.dtype().tag() != DataTypeKindTag::Struct) return false;
  for (const Field& c : field.dtype().struct_fields()) {
    if (declares_transform(c) || declares_below(c)) return true;
  }
  return false;
}

// One level of a declared root: its computed children, and the struct
// children with computed columns beneath them.
class TransformLevel {
 public:
  // Builds the tree of levels, keeping a slot for a child that is computed, holds computed columns
  // beneath it, or both. Declarations are read here, so an unreadable one refuses the root before
  // a batch is seen.
  static Result<std::shared_ptr<const TransformLevel>> compile(const Field& root) {
    auto level = std::make_shared<TransformLevel>();
    level->root_ = root;
    for (const Field& child : root.dtype().struct_fields()) {
      Slot slot;
      slot.field = child;
      if (declares_below(child)) {
        KS_ASSIGN_OR_RETURN(slot.nested, compile(child));
      }
      if (declares_transform(child)) {
        KS_ASSIGN_OR_RETURN(Term t, transform_term(child));
        slot.term = std::move(t);
      }
      if (slot.nested || slot.term) level->slots_.push_back(std::move(slot));
    }
    // One cast cache per slot, sized once the slots are final because apply_level finds a slot's
    // cache by the slot's index.
    level->caches_ = std::make_unique<std::vector<cast::CastPlanCache>>(level->slots_.size());
    return std::shared_ptr<const TransformLevel>(std::move(level));
  }

  Result<std::shared_ptr<arrow::RecordBatch>> apply(const std::shared_ptr<arrow::RecordBatch>& input) const {
    std::shared_ptr<arrow::RecordBatch> batch = input;
    // Nested levels first: a struct column's children as a batch of their own.
    for (const Slot& slot : slots_) {
      if (!slot.nested) continue;
      const int i = batch->schema()->GetFieldIndex(std::string(slot.field.name().view()));
      if (i < 0) continue;
      auto structs = std::dynamic_pointer_cast<arrow::StructArray>(batch->column(i));
      if (structs == nullptr) continue;
      arrow::Result<std::shared_ptr<arrow::RecordBatch>> inner = arrow::RecordBatch::FromStructArray(structs);
      if (!inner.ok()) return Error::arrow(inner.status());
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> done, slot.nested->apply(*inner));
      // apply_level hands back the very batch it was given when it wrote nothing, so comparing
      // pointers is enough to leave an untouched struct column as it is.
      if (done == *inner) continue;
      arrow::Result<std::shared_ptr<arrow::StructArray>> rebuilt = done->ToStructArray();
      if (!rebuilt.ok()) return Error::arrow(rebuilt.status());
      std::shared_ptr<arrow::Array> column = *rebuilt;
      if (structs->null_count() > 0) {
        arrow::Result<std::shared_ptr<arrow::StructArray>> with_nulls = arrow::StructArray::Make(
            (*rebuilt)->fields(), done->schema()->fields(), structs->null_bitmap(), structs->null_count(),
            structs->offset());
        if (with_nulls.ok()) column = *with_nulls;
      }
      // The column's type may have gained or changed children, so the field is remade with the new
      // type; name, nullability and metadata carry over from the old one.
      auto field = arrow::field(batch->schema()->field(i)->name(), column->type(), batch->schema()->field(i)->nullable(),
                                batch->schema()->field(i)->metadata());
      arrow::Result<std::shared_ptr<arrow::RecordBatch>> set = batch->SetColumn(i, field, column);
      if (!set.ok()) return Error::arrow(set.status());
      batch = *set;
    }
    // This level's terms run after the nested ones, so a term that reads a struct's child sees the
    // child's computed value.
    return apply_level(batch);
  }

 private:
  // nested is null when nothing beneath the child is computed, and term is empty when the child is
  // there for its nested columns alone. Slots keep the order of the root's children.
  struct Slot {
    Field field{Text(), DataType(), true};
    std::shared_ptr<const TransformLevel> nested;
    std::optional<Term> term;
  };
  // The slots' terms bound to one batch schema. bounds has an entry for each slot, empty where the
  // slot has no term, so that one index serves slots_, bounds and the cast caches.
  struct Compiled {
    std::shared_ptr<arrow::Schema> schema;
    Field root{Text(), DataType(), true};
    std::vector<std::optional<Bound>> bounds;
  };

  Result<std::shared_ptr<const Compiled>> compiled_for(const std::shared_ptr<arrow::Schema>& schema) const {
    // Held through the binding as well, so threads that bring the same new schema bind it once.
    // Only the latest schema is kept: batches alternating between two schemas bind anew each time,
    // while a caller's shared pointer keeps a replaced entry alive.
    std::lock_guard<std::mutex> held(lock_);
    if (cached_ && (cached_->schema == schema || cached_->schema->Equals(*schema, true))) return cached_;
    ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(root_.name().view(), *schema);
    if (!root) return transform_arrow_error(std::move(root.error()));
    auto compiled = std::make_shared<Compiled>();
    compiled->schema = schema;
    compiled->root = std::move(*root);
    for (const Slot& slot : slots_) {
      std::optional<Bound> bound;
      if (slot.term) {
        KS_ASSIGN_OR_RETURN(Bound b, bind_term(*slot.term, compiled->root, std::nullopt));
        bound = std::move(b);
      }
      compiled->bounds.push_back(std::move(bound));
    }
    cached_ = compiled;
    return std::shared_ptr<const Compiled>(compiled);
  }

  // Whether a present column holds only its field's default, so that the
  // computed values may take its place.
  static Result<bool> holds_only_default(const Field& field, const std::shared_ptr<arrow::Array>& column) {
    // Also true of a column without rows, where both counts are 0, so an empty column may be
    // replaced.
    if (column->null_count() == column->length()) return true;
    KS_ASSIGN_OR_RETURN(Scalar fallback, datatype::default_scalar_of_field(field));
    // With a null default, only a column of nulls would count as default, and that case was
    // answered above. With a default of 0, [0, 0] may be replaced, while [0, 5] stops the loop at
    // its second row and is kept.
    if (fallback.is_null()) return false;
    KS_ASSIGN_OR_RETURN(serie::Serie values, serie::serie_from_foreign_arrow(field, column));
    for (int64_t r = 0; r < column->length(); ++r) {
      KS_ASSIGN_OR_RETURN(Scalar v, serie::serie_get(values, static_cast<uint64_t>(r)));
      if (compare_scalars(v, fallback) != 0) return false;
    }
    return true;
  }

  Result<std::shared_ptr<arrow::RecordBatch>> apply_level(const std::shared_ptr<arrow::RecordBatch>& input) const {
    // Terms are bound against the schema that came in. Values computed in the loop go into the
    // running batch, which later terms are evaluated on, but a column the loop adds is not part of
    // what those terms were bound to.
    KS_ASSIGN_OR_RETURN(std::shared_ptr<const Compiled> compiled, compiled_for(input->schema()));
    std::shared_ptr<arrow::RecordBatch> batch = input;
    bool changed = false;
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      const Slot& slot = slots_[s];
      if (!slot.term) continue;
      const std::string name(slot.field.name().view());
      const int i = batch->schema()->GetFieldIndex(name);
      if (i >= 0) {
        KS_ASSIGN_OR_RETURN(bool replaceable, holds_only_default(slot.field, batch->column(i)));
        if (!replaceable) continue;
      }
      ArrowResult<std::shared_ptr<arrow::Array>> computed = evaluate_bound_batch(*compiled->bounds[s], *batch);
      if (!computed) return transform_arrow_error(std::move(computed.error()));
      cast::CastOptions options;
      options.safe = slot.field.nullable();
      ArrowResult<std::shared_ptr<arrow::Array>> cast =
          cast::cast_with_plan_cache((*caches_)[s], slot.field, nullptr, *computed, options);
      if (!cast) return transform_arrow_error(std::move(cast.error()));
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Field> arrow_field, datatype::field_to_arrow(slot.field));
      // A present column is replaced in place and an absent one goes at the end, so columns
      // already in the batch keep their positions for the terms still to run.
      arrow::Result<std::shared_ptr<arrow::RecordBatch>> next =
          i >= 0 ? batch->SetColumn(i, arrow_field, *cast) : batch->AddColumn(batch->num_columns(), arrow_field, *cast);
      if (!next.ok()) return Error::arrow(next.status());
      batch = *next;
      changed = true;
    }
    return changed ? batch : input;
  }

  Field root_{Text(), DataType(), true};
  std::vector<Slot> slots_;
  std::unique_ptr<std::vector<cast::CastPlanCache>> caches_;
  // Guards cached_, the one member reassigned after compile; the level is shared as const, hence
  // both are mutable.
  mutable std::mutex lock_;
  mutable std::shared_ptr<const Compiled> cached_;

 public:
  // Public because std::make_shared builds the object from outside the class.
  TransformLevel() = default;
};

class TransformStep final : public txhash::TransformColumnsStep {
 public:
  explicit TransformStep(std::shared_ptr<const TransformLevel> level) : level_(std::move(level)) {}
  Result<std::shared_ptr<arrow::RecordBatch>> apply(const std::shared_ptr<arrow::RecordBatch>& batch) const override {
    return level_->apply(batch);
  }

 private:
  std::shared_ptr<const TransformLevel> level_;
};

Result<std::shared_ptr<const txhash::TransformColumnsStep>> compile_transform_columns(const Field& root) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<const TransformLevel> level, TransformLevel::compile(root));
  return std::shared_ptr<const txhash::TransformColumnsStep>(std::make_shared<TransformStep>(std::move(level)));
}

// A key other than TRANSFORM:expression is read as holding a function name, so the check suits the
// two TRANSFORM: value keys and not the source list.
Result<Text> check_transform_value(std::string_view key, Text value) {
  if (key == "TRANSFORM:expression") return canonical_transform_expression(value.view());
  return canonical_transform_function(value.view());
}

}  // namespace

// Parsing the text and writing the term back turns different spellings of one expression into one
// text.
Result<Text> canonical_transform_expression(std::string_view text) {
  Result<Term> t = parse_expression(text);
  if (!t) return metadata::invalid_metadata_value(Text::from_static("TRANSFORM:expression"), t.error().message());
  return Text::from_lossy(term_text(*t));
}

Result<Text> canonical_transform_function(std::string_view text) {
  Result<FunctionRef> f = function_from_name(text);
  if (!f) return metadata::invalid_metadata_value(Text::from_static("TRANSFORM:function"), f.error().message());
  return Text::copy_unchecked(function_name(*f));
}

void install_transform_columns() noexcept {
  txhash::set_transform_columns_compiler(&compile_transform_columns);
  metadata::set_transform_value_check(&check_transform_value);
}

}  // namespace kestrum::expression
