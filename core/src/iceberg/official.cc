/*
 * Edits table metadata under the format's rules and judges metadata documents by those same rules.
 * An edit clones the metadata into a MetadataBuilder, applies operations to the clone and ends in
 * build(), which stamps the update time and trims the metadata log. The result is then written out
 * as a document, passed through apply_format_rules and read in again, so built metadata meets the
 * rules a read document meets. The caller's metadata is assigned only after this round trip
 * succeeds, so a failed edit leaves it as it was. official_metadata applies the rules alone to a
 * document and hands back a refusal, a corrected document or nothing.
 */
#include "kestrum/iceberg/official.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/iceberg/binding.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/evolve.h"
#include "kestrum/iceberg/members.h"
#include "kestrum/iceberg/schema.h"

namespace kestrum::iceberg {

namespace {

// Milliseconds, so one minute. Every time comparison here subtracts it from the earlier mark:
// after a mark of 1000000, a time of 940000 still passes and 939999 is refused.
constexpr int64_t kTimestampTolerance = 60000;

Error data_invalid(std::string_view message) { return official_refusal("DataInvalid", message); }

}  // namespace

Error official_refusal(std::string_view kind, std::string_view message) {
  return Error::iceberg(Text::copy_unchecked(fmt::format("{} => {}", kind, message)));
}

// Works on a clone, so the operations never touch the base. The base's update time is captured now
// because build() overwrites the one in m_ before it writes the metadata log entry. Without a
// previous location, build() adds no such entry.
MetadataBuilder::MetadataBuilder(const TableMetadata& base, std::optional<Text> previous_location)
    : m_(clone_table_metadata(base)),
      base_last_updated_ms_(base.last_updated_ms),
      previous_location_(std::move(previous_location)) {}

// Takes the first property with this key and falls back to 100 when the key is absent or its value
// unreadable. "+5" gives 5, "-5" and "" give 100, and "0" gives 1, because the result is never
// below 1.
std::size_t previous_versions_max(const TableMetadata& m) {
  for (const auto& [key, value] : m.properties) {
    if (key.view() != "write.metadata.previous-versions-max") continue;
    std::string_view digits = value.view();
    // One leading plus is dropped by hand because from_chars does not accept it.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Any unsigned 64-bit decimal counts; a sign, a blank or a value past
    // that range does not.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return 100;
    }
    uint64_t n = 0;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Only digits are left at this point, so a failure means the value does not fit in 64 bits.
    if (failure != std::errc() || end != digits.data() + digits.size()) return 100;
    return static_cast<std::size_t>(std::clamp<uint64_t>(n, 1, std::numeric_limits<std::size_t>::max()));
  }
  return 100;
}

// Adds a snapshot and points the branch at it, creating the branch if needed. Every check comes
// before the first change to m_, so a refused snapshot leaves the builder as it was.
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
  // A v1 table has no sequence numbers: the last one stays 0, and any number the snapshot carries
  // is dropped further down.
  int64_t sequence = m_.format_version == FormatVersion::V1 ? 0 : s.sequence_number.value_or(0);
  // Only a snapshot with a parent is held to a rising sequence number. With a last number of 7, a
  // child needs at least 8.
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
  // Version 3 tracks row ids, so the snapshot must give both its first row id and its added rows.
  // With a next row id of 100, a snapshot starting at 100 and adding 20 rows moves the table's
  // next row id to 120.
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
    // The checked addition is needed because signed overflow is undefined in C++. The sum is
    // stored only once it is known to fit.
    if (__builtin_add_overflow(m_.next_row_id.value_or(0), *s.added_rows, &grown)) {
      return data_invalid("Cannot add snapshot: next-row-id overflowed when adding added-rows");
    }
    m_.next_row_id = grown;
  }
  if (m_.format_version == FormatVersion::V1) s.sequence_number.reset();
  m_.last_sequence_number = sequence;
  // The snapshot's own time becomes the table's update time in build(), in place of the clock.
  pending_last_updated_ = s.timestamp_ms;
  SnapshotReference ref{s.snapshot_id, Text::from_static("branch"), std::nullopt, std::nullopt, std::nullopt};
  // An existing branch keeps its retention settings when its head moves. This pointer leads into
  // m_.refs, so it has to be read before that list is changed below.
  if (existing != nullptr) {
    ref.min_snapshots_to_keep = existing->min_snapshots_to_keep;
    ref.max_snapshot_age_ms = existing->max_snapshot_age_ms;
    ref.max_ref_age_ms = existing->max_ref_age_ms;
  }
  // The id and time are copied out first because the snapshot is moved into the list next, while
  // the log entry still needs both.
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
    // Restores the order by name that the refs list keeps; a replaced ref needs no sort because
    // its name stays the same.
    std::stable_sort(m_.refs.begin(), m_.refs.end(),
                     [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  }
  // Only main drives the current snapshot and the snapshot log. Other branches gain a head and
  // leave both alone.
  if (branch == "main") {
    m_.current_snapshot_id = id;
    m_.snapshot_log.push_back(SnapshotLogEntry{timestamp, id});
  }
  return ok();
}

// Points a ref, branch or tag, at a snapshot the table already holds.
Status MetadataBuilder::set_ref(std::string_view name, const SnapshotReference& ref) {
  // Setting a ref to what it already is changes nothing; for main this also avoids a second log
  // entry for the same snapshot.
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
    // The time is fixed once and kept, so the log entry and the update time written by build()
    // agree. A time already set by an added snapshot is reused.
    if (!pending_last_updated_) pending_last_updated_ = now_ms();
    m_.snapshot_log.push_back(SnapshotLogEntry{*pending_last_updated_, ref.snapshot_id});
  }
  return ok();
}

// An unknown name is ignored. Removing main also clears the current snapshot id, since the format
// rules refuse one without the other matching it; the snapshot log stays.
void MetadataBuilder::remove_ref(std::string_view name) {
  std::erase_if(m_.refs, [&](const auto& pair) { return pair.first.view() == name; });
  if (name == "main") m_.current_snapshot_id.reset();
}

// Drops snapshots and shortens the log, but leaves refs and the current snapshot id alone. A ref
// to a removed snapshot must be removed or moved in the same edit, or the format rules refuse the
// result when it is read back.
void MetadataBuilder::remove_snapshots(std::span<const int64_t> ids) {
  std::unordered_set<int64_t> removed(ids.begin(), ids.end());
  std::erase_if(m_.snapshots, [&](const Snapshot& s) { return removed.contains(s.snapshot_id); });
  // Only the entries after the last entry of a removed snapshot remain.
  std::size_t keep_from = 0;
  // The history must have no gaps, so everything up to the last removed entry goes. For a log of
  // snapshots 1, 2, 3, 4 with 2 removed, keep_from ends at 2 and the log becomes 3, 4.
  for (std::size_t i = 0; i < m_.snapshot_log.size(); ++i) {
    if (removed.contains(m_.snapshot_log[i].snapshot_id)) keep_from = i + 1;
  }
  m_.snapshot_log.erase(m_.snapshot_log.begin(), m_.snapshot_log.begin() + static_cast<std::ptrdiff_t>(keep_from));
}

namespace {

// An entry whose snapshot id is absent or not readable as an integer matches nothing and stays in
// the list.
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

// The id must belong to a schema already in the table, so a new schema has to go through
// add_schema first. The id that is already current returns at once.
Status MetadataBuilder::set_current_schema(int32_t schema_id) {
  if (schema_id == m_.current_schema_id) return ok();
  bool known = std::any_of(m_.schemas.begin(), m_.schemas.end(),
                           [&](const Field& schema) { return schema_id_of(schema) == schema_id; });
  if (!known) return data_invalid(fmt::format("Cannot set current schema to unknown schema with id: '{}'", schema_id));
  m_.current_schema_id = schema_id;
  return ok();
}

// Returns the id of an equal schema if the table has one, otherwise adds this schema under a new
// id. It does not make the schema current. The checks run before last_column_id or the list
// changes.
Result<int32_t> MetadataBuilder::add_schema(Field schema) {
  // Schemas are compared in their written form, by fields and identifier field ids only. Their
  // schema ids therefore play no part, and the same columns under another id count as the same
  // schema.
  KS_ASSIGN_OR_RETURN(json::DocumentNode wanted, schema_into_json(schema));
  const json::DocumentNode* wanted_fields = wanted.find("fields");
  const json::DocumentNode* wanted_ids = wanted.find("identifier-field-ids");
  std::optional<int32_t> id;
  std::vector<int32_t> matching;
  int32_t highest = std::numeric_limits<int32_t>::min();
  for (const Field& have : m_.schemas) {
    highest = std::max(highest, schema_id_of(have));
    KS_ASSIGN_OR_RETURN(json::DocumentNode written, schema_into_json(have));
    const json::DocumentNode* fields = written.find("fields");
    const json::DocumentNode* ids = written.find("identifier-field-ids");
    // Both lists absent or both present and equal: an absent list does not match an empty one.
    bool same_ids = (ids == nullptr && wanted_ids == nullptr) || (ids != nullptr && wanted_ids != nullptr && *ids == *wanted_ids);
    if (fields != nullptr && wanted_fields != nullptr && *fields == *wanted_fields && same_ids) {
      matching.push_back(schema_id_of(have));
    }
  }
  // Two retained schemas equal to the new one leave no single schema to answer.
  if (matching.size() > 1) {
    std::sort(matching.begin(), matching.end());
    return iceberg_codec_error(fmt::format("official Iceberg schema update returned ambiguous matching ids [{}]",
                                           fmt::join(matching, ", ")));
  }
  if (!matching.empty()) id = matching.front();
  if (!id) {
    // Collects the column names of every schema, old ones included. A name the table has used
    // before may coincide with a partition field, as an identity partition's often does; only a
    // name new to the table is refused for that. The views stay valid because the schemas list is
    // not changed until the end.
    std::unordered_set<std::string_view> known;
    for (const Field& have : m_.schemas) {
      for (const Field& column : have.dtype().struct_fields()) known.insert(column.name().view());
    }
    for (const Field& column : schema.dtype().struct_fields()) {
      if (known.contains(column.name().view())) continue;
      for (const PartitionSpec& spec : m_.partition_specs) {
        for (const PartitionField& pf : spec.fields) {
          if (pf.name.view() == column.name().view()) {
            return data_invalid(fmt::format(
                "Cannot add schema field '{}' because it conflicts with existing partition field name. Schema "
                "evolution cannot introduce field names that match existing partition field names.",
                column.name().view()));
          }
        }
      }
    }
    // A schema added to the table holds only what its format version carries,
    // as the table's first schema does.
    KS_TRY(check_carriable_column_types(schema, m_.format_version));
    // Checked before adding one, which would overflow.
    if (highest == std::numeric_limits<int32_t>::max()) {
      return iceberg_codec_error("expected an available signed 32-bit schema id, got i32::MAX already assigned");
    }
    // One past the highest id, not the first gap: ids 0 and 3 lead to 4. An empty list starts at
    // 0, which also keeps the INT32_MIN start value out of the result.
    id = m_.schemas.empty() ? 0 : highest + 1;
    KS_TRY(set_schema_id(schema, *id));
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> top, field::max_parquet_field_id(schema));
    // The last column id only rises. A schema with fewer columns must not lower it, or a later
    // column could receive an id that older data files already use.
    if (top && *top > m_.last_column_id) m_.last_column_id = *top;
    m_.schemas.push_back(std::move(schema));
  }
  return *id;
}

// Needs an order the table already holds. The id -1 is refused before the lookup with its own
// message.
Status MetadataBuilder::set_default_sort_order(int64_t order_id) {
  if (order_id == -1) {
    return data_invalid("Cannot set default sort order to last added order: no order has been added.");
  }
  if (order_id == m_.default_sort_order_id) return ok();
  bool known = std::any_of(m_.sort_orders.begin(), m_.sort_orders.end(),
                           [&](const SortOrder& o) { return o.order_id == order_id; });
  if (!known) return data_invalid(fmt::format("Cannot set default sort order to unknown order with id: '{}'", order_id));
  m_.default_sort_order_id = order_id;
  return ok();
}

// Returns the id of an order with equal fields, or stores the order under a new id. The id the
// caller put in the order is ignored, and the default order does not change.
Result<int64_t> MetadataBuilder::add_sort_order(SortOrder order) {
  // The check runs on a stand-alone order with a placeholder id, so the caller's id cannot affect
  // the outcome.
  KS_TRY(check_sort_order(order.fields.empty() ? SortOrder{} : SortOrder{1, order.fields}));
  // Starting at 0 makes 1 the first id for an order with fields, since 0 is kept for the unsorted
  // order. With orders 0 and 2 present, the next one gets 3.
  int64_t highest = 0;
  for (const SortOrder& have : m_.sort_orders) {
    if (have.fields == order.fields) return have.order_id;
    highest = std::max(highest, have.order_id);
  }
  if (!m_.sort_orders.empty() && highest == std::numeric_limits<int64_t>::max()) {
    return iceberg_codec_error("expected an available signed 64-bit sort order id, got i64::MAX already assigned");
  }
  order.order_id = order.fields.empty() ? 0 : highest + 1;
  int64_t id = order.order_id;
  m_.sort_orders.push_back(std::move(order));
  return id;
}

// Finishes the edit and moves the metadata out, so the builder must not be used afterwards.
Result<TableMetadata> MetadataBuilder::build() && {
  m_.last_updated_ms = pending_last_updated_ ? *pending_last_updated_ : now_ms();
  if (previous_location_) m_.metadata_log.push_back(MetadataLogEntry{base_last_updated_ms_, *previous_location_});
  // Runs after the new entry is appended, so the base's own update time is part of the check: a
  // clock or snapshot time more than a minute behind the base is refused.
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
  if (std::none_of(m_.sort_orders.begin(), m_.sort_orders.end(),
                   [&](const SortOrder& o) { return o.order_id == m_.default_sort_order_id; })) {
    return data_invalid(
        fmt::format("Default sort order with id '{}' not found in table metadata.", m_.default_sort_order_id));
  }
  // The oldest entries go first. With a limit of 2, a log of 3 entries loses its first. The limit
  // is at least 1, so an entry added above survives.
  std::size_t keep = previous_versions_max(m_);
  if (m_.metadata_log.size() > keep) {
    m_.metadata_log.erase(m_.metadata_log.begin(),
                          m_.metadata_log.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return std::move(m_);
}

namespace {

using json::DocumentNode;
using json::NodeKind;

const DocumentNode::Array* array_member(const DocumentNode& document, std::string_view key) {
  const DocumentNode* node = document.find(key);
  return node != nullptr && node->kind() == NodeKind::Array ? &node->as_array() : nullptr;
}

// The times of the snapshot-log or metadata-log entries the system's reader
// keeps: an integer time with an integer snapshot id or a text file.
std::vector<int64_t> log_times(const DocumentNode& document, bool snapshots) {
  std::vector<int64_t> times;
  const DocumentNode::Array* log = array_member(document, snapshots ? "snapshot-log" : "metadata-log");
  if (log == nullptr) return times;
  for (const DocumentNode& entry : *log) {
    if (entry.kind() != NodeKind::Object) continue;
    std::optional<int64_t> time = member_int64(entry, "timestamp-ms");
    bool kept = snapshots ? member_int64(entry, "snapshot-id").has_value()
                          : member_string(entry, "metadata-file") != nullptr;
    if (time && kept) times.push_back(*time);
  }
  return times;
}

// A log in time order (an entry at most a minute before the one ahead of
// it), with the last update no more than a minute before its last entry.
std::optional<std::string> check_log(const DocumentNode& document, bool snapshots) {
  std::vector<int64_t> times = log_times(document, snapshots);
  // Each entry is compared with its neighbour, not with the highest time so far. Times 200000,
  // 150000, 100000 pass, although the last is far behind the first.
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i] < times[i - 1] - kTimestampTolerance) {
      return std::string(snapshots ? "Expected sorted snapshot log entries" : "Expected sorted metadata log entries");
    }
  }
  // An absent update time counts as 0, so a log whose last entry is later than one minute past the
  // epoch is then refused.
  int64_t last_updated = member_int64(document, "last-updated-ms").value_or(0);
  if (times.empty() || last_updated >= times.back() - kTimestampTolerance) return std::nullopt;
  if (snapshots) {
    return fmt::format("Invalid update timestamp {}: before last snapshot log entry at {}", last_updated, times.back());
  }
  return fmt::format("Invalid update timestamp {}: before last metadata log entry at {}", last_updated, times.back());
}

// A copy of the document object with `key` set to `value` (added last when
// it is not there).
DocumentNode with_member(const DocumentNode& document, std::string_view key, DocumentNode value) {
  // Works on a copied member list, and a replaced member keeps its place among the keys.
  DocumentNode::Object members = document.as_object();
  for (json::DocumentMember& member : members) {
    if (member.key.view() == key) {
      member.value = std::move(value);
      return DocumentNode::object(std::move(members));
    }
  }
  members.push_back(json::DocumentMember{Text::copy_unchecked(key), std::move(value)});
  return DocumentNode::object(std::move(members));
}

// Outcome of the rules. With neither member set, the document stands as it is; a refusal clears
// the changed document, so the two are never set together.
struct RuleOutcome {
  std::optional<std::string> refusal;
  std::optional<DocumentNode> changed;
};

// The rules the format's reader and builder hold a metadata document to, in
// their order, and the changes they make. A rule judges only members it can
// read; what is malformed is left to the system's own reader.
RuleOutcome apply_format_rules(const DocumentNode& document) {
  RuleOutcome out;
  auto refuse = [&](std::string message) {
    out.refusal = std::move(message);
    out.changed.reset();
    return std::move(out);
  };
  const DocumentNode* current = &document;
  // Later steps edit through current so that corrections add up. A call replaces the held
  // document, so pointers into the earlier corrected one must not be used after it.
  auto changed = [&](DocumentNode next) {
    out.changed = std::move(next);
    current = &*out.changed;
  };

  // The current schema.
  std::vector<int64_t> schema_ids;
  const DocumentNode::Array* schemas = array_member(document, "schemas");
  // An empty list counts as absent, which lets the single "schema" member speak for the table
  // instead.
  if (schemas != nullptr && schemas->empty()) schemas = nullptr;
  if (schemas != nullptr) {
    for (const DocumentNode& schema : *schemas) schema_ids.push_back(member_int64(schema, "schema-id").value_or(0));
  } else if (const DocumentNode* schema = document.find("schema");
             schema != nullptr && schema->kind() == NodeKind::Object) {
    schema_ids.push_back(member_int64(*schema, "schema-id").value_or(0));
  }
  std::optional<int32_t> current_schema = member_int32(document, "current-schema-id");
  // An integer that does not fit in 32 bits skips this rule rather than being mistaken for an
  // absent id, which would count as 0.
  bool schema_id_unusable = document.find("current-schema-id") != nullptr && !current_schema &&
                            member_int64(document, "current-schema-id").has_value();
  if (!schema_ids.empty() && !schema_id_unusable &&
      std::find(schema_ids.begin(), schema_ids.end(), current_schema.value_or(0)) == schema_ids.end()) {
    return refuse(fmt::format("No schema exists with the current schema id {}.", current_schema.value_or(0)));
  }

  // The current snapshot, the refs and the main branch.
  std::unordered_set<int64_t> snapshot_ids;
  if (const DocumentNode::Array* snapshots = array_member(document, "snapshots")) {
    for (const DocumentNode& s : *snapshots) {
      if (std::optional<int64_t> id = member_int64(s, "snapshot-id")) snapshot_ids.insert(*id);
    }
  }
  std::optional<int64_t> current_snapshot = member_int64(document, "current-snapshot-id");
  // Here -1 means that there is no current snapshot, the same as an absent key.
  if (current_snapshot == -1) current_snapshot.reset();
  if (current_snapshot && !snapshot_ids.contains(*current_snapshot)) {
    return refuse(fmt::format("Snapshot for current snapshot id {} does not exist in the existing snapshots list",
                              *current_snapshot));
  }
  const DocumentNode* refs = document.find("refs");
  if (refs != nullptr && refs->kind() != NodeKind::Object) refs = nullptr;
  const DocumentNode* main = refs == nullptr ? nullptr : refs->find("main");
  // A document with a current snapshot but no main branch gains one. With current snapshot 42,
  // refs receives "main" as a branch at 42, after the refs already there.
  if (current_snapshot && main == nullptr) {
    ObjectBuilder derived;
    derived.add("snapshot-id", int_value(*current_snapshot));
    derived.add("type", text_value("branch"));
    DocumentNode::Object members = refs == nullptr ? DocumentNode::Object{} : refs->as_object();
    members.push_back(json::DocumentMember{Text::from_static("main"), std::move(derived).build()});
    changed(with_member(*current, "refs", DocumentNode::object(std::move(members))));
    // Both pointers are looked up again because they still refer to the document without the
    // derived branch.
    refs = current->find("refs");
    main = refs->find("main");
  }
  if (refs != nullptr) {
    for (const json::DocumentMember& member : refs->as_object()) {
      std::optional<int64_t> id = member_int64(member.value, "snapshot-id");
      if (id && !snapshot_ids.contains(*id)) {
        return refuse(fmt::format("Snapshot for reference {} does not exist in the existing snapshots list",
                                  member.key.view()));
      }
    }
  }
  // Main and the current snapshot id must be set together and agree. A derived main agrees by
  // construction, so this can refuse only a main the document brought itself.
  if (main != nullptr) {
    std::optional<int64_t> main_id = member_int64(*main, "snapshot-id");
    if (!current_snapshot) return refuse("Current snapshot is not set, but main branch exists");
    if (main_id && *main_id != *current_snapshot) {
      return refuse(
          fmt::format("Current snapshot id does not match main branch ({} != {})", *current_snapshot, *main_id));
    }
  }

  // The two logs.
  if (std::optional<std::string> bad = check_log(document, true)) return refuse(std::move(*bad));
  if (std::optional<std::string> bad = check_log(document, false)) return refuse(std::move(*bad));

  // The location holds no trailing slash.
  if (const Text* location = member_string(*current, "location");
      location != nullptr && location->view().ends_with('/')) {
    std::string_view trimmed = location->view();
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    // Trailing slashes all go, so "a/b//" becomes "a/b". The new document is fully built before it
    // replaces the one that the trimmed view points into.
    changed(with_member(*current, "location", text_value(trimmed)));
  }

  // Sequence numbers.
  std::optional<int64_t> version = member_int64(document, "format-version");
  int64_t last_sequence = member_int64(document, "last-sequence-number").value_or(0);
  if (version == 1 && last_sequence != 0) {
    return refuse(fmt::format("Last sequence number must be 0 in v1. Found {}", last_sequence));
  }
  // An absent version takes this path too. A sequence number equal to the last one passes; only a
  // greater one is refused.
  if (version != 1) {
    if (const DocumentNode::Array* snapshots = array_member(document, "snapshots")) {
      for (const DocumentNode& s : *snapshots) {
        std::optional<int64_t> id = member_int64(s, "snapshot-id");
        std::optional<int64_t> sequence = member_int64(s, "sequence-number");
        if (id && sequence && *sequence > last_sequence) {
          return refuse(fmt::format("Invalid snapshot with id {} and sequence number {} greater than last sequence number {}",
                                    *id, *sequence, last_sequence));
        }
      }
    }
  }

  // Sort order 0 is the unsorted order, and the default order exists.
  std::vector<int64_t> order_ids;
  const DocumentNode::Array* orders = array_member(document, "sort-orders");
  if (orders != nullptr && orders->empty()) orders = nullptr;
  if (orders != nullptr) {
    for (const DocumentNode& order : *orders) {
      std::optional<int64_t> id = member_int64(order, "order-id");
      if (!id) continue;
      const DocumentNode::Array* fields = array_member(order, "fields");
      if (*id == 0 && fields != nullptr && !fields->empty()) {
        return refuse(fmt::format("Sort order ID {} is reserved for unsorted order", *id));
      }
      order_ids.push_back(*id);
    }
  } else {
    // With no order listed, the unsorted order 0 is taken as present, so a default of 0 passes and
    // any other default is refused.
    order_ids.push_back(0);
  }
  if (std::optional<int64_t> default_order = member_int64(document, "default-sort-order-id");
      default_order && std::find(order_ids.begin(), order_ids.end(), *default_order) == order_ids.end()) {
    if (*default_order != 0) {
      return refuse(fmt::format("No sort order exists with the default sort order id {}.", *default_order));
    }
    // Adds the unsorted order when the default is 0 but the list lacks it: orders [1] become [1,
    // 0]. The list pointer cannot be null here, because without a list 0 was already counted as
    // present.
    ObjectBuilder unsorted;
    unsorted.add("order-id", int_value(0));
    unsorted.add("fields", DocumentNode::array({}));
    DocumentNode::Array kept = *orders;
    kept.push_back(std::move(unsorted).build());
    changed(with_member(*current, "sort-orders", DocumentNode::array(std::move(kept))));
  }
  return out;
}

}  // namespace

// An empty optional means the caller can go on with its own document. That is also the answer for
// a value that is not an object, which these rules do not judge.
Result<std::optional<json::DocumentNode>> official_metadata(const json::DocumentNode& document) {
  if (document.kind() != json::NodeKind::Object) return std::optional<json::DocumentNode>();
  RuleOutcome outcome = apply_format_rules(document);
  if (outcome.refusal) {
    return Error::json(JsonError{Text::copy_unchecked(fmt::format("DataInvalid => {}", *outcome.refusal)), 0, 0});
  }
  return std::move(outcome.changed);
}

namespace {

// Reads the built metadata back through the document and merges the earlier
// root metadata into the schemas of the same id.
Result<TableMetadata> read_back(const TableMetadata& before, const TableMetadata& built) {
  KS_ASSIGN_OR_RETURN(json::DocumentNode document, metadata_into_document(built));
  RuleOutcome outcome = apply_format_rules(document);
  if (outcome.refusal) return data_invalid(*outcome.refusal);
  // Corrections such as a derived main branch reach the result only through the changed document,
  // so it takes precedence over the one just written.
  KS_ASSIGN_OR_RETURN(TableMetadata fresh, metadata_from_document(outcome.changed ? *outcome.changed : document));
  for (Field& schema : fresh.schemas) {
    int32_t id = schema_id_of(schema);
    for (const Field& old : before.schemas) {
      // A schema added by this edit finds no earlier one with its id and gets nothing merged;
      // add_current_schema restores its root metadata itself.
      if (schema_id_of(old) != id) continue;
      KS_TRY(field::update_metadata(schema, old.metadata()));
      break;
    }
  }
  return fresh;
}

}  // namespace

// The common path for an edit: build on a clone, read back, then assign. Empty operations are
// allowed and still stamp a new update time and apply the rules.
Status rebuild_metadata(TableMetadata& metadata, std::optional<Text> previous_location,
                        const BuilderOperations& operations) {
  MetadataBuilder builder(metadata, std::move(previous_location));
  if (operations) KS_TRY(operations(builder));
  KS_ASSIGN_OR_RETURN(TableMetadata built, std::move(builder).build());
  KS_ASSIGN_OR_RETURN(TableMetadata fresh, read_back(metadata, built));
  metadata = std::move(fresh);
  return ok();
}

// Each call is a complete rebuild, so the update time is stamped anew even when the id is already
// current.
Status set_current_schema(TableMetadata& metadata, int32_t schema_id) {
  return rebuild_metadata(metadata, std::nullopt,
                          [&](MetadataBuilder& builder) { return builder.set_current_schema(schema_id); });
}

// The pointer leads into the caller's metadata and holds only while its sort_orders list is
// unchanged.
Result<const SortOrder*> default_sort_order(const TableMetadata& metadata) {
  for (const SortOrder& order : metadata.sort_orders) {
    if (order.order_id == metadata.default_sort_order_id) return &order;
  }
  return iceberg_codec_error(fmt::format("expected a sort order with id {}, got {} sort orders",
                                         metadata.default_sort_order_id, metadata.sort_orders.size()));
}

Status set_default_sort_order(TableMetadata& metadata, int64_t order_id) {
  return rebuild_metadata(metadata, std::nullopt,
                          [&](MetadataBuilder& builder) { return builder.set_default_sort_order(order_id); });
}

// The comparison ignores case, so "GZIP" selects gzip. An absent key or an empty value means no
// compression, and an error quotes the value as it was spelled.
Result<MetadataCodec> metadata_compression_codec(const TableMetadata& metadata) {
  for (const auto& [key, value] : metadata.properties) {
    if (key.view() != "write.metadata.compression-codec") continue;
    std::string lower;
    // The cast to unsigned char is required: tolower is undefined for negative values, which a
    // plain char above 127 may be.
    for (char c : value.view()) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower.empty() || lower == "none") return MetadataCodec::None;
    if (lower == "gzip") return MetadataCodec::Gzip;
    if (lower == "lz4" || lower == "zstd" || lower == "snappy") {
      return data_invalid(fmt::format(
          "Invalid metadata compression codec: {}. Only '{}' and '{}' are supported for metadata files.", value.view(),
          "none", "gzip"));
    }
    return data_invalid(fmt::format("Invalid metadata compression codec: {}. Only '{}' and '{}' are supported.",
                                    value.view(), "none", "gzip"));
  }
  return MetadataCodec::None;
}

Status expect_no_ref_named(const TableMetadata& metadata, std::string_view name) {
  for (const auto& [have, ref] : metadata.refs) {
    if (have.view() == name) {
      return iceberg_codec_error(
          fmt::format("expected no ref named {}, got a {}", quoted_within(name), quoted_within(ref.type.view())));
    }
  }
  return ok();
}

// Gives new columns their ids, checks the candidate against the current schema, adds it and makes
// it current. Returns the id it ended up under, which is an existing one when an equal schema was
// already stored.
Result<int32_t> add_current_schema(TableMetadata& metadata, Field candidate) {
  if (candidate.tag() != datatype::DataTypeKindTag::Struct || candidate.nullable()) {
    return iceberg_codec_error(fmt::format("expected a non-null struct root, got {} field {}",
                                           candidate.nullable() ? "nullable" : "non-struct", quoted(candidate.name())));
  }
  // At INT32_MAX adding one would overflow, so the value stays there and a failed assignment is
  // reported below as an exhausted column id.
  int32_t next = metadata.last_column_id == std::numeric_limits<int32_t>::max() ? metadata.last_column_id
                                                                                 : metadata.last_column_id + 1;
  if (Result<int32_t> assigned = assign_column_ids(candidate, next); !assigned) {
    // No fresh id is left for a new column.
    if (metadata.last_column_id == std::numeric_limits<int32_t>::max()) {
      return error_iceberg_last_column_id(metadata.last_column_id);
    }
    return std::move(assigned.error());
  }
  KS_ASSIGN_OR_RETURN(const Field* current, schema_by_id(metadata));
  KS_TRY(check_schema_evolution(*current, candidate, metadata.last_column_id, metadata.format_version));
  // The candidate is moved into the builder below, so a copy is kept for its root metadata.
  Field kept = candidate;
  int32_t id = 0;
  // Added first, then made current, on a copy that replaces the metadata
  // only once both have passed.
  TableMetadata evolved = clone_table_metadata(metadata);
  KS_TRY(rebuild_metadata(evolved, std::nullopt, [&](MetadataBuilder& builder) -> Status {
    KS_ASSIGN_OR_RETURN(id, builder.add_schema(std::move(candidate)));
    return ok();
  }));
  KS_TRY(set_current_schema(evolved, id));
  for (Field& schema : evolved.schemas) {
    if (schema_id_of(schema) != id) continue;
    KS_TRY(field::update_metadata(schema, kept.metadata()));
    // The id is set again after the merge, so nothing the candidate's metadata brought along can
    // leave the schema under a different id.
    KS_TRY(set_schema_id(schema, id));
  }
  metadata = std::move(evolved);
  return id;
}

// Stores the order without making it the default; pass the returned id to set_default_sort_order
// for that. The id is returned only if the whole rebuild succeeded.
Result<int64_t> add_sort_order(TableMetadata& metadata, SortOrder order) {
  int64_t id = 0;
  KS_TRY(rebuild_metadata(metadata, std::nullopt, [&](MetadataBuilder& builder) -> Status {
    KS_ASSIGN_OR_RETURN(id, builder.add_sort_order(std::move(order)));
    return ok();
  }));
  return id;
}

// Appends a snapshot to main after tidying its summary. The update time becomes the snapshot's
// timestamp, and no metadata log entry is written because no previous location is given.
Status add_snapshot(TableMetadata& metadata, Snapshot snapshot) {
  KS_TRY(check_snapshot_for_version(snapshot, metadata.format_version));
  const Text* operation = nullptr;
  // The loop runs to the end on purpose of the rule below: with the key repeated, the last
  // operation counts.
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
    // A repeated key keeps its first position but takes the later value: a=1, b=2, a=3 becomes
    // a=3, b=2 after the operation.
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
