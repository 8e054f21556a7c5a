/*
 * Converts snapshot references between JSON objects and SnapshotReference values under one set of
 * rules. Reading fills the struct first and checks it last; writing checks first and then builds
 * the object, so neither direction lets through a reference that check_snapshot_reference refuses.
 * The check in turn uses require_branch_for to keep two of the retention settings to branches.
 */
#include "kestrum/iceberg/refs.h"

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/members.h"
#include "kestrum/iceberg/schema.h"

namespace kestrum::iceberg {

using json::DocumentNode;

namespace {

// An optional integer member of a reference: absent or null is none.
Result<std::optional<int64_t>> ref_i64_member(const DocumentNode& object, std::string_view key) {
  const DocumentNode* node = object.find(key);
  if (member_absent(node)) return std::optional<int64_t>();
  // From here the member is present, so a value that doesn't convert is an error and isn't taken
  // as an unset setting.
  std::optional<int64_t> value = document_i64(*node);
  if (!value) return iceberg_codec_error(fmt::format("expected a 64-bit integer {} on {}", key, "snapshot reference"));
  return value;
}

}  // namespace

Result<SnapshotReference> snapshot_reference_from_document(const DocumentNode& object) {
  SnapshotReference ref;
  std::optional<int64_t> snapshot_id = member_int64(object, "snapshot-id");
  if (!snapshot_id) return iceberg_codec_error("expected a snapshot reference \"snapshot-id\"");
  ref.snapshot_id = *snapshot_id;
  const Text* type = member_string(object, "type");
  if (type == nullptr) return iceberg_codec_error("expected a snapshot reference \"type\"");
  ref.type = *type;
  KS_ASSIGN_OR_RETURN(std::optional<int64_t> min_keep, ref_i64_member(object, "min-snapshots-to-keep"));
  if (min_keep) {
    // The range is tested before narrowing, since the cast would wrap: 4294967297 would turn into
    // 1 and then pass the positive check.
    if (*min_keep < INT32_MIN || *min_keep > INT32_MAX) {
      return iceberg_codec_error(fmt::format("expected a 32-bit integer {} on {}, got {}", "min-snapshots-to-keep",
                                             "snapshot reference", *min_keep));
    }
    ref.min_snapshots_to_keep = static_cast<int32_t>(*min_keep);
  }
  KS_ASSIGN_OR_RETURN(ref.max_snapshot_age_ms, ref_i64_member(object, "max-snapshot-age-ms"));
  KS_ASSIGN_OR_RETURN(ref.max_ref_age_ms, ref_i64_member(object, "max-ref-age-ms"));
  // Everything read so far is just well-formed. This call applies the rules on type, sign and
  // branch-only settings.
  KS_TRY(check_snapshot_reference(ref));
  return ref;
}

// The comparison is exact, so "Branch" is refused as well. `setting` serves just to name the
// member in the message.
Status require_branch_for(const SnapshotReference& ref, std::string_view setting) {
  if (ref.type.view() == "branch") return ok();
  return iceberg_codec_error(fmt::format("expected a branch for {}, got a {}", setting, ref.type.view()));
}

// The type is tested first, so a require_branch_for failure further down always concerns a tag.
// The snapshot id itself isn't checked.
Status check_snapshot_reference(const SnapshotReference& ref) {
  if (ref.type.view() != "branch" && ref.type.view() != "tag") {
    return iceberg_codec_error(
        fmt::format("expected a snapshot reference type of branch or tag, got {}", quoted_within(ref.type.view())));
  }
  if (ref.min_snapshots_to_keep) {
    KS_TRY(require_branch_for(ref, "min-snapshots-to-keep"));
    // Zero is refused along with negative values; leaving the setting out is the way to say that
    // none applies.
    if (*ref.min_snapshots_to_keep <= 0) {
      return iceberg_codec_error(
          fmt::format("expected a positive min-snapshots-to-keep, got {}", *ref.min_snapshots_to_keep));
    }
  }
  if (ref.max_snapshot_age_ms) {
    KS_TRY(require_branch_for(ref, "max-snapshot-age-ms"));
    if (*ref.max_snapshot_age_ms <= 0) {
      return iceberg_codec_error(fmt::format("expected a positive max-snapshot-age-ms, got {}", *ref.max_snapshot_age_ms));
    }
  }
  // No branch test here: a maximum reference age is accepted on tags as well as branches.
  if (ref.max_ref_age_ms && *ref.max_ref_age_ms <= 0) {
    return iceberg_codec_error(fmt::format("expected a positive max-ref-age-ms, got {}", *ref.max_ref_age_ms));
  }
  return ok();
}

Result<DocumentNode> ref_into_document(const SnapshotReference& ref) {
  KS_TRY(check_snapshot_reference(ref));
  ObjectBuilder out;
  out.add("snapshot-id", int_value(ref.snapshot_id));
  out.add("type", text_value(ref.type));
  // Unset settings are left out of the object instead of written as null. The reader takes both
  // forms as unset.
  if (ref.min_snapshots_to_keep) out.add("min-snapshots-to-keep", int_value(*ref.min_snapshots_to_keep));
  if (ref.max_snapshot_age_ms) out.add("max-snapshot-age-ms", int_value(*ref.max_snapshot_age_ms));
  if (ref.max_ref_age_ms) out.add("max-ref-age-ms", int_value(*ref.max_ref_age_ms));
  return std::move(out).build();
}

}  // namespace kestrum::iceberg
