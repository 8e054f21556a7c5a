#pragma once
// Iceberg manifests and manifest lists: the entries and rows they hold, the
// Avro record schemas of format versions 1 to 3 with their field ids, the
// rules an entry or row meets before it is written, the writers of the
// deterministic one-block deflate containers with their header metadata, the
// version 3 row-id assignment, and the bounded readers of stored files.
//
// Thread-safety: plain values; pure functions over the caller's values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/iceberg/partition.h"
#include "kestrum/iceberg/snapshot.h"
#include "kestrum/json/parser.h"
#include "kestrum/string/text.h"

namespace kestrum::iceberg {

// Stored manifests and manifest lists are read whole up to this size.
inline constexpr uint64_t kManifestReadCap = 67'108'864;

// One partition value in its manifest form: the long of every integer,
// date, time and timestamp type, the float or double, the bytes of strings,
// binary, fixed, uuid and decimal values (their single-value form); nothing
// for null.
using PartitionValue = std::variant<std::monostate, bool, int64_t, float, double, std::string>;

enum class EntryStatus : uint8_t { Existing = 0, Added = 1, Deleted = 2 };

struct DataFile {
  uint32_t content = 0;  // 0 data, 1 position deletes, 2 equality deletes
  Text path;
  Text file_format;  // "PARQUET", "AVRO", "ORC" or "PUFFIN"
  std::vector<PartitionValue> partition;
  int64_t record_count = 0;
  int64_t file_size_in_bytes = 0;
  std::vector<std::pair<int32_t, int64_t>> column_sizes;
  std::vector<std::pair<int32_t, int64_t>> value_counts;
  std::vector<std::pair<int32_t, int64_t>> null_value_counts;
  std::vector<std::pair<int32_t, int64_t>> nan_value_counts;
  std::vector<std::pair<int32_t, std::string>> lower_bounds;
  std::vector<std::pair<int32_t, std::string>> upper_bounds;
  std::optional<std::string> key_metadata;
  std::vector<int64_t> split_offsets;
  std::optional<std::vector<int32_t>> equality_ids;
  std::optional<int32_t> sort_order_id;
  std::optional<int64_t> first_row_id;
  std::optional<Text> referenced_data_file;
  std::optional<int64_t> content_offset;
  std::optional<int64_t> content_size_in_bytes;
  friend bool operator==(const DataFile&, const DataFile&) = default;
};

struct ManifestEntry {
  EntryStatus status = EntryStatus::Added;
  std::optional<int64_t> snapshot_id;
  std::optional<int64_t> sequence_number;
  std::optional<int64_t> file_sequence_number;
  DataFile data_file;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct PartitionFieldSummary {
  bool contains_null = false;
  std::optional<bool> contains_nan;
  std::optional<std::string> lower_bound;
  std::optional<std::string> upper_bound;
  friend bool operator==(const PartitionFieldSummary&, const PartitionFieldSummary&) = default;
};

struct ManifestFile {
  Text path;
  int64_t length = 0;
  int32_t partition_spec_id = 0;
  uint8_t content = 0;  // 0 data, 1 deletes
  int64_t sequence_number = 0;
  int64_t min_sequence_number = 0;
  int64_t added_snapshot_id = 0;
  std::optional<int32_t> added_files_count;
  std::optional<int32_t> existing_files_count;
  std::optional<int32_t> deleted_files_count;
  std::optional<int64_t> added_rows_count;
  std::optional<int64_t> existing_rows_count;
  std::optional<int64_t> deleted_rows_count;
  std::vector<PartitionFieldSummary> partitions;
  std::optional<std::string> key_metadata;
  std::optional<int64_t> first_row_id;
  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

// The struct of a partition layout's values under a schema: one child per
// partition field, named by it, carrying its field id, typed by the
// transform's result.
Result<Field> partition_struct_field(const PartitionSpec& spec, const Field& schema);

// The "manifest_entry" and "manifest_file" record schemas.
Result<json::DocumentNode> manifest_entry_schema(FormatVersion version, const Field& partition);
json::DocumentNode manifest_list_schema(FormatVersion version);

// The rules an entry meets before it is written into a manifest.
Status check_manifest_entry(const ManifestEntry& entry, FormatVersion version, const Field& partition);
// The rules a row meets before it is written into a manifest list.
Status check_manifest_file(const ManifestFile& manifest, FormatVersion version);

// Gives a data manifest without a first row id the cursor and advances the
// cursor past its rows; delete manifests lose theirs.
Status assign_manifest_first_row_id(ManifestFile& manifest, std::optional<int64_t>& next_row_id);

// Fills an entry's missing snapshot id and sequence numbers from the
// manifest-list row of its manifest; an Existing or Deleted entry of a
// manifest with a non-zero sequence number must carry its own numbers.
Status inherit_entry_numbers(ManifestEntry& entry, const ManifestFile& manifest);
// The entry carried into a new manifest, marked Existing; a copy when the
// caller keeps its own.
ManifestEntry entry_as_existing(ManifestEntry entry);

// A whole manifest file: header metadata, one deflate block, derived marker.
Result<std::string> write_manifest(FormatVersion version, const Field& schema, const PartitionSpec& spec,
                                   std::span<const ManifestEntry> entries);

struct ManifestListWrite {
  std::string bytes;
  // The next row id after the last data manifest (version 3 with a first
  // row id only).
  std::optional<int64_t> next_row_id;
};
// A whole manifest list. The caller's rows are not changed.
Result<ManifestListWrite> write_manifest_list(FormatVersion version, int64_t snapshot_id,
                                              std::optional<int64_t> parent_snapshot_id, int64_t sequence_number,
                                              std::optional<int64_t> first_row_id,
                                              std::span<const ManifestFile> rows);


struct ManifestRead {
  std::vector<std::pair<Text, Text>> metadata;  // header keys beside the Avro ones
  std::optional<FormatVersion> format_version;
  std::vector<ManifestEntry> entries;
};
// The entries of a stored manifest, read by its own writer schema; a file
// above the read cap is refused before anything is decoded.
Result<ManifestRead> read_manifest(std::string_view bytes);

struct ManifestListRead {
  std::vector<std::pair<Text, Text>> metadata;
  FormatVersion format_version = FormatVersion::V1;
  std::vector<ManifestFile> rows;
};
Result<ManifestListRead> read_manifest_list(std::string_view bytes);

// The whole content of a stored manifest or manifest list, read in stream
// batches and refused as soon as it passes the read cap.
Result<std::string> read_object_container(const iobase::IOBase& source);

// The stored file of a handle, read through read_object_container.
Result<ManifestRead> read_manifest_from(const iobase::IOBase& source);
Result<ManifestListRead> read_manifest_list_from(const iobase::IOBase& source);

}  // namespace kestrum::iceberg
