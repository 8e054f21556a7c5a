/*
 * Adds the columns that a file's path spells, such as year=2024, to the batches read from it.
 * partition_slots turns name and text pairs into slots, and widen_record_batch fills them in as it
 * goes: resolve_field sets the Arrow field and cast plan, then slot_column casts the text once and
 * repeats that value over the batch's rows. The slots are thus mutable state carried from batch to
 * batch, without a lock. leaf_pairs_below derives such pairs from two URLs.
 */
#include "kestrum/iobase/partition_columns.h"

#include "kestrum/iobase/partition_text.h"
#include "kestrum/uri/url_path.h"

#include <arrow/array.h>
#include <arrow/array/builder_binary.h>
#include <arrow/array/util.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include "kestrum/arrow/batches.h"
#include "kestrum/cast/apply.h"
#include "kestrum/cast/plan.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/children.h"
#include "kestrum/error/try.h"
#include "kestrum/string/text.h"

namespace kestrum::iobase {
namespace {

const std::shared_ptr<const arrow::KeyValueMetadata>& partition_marker() {
  static const std::shared_ptr<const arrow::KeyValueMetadata> marker =
      arrow::key_value_metadata({"FIELD:partition"}, {"true"});
  return marker;
}

// A declared binary column takes the level's bytes as they decode; every
// other column reads them as text.
bool reads_bytes(const PartitionSlot& slot) { return slot.declared && slot.declared->dtype().is_binary(); }

// The level text peers write for a null reads as one.
bool reads_null(const PartitionSlot& slot) { return slot.text == kPeerNullPartitionText; }

// The slot's Arrow field and, for a declared field, the plan from its text.
ArrowStatus resolve_field(PartitionSlot& slot) {
  // arrow_field is assigned last, so a set one means the plan is settled too, and a failed attempt
  // leaves it empty for the next call to try again.
  if (slot.arrow_field) return {};
  std::shared_ptr<arrow::Field> field;
  if (slot.declared) {
    // A level text the declared type cannot take is an error, never a null.
    cast::CastOptions options;
    options.safe = false;
    options.refuse_required_nulls = true;
    // The source field is nullable whatever the declaration says, because text_of may hand the
    // plan a null. Its type follows the same reads_bytes test as the builder in text_of; the two
    // must stay in step.
    KS_ASSIGN_OR_RETURN(slot.plan, cast::compile_cast_plan(arrow::field(std::string(slot.declared->name().view()),
                                                                        reads_bytes(slot) ? arrow::binary() : arrow::utf8(),
                                                                        true),
                                                           *slot.declared, options));
    Result<std::shared_ptr<arrow::Field>> projected = datatype::field_to_arrow(*slot.declared);
    KS_TRY_CORE(projected);
    field = std::move(*projected);
  } else {
    // An undeclared column is nullable only when this path spells the peers' null: "2024" gives
    // non-null utf8, so two leaves of one tree can differ in the column's nullability.
    field = arrow::field(slot.name, arrow::utf8(), reads_null(slot));
  }
  slot.arrow_field = field->WithMergedMetadata(partition_marker());
  return {};
}

// The slot's text `times` times (0 or 1), or a null in its place.
template <class Builder>
arrow::Status build_text(const PartitionSlot& slot, int64_t times, bool null, std::shared_ptr<arrow::Array>* out) {
  Builder builder;
  arrow::Status status = times == 0 ? arrow::Status::OK() : null ? builder.AppendNull() : builder.Append(slot.text);
  if (status.ok()) status = builder.Finish(out);
  return status;
}

ArrowResult<std::shared_ptr<arrow::Array>> text_of(const PartitionSlot& slot, int64_t times, bool null) {
  std::shared_ptr<arrow::Array> text;
  arrow::Status status = reads_bytes(slot) ? build_text<arrow::BinaryBuilder>(slot, times, null, &text)
                                           : build_text<arrow::StringBuilder>(slot, times, null, &text);
  if (!status.ok()) return ArrowRecordError::arrow(status);
  return text;
}

// The slot's text `times` times (0 or 1), cast by the slot's plan when it has
// one. "null" is the text a null is written as: where the declared type
// takes no value of that text (a number, a date, a text too narrow for it),
// it reads back as the null it was.
ArrowResult<std::shared_ptr<arrow::Array>> text_column(const PartitionSlot& slot, int64_t times) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> text, text_of(slot, times, reads_null(slot)));
  if (!slot.plan) return text;
  // "null" under a declared int64 fails this cast, and the second try below casts a real null,
  // which a non-null declaration can still refuse. Under a declared utf8 this cast succeeds and
  // the column holds the four letters.
  ArrowResult<std::shared_ptr<arrow::Array>> cast = cast::cast_column(slot.plan->root(), text);
  if (cast || times == 0 || slot.text != kNullPartitionText) return cast;
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> null, text_of(slot, times, true));
  return cast::cast_column(slot.plan->root(), null);
}

ArrowResult<std::shared_ptr<arrow::Array>> slot_column(PartitionSlot& slot, int64_t rows) {
  // An empty batch needs the column's type but no value, so a zero-row array is cast and
  // slot.value stays unset. A text the type cannot take surfaces with the first batch that has
  // rows.
  if (rows == 0) return text_column(slot, 0);
  // The cast runs once per slot and later batches reuse the one-row array. resolve_field must have
  // run before, or a declared column would be cached here as uncast text.
  if (!slot.value) {
    KS_ASSIGN_OR_RETURN(slot.value, text_column(slot, 1));
  }
  arrow::Result<std::shared_ptr<arrow::Scalar>> one = slot.value->GetScalar(0);
  if (!one.ok()) return ArrowRecordError::arrow(one.status());
  arrow::Result<std::shared_ptr<arrow::Array>> repeated = arrow::MakeArrayFromScalar(**one, rows);
  if (!repeated.ok()) return ArrowRecordError::arrow(repeated.status());
  return std::move(*repeated);
}

}  // namespace

std::vector<PartitionSlot> partition_slots(std::span<const std::pair<std::string, std::string>> pairs,
                                           const Field* root) {
  std::vector<PartitionSlot> slots;
  slots.reserve(pairs.size());
  for (const auto& [name, text] : pairs) {
    PartitionSlot slot{name, text, std::nullopt, nullptr, nullptr, nullptr};
    // The declared field has to be found before the text is checked, since reads_bytes depends on
    // it: the lone byte FF stays raw for a binary field and becomes "%FF" otherwise.
    if (root) {
      if (const Field* child = datatype::child_field_by_name(root->dtype(), name)) slot.declared = *child;
    }
    // Bytes that are no text are read as text in their escaped form.
    if (!reads_bytes(slot) && !is_valid_utf8(slot.text)) slot.text = escaped_partition_text(slot.text);
    slots.push_back(std::move(slot));
  }
  return slots;
}

ArrowResult<std::shared_ptr<arrow::RecordBatch>> widen_record_batch(std::span<PartitionSlot> slots,
                                                                     const std::shared_ptr<arrow::RecordBatch>& batch) {
  if (slots.empty()) return batch;
  const arrow::Schema& schema = *batch->schema();
  std::vector<std::shared_ptr<arrow::Field>> fields = schema.fields();
  std::vector<std::shared_ptr<arrow::Array>> columns = batch->columns();
  for (PartitionSlot& slot : slots) {
    // The batch's own column wins and its slot is not resolved, so a text that would not cast
    // causes no failure here. GetFieldIndex would answer -1 for a name held twice; this lookup
    // finds it.
    if (!schema.GetAllFieldIndices(slot.name).empty()) continue;
    KS_TRY(resolve_field(slot));
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> column, slot_column(slot, batch->num_rows()));
    fields.push_back(slot.arrow_field);
    columns.push_back(std::move(column));
  }
  Result<std::shared_ptr<arrow::RecordBatch>> widened =
      arrow_bridge::record_batch_from_columns(schema, batch->num_rows(), std::move(fields), std::move(columns));
  KS_TRY_CORE(widened);
  return std::move(*widened);
}

ArrowResult<std::shared_ptr<arrow::RecordBatch>> widen_batch_with_partitions(
    const std::shared_ptr<arrow::RecordBatch>& batch, std::span<const std::pair<std::string, std::string>> pairs,
    const Field* root) {
  std::vector<PartitionSlot> slots = partition_slots(pairs, root);
  return widen_record_batch(slots, batch);
}

std::optional<std::vector<std::string>> leaf_segments_below(const uri::Url& leaf, const uri::Url& container) {
  std::vector<std::string> out;
  if (std::optional<std::vector<std::string_view>> below = uri::url_relative_to(leaf, container)) {
    // An empty result means the paths do not differ, as for a member inside an archive, whose name
    // lies in the fragment; the URL texts are compared instead.
    if (!below->empty()) {
      for (std::string_view segment : *below) out.emplace_back(segment);
      return out;
    }
  }
  std::string base = container.to_string();
  const std::string text = leaf.to_string();
  if (!base.empty() && base.back() != '/' && base.back() != '#') {
    if (text.size() > base.size() && text.compare(0, base.size(), base) == 0 &&
        (text[base.size()] == '/' || text[base.size()] == '#')) {
      base.push_back(text[base.size()]);
    }
  }
  if (text.size() <= base.size() || text.compare(0, base.size(), base) != 0) return std::nullopt;
  // `rest` is a view into the local `text`, so segments are copied out. Empty pieces are dropped:
  // "y=1//f.txt" gives "y=1" and "f.txt".
  std::string_view rest = std::string_view(text).substr(base.size());
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    std::string_view segment = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!segment.empty()) out.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// From the segments "y=2024", "raw" and "a=1.parquet" the last is dropped as the leaf's name and
// "raw" spells no pair, which leaves ("y", "2024"). No segments and no levels both give an empty
// list.
std::vector<std::pair<std::string, std::string>> leaf_pairs_below(const uri::Url& leaf, const uri::Url& container) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<std::vector<std::string>> segments = leaf_segments_below(leaf, container);
  if (!segments) return pairs;
  // Only folders are levels: the leaf's own name holding "=" is no pair.
  if (!segments->empty() && !leaf.to_string().ends_with('/')) segments->pop_back();
  for (const std::string& segment : *segments) {
    if (auto pair = stored_partition_pair(segment)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

}  // namespace kestrum::iobase
