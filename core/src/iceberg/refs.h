#pragma once
// Snapshot references: branches and tags naming one snapshot, with their
// retention settings, and the objects of the metadata document's "refs".
//
// Thread-safety: plain values; pure functions.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/json/parser.h"
#include "kestrum/string/text.h"

namespace kestrum::iceberg {

struct SnapshotReference {
  int64_t snapshot_id = 0;
  Text type;  // "branch" or "tag"; held as read, refused by the check
  std::optional<int32_t> min_snapshots_to_keep;
  std::optional<int64_t> max_snapshot_age_ms;
  std::optional<int64_t> max_ref_age_ms;
  friend bool operator==(const SnapshotReference&, const SnapshotReference&) = default;
};

// Reads one reference object and checks it.
Result<SnapshotReference> snapshot_reference_from_document(const json::DocumentNode& object);
Status check_snapshot_reference(const SnapshotReference& ref);
Status require_branch_for(const SnapshotReference& ref, std::string_view setting);
// Checks the reference, then writes its object.
Result<json::DocumentNode> ref_into_document(const SnapshotReference& ref);

}  // namespace kestrum::iceberg
