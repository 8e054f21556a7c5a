/*
 * Converts snapshots and the two history logs between the parsed JSON of a metadata document and
 * plain structs, in both directions. Reading a snapshot checks what holds in every format version;
 * check_snapshot_for_version adds the rules of one version, which a reading caller has to ask for,
 * while snapshot_into_document runs it before it writes a key. Snapshots are read strictly and
 * fail on the first bad member, whereas the log readers drop entries they cannot use. The
 * row-range and sequence-number checks are shared by the reader and the version check, so a struct
 * built in code meets the same rules as a parsed one.
 */
#include "kestrum/iceberg/snapshot.h"

#include "kestrum/error/quoted.h"

#include <limits>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/members.h"
#include "kestrum/iceberg/schema.h"

namespace kestrum::iceberg {
namespace {

using json::DocumentNode;
using json::NodeKind;

// A JSON null counts the same as a missing key. The pointer is tested first because find gives
// nullptr for a key that is not there.
bool absent(const DocumentNode* node) { return node == nullptr || node->kind() == NodeKind::Null; }

// Has to hold before a value is narrowed: 2147483648 is one past the top and would wrap to
// -2147483648 in a cast to int32_t.
bool fits_i32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

Text copy_text(const DocumentNode& node) { return node.as_string(); }

Result<std::optional<int64_t>> optional_i64(const DocumentNode& object, std::string_view key) {
  return read_int64_member(object, key, "snapshot");
}

Result<std::optional<Text>> optional_text(const DocumentNode& object, std::string_view key) {
  return read_text_member(object, key);
}

// The two values come together or not at all. Pairing is tested first, so the sign checks below
// see two values or none; zero passes for both.
Status check_row_range(const Snapshot& s) {
  if (s.first_row_id.has_value() != s.added_rows.has_value()) {
    return iceberg_codec_error("expected first-row-id and added-rows together");
  }
  if (s.first_row_id && *s.first_row_id < 0) return error_iceberg_first_row_id(*s.first_row_id);
  if (s.added_rows && *s.added_rows < 0) return error_iceberg_added_rows(*s.added_rows);
  return ok();
}

// An absent number passes here. Whether one is required or forbidden depends on the version and is
// decided in check_snapshot_for_version.
Status check_sequence_number(const Snapshot& s) {
  if (s.sequence_number && *s.sequence_number < 0) {
    return iceberg_codec_error(fmt::format("expected a non-negative sequence-number on snapshot {}, got {}",
                                           s.snapshot_id, *s.sequence_number));
  }
  return ok();
}

}  // namespace

Result<FormatVersion> format_version_from_int(int64_t value) {
  // The range is tested before the cast because the enum is stored in a uint8_t: 257 would be cut
  // to 1 and pass for version 1.
  if (value >= 1 && value <= 3) return static_cast<FormatVersion>(value);
  return iceberg_codec_error(fmt::format("expected an Iceberg format version of 1, 2, or 3, got {}", value));
}

// Members are read in a fixed order, so the first bad one decides the error. The id is read first
// because later messages name the snapshot by it.
Result<Snapshot> snapshot_from_document(const DocumentNode& object) {
  Snapshot s;
  const DocumentNode* id = object.find("snapshot-id");
  std::optional<int64_t> snapshot_id = id == nullptr ? std::nullopt : document_i64(*id);
  if (!snapshot_id) return iceberg_codec_error("expected a snapshot \"snapshot-id\"");
  s.snapshot_id = *snapshot_id;
  const DocumentNode* timestamp = object.find("timestamp-ms");
  std::optional<int64_t> timestamp_ms = timestamp == nullptr ? std::nullopt : document_i64(*timestamp);
  if (!timestamp_ms) return iceberg_codec_error(fmt::format("expected a \"timestamp-ms\" on snapshot {}", s.snapshot_id));
  s.timestamp_ms = *timestamp_ms;

  KS_ASSIGN_OR_RETURN(std::optional<Text> manifest_list, optional_text(object, "manifest-list"));
  const DocumentNode* manifests = object.find("manifests");
  // Null under the key is taken as no manifests, but a string or object there is an error rather
  // than ignored.
  if (!absent(manifests) && manifests->kind() != NodeKind::Array) {
    return error_iceberg_manifests_array(s.snapshot_id);
  }
  // An empty array still counts as present. s.manifests then becomes an empty vector, not nullopt,
  // and snapshot_into_document writes it back as an array.
  bool has_manifests = !absent(manifests);
  if (!manifest_list && !has_manifests) {
    return iceberg_codec_error(
        fmt::format("expected a manifest-list string or manifests array on snapshot {}", s.snapshot_id));
  }
  if (manifest_list && has_manifests) {
    return iceberg_codec_error(
        fmt::format("expected either manifest-list or manifests on snapshot {}, got both", s.snapshot_id));
  }
  // With a manifests array the text stays empty, which is what check_snapshot_for_version relies
  // on to tell the two forms apart.
  if (manifest_list) s.manifest_list = std::move(*manifest_list);

  KS_ASSIGN_OR_RETURN(s.summary, read_snapshot_summary(object, s.snapshot_id));
  KS_ASSIGN_OR_RETURN(s.parent_snapshot_id, optional_i64(object, "parent-snapshot-id"));
  KS_ASSIGN_OR_RETURN(s.sequence_number, optional_i64(object, "sequence-number"));
  if (has_manifests) {
    std::vector<Text> paths;
    paths.reserve(manifests->as_array().size());
    for (std::size_t i = 0; i < manifests->as_array().size(); ++i) {
      const DocumentNode& path = manifests->as_array()[i];
      if (path.kind() != NodeKind::String) {
        return iceberg_codec_error(fmt::format("expected a string at manifests[{}] on snapshot {}", i, s.snapshot_id));
      }
      paths.push_back(copy_text(path));
    }
    s.manifests = std::move(paths);
  }
  KS_ASSIGN_OR_RETURN(s.schema_id, read_int32_member(object, "schema-id", "snapshot"));
  KS_ASSIGN_OR_RETURN(s.encryption_key_id, optional_text(object, "key-id"));
  KS_ASSIGN_OR_RETURN(s.first_row_id, optional_i64(object, "first-row-id"));
  KS_ASSIGN_OR_RETURN(s.added_rows, optional_i64(object, "added-rows"));
  // These run last because the row-range check compares two members and needs both to have been
  // read.
  KS_TRY(check_sequence_number(s));
  KS_TRY(check_row_range(s));
  return s;
}

// Judges the struct alone, so it serves snapshots built in code as well as parsed ones. It has to
// pass before a snapshot is written.
Status check_snapshot_for_version(const Snapshot& s, FormatVersion version) {
  int v = static_cast<int>(version);
  if (s.manifests) {
    // An empty manifest_list text stands for an unset one here, as the field is not optional.
    if (!s.manifest_list.empty()) {
      return iceberg_codec_error(
          fmt::format("expected either manifest-list or manifests on snapshot {}, got both", s.snapshot_id));
    }
    if (version != FormatVersion::V1) {
      return iceberg_codec_error(fmt::format("expected no manifests array on an Iceberg v{} snapshot", v));
    }
  }
  if (version == FormatVersion::V1 && s.sequence_number) {
    return iceberg_codec_error("expected no sequence-number on an Iceberg v1 snapshot");
  }
  // Versions 2 and 3 require the number that version 1 refuses. Its sign is checked again for
  // snapshots that did not come through the reader.
  if (version != FormatVersion::V1) {
    if (!s.sequence_number) {
      return iceberg_codec_error(fmt::format("expected a sequence-number on Iceberg v{} snapshot {}", v, s.snapshot_id));
    }
    KS_TRY(check_sequence_number(s));
  }
  if (version != FormatVersion::V3) {
    // Picks the first member present, in this order, to name in the error: with both key-id and
    // added-rows set, the message names key-id. Version 3 allows all three and requires none of
    // them.
    const char* present = s.encryption_key_id ? "key-id"
                          : s.first_row_id    ? "first-row-id"
                          : s.added_rows      ? "added-rows"
                                              : nullptr;
    if (present != nullptr) {
      return iceberg_codec_error(fmt::format("expected no {} on an Iceberg v{} snapshot", present, v));
    }
  }
  // Versions 1 and 2 hold neither row value by this point, so this can only fail for version 3.
  return check_row_range(s);
}

std::vector<SnapshotLogEntry> snapshot_log_from_document(const DocumentNode& log) {
  std::vector<SnapshotLogEntry> entries;
  if (log.kind() != NodeKind::Array) return entries;
  for (const DocumentNode& item : log.as_array()) {
    if (item.kind() != NodeKind::Object) continue;
    const DocumentNode* timestamp = item.find("timestamp-ms");
    std::optional<int64_t> timestamp_ms = timestamp == nullptr ? std::nullopt : document_i64(*timestamp);
    if (!timestamp_ms) continue;
    const DocumentNode* id_node = item.find("snapshot-id");
    std::optional<int64_t> snapshot_id = id_node == nullptr ? std::nullopt : document_i64(*id_node);
    if (!snapshot_id) continue;
    // Compares with the last entry kept, not with all of them: ids 5, 5, 7, 5 give 5, 7, 5, so a
    // return to an earlier snapshot stays in the history. A malformed entry between two equal ids
    // does not separate them, since it was skipped above.
    if (!entries.empty() && entries.back().snapshot_id == *snapshot_id) continue;
    // Reserved only once an entry is kept, so a log with nothing usable allocates nothing.
    if (entries.empty()) entries.reserve(4);
    entries.push_back(SnapshotLogEntry{*timestamp_ms, *snapshot_id});
  }
  return entries;
}

std::vector<MetadataLogEntry> metadata_log_from_document(const DocumentNode& log) {
  std::vector<MetadataLogEntry> entries;
  if (log.kind() != NodeKind::Array) return entries;
  for (const DocumentNode& item : log.as_array()) {
    if (item.kind() != NodeKind::Object) continue;
    const DocumentNode* timestamp = item.find("timestamp-ms");
    const DocumentNode* file = item.find("metadata-file");
    std::optional<int64_t> timestamp_ms = timestamp == nullptr ? std::nullopt : document_i64(*timestamp);
    // Repeated entries are not merged here, unlike in the snapshot log.
    if (!timestamp_ms || file == nullptr || file->kind() != NodeKind::String) continue;
    entries.push_back(MetadataLogEntry{*timestamp_ms, copy_text(*file)});
  }
  return entries;
}

Result<std::optional<int32_t>> metadata_i32_member(const DocumentNode& document, std::string_view key) {
  const DocumentNode* node = document.find(key);
  if (node == nullptr) return std::optional<int32_t>();
  std::optional<int64_t> value = document_i64(*node);
  // An integer kind for which document_i64 gives no value still counts as an integer. Without
  // this, a number too large for 64 bits would look like a member of another kind and be dropped
  // silently instead of refused.
  bool integer = value || node->kind() == NodeKind::U64 || node->kind() == NodeKind::I128 ||
                 node->kind() == NodeKind::U128;
  if (!integer) return std::optional<int32_t>();
  // Both ways of being too large end here: 2147483648 has a value but fails fits_i32, while a
  // larger U64 or 128-bit number may have no value at all. The branches below only choose how the
  // number is shown.
  if (!value || !fits_i32(*value)) {
    std::string shown;
    if (value) {
      shown = fmt::format("{}", *value);
    } else if (node->kind() == NodeKind::U64) {
      shown = fmt::format("{}", node->as_u64());
    } else {
      shown = "an integer beyond 64 bits";
    }
    return iceberg_codec_error(fmt::format("expected a 32-bit integer {} on {}, got {}", key, "table metadata", shown));
  }
  return std::optional<int32_t>(static_cast<int32_t>(*value));
}

Result<DocumentNode> string_pairs_into_document(std::span<const std::pair<Text, Text>> pairs) {
  // The set holds views into the caller's pairs, not copies, so the pairs must stay unchanged
  // while the loop runs.
  std::unordered_set<std::string_view> keys;
  keys.reserve(pairs.size());
  DocumentNode::Object members;
  members.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!keys.insert(pairs[i].first.view()).second) {
      return Error::codec(Word("value"), i, Text::from_static("mapping contains a duplicate key"));
    }
    members.push_back(json::DocumentMember{pairs[i].first, DocumentNode::string(pairs[i].second)});
  }
  return DocumentNode::object(std::move(members));
}

Result<DocumentNode> snapshot_into_document(const Snapshot& s, FormatVersion version) {
  // Checked before anything is built, so a refused snapshot yields no partial object. The
  // conditions on the version below then leave out nothing that was set.
  KS_TRY(check_snapshot_for_version(s, version));
  ObjectBuilder out;
  out.add("snapshot-id", int_value(s.snapshot_id));
  if (s.parent_snapshot_id) out.add("parent-snapshot-id", int_value(*s.parent_snapshot_id));
  if (version != FormatVersion::V1 && s.sequence_number) out.add("sequence-number", int_value(*s.sequence_number));
  out.add("timestamp-ms", int_value(s.timestamp_ms));
  // Tests that the array is set, not that it has paths: an empty one is written as an empty array.
  // The version check has limited this form to version 1.
  if (s.manifests) {
    DocumentNode::Array paths;
    paths.reserve(s.manifests->size());
    for (const Text& path : *s.manifests) paths.push_back(DocumentNode::string(path));
    out.add("manifests", DocumentNode::array(std::move(paths)));
  } else {
    out.add("manifest-list", text_value(s.manifest_list));
  }
  KS_ASSIGN_OR_RETURN(DocumentNode summary, string_pairs_into_document(s.summary));
  // Written even when there are no pairs, as an empty object, unlike the optional members around
  // it.
  out.add("summary", std::move(summary));
  if (s.schema_id) out.add("schema-id", int_value(*s.schema_id));
  if (s.encryption_key_id) out.add("key-id", text_value(*s.encryption_key_id));
  if (version == FormatVersion::V3) {
    if (s.first_row_id) out.add("first-row-id", int_value(*s.first_row_id));
    if (s.added_rows) out.add("added-rows", int_value(*s.added_rows));
  }
  return std::move(out).build();
}

Result<DocumentNode> snapshot_log_into_documents(std::span<const SnapshotLogEntry> log) {
  DocumentNode::Array items;
  items.reserve(log.size());
  for (const SnapshotLogEntry& entry : log) {
    ObjectBuilder item;
    item.add("timestamp-ms", int_value(entry.timestamp_ms));
    item.add("snapshot-id", int_value(entry.snapshot_id));
    items.push_back(std::move(item).build());
  }
  return DocumentNode::array(std::move(items));
}

DocumentNode metadata_log_into_documents(std::span<const MetadataLogEntry> log) {
  DocumentNode::Array items;
  items.reserve(log.size());
  for (const MetadataLogEntry& entry : log) {
    ObjectBuilder item;
    item.add("timestamp-ms", int_value(entry.timestamp_ms));
    item.add("metadata-file", text_value(entry.metadata_file));
    items.push_back(std::move(item).build());
  }
  return DocumentNode::array(std::move(items));
}

// Keeps a span over the caller's list, not a copy. The list must outlive the index and must not be
// reallocated or reordered, or the stored positions point at the wrong snapshots.
SnapshotIndex::SnapshotIndex(std::span<const Snapshot> snapshots) : snapshots_(snapshots) {
  positions_.reserve(snapshots.size());
  // emplace leaves an existing key alone, so the first of several equal ids wins: for ids 5, 7, 5,
  // find(5) gives position 0.
  for (std::size_t i = 0; i < snapshots.size(); ++i) positions_.emplace(snapshots[i].snapshot_id, i);
}

// An unknown id gives nullptr. The pointer returned refers into the caller's list and is valid
// only as long as that list is.
const Snapshot* SnapshotIndex::find(int64_t snapshot_id) const {
  auto it = positions_.find(snapshot_id);
  return it == positions_.end() ? nullptr : &snapshots_[it->second];
}

}  // namespace kestrum::iceberg
