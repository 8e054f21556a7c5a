#pragma once
// The table format version and the snapshot objects of a metadata document:
// one committed state of a table, naming its manifests through a manifest
// list (or, in version 1 only, directly), with its commit summary and, in
// version 3, its row-id range. Also the two log entries of the document and
// the index that finds snapshots by id.
//
// Thread-safety: plain values; the readers are pure functions.
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/json/parser.h"
#include "kestrum/string/text.h"

namespace kestrum::iceberg {

enum class FormatVersion : uint8_t { V1 = 1, V2 = 2, V3 = 3 };

// 1, 2 and 3; anything else is refused naming the value.
Result<FormatVersion> format_version_from_int(int64_t value);

struct Snapshot {
  int64_t snapshot_id = 0;
  std::optional<int64_t> parent_snapshot_id;
  std::optional<int64_t> sequence_number;
  int64_t timestamp_ms = 0;
  Text manifest_list;
  std::optional<std::vector<Text>> manifests;
  std::vector<std::pair<Text, Text>> summary;
  std::optional<int32_t> schema_id;
  std::optional<Text> encryption_key_id;
  std::optional<int64_t> first_row_id;
  std::optional<int64_t> added_rows;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Reads one snapshot object: its own shape, not the format version's rules.
Result<Snapshot> snapshot_from_document(const json::DocumentNode& object);
// The rules that tie a snapshot to the table's format version.
Status check_snapshot_for_version(const Snapshot& snapshot, FormatVersion version);

struct SnapshotLogEntry {
  int64_t timestamp_ms = 0;
  int64_t snapshot_id = 0;
  friend bool operator==(const SnapshotLogEntry&, const SnapshotLogEntry&) = default;
};

struct MetadataLogEntry {
  int64_t timestamp_ms = 0;
  Text metadata_file;
  friend bool operator==(const MetadataLogEntry&, const MetadataLogEntry&) = default;
};

// The "snapshot-log" array, in order. An entry without an integer
// "timestamp-ms" or "snapshot-id" (an integer beyond the signed 64-bit range
// included) is left out: a malformed history entry never fails the reading
// of a table. Of consecutive entries naming one snapshot only the first
// remains.
std::vector<SnapshotLogEntry> snapshot_log_from_document(const json::DocumentNode& log);
// The "metadata-log" array; entries lacking either member are skipped.
std::vector<MetadataLogEntry> metadata_log_from_document(const json::DocumentNode& log);

// A 32-bit member of the metadata document ("last-column-id",
// "current-schema-id", ...): absent or of another kind gives nothing; an
// integer that does not fit 32 bits is refused rather than read as another
// number, since a wrapped counter hands out ids that are already taken.
Result<std::optional<int32_t>> metadata_i32_member(const json::DocumentNode& document, std::string_view key);

// The snapshot object for a format version: the version's rules first, then
// the keys in their fixed order, absent values left out.
Result<json::DocumentNode> snapshot_into_document(const Snapshot& snapshot, FormatVersion version);
Result<json::DocumentNode> snapshot_log_into_documents(std::span<const SnapshotLogEntry> log);
json::DocumentNode metadata_log_into_documents(std::span<const MetadataLogEntry> log);
// A string-to-string object from pairs; a key repeated is refused at the
// position of the later pair, as a mapping value refuses it.
Result<json::DocumentNode> string_pairs_into_document(std::span<const std::pair<Text, Text>> pairs);

// Finds snapshots by id in the order they were indexed; built once over a
// list, so that looking up every snapshot of a document costs its size.
class SnapshotIndex {
 public:
  explicit SnapshotIndex(std::span<const Snapshot> snapshots);
  const Snapshot* find(int64_t snapshot_id) const;

 private:
  std::span<const Snapshot> snapshots_;
  std::unordered_map<int64_t, std::size_t> positions_;
};

}  // namespace kestrum::iceberg
