#pragma once
// The partition columns of a record file inside a partitioned folder: the
// file does not store them, its path spells them as name=value segments, and
// a read widens every batch with them again. The slots are prepared once per
// path and keep what they resolve (field, cast plan, one-row value), so a
// stream of batches pays for each only once.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/uri/uri.h"

namespace kestrum::cast {
class ArrowCastPlan;
}

namespace kestrum::iobase {

// One partition column: its name and value text, the root's field of that
// name when a root declares one, and what its first uses resolve.
struct PartitionSlot {
  std::string name;
  std::string text;
  std::optional<Field> declared;
  std::shared_ptr<arrow::Field> arrow_field;
  std::shared_ptr<cast::ArrowCastPlan> plan;
  std::shared_ptr<arrow::Array> value;  // one row
};

// One slot per (name, value text) pair, in pair order.
std::vector<PartitionSlot> partition_slots(std::span<const std::pair<std::string, std::string>> pairs,
                                           const Field* root);

// The batch with one column per slot after its own, each repeating its slot's
// value (cast to the declared field's type, else non-nullable text; the
// peers' null level text is a null, of nullable text when undeclared) and
// marked "FIELD:partition" = "true". A column the batch already has is kept
// as it is. A text the declared type cannot take fails the call, as does
// the null a non-null declaration is given.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> widen_record_batch(std::span<PartitionSlot> slots,
                                                                     const std::shared_ptr<arrow::RecordBatch>& batch);

// The segments of a leaf's location below a container's: the URL path's
// segments below the container's, else (an archive member, whose path lies
// in the fragment) the text of the leaf's URL below the container's URL
// text and one "/" (or "#"), split at "/"; nothing when the leaf does not
// lie below the container.
std::optional<std::vector<std::string>> leaf_segments_below(const uri::Url& leaf, const uri::Url& container);
// The partition pairs the folders among those segments spell, in path order
// (a leaf's own name is no level).
std::vector<std::pair<std::string, std::string>> leaf_pairs_below(const uri::Url& leaf, const uri::Url& container);

// The same with a fresh set of slots for this one batch.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> widen_batch_with_partitions(
    const std::shared_ptr<arrow::RecordBatch>& batch, std::span<const std::pair<std::string, std::string>> pairs,
    const Field* root);

}  // namespace kestrum::iobase
