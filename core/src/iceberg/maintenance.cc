/*
 * Edits table metadata to expire snapshots and to manage branches and tags, and publishes such
 * edits as commits. The lower functions work on a TableMetadata value: they check the request
 * first, then make their changes in one rebuild_metadata call. The table functions wrap them in
 * run_metadata_commit, which may run an edit several times, each time on a fresh copy. Edits
 * therefore must not use up what they capture, and results such as removed ids are overwritten on
 * each attempt. Look-ups return pointers into the caller's metadata, so a value needed after a
 * rebuild is copied first.
 */
#include "kestrum/iceberg/maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "kestrum/error/mask.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/official.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"

namespace kestrum::iceberg {

namespace {

// 432000000 ms is 5 days (5 * 24 * 3600 * 1000).
constexpr int64_t kDefaultMaxSnapshotAgeMs = 432000000;
// As an age limit this never triggers: ages come from saturating_sub, which tops out at this same
// value, and the test asks for strictly more.
constexpr int64_t kNeverMs = std::numeric_limits<int64_t>::max();

// Null means the key is absent, which callers treat as "use the default". The pointer refers into
// metadata.properties.
const Text* table_property(const TableMetadata& metadata, std::string_view key) {
  for (const auto& [k, v] : metadata.properties) {
    if (k.view() == key) return &v;
  }
  return nullptr;
}

Error invalid_retention_value(std::string_view key, std::string_view why) {
  return official_refusal("DataInvalid", fmt::format("Invalid value for {}: {}", key, why));
}

// Only the exact lowercase words count. "TRUE" or an empty value is an error, so a typing slip
// cannot silently turn expiry on or off.
Result<bool> gc_enabled(const TableMetadata& metadata) {
  const Text* value = table_property(metadata, "gc.enabled");
  if (value == nullptr) return true;
  if (value->view() == "true") return true;
  if (value->view() == "false") return false;
  return invalid_retention_value("gc.enabled",
                                 fmt::format("expected true or false, got {}", quoted_within(value->view())));
}

template <class Int>
Result<Int> decimal_property(const TableMetadata& metadata, std::string_view key, Int fallback,
                             std::string_view wording) {
  const Text* value = table_property(metadata, key);
  if (value == nullptr) return fallback;
  std::string_view text = value->view();
  Int parsed{};
  auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // from_chars stops at the first character it cannot use, so the end must be compared too: "10d"
  // parses as 10 but is refused. Empty text, a leading "+", a value out of range and, for an
  // unsigned Int, a leading "-" are refused as well.
  if (text.empty() || code != std::errc() || end != text.data() + text.size()) {
    return invalid_retention_value(key, fmt::format("expected {}, got {}", wording, quoted_within(text)));
  }
  return parsed;
}

// Overflow goes up only when b is negative and down only when b is positive, so the sign of b
// picks the bound. A huge configured age thus gives the lowest possible cutoff instead of wrapping
// round to a high one.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

const Snapshot* snapshot_with_id(const TableMetadata& metadata, int64_t id) {
  for (const Snapshot& s : metadata.snapshots) {
    if (s.snapshot_id == id) return &s;
  }
  return nullptr;
}

const SnapshotReference* ref_named(const TableMetadata& metadata, std::string_view name) {
  for (const auto& [have, ref] : metadata.refs) {
    if (have.view() == name) return &ref;
  }
  return nullptr;
}

std::string joined_ref_names(const TableMetadata& metadata) {
  std::string names;
  for (const auto& [name, ref] : metadata.refs) {
    if (!names.empty()) names += ", ";
    names += name.view();
  }
  return names;
}

}  // namespace

const json::DocumentNode* statistics_entry_for_snapshot(std::span<const json::DocumentNode> entries,
                                                        int64_t snapshot_id) {
  for (const json::DocumentNode& entry : entries) {
    const json::DocumentNode* id = entry.find("snapshot-id");
    if (id == nullptr) continue;
    // An entry whose id does not read as a 64-bit integer is passed over like one without an id,
    // not reported.
    std::optional<int64_t> value = document_i64(*id);
    if (value && *value == snapshot_id) return &entry;
  }
  return nullptr;
}

Result<std::vector<int64_t>> expire_snapshots(TableMetadata& metadata, std::optional<int64_t> older_than_ms,
                                              std::optional<uint64_t> retain_last,
                                              std::span<const int64_t> snapshot_ids, int64_t now) {
  // The properties the call needs, each parsed only then.
  KS_ASSIGN_OR_RETURN(bool gc, gc_enabled(metadata));
  uint64_t retain = 1;
  if (retain_last) {
    retain = *retain_last;
  } else {
    KS_ASSIGN_OR_RETURN(retain, decimal_property<uint64_t>(metadata, "history.expire.min-snapshots-to-keep", 1,
                                                           "an unsigned decimal integer"));
  }
  int64_t max_age = kDefaultMaxSnapshotAgeMs;
  if (!older_than_ms) {
    KS_ASSIGN_OR_RETURN(max_age, decimal_property<int64_t>(metadata, "history.expire.max-snapshot-age-ms",
                                                           kDefaultMaxSnapshotAgeMs, "a signed decimal integer"));
  }
  int64_t max_ref_age = kNeverMs;
  // "main" never ages out and a ref with its own limit needs no default. If no other ref exists,
  // the table property is not read, and a malformed value there does not fail the call.
  bool needs_ref_age = std::any_of(metadata.refs.begin(), metadata.refs.end(), [](const auto& pair) {
    return pair.first.view() != "main" && !pair.second.max_ref_age_ms;
  });
  if (needs_ref_age) {
    KS_ASSIGN_OR_RETURN(max_ref_age, decimal_property<int64_t>(metadata, "history.expire.max-ref-age-ms", kNeverMs,
                                                               "a signed decimal integer"));
  }
  if (!gc) return iceberg_codec_error("Cannot expire snapshots: gc.enabled is false");
  if (retain_last && *retain_last == 0) return iceberg_codec_error("expected retain_last to be at least 1, got 0");

  // Snapshots at or after the cutoff are young enough to keep. With now = 1000000000 and the
  // default age, the cutoff is 568000000. An explicit older_than_ms is used as it stands.
  const int64_t cutoff = older_than_ms ? *older_than_ms : saturating_sub(now, max_age);

  // Refs dropped for age; "main" and refs whose snapshot is gone never are.
  std::vector<std::string_view> dropped;
  // These pointers, like the views in dropped, refer into metadata.refs, so metadata must stay
  // unchanged until the rebuild at the end.
  std::vector<const std::pair<Text, SnapshotReference>*> retained;
  for (const auto& pair : metadata.refs) {
    const auto& [name, ref] = pair;
    const Snapshot* s = name.view() == "main" ? nullptr : snapshot_with_id(metadata, ref.snapshot_id);
    if (s != nullptr) {
      int64_t limit = ref.max_ref_age_ms ? *ref.max_ref_age_ms : max_ref_age;
      // A ref's age is that of the snapshot it points at, not the time since the ref was made. An
      // age equal to the limit still keeps the ref.
      if (saturating_sub(now, s->timestamp_ms) > limit) {
        dropped.push_back(name.view());
        continue;
      }
    }
    retained.push_back(&pair);
  }
  // Heads of retained refs and the current snapshot are kept whatever their age. Refs dropped
  // above are left out, so their snapshots can expire in this same call.
  std::unordered_set<int64_t> protected_ids;
  for (const auto* pair : retained) protected_ids.insert(pair->second.snapshot_id);
  if (metadata.current_snapshot_id) protected_ids.insert(*metadata.current_snapshot_id);

  std::unordered_set<int64_t> known;
  for (const Snapshot& s : metadata.snapshots) known.insert(s.snapshot_id);

  std::unordered_set<int64_t> expiring;
  for (int64_t id : snapshot_ids) {
    // Asking for a protected snapshot fails the whole call, while an id the table does not hold is
    // skipped. An accepted id expires even if the age or count rules would keep it, because
    // nothing later takes an id out of expiring.
    if (protected_ids.contains(id)) {
      if (metadata.current_snapshot_id == id) return iceberg_codec_error(fmt::format("cannot expire current snapshot {}", id));
      std::string names;
      for (const auto& [name, ref] : metadata.refs) {
        if (ref.snapshot_id != id) continue;
        if (!names.empty()) names += ", ";
        names += name.view();
      }
      return iceberg_codec_error(fmt::format("cannot expire snapshot {}; retained refs [{}] still name it", id, names));
    }
    if (known.contains(id)) expiring.insert(id);
  }

  struct Head {
    int64_t id;
    uint64_t keep;
    int64_t cutoff;
  };
  std::vector<Head> heads;
  std::unordered_set<int64_t> reachable;
  std::unordered_set<int64_t> kept = protected_ids;
  for (const auto* pair : retained) {
    const SnapshotReference& ref = pair->second;
    // A tag holds just its own snapshot, already in kept through protected_ids. Its ancestors get
    // no retention from it.
    if (ref.type.view() != "branch") {
      reachable.insert(ref.snapshot_id);
      continue;
    }
    // A branch's own settings win over the table-wide ones. A negative count is ignored, since the
    // cast to unsigned would turn it into a huge number.
    uint64_t keep = ref.min_snapshots_to_keep && *ref.min_snapshots_to_keep >= 0
                        ? static_cast<uint64_t>(*ref.min_snapshots_to_keep)
                        : retain;
    int64_t own_cutoff = ref.max_snapshot_age_ms ? saturating_sub(now, *ref.max_snapshot_age_ms) : cutoff;
    heads.push_back(Head{ref.snapshot_id, keep, own_cutoff});
  }
  // The current snapshot may not be the head of any retained branch. Its history then gets a walk
  // of its own under the table-wide rules.
  if (metadata.current_snapshot_id &&
      std::none_of(heads.begin(), heads.end(), [&](const Head& h) { return h.id == *metadata.current_snapshot_id; })) {
    heads.push_back(Head{*metadata.current_snapshot_id, retain, cutoff});
  }
  for (const Head& head : heads) {
    int64_t id = head.id;
    // A chain without repeats cannot be longer than the snapshot list, so this bound also ends the
    // walk if parent links form a loop.
    for (uint64_t depth = 0; depth < metadata.snapshots.size(); ++depth) {
      const Snapshot* s = snapshot_with_id(metadata, id);
      if (s == nullptr) break;
      reachable.insert(id);
      // Either rule is enough to keep a snapshot. With keep = 2, cutoff = 100 and timestamps 300,
      // 90, 80 from the head back, the first two stay and the third does not. The walk still goes
      // on to older ancestors, so that they count as reachable and are not judged by the rule for
      // unreachable snapshots below. One head's verdict cannot undo another's keep.
      if (depth < head.keep || s->timestamp_ms >= head.cutoff) kept.insert(id);
      if (!s->parent_snapshot_id) break;
      id = *s->parent_snapshot_id;
    }
  }
  for (const Snapshot& s : metadata.snapshots) {
    // Snapshots on no walked chain have no branch settings or count to go by, so the table-wide
    // cutoff alone decides.
    if (!reachable.contains(s.snapshot_id) && s.timestamp_ms >= cutoff) kept.insert(s.snapshot_id);
  }
  for (const Snapshot& s : metadata.snapshots) {
    if (!kept.contains(s.snapshot_id)) expiring.insert(s.snapshot_id);
  }
  if (expiring.empty() && dropped.empty()) return std::vector<int64_t>{};

  std::vector<int64_t> ids(expiring.begin(), expiring.end());
  // The sets have no fixed order. Sorting gives the ascending answer that callers are promised and
  // makes the order of removals repeatable.
  std::sort(ids.begin(), ids.end());
  std::sort(dropped.begin(), dropped.end());
  // Only ids that have an entry are gathered, so the builder is not asked to remove statistics
  // that the metadata does not list.
  std::vector<int64_t> with_statistics;
  std::vector<int64_t> with_partition_statistics;
  for (int64_t id : ids) {
    if (statistics_entry_for_snapshot(metadata.statistics, id) != nullptr) with_statistics.push_back(id);
    if (statistics_entry_for_snapshot(metadata.partition_statistics, id) != nullptr) {
      with_partition_statistics.push_back(id);
    }
  }
  // Refs, snapshots and statistics go in a single rebuild, so the new metadata does not keep a
  // dropped ref or a statistics entry for a snapshot that is gone.
  KS_TRY(rebuild_metadata(metadata, std::nullopt, [&](MetadataBuilder& builder) -> Status {
    for (std::string_view name : dropped) builder.remove_ref(name);
    builder.remove_snapshots(ids);
    for (int64_t id : with_statistics) builder.remove_statistics(id);
    for (int64_t id : with_partition_statistics) builder.remove_partition_statistics(id);
    return ok();
  }));
  return ids;
}

Result<std::vector<int64_t>> expire_snapshots(TableMetadata& metadata, std::optional<int64_t> older_than_ms,
                                              std::optional<uint64_t> retain_last,
                                              std::span<const int64_t> snapshot_ids) {
  // The clock is read on each call, so repeated runs over the same metadata can expire more as
  // snapshots age.
  return expire_snapshots(metadata, older_than_ms, retain_last, snapshot_ids, now_ms());
}

// ---- Branches and tags ----------------------------------------------------------

Status check_ref_retention(const SnapshotReference& ref) {
  KS_TRY(check_snapshot_reference(ref));
  if (ref.type.view() == "branch") return ok();
  // A tag carrying either of the two branch-only settings falls through to the refusal, as does
  // any other ref type.
  if (ref.type.view() == "tag" && !ref.min_snapshots_to_keep && !ref.max_snapshot_age_ms) return ok();
  return iceberg_codec_error(fmt::format("expected an Iceberg branch or tag, got {}", quoted_within(ref.type.view())));
}

Status set_snapshot_ref(TableMetadata& metadata, std::string_view name, const SnapshotReference& ref) {
  if (metadata.format_version == FormatVersion::V1) {
    return iceberg_codec_error("expected Iceberg v2 or v3 metadata for snapshot refs, got v1");
  }
  KS_TRY(check_ref_retention(ref));
  return rebuild_metadata(metadata, std::nullopt,
                          [&](MetadataBuilder& builder) { return builder.set_ref(name, ref); });
}

Status create_snapshot_ref(TableMetadata& metadata, std::string_view name, int64_t snapshot_id, bool tag) {
  KS_TRY(expect_no_ref_named(metadata, name));
  // With no retention settings of its own, the new ref follows the table-wide rules in
  // expire_snapshots.
  SnapshotReference ref{snapshot_id, tag ? Text::from_static("tag") : Text::from_static("branch"), std::nullopt, std::nullopt,
                        std::nullopt};
  return set_snapshot_ref(metadata, name, ref);
}

Status fast_forward_ref(TableMetadata& metadata, std::string_view name, int64_t target) {
  const SnapshotReference* ref = ref_named(metadata, name);
  if (ref == nullptr) {
    return iceberg_codec_error(
        fmt::format("expected a branch named {}, got {} refs", quoted_within(name), metadata.refs.size()));
  }
  if (ref->type.view() != "branch") {
    return iceberg_codec_error(
        fmt::format("expected a branch named {}, got a {}", quoted_within(name), quoted_within(ref->type.view())));
  }
  if (snapshot_with_id(metadata, target) == nullptr) {
    return iceberg_codec_error(fmt::format("expected a retained snapshot for ref {}, got unknown snapshot id {}",
                                           quoted_within(name), target));
  }
  const int64_t head = ref->snapshot_id;
  // head is copied out of the ref so that the refusal and the loop below share one fixed value.
  auto refuse = [&]() { return iceberg_codec_error(fmt::format("expected {} to descend from {}", target, head)); };
  int64_t id = target;
  std::size_t steps = 0;
  // Follows parent links from the target back to the present head. For the chain 1, 2, 3 with head
  // 1 and target 3 it visits 3, then 2, and stops at 1. With head 3 and target 1 it runs out of
  // parents and refuses. A target equal to the head passes at once.
  while (id != head) {
    // More steps than there are snapshots means the parent links repeat, and without this count
    // the loop would not end.
    if (++steps > metadata.snapshots.size()) return refuse();
    const Snapshot* s = snapshot_with_id(metadata, id);
    // A gap in the retained history refuses the move, because descent can no longer be shown. The
    // head itself need not be retained, since only its id is compared.
    if (s == nullptr || !s->parent_snapshot_id) return refuse();
    id = *s->parent_snapshot_id;
  }
  // The copy keeps the type and retention settings and changes only the snapshot. It also avoids
  // passing on a pointer into the metadata about to be rebuilt.
  SnapshotReference moved = *ref;
  moved.snapshot_id = target;
  return set_snapshot_ref(metadata, name, moved);
}

Result<std::optional<SnapshotReference>> remove_snapshot_ref(TableMetadata& metadata, std::string_view name) {
  const SnapshotReference* ref = ref_named(metadata, name);
  if (ref == nullptr) return std::optional<SnapshotReference>();
  // Copied before the rebuild, since ref points into the metadata that the rebuild changes.
  SnapshotReference removed = *ref;
  KS_TRY(rebuild_metadata(metadata, std::nullopt, [&](MetadataBuilder& builder) -> Status {
    builder.remove_ref(name);
    return ok();
  }));
  return std::optional<SnapshotReference>(std::move(removed));
}

// ---- Look-ups -------------------------------------------------------------------

Result<const Snapshot*> snapshot_by_ref(const TableMetadata& metadata, std::string_view name) {
  const SnapshotReference* ref = ref_named(metadata, name);
  if (ref == nullptr) {
    return iceberg_codec_error(fmt::format("expected a branch or tag this table has, got {}; it has [{}]",
                                           quoted(name), joined_ref_names(metadata)));
  }
  const Snapshot* s = snapshot_with_id(metadata, ref->snapshot_id);
  // A known name can still point at a snapshot that is no longer listed, so this case gets its own
  // message, apart from an unknown name.
  if (s == nullptr) {
    return iceberg_codec_error(fmt::format("expected the ref {} to point at a retained snapshot, got {}", quoted(name),
                                           ref->snapshot_id));
  }
  return s;
}

Result<const Snapshot*> snapshot_by_id(std::span<const Snapshot> snapshots, int64_t id) {
  std::string retained;
  for (const Snapshot& s : snapshots) {
    if (s.snapshot_id == id) return &s;
  }
  // The list of ids is built only once the search has failed, so a successful look-up formats
  // nothing.
  for (const Snapshot& s : snapshots) {
    if (!retained.empty()) retained += ", ";
    retained += fmt::format("{}", s.snapshot_id);
  }
  return iceberg_codec_error(fmt::format("expected a retained snapshot id, got {}; the table retains [{}]", id, retained));
}

// ---- Metadata commits -----------------------------------------------------------

namespace {

using MetadataEdit = std::function<Status(TableMetadata&)>;

// One metadata-only commit: the edit runs on a fresh copy of the metadata
// the table holds at each attempt.
Status run_metadata_commit(Table& table, const MetadataEdit& edit) {
  return commit_table(
      table,
      [&](const Table& current, bool) -> Result<TableMetadata> {
        // The edit works on a copy, so an attempt that fails or is repeated leaves
        // current.metadata as it was.
        TableMetadata copy = clone_table_metadata(current.metadata);
        KS_TRY(edit(copy));
        return copy;
      },
      false);
}

}  // namespace

Result<std::vector<int64_t>> expire_table_snapshots(Table& table, std::optional<int64_t> older_than_ms,
                                                    std::optional<uint64_t> retain_last,
                                                    std::span<const int64_t> snapshot_ids) {
  // A dry run first, so that nothing to remove commits nothing.
  TableMetadata dry = clone_table_metadata(table.metadata);
  Result<std::vector<int64_t>> planned = expire_snapshots(dry, older_than_ms, retain_last, snapshot_ids);
  if (!planned) return std::move(planned.error());
  // Comparing the metadata, not testing for an empty id list, matters when only aged refs are
  // dropped: no snapshot id is returned, yet there is a change to commit.
  if (metadata_equal(dry, table.metadata)) return std::vector<int64_t>{};
  std::vector<int64_t> removed;
  KS_TRY(run_metadata_commit(table, [&](TableMetadata& metadata) -> Status {
    // Planned anew on each attempt, as the metadata and the clock may have moved since the dry
    // run. The ids returned are those of the last attempt, not of the dry run.
    KS_ASSIGN_OR_RETURN(removed, expire_snapshots(metadata, older_than_ms, retain_last, snapshot_ids));
    return ok();
  }));
  KS_LOG(log::Level::Info, log::targets::kIcebergTable, "expired {} iceberg snapshots of {}", removed.size(),
         mask_location_text(table.metadata.location.view()));
  return removed;
}

Status create_table_ref(Table& table, std::string_view name, int64_t snapshot_id, bool tag) {
  // The check that the name is free runs inside the edit, so it is repeated against the metadata
  // of each attempt.
  return run_metadata_commit(
      table, [&](TableMetadata& metadata) { return create_snapshot_ref(metadata, name, snapshot_id, tag); });
}

Status remove_table_ref(Table& table, std::string_view name) {
  return run_metadata_commit(table, [&](TableMetadata& metadata) -> Status {
    KS_ASSIGN_OR_RETURN(std::optional<SnapshotReference> removed, remove_snapshot_ref(metadata, name));
    // remove_snapshot_ref treats an unknown name as success without a change. Turning that into an
    // error here stops the commit.
    if (!removed) {
      return iceberg_codec_error(fmt::format("expected a branch or tag this table has, got {}; it has [{}]",
                                             quoted(name), joined_ref_names(metadata)));
    }
    return ok();
  });
}

Status fast_forward_table_ref(Table& table, std::string_view name, int64_t target) {
  // Descent is checked again on each attempt, so a head that moved in the meantime is compared at
  // its new position.
  return run_metadata_commit(table,
                             [&](TableMetadata& metadata) { return fast_forward_ref(metadata, name, target); });
}

Result<int32_t> evolve_table_schema(Table& table, Field schema) {
  int32_t id = 0;
  KS_TRY(run_metadata_commit(table, [&](TableMetadata& metadata) -> Status {
    // schema is passed without a move so that a further attempt still has it. id ends up as the
    // value from the last attempt.
    KS_ASSIGN_OR_RETURN(id, add_current_schema(metadata, schema));
    return ok();
  }));
  KS_LOG(log::Level::Info, log::targets::kIcebergTable, "evolved iceberg schema of {} to id {}",
         mask_location_text(table.metadata.location.view()), id);
  return id;
}

Status commit_schema_changes(Table& table, std::span<const SchemaChange> changes) {
  if (changes.empty()) return ok();
  return run_metadata_commit(table, [&](TableMetadata& metadata) -> Status {
    KS_ASSIGN_OR_RETURN(SchemaEvolution request, start_schema_evolution(metadata));
    // The changes are copied, because apply_schema_evolution moves columns and types out of its
    // request and another attempt needs them whole. The request is also restarted each time, so
    // added columns are numbered from that attempt's last column id.
    request.changes.assign(changes.begin(), changes.end());
    KS_ASSIGN_OR_RETURN(Field evolved, apply_schema_evolution(std::move(request)));
    KS_TRY(add_current_schema(metadata, std::move(evolved)));
    return ok();
  });
}

}  // namespace kestrum::iceberg
