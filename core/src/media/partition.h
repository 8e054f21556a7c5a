#pragma once
// Partitioned folder trees: the layout, the grouping of written rows by
// partition key, the leaves and their options, the survey of a stored tree
// and the writing of record streams into it.
//
// Below a tree's root there is one folder level per partition column, in
// partition-column order, named column "=" partition text; new leaf files are
// "part-0." and the encoding's extension ("arrows", "parquet", "avro",
// "txt"). A tree without partition columns holds its leaf in the root. Each
// level's name escapes its column name and text (iobase::partition_level_name)
// so that any text stays on its level; stored trees and pinned pairs compare
// the decoded texts byte for byte, a null as "null".
//
// Writes run on the calling thread. Listing the stored tree, and overwriting
// or merging one leaf with its flush, are tried up to three times, pausing
// 20 ms and 80 ms between tries; an append to a leaf is tried once. The
// first commit of an overwrite writes its new leaves first, each replacing
// its file in one step (a local leaf is staged under a hidden name in its
// own folder), and then empties the stored leaves the new rows do not
// cover. Nothing else in or above the tree is moved or copied: a reader
// listing the tree meanwhile may see some leaves new and others old, and a
// failure keeps the leaves written before it.
#include <arrow/type_fwd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/options/record_options.h"
#include "kestrum/uri/uri.h"

namespace kestrum::scalar {
class Scalar;
}
namespace kestrum::cast {
class ArrowCastPlan;
}

namespace kestrum::media {

using iobase::IOBase;
using iobase::IOBaseVariant;
using options::RecordOptions;

// An ordered list of (column name, partition text) pairs; two keys are the
// same key when their pairs are equal byte for byte, in order.
using PartitionKey = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kNullPartition = "null";

// The text a folder level carries for one value: "null" for a null, text
// and codes as they stand, a side its upper-case name, any other value its
// Arrow display. The level's stored name escapes it
// (iobase::partition_level_name).
Result<std::string> partition_text(const scalar::Scalar& value);

// The extension of a new leaf of the options' encoding, without the dot.
std::string_view leaf_extension(const RecordOptions& options) noexcept;
// The MIME type text a stored leaf of the options' encoding has.
std::string_view leaf_mime_text(const RecordOptions& options) noexcept;

// The partition columns of a stored tree: those of the deepest stored leaf
// (the first of equally deep ones), checked against the declared root's
// children marked "FIELD:partition" = "true" (same count, names equal
// ignoring ASCII case); the stored ones when any, else the declared ones.
Result<std::vector<std::string>> check_partition_columns(std::span<const IOBaseVariant> stored,
                                                         const std::optional<uri::Url>& root,
                                                         const RecordOptions& options);

// Refuses merge keys that are all partition columns (matched ignoring ASCII
// case): keys constant within a leaf cannot tell its rows apart.
Status check_partition_merge_keys(const RecordOptions& options, std::span<const std::string> partition_columns);

// ---- Grouping -------------------------------------------------------------------

// One step of the projection of a batch onto its partition columns: the
// column at `position`, which must be named and typed as `field`.
struct PartitionProjectionStep {
  int position = 0;
  std::shared_ptr<arrow::Field> field;
};
using PartitionProjectionPlan = std::vector<PartitionProjectionStep>;

// Where each partition column sits among the written columns, with the cast
// a read takes its folder texts back through (none for a text column) and
// the projection onto the partition columns. A column of a type that no
// folder text casts back to (a list, a struct) is refused.
struct PartitionResolution {
  std::vector<int> positions;
  std::vector<std::shared_ptr<cast::ArrowCastPlan>> reads;
  PartitionProjectionPlan projection;  // one step per partition column, in order
};
Result<PartitionResolution> resolve_partition_columns(const arrow::Schema& schema,
                                                      std::span<const std::string> partition_columns);

// The batch's partition columns, in the plan's order, under the plan's
// fields (partition_projection_schema); a batch whose column at a step's
// position is missing, or is not named and typed as the step says, is
// refused. The batch is only read.
Result<std::shared_ptr<arrow::RecordBatch>> apply_partition_projection(const PartitionProjectionPlan& plan,
                                                                       const arrow::RecordBatch& batch);
// The schema of the batches a plan projects.
std::shared_ptr<arrow::Schema> partition_projection_schema(const PartitionProjectionPlan& plan);

struct PartitionGroup {
  PartitionKey key;
  std::shared_ptr<arrow::RecordBatch> batch;  // the key's rows, partition columns dropped
};
// The batch's rows grouped by partition key in first-seen order; the
// partition columns the resolution matched are dropped from every group. A
// value whose text a read would not take back (a duration, whose text no
// cast reads) is refused before any group is returned.
Result<std::vector<PartitionGroup>> group_partition_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                         std::span<const std::string> partition_columns,
                                                         const PartitionResolution& resolution);

// The batch without the columns the pairs name (exact names).
std::shared_ptr<arrow::RecordBatch> drop_partition_columns(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                           const PartitionKey& pairs);

// Rows widened lazily with one column per pair (cast to the child of that
// name `root` declares, else text); the widened schema is settled before any
// batch is pulled, and no pairs give the reader itself.
Result<std::shared_ptr<arrow::RecordBatchReader>> with_partitions_reader(
    std::shared_ptr<arrow::RecordBatchReader> reader, const PartitionKey& pairs, const Field* root);
// Rows without the columns the pairs name, lazily, reporting the narrowed
// schema up front; no pairs give the reader itself.
std::shared_ptr<arrow::RecordBatchReader> without_partitions_reader(std::shared_ptr<arrow::RecordBatchReader> reader,
                                                                    const PartitionKey& pairs);

// ---- Leaves ---------------------------------------------------------------------

using StoredLeaves = std::map<PartitionKey, std::string>;

// The stored leaf of the key, else the level name of each pair
// (iobase::partition_level_name) and "/", then "part-0.<ext>". Relative
// paths hold stored names (file and folder names, key segments), not URL
// text.
std::string leaf_path(const StoredLeaves& stored, const PartitionKey& key, const RecordOptions& options);

// The options a leaf is written with: no row, byte or commit bound, the
// declared root less the key's columns, the merge keys less the key's
// columns (ignoring ASCII case).
Result<RecordOptions> derive_record_options(const RecordOptions& parent, const PartitionKey& key);

// ---- Stored tree and writes -----------------------------------------------------

struct StoredTree {
  RecordOptions options;
  StoredLeaves stored_leaves;               // key -> relative path of its first stored leaf
  std::vector<IOBaseVariant> stored_files;  // leaves of the encoding, by URL text
  std::vector<std::string> stored_paths;    // relative path of each stored file ("" without one)
  std::vector<std::string> partition_columns;
  // Whether each stored file's root was read, which a write does before it
  // publishes the first leaf that rewrites the file.
  std::vector<bool> stored_read;
  std::map<PartitionKey, size_t> leaf_files;  // key -> index of the stored file of its leaf
};

// The pause between retries; tests install one that does not sleep. Null
// restores the sleeping one.
using RetryPause = void (*)(std::chrono::milliseconds);
void set_partition_retry_pause(RetryPause pause) noexcept;

Result<StoredTree> scan_stored_partitions(const IOBase& folder, const RecordOptions& options);

// Writes one stream into the tree's leaves. With `append` false and no merge
// keys the first group reaching a leaf replaces it and later groups append,
// and once the stream ends the stored leaves no group reached are emptied:
// they stay in place, holding the leaf schema and no row. Every leaf written
// or emptied takes the shape of the written rows then. An append or a merge
// reads the root of every stored leaf a batch's groups reach before it
// writes the first of them; a leaf that fails is named.
Status write_partition_leaves(StoredTree& stored, const IOBase& folder,
                              std::shared_ptr<arrow::RecordBatchReader> reader, bool append);

// The first (or only) commit of an overwrite: the rows written as above; a
// stream without rows keeps one schema-only leaf (the smallest stored leaf
// path, else a new leaf when the tree has no partition columns).
Status publish_partitions(StoredTree& stored, const IOBase& folder,
                          std::shared_ptr<arrow::RecordBatchReader> reader);

// The merge or append of a stream into a partitioned folder (its leading
// empty batches already skipped).
Status write_partitioned_stream(const IOBase& folder, std::shared_ptr<arrow::RecordBatchReader> stream,
                                const RecordOptions& options, bool append);

// The overwrite of a partitioned folder, commit by commit.
Status overwrite_partitioned_stream(const IOBase& folder, std::shared_ptr<arrow::RecordBatchReader> stream,
                                    const RecordOptions& options);

}  // namespace kestrum::media
