/*
 * Fills digest holder columns, level by level through a tree of structs. fill_holders first
 * recurses into the nested structs of the plan and then fills the holders of its own level, so a
 * holder that selects a nested struct hashes it with the inner holders already filled. For each
 * holder, fill_holder flags the rows due, reads their instants if a time source is declared,
 * hashes them, casts the result if needed and merges it with the old column. Arrays are replaced,
 * not mutated, and a changed flag travels up so that untouched structs and batches are handed back
 * as they are.
 */
#include "kestrum/txhash/holders.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <cstring>
#include <string>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/apply.h"
#include "kestrum/cast/batch.h"
#include "kestrum/serie/serie.h"
#include "kestrum/txhash/arrow.h"
#include "kestrum/xxhash/arrow.h"
#include "kestrum/xxhash/scalar.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::txhash {
namespace {

using digest::Digest;
using digest::DigestPlan;
using digest::HolderPlan;
using field::Field;

std::unexpected<ArrowRecordError> schema_error(std::string text) {
  return std::unexpected(ArrowRecordError::incompatible_schema(Text::from_lossy(text)));
}
std::unexpected<ArrowRecordError> core_error(Error e) { return std::unexpected(ArrowRecordError::core(std::move(e))); }
std::unexpected<ArrowRecordError> arrow_error(const arrow::Status& s) {
  return std::unexpected(ArrowRecordError::arrow(s));
}

// One byte per row: 1 where the row is to be filled.
ArrowResult<std::vector<uint8_t>> fill_flags(const HolderPlan& holder, const Field& field,
                                             const std::shared_ptr<arrow::Array>& column,
                                             const std::vector<uint8_t>* parent_valid, bool force, int64_t rows) {
  std::vector<uint8_t> flags(static_cast<std::size_t>(rows), 0);
  // Forced filling ignores what the cells hold, but still leaves out rows that lie below a null
  // struct.
  if (force) {
    for (int64_t row = 0; row < rows; ++row) flags[row] = parent_valid == nullptr || (*parent_valid)[row];
    return flags;
  }
  Result<serie::Serie> current = serie::serie_from_arrow(field, column);
  if (!current) return core_error(std::move(current.error()));
  for (int64_t row = 0; row < rows; ++row) {
    if (parent_valid != nullptr && !(*parent_valid)[row]) continue;
    Result<Scalar> value = serie::serie_get(*current, static_cast<uint64_t>(row));
    if (!value) return core_error(std::move(value.error()));
    // A cell is due when it equals the holder's default. Cells {default, x, default} under parents
    // {1, 1, 0} give flags {1, 0, 0}: the second holds another value and the third was skipped
    // above.
    flags[row] = compare_scalars(*value, holder.default_value) == 0;
  }
  return flags;
}

// The digest of every flagged row, each from the starting point of its
// state (the prototype's seed and secret, nothing fed); unflagged rows hold
// a placeholder that is never kept.
ArrowResult<std::vector<Digest>> holder_digests(const xxhash::HashState& prototype, const HolderPlan& holder,
                                                std::span<const Field> fields,
                                                std::span<const std::shared_ptr<arrow::Array>> columns,
                                                const std::vector<uint8_t>& flags, int64_t rows) {
  // Built once for all rows from the level's current columns, so it sees nested structs and
  // holders that were filled before this one.
  xxhash::SelectionColumns selected = xxhash::build_selection(columns, fields, holder.selections);
  const xxhash::HashState fresh = xxhash::HashState::seeded(holder.algorithm, 0);
  // The caller's prototype is used only when the plan marks it as serving this holder; otherwise
  // hashing starts from the holder's own algorithm with seed 0.
  const xxhash::HashState& start = holder.prototype_serves ? prototype : fresh;
  xxhash::RowBytes sink;
  std::vector<Digest> digests(static_cast<std::size_t>(rows), Digest{holder.algorithm, 0});
  for (int64_t row = 0; row < rows; ++row) {
    if (!flags[row]) continue;
    // The sink is reused between rows; without the clear, a digest would also take in the bytes of
    // the flagged rows before it.
    sink.clear();
    // The number of selections goes in ahead of the values, which follow in the order of
    // holder.selections. Both are part of the hashed bytes, so changing either changes stored
    // digests.
    xxhash::feed_sequence_header(sink, holder.selections.size());
    for (const digest::Selection& selection : holder.selections) {
      xxhash::FeedResult fed = xxhash::feed_selection(sink, selected, selection, row);
      if (!fed) return std::unexpected(std::move(fed).error());
    }
    digests[row] = start.digest_from_start(sink.view());
  }
  return digests;
}

// `computed` where the row is flagged, `current` elsewhere. Both hold one
// fixed-width value per row under the same type.
ArrowResult<std::shared_ptr<arrow::Array>> merge_by_flags(const arrow::Array& current, const arrow::Array& computed,
                                                          const std::vector<uint8_t>& flags) {
  // The loop below copies raw bytes, so a type without a fixed width, two different types or two
  // different lengths are refused as an internal error instead of being reinterpreted.
  const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(current.type().get());
  if (fixed == nullptr || !current.type()->Equals(*computed.type()) || current.length() != computed.length())
    return std::unexpected(ArrowRecordError::internal("txhash::holders::merge_by_flags"));
  const int64_t rows = current.length();
  const int64_t width = fixed->bit_width() / 8;
  auto values = arrow::AllocateBuffer(rows * width);
  auto validity = arrow::AllocateBitmap(rows);
  if (!values.ok()) return arrow_error(values.status());
  if (!validity.ok()) return arrow_error(validity.status());
  uint8_t* out = (*values)->mutable_data();
  uint8_t* bits = (*validity)->mutable_data();
  // buffers[1] holds the values, and its data() knows nothing of the array's slice offset, so that
  // is added by hand. With width 8 and offset 2, row 3 is read at byte 16 + 24 = 40.
  auto base = [width](const arrow::Array& a) { return a.data()->buffers[1]->data() + a.offset() * width; };
  const uint8_t* from_current = base(current);
  const uint8_t* from_computed = base(computed);
  int64_t nulls = 0;
  for (int64_t row = 0; row < rows; ++row) {
    const bool take = flags[row] != 0;
    const arrow::Array& source = take ? computed : current;
    std::memcpy(out + row * width, (take ? from_computed : from_current) + row * width, static_cast<std::size_t>(width));
    // Validity must come from the same array as the bytes. IsValid applies the slice offset
    // itself, so the plain row number is right here.
    const bool valid = source.IsValid(row);
    arrow::bit_util::SetBitTo(bits, row, valid);
    nulls += valid ? 0 : 1;
  }
  // Arrow reads an absent bitmap as all rows valid, so it is dropped when no null was counted.
  std::shared_ptr<arrow::Buffer> bitmap = nulls == 0 ? nullptr : std::shared_ptr<arrow::Buffer>(std::move(*validity));
  return arrow::MakeArray(
      arrow::ArrayData::Make(current.type(), rows, {bitmap, std::shared_ptr<arrow::Buffer>(std::move(*values))}, nulls));
}

// Returns whether the column was replaced. The slot in `columns` is written only after every step
// has succeeded, so an error leaves this column as it was. `current` refers to that same slot, so
// the old array must be read before the final assignment.
ArrowResult<bool> fill_holder(const xxhash::HashState& prototype, const HolderPlan& holder,
                              std::span<const Field> fields, std::vector<std::shared_ptr<arrow::Array>>& columns,
                              const std::vector<uint8_t>* parent_valid, bool force, int64_t rows) {
  const Field& field = fields[holder.position];
  const std::shared_ptr<arrow::Array>& current = columns[holder.position];
  auto flags = fill_flags(holder, field, current, parent_valid, force, rows);
  if (!flags) return std::unexpected(std::move(flags).error());
  bool any = false;
  for (uint8_t f : *flags) any = any || f != 0;
  // Also the way out for zero rows: no instants are read and nothing is hashed or merged.
  if (!any) return false;

  std::shared_ptr<arrow::Array> instants;
  if (holder.time) {
    auto read = holder_instants(columns, holder.time->selection, holder.time->unit, holder.path, rows, *flags);
    if (!read) return std::unexpected(std::move(read).error());
    instants = std::move(*read);
  }
  auto digests = holder_digests(prototype, holder, fields, columns, *flags, rows);
  if (!digests) return std::unexpected(std::move(digests).error());

  ColumnResult<std::shared_ptr<arrow::Array>> computed;
  if (holder.time) {
    // A null instant makes the coupled cell null, which a required holder cannot store. The flag
    // is tested as well because holder_instants also gives null for unflagged rows, and those keep
    // their old cell.
    if (!field.nullable()) {
      for (int64_t row = 0; row < rows; ++row)
        if ((*flags)[row] && instants->IsNull(row))
          return schema_error("holder " + holder.path + " row " + std::to_string(row) +
                              ": DIGEST:time source is null and the holder is required");
    }
    // No digest validity is passed, since each flagged row has a digest by now; nulls come from
    // the instants alone.
    computed = couple_instants(*instants, *digests, nullptr, holder.time->unit, holder.algorithm);
  } else {
    computed = xxhash::digest_column(holder.algorithm, *digests);
  }
  if (!computed) return std::unexpected(std::move(computed).error());
  std::shared_ptr<arrow::Array> stored = *computed;
  // merge_by_flags insists on equal types, so where the plan supplies a cast it has to run before
  // the merge.
  if (holder.result_cast) {
    auto cast = cast::cast_column(holder.result_cast->root(), stored);
    if (!cast) return std::unexpected(std::move(cast).error());
    stored = std::move(*cast);
  }
  auto merged = merge_by_flags(*current, *stored, *flags);
  if (!merged) return std::unexpected(std::move(merged).error());
  // Holders later in the plan read this new column if they select it, so the order of plan.holders
  // can affect digests.
  columns[holder.position] = std::move(*merged);
  return true;
}

// A struct array with its own validity and new children.
ArrowResult<std::shared_ptr<arrow::Array>> rebuilt_struct(const arrow::StructArray& structs,
                                                          std::vector<std::shared_ptr<arrow::Array>> children) {
  std::shared_ptr<arrow::Buffer> validity;
  // The children taken from fields() are already cut to the slice, so the validity bits must start
  // at 0 too. For a struct array with offset 5, bit 5 of the old bitmap becomes bit 0 of the copy.
  if (structs.null_count() > 0) {
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), structs.null_bitmap_data(),
                                              structs.offset(), structs.length());
    if (!copied.ok()) return arrow_error(copied.status());
    validity = std::move(*copied);
  }
  return std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::StructArray>(
      structs.type(), structs.length(), std::move(children), std::move(validity), structs.null_count()));
}

}  // namespace

// Works on a copy of the column pointers, so the caller's list stays as it was. A null
// parent_valid means that all rows are present, as at the root; otherwise it must hold one byte
// for each of `rows`.
ArrowResult<FilledLevel> fill_holders(const xxhash::HashState& prototype, const DigestPlan& plan,
                                      std::span<const Field> fields,
                                      std::span<const std::shared_ptr<arrow::Array>> columns,
                                      const std::vector<uint8_t>* parent_valid, bool force, int64_t rows) {
  FilledLevel level{{columns.begin(), columns.end()}, false};
  for (const digest::NestedPlan& nested : plan.nested) {
    const std::shared_ptr<arrow::Array>& column = level.columns[nested.position];
    if (column->type_id() != arrow::Type::STRUCT)
      return schema_error("expected an Arrow struct array, got " + column->type()->ToString());
    const auto& structs = static_cast<const arrow::StructArray&>(*column);
    // A child row counts only if all the structs above it are valid: parents {1, 1, 0} and own
    // validity {1, 0, 1} give {1, 0, 0}.
    std::vector<uint8_t> valid(static_cast<std::size_t>(rows), 1);
    for (int64_t row = 0; row < rows; ++row)
      valid[row] = (parent_valid == nullptr || (*parent_valid)[row]) && structs.IsValid(row);
    const Field& field = fields[nested.position];
    std::span<const Field> children =
        field.tag() == datatype::DataTypeKindTag::Struct ? field.dtype().struct_fields() : std::span<const Field>();
    auto inner = fill_holders(prototype, nested.plan, children, structs.fields(), &valid, force, rows);
    if (!inner) return inner;
    if (!inner->changed) continue;
    auto rebuilt = rebuilt_struct(structs, std::move(inner->columns));
    if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
    // `column` refers to this slot and `structs` to the array it held, which may be freed by the
    // assignment, so neither may be relied on for the old array afterwards.
    level.columns[nested.position] = std::move(*rebuilt);
    level.changed = true;
  }
  for (const HolderPlan& holder : plan.holders) {
    auto wrote = fill_holder(prototype, holder, fields, level.columns, parent_valid, force, rows);
    if (!wrote) return std::unexpected(std::move(wrote).error());
    level.changed = level.changed || *wrote;
  }
  return level;
}

// The one-call form: it plans, casts and fills each time, whereas a caller with a prepared plan
// goes straight to fill_batch_holders. Planning comes before the cast, so a declaration that
// cannot be planned fails before any column is converted.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> apply_digest_holders(const xxhash::HashState& prototype,
                                                                      const Field& root,
                                                                      const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                      bool force) {
  std::span<const Field> children =
      root.tag() == datatype::DataTypeKindTag::Struct ? root.dtype().struct_fields() : std::span<const Field>();
  auto plan = digest::plan_digest_holders(children, prototype.algorithm(), "$");
  if (!plan) return std::unexpected(std::move(plan).error());
  cast::CastOptions options{.safe = true,
                            .nullability = cast::CastNullability::Default,
                            .representation = cast::CastRepresentation::Value};
  auto to_root = cast::compile_batch_cast_plan(batch->schema(), root, options);
  if (!to_root) return std::unexpected(std::move(to_root).error());
  auto reconciled = cast::apply_cast_plan_to_batch(**to_root, batch);
  if (!reconciled) return reconciled;
  return fill_batch_holders(prototype, *plan, children, *reconciled, force);
}

// The batch must already have the root's shape, because plan positions index `fields` and the
// batch columns alike. The old schema can be reused since the merge and the struct rebuild keep
// each column's type. If nothing was filled, the same batch pointer comes back.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> fill_batch_holders(const xxhash::HashState& prototype,
                                                                    const DigestPlan& plan,
                                                                    std::span<const Field> fields,
                                                                    const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                    bool force) {
  auto filled = fill_holders(prototype, plan, fields, batch->columns(), nullptr, force, batch->num_rows());
  if (!filled) return std::unexpected(std::move(filled).error());
  if (!filled->changed) return batch;
  return arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(filled->columns));
}

}  // namespace kestrum::txhash
