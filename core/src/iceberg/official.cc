#include "kestrum/iceberg/official.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/schema.h"

namespace kestrum::iceberg {

namespace {

constexpr int64_t kTimestampTolerance = 60000;

Error data_invalid(std::string_view message) { return official_refusal("DataInvalid", message); }

}  // namespace

Error official_refusal(std::string_view kind, std::string_view message) {
  return Error::iceberg(Text::copy_unchecked(fmt::format("{} => {}", kind, message)));
}

MetadataBuilder::MetadataBuilder(const TableMetadata& base, std::optional<Text> previous_location)
    : m_(clone_table_metadata(base)),
      base_last_updated_ms_(base.last_updated_ms),
      previous_location_(std::move(previous_location)) {}

std::size_t previous_versions_max(const TableMetadata& m) {
  for (const auto& [key, value] : m.properties) {
    if (key.view() != "write.metadata.previous-versions-max") continue;
    std::string_view digits = value.view();
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return 100;
    }
    std::size_t n = std::stoull(std::string(digits));
    return std::max<std::size_t>(n, 1);
  }
  return 100;
}

Status MetadataBuilder::set_branch_snapshot(Snapshot s, std::string_view branch) {
  const SnapshotReference* existing = nullptr;
  for (const auto& [name, ref] : m_.refs) {
    if (name.view() == branch) existing = &ref;
  }
  if (existing != nullptr && existing->type.view() == "tag") {
    return data_invalid(fmt::format("Cannot append snapshot to non-branch reference '{}'", branch));
  }
  for (const Snapshot& have : m_.snapshots) {
    if (have.snapshot_id == s.snapshot_id) {
      return data_invalid(fmt::format("Snapshot already exists for: '{}'", s.snapshot_id));
    }
  }
  int64_t sequence = m_.format_version == FormatVersion::V1 ? 0 : s.sequence_number.value_or(0);
  if (m_.format_version != FormatVersion::V1 && s.parent_snapshot_id && sequence <= m_.last_sequence_number) {
    return data_invalid(fmt::format("Cannot add snapshot with sequence number {} older than last sequence number {}",
                                    sequence, m_.last_sequence_number));
  }
  if (!m_.snapshot_log.empty() && s.timestamp_ms < m_.snapshot_log.back().timestamp_ms - kTimestampTolerance) {
    return data_invalid(fmt::format("Invalid snapshot timestamp {}: before last snapshot timestamp {}", s.timestamp_ms,
                                    m_.snapshot_log.back().timestamp_ms));
  }
  if (s.timestamp_ms < m_.last_updated_ms - kTimestampTolerance) {
    return data_invalid(fmt::format("Invalid snapshot timestamp {}: before last updated timestamp {}", s.timestamp_ms,
                                    m_.last_updated_ms));
  }
  if (m_.format_version == FormatVersion::V3) {
    if (!s.first_row_id || !s.added_rows) {
      return data_invalid(
          "Cannot add a snapshot: first-row-id is null. first-row-id must be set for format version >= v3");
    }
    uint64_t first = static_cast<uint64_t>(*s.first_row_id);
    uint64_t next = static_cast<uint64_t>(m_.next_row_id.value_or(0));
    if (first < next) {
      return data_invalid(
          fmt::format("Cannot add a snapshot, first-row-id is behind table next-row-id: {} < {}", first, next));
    }
    int64_t grown = 0;
    if (__builtin_add_overflow(m_.next_row_id.value_or(0), *s.added_rows, &grown)) {
      return data_invalid("Cannot add snapshot: next-row-id overflowed when adding added-rows");
    }
    m_.next_row_id = grown;
  }
  if (m_.format_version == FormatVersion::V1) s.sequence_number.reset();
  m_.last_sequence_number = sequence;
  pending_last_updated_ = s.timestamp_ms;
  SnapshotReference ref{s.snapshot_id, Text::from_static("branch"), std::nullopt, std::nullopt, std::nullopt};
  if (existing != nullptr) {
    ref.min_snapshots_to_keep = existing->min_snapshots_to_keep;
    ref.max_snapshot_age_ms = existing->max_snapshot_age_ms;
    ref.max_ref_age_ms = existing->max_ref_age_ms;
  }
  int64_t id = s.snapshot_id;
  int64_t timestamp = s.timestamp_ms;
  m_.snapshots.push_back(std::move(s));
  bool replaced = false;
  for (auto& [name, r] : m_.refs) {
    if (name.view() == branch) {
      r = ref;
      replaced = true;
    }
  }
  if (!replaced) {
    m_.refs.emplace_back(Text::copy_unchecked(branch), ref);
    std::stable_sort(m_.refs.begin(), m_.refs.end(),
                     [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  }
  if (branch == "main") {
    m_.current_snapshot_id = id;
    m_.snapshot_log.push_back(SnapshotLogEntry{timestamp, id});
  }
  return ok();
}

Status MetadataBuilder::set_ref(std::string_view name, const SnapshotReference& ref) {
  for (const auto& [have, r] : m_.refs) {
    if (have.view() == name && r == ref) return ok();
  }
  bool known = std::any_of(m_.snapshots.begin(), m_.snapshots.end(),
                           [&](const Snapshot& s) { return s.snapshot_id == ref.snapshot_id; });
  if (!known) return data_invalid(fmt::format("Cannot set '{}' to unknown snapshot: '{}'", name, ref.snapshot_id));
  bool replaced = false;
  for (auto& [have, r] : m_.refs) {
    if (have.view() == name) {
      r = ref;
      replaced = true;
    }
  }
  if (!replaced) {
    m_.refs.emplace_back(Text::copy_unchecked(name), ref);
    std::stable_sort(m_.refs.begin(), m_.refs.end(),
                     [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  }
  if (name == "main") {
    m_.current_snapshot_id = ref.snapshot_id;
    if (!pending_last_updated_) pending_last_updated_ = now_ms();
    m_.snapshot_log.push_back(SnapshotLogEntry{*pending_last_updated_, ref.snapshot_id});
  }
  return ok();
}

void MetadataBuilder::remove_ref(std::string_view name) {
  std::erase_if(m_.refs, [&](const auto& pair) { return pair.first.view() == name; });
  if (name == "main") m_.current_snapshot_id.reset();
}

void MetadataBuilder::remove_snapshots(std::span<const int64_t> ids) {
  std::unordered_set<int64_t> removed(ids.begin(), ids.end());
  std::erase_if(m_.snapshots, [&](const Snapshot& s) { return removed.contains(s.snapshot_id); });
  // Only the entries after the last entry of a removed snapshot remain.
  std::size_t keep_from = 0;
  for (std::size_t i = 0; i < m_.snapshot_log.size(); ++i) {
    if (removed.contains(m_.snapshot_log[i].snapshot_id)) keep_from = i + 1;
  }
  m_.snapshot_log.erase(m_.snapshot_log.begin(), m_.snapshot_log.begin() + static_cast<std::ptrdiff_t>(keep_from));
}

namespace {

void remove_stats(std::vector<json::DocumentNode>& list, int64_t snapshot_id) {
  std::erase_if(list, [&](const json::DocumentNode& node) {
    const json::DocumentNode* id = node.find("snapshot-id");
    std::optional<int64_t> value = id == nullptr ? std::nullopt : document_i64(*id);
    return value && *value == snapshot_id;
  });
}

}  // namespace

void MetadataBuilder::remove_statistics(int64_t snapshot_id) { remove_stats(m_.statistics, snapshot_id); }
void MetadataBuilder::remove_partition_statistics(int64_t snapshot_id) {
  remove_stats(m_.partition_statistics, snapshot_id);
}

Status MetadataBuilder::set_current_schema(int32_t schema_id) {
  if (schema_id == m_.current_schema_id) return ok();
  bool known = std::any_of(m_.schemas.begin(), m_.schemas.end(),
                           [&](const Field& schema) { return schema_id_of(schema) == schema_id; });
  if (!known) return data_invalid(fmt::format("Cannot set current schema to unknown schema with id: '{}'", schema_id));
  m_.current_schema_id = schema_id;
  return ok();
}

Result<TableMetadata> MetadataBuilder::build() && {
  m_.last_updated_ms = pending_last_updated_ ? *pending_last_updated_ : now_ms();
  if (previous_location_) m_.metadata_log.push_back(MetadataLogEntry{base_last_updated_ms_, *previous_location_});
  if (!m_.metadata_log.empty() && m_.last_updated_ms < m_.metadata_log.back().timestamp_ms - kTimestampTolerance) {
    return data_invalid(fmt::format("Invalid update timestamp {}: before last metadata log entry at {}",
                                    m_.last_updated_ms, m_.metadata_log.back().timestamp_ms));
  }
  if (m_.format_version != FormatVersion::V1) {
    for (const Snapshot& s : m_.snapshots) {
      if (s.sequence_number && *s.sequence_number > m_.last_sequence_number) {
        return data_invalid(fmt::format("Invalid snapshot with id {} and sequence number {} greater than last sequence number {}",
                                        s.snapshot_id, *s.sequence_number, m_.last_sequence_number));
      }
    }
  }
  std::size_t keep = previous_versions_max(m_);
  if (m_.metadata_log.size() > keep) {
    m_.metadata_log.erase(m_.metadata_log.begin(),
                          m_.metadata_log.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return std::move(m_);
}

namespace {

// Reads the built metadata back through the document and merges the earlier
// root metadata into the schemas of the same id.
Result<TableMetadata> read_back(const TableMetadata& before, const TableMetadata& built) {
  KS_ASSIGN_OR_RETURN(json::DocumentNode document, metadata_into_document(built));
  KS_ASSIGN_OR_RETURN(TableMetadata fresh, metadata_from_document(document));
  for (Field& schema : fresh.schemas) {
    int32_t id = schema_id_of(schema);
    for (const Field& old : before.schemas) {
      if (schema_id_of(old) != id) continue;
      KS_TRY(field::update_metadata(schema, old.metadata()));
      break;
    }
  }
  return fresh;
}

}  // namespace

Status rebuild_metadata(TableMetadata& metadata, std::optional<Text> previous_location,
                        const BuilderOperations& operations) {
  MetadataBuilder builder(metadata, std::move(previous_location));
  if (operations) KS_TRY(operations(builder));
  KS_ASSIGN_OR_RETURN(TableMetadata built, std::move(builder).build());
  KS_ASSIGN_OR_RETURN(TableMetadata fresh, read_back(metadata, built));
  metadata = std::move(fresh);
  return ok();
}

Status set_current_schema(TableMetadata& metadata, int32_t schema_id) {
  return rebuild_metadata(metadata, std::nullopt,
                          [&](MetadataBuilder& builder) { return builder.set_current_schema(schema_id); });
}

Result<const SortOrder*> default_sort_order(const TableMetadata& metadata) {
  for (const SortOrder& order : metadata.sort_orders) {
    if (order.order_id == metadata.default_sort_order_id) return &order;
  }
  return iceberg_codec_error(fmt::format("expected a sort order with id {}, got {} sort orders",
                                         metadata.default_sort_order_id, metadata.sort_orders.size()));
}

Status add_snapshot(TableMetadata& metadata, Snapshot snapshot) {
  KS_TRY(check_snapshot_for_version(snapshot, metadata.format_version));
  const Text* operation = nullptr;
  for (const auto& [key, value] : snapshot.summary) {
    if (key.view() == "operation") operation = &value;
  }
  if (operation == nullptr) return iceberg_codec_error("expected an Iceberg snapshot summary operation");
  std::string_view op = operation->view();
  if (op != "append" && op != "replace" && op != "overwrite" && op != "delete") {
    return iceberg_codec_error(fmt::format("expected an Iceberg snapshot operation, got {}", quoted_within(op)));
  }
  // A key given twice keeps its later value, the operation first.
  std::vector<std::pair<Text, Text>> summary;
  summary.emplace_back(Text::from_static("operation"), *operation);
  for (const auto& [key, value] : snapshot.summary) {
    if (key.view() == "operation") continue;
    auto it = std::find_if(summary.begin(), summary.end(), [&](const auto& p) { return p.first == key; });
    if (it != summary.end()) {
      it->second = value;
    } else {
      summary.emplace_back(key, value);
    }
  }
  snapshot.summary = std::move(summary);
  MetadataBuilder builder(metadata, std::nullopt);
  KS_TRY(builder.set_branch_snapshot(std::move(snapshot), "main"));
  KS_ASSIGN_OR_RETURN(TableMetadata built, std::move(builder).build());
  KS_ASSIGN_OR_RETURN(TableMetadata fresh, read_back(metadata, built));
  metadata = std::move(fresh);
  return ok();
}

}  // namespace kestrum::iceberg
