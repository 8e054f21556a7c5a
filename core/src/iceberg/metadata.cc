/*
 * Turns Iceberg table metadata from a JSON document into a TableMetadata value and back, and
 * compares two such values. A stored document enters through read_table_metadata, which applies
 * the checks that need the raw members, normalises the document and hands it to
 * metadata_from_document. That function fills the value in dependency order, sorts its lists and
 * ends in check_table_metadata, whose last step is a trial write through document_of. Writing
 * takes the same document_of path, reached from metadata_into_document and metadata_into_text.
 * Lookups by id return pointers into the metadata, so they hold only while its lists stay
 * unchanged.
 */
#include "kestrum/iceberg/metadata.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrum/datatype/children.h"
#include "kestrum/error/try.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/iceberg/binding.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/members.h"
#include "kestrum/iceberg/official.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/json/writer.h"

namespace kestrum::iceberg {

using json::DocumentNode;
using json::NodeKind;

namespace {

// The compact JSON text of a raw value, the key of its total order.
std::string raw_value_text(const DocumentNode& node) {
  std::string out;
  // A value that cannot be written gets the empty text, which sorts before every written value, as
  // JSON text is never empty.
  if (!json::write_document_json(out, node)) out.clear();
  return out;
}

void sort_raw_values(std::vector<DocumentNode>& values) {
  std::vector<std::pair<std::string, DocumentNode>> keyed;
  keyed.reserve(values.size());
  // Moving v in the same call is sound: emplace_back binds references, so the text is complete
  // before the pair's constructor takes the value.
  for (DocumentNode& v : values) keyed.emplace_back(raw_value_text(v), std::move(v));
  // Only the texts are compared, byte by byte, so numbers do not sort by size: 10 comes before 9.
  // Values with equal text keep their document order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  values.clear();
  for (auto& [text, v] : keyed) values.push_back(std::move(v));
}

std::vector<DocumentNode> raw_array(const DocumentNode& document, std::string_view key) {
  std::vector<DocumentNode> out;
  const DocumentNode* node = document.find(key);
  // A missing member and one that is not an array both read as the empty list, without an error.
  if (node == nullptr || node->kind() != NodeKind::Array) return out;
  // The array is copied because the sort reorders it and the document is const.
  out = node->as_array();
  sort_raw_values(out);
  return out;
}

// A non-empty array member, or nothing.
const DocumentNode* non_empty_array(const DocumentNode& document, std::string_view key) {
  const DocumentNode* node = document.find(key);
  // An empty array counts as missing, so a document with an empty "schemas" array and a "schema"
  // object is read from the latter. The returned pointer belongs to the document.
  if (node == nullptr || node->kind() != NodeKind::Array || node->as_array().empty()) return nullptr;
  return node;
}

// The text of a property value that is not a string: its compact JSON.
Text property_text(const DocumentNode& value) {
  // A string is taken without quotes and other kinds as their JSON, so the string "5" and the
  // number 5 give the same property text, and true becomes the text true.
  if (value.kind() == NodeKind::String) return value.as_string();
  std::string out;
  if (!json::write_document_json(out, value)) return Text::from_static("null");
  return Text::copy_unchecked(out);
}

// Marks, on every schema, the top-level columns an identity field of the
// default spec draws from.
Status mark_partition_columns(TableMetadata& m) {
  const PartitionSpec* spec = nullptr;
  for (const PartitionSpec& s : m.partition_specs) {
    if (s.spec_id == m.default_spec_id) {
      spec = &s;
      break;
    }
  }
  // A default spec that does not exist is no error at this point; check_table_metadata refuses it
  // later through partition_spec_by_id.
  if (spec == nullptr) return ok();
  // The names are gathered over all schemas first and applied in a second pass, because the first
  // pass resolves fields by id while the marking goes by column name.
  std::unordered_set<std::string> names;
  for (const Field& schema : m.schemas) {
    for (const PartitionField& pf : spec->fields) {
      // Other transforms derive their partition value from the column, so only an identity field
      // marks its source as a partition column.
      if (pf.transform.kind != TransformKind::Identity) continue;
      std::optional<Field> source = field::field_by_parquet_field_id(schema, pf.source_id);
      // A schema need not hold the source column, for example one from before the column was
      // added; it then contributes no name.
      if (!source) continue;
      for (const Field& child : schema.dtype().struct_fields()) {
        if (child.name() == source->name()) names.insert(std::string(source->name().view()));
      }
    }
  }
  for (Field& schema : m.schemas) {
    std::span<const Field> children = schema.dtype().struct_fields();
    bool changed = false;
    // The children of a struct type are only readable in place, so the marks are set on a copy
    // from which a new struct type is built below.
    std::vector<Field> marked(children.begin(), children.end());
    for (Field& child : marked) {
      bool wanted = names.contains(std::string(child.name().view()));
      const metadata::MetadataEntries& entries = child.metadata();
      bool has = false;
      for (const auto& entry : entries) {
        if (entry.first.view() == "FIELD:partition" && entry.second.view() == "true") has = true;
      }
      // The mark is both set and cleared: a column that carries it without being wanted goes on to
      // set_field_partition with false. A column already in the right state is left alone.
      if (wanted == has) continue;
      KS_TRY(field::set_field_partition(child, wanted));
      changed = true;
    }
    // A schema whose marks already fit keeps its type, which avoids rebuilding the struct.
    if (!changed) continue;
    KS_ASSIGN_OR_RETURN(DataType dtype, datatype::struct_type_from_fields(std::move(marked)));
    KS_TRY(field::set_field_dtype(schema, std::move(dtype)));
  }
  return ok();
}

// Derived last partition id: the largest field id over all specs, 999 for a
// spec without fields or no spec.
int32_t derived_last_partition_id(std::span<const PartitionSpec> specs) {
  // Starting one below the first partition field id means that the first field added later can
  // take that first id. With specs whose largest ids are 1000 and 1003 the result is 1003.
  int32_t best = kFirstPartitionFieldId - 1;
  for (const PartitionSpec& spec : specs) best = std::max(best, max_partition_field_id(spec));
  return best;
}

void sort_snapshots(TableMetadata& m) {
  std::unordered_map<int64_t, std::size_t> position;
  position.reserve(m.snapshot_log.size());
  // A later log entry overwrites an earlier one, so a snapshot logged more than once takes its
  // last position: a log of 7, 9, 7 gives position 2 to 7 and 1 to 9.
  for (std::size_t i = 0; i < m.snapshot_log.size(); ++i) position[m.snapshot_log[i].snapshot_id] = i;
  auto pos = [&](const Snapshot& s) {
    auto it = position.find(s.snapshot_id);
    // A snapshot that the log does not name gets the largest position, so among equal timestamps
    // it follows the logged ones.
    return it == position.end() ? std::numeric_limits<std::size_t>::max() : it->second;
  };
  std::vector<std::pair<std::size_t, Snapshot>> keyed;
  keyed.reserve(m.snapshots.size());
  for (Snapshot& s : m.snapshots) {
    // The position is read before the snapshot is moved, since the lookup needs its id.
    std::size_t p = pos(s);
    keyed.emplace_back(p, std::move(s));
  }
  // The timestamp decides first, then the log position, then the id. Snapshots 9 and 7 with the
  // same timestamp, logged in that order, stay 9, 7; if neither is logged they become 7, 9.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.timestamp_ms != b.second.timestamp_ms) return a.second.timestamp_ms < b.second.timestamp_ms;
    if (a.first != b.first) return a.first < b.first;
    return a.second.snapshot_id < b.second.snapshot_id;
  });
  m.snapshots.clear();
  for (auto& [p, s] : keyed) m.snapshots.push_back(std::move(s));
}

// A 32-bit member whose unusable value falls back to a default; an integer
// out of range is refused, never wrapped.
Result<int32_t> header_i32(const DocumentNode& document, std::string_view key, int32_t fallback) {
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> value, metadata_i32_member(document, key));
  return value.value_or(fallback);
}

template <class T, class Key>
Status check_unique(std::span<const T> items, Key key, std::string_view label) {
  // items[0] stands inside decltype and is never evaluated, so an empty span is fine. Keys that
  // are string views point into the items, which must stay in place during the check.
  std::unordered_set<decltype(key(items[0]))> seen;
  seen.reserve(items.size());
  for (const T& item : items) {
    auto k = key(item);
    if (!seen.insert(k).second) {
      // The branch is chosen at compile time because only text keys can be quoted; integer ids are
      // printed as they are.
      if constexpr (std::is_same_v<decltype(k), std::string_view>) {
        return iceberg_codec_error(fmt::format("expected unique {}s, got {} more than once", label, quoted_within(k, SIZE_MAX)));
      } else {
        return iceberg_codec_error(fmt::format("expected unique {}s, got {} more than once", label, k));
      }
    }
  }
  return ok();
}

// Appends the field id of every field below the root, pre-order.
Status collect_field_ids(const Field& field, std::vector<int32_t>& out) {
  for (std::size_t i = 0; i < datatype::child_count(field); ++i) {
    const Field& child = *datatype::child_at(field, i);
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field::field_parquet_field_id(child));
    // A field without an id adds nothing, but its children are still visited below, so a nested id
    // is not missed.
    if (id) out.push_back(*id);
    KS_TRY(collect_field_ids(child, out));
  }
  return ok();
}

}  // namespace

int64_t now_ms() noexcept {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is raised to 0.
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

namespace {

// Declared ahead because metadata_from_document ends in the check and the check ends in a trial
// write. document_of never calls the check back, so the two do not recurse.
Status check_table_metadata(const TableMetadata& m);
Result<DocumentNode> document_of(const TableMetadata& m);

// Whether a v1 document writes its refs: a v1 table of this system's own
// keeps only the branch main at the current snapshot, which readers derive,
// and writes none; branches and tags another writer gave it are written as
// they stand, so that a commit keeps them.
bool v1_writes_refs(const TableMetadata& m) {
  // False for v2 and v3 means only that this v1 question does not arise; document_of writes their
  // refs on the version test alone.
  if (m.format_version != FormatVersion::V1 || m.refs.empty()) return false;
  // With current snapshot 7, a lone branch main at 7 with its other members unset is derived and
  // left out. The same main at 6, main with a further setting, or main beside a tag makes the refs
  // written.
  const bool derived_main = m.refs.size() == 1 && m.refs[0].first.view() == "main" && m.current_snapshot_id &&
                            m.refs[0].second == SnapshotReference{*m.current_snapshot_id, Text::from_static("branch"),
                                                                  std::nullopt, std::nullopt, std::nullopt};
  return !derived_main;
}

}  // namespace

// The steps depend on each other: marking partition columns needs the schemas, specs and default
// spec id, sorting snapshots needs the log, and the derived last partition id needs the specs.
// Called directly, it does not run the raw-document checks of read_table_metadata.
Result<TableMetadata> metadata_from_document(const DocumentNode& document) {
  TableMetadata m;
  const DocumentNode* version = document.find("format-version");
  // A missing version and one that is not a 64-bit integer end in the same error.
  std::optional<int64_t> version_value = version == nullptr ? std::nullopt : document_i64(*version);
  if (!version_value) return iceberg_codec_error("expected a table metadata \"format-version\"");
  KS_ASSIGN_OR_RETURN(m.format_version, format_version_from_int(*version_value));
  const Text* location = member_string(document, "location");
  if (location == nullptr) return iceberg_codec_error("expected a table metadata \"location\"");
  m.location = *location;

  if (const DocumentNode* schemas = non_empty_array(document, "schemas")) {
    m.schemas.reserve(schemas->as_array().size());
    for (const DocumentNode& item : schemas->as_array()) {
      KS_ASSIGN_OR_RETURN(Field root, schema_from_json("row", item));
      m.schemas.push_back(std::move(root));
    }
  } else if (const DocumentNode* schema = document.find("schema"); !member_absent(schema)) {
    KS_ASSIGN_OR_RETURN(Field root, schema_from_json("row", *schema));
    m.schemas.push_back(std::move(root));
  } else {
    return iceberg_codec_error("expected a table metadata \"schemas\" array or a v1 \"schema\" object");
  }
  {
    std::vector<std::pair<int32_t, Field>> keyed;
    keyed.reserve(m.schemas.size());
    // The id is taken before the field is moved, as the pair is built from a finished id and a
    // reference. Sorting by id makes the list independent of the order in the document.
    for (Field& f : m.schemas) keyed.emplace_back(schema_id_of(f), std::move(f));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    m.schemas.clear();
    for (auto& [id, f] : keyed) m.schemas.push_back(std::move(f));
  }

  if (const DocumentNode* specs = non_empty_array(document, "partition-specs")) {
    m.partition_specs.reserve(specs->as_array().size());
    for (const DocumentNode& item : specs->as_array()) {
      KS_ASSIGN_OR_RETURN(PartitionSpec spec, partition_spec_from_document(item));
      m.partition_specs.push_back(std::move(spec));
    }
  } else if (const DocumentNode* spec = document.find("partition-spec"); !member_absent(spec)) {
    KS_ASSIGN_OR_RETURN(PartitionSpec read, partition_spec_from_document(*spec));
    m.partition_specs.push_back(std::move(read));
  } else {
    // A document without any spec gets one default-constructed spec, so that the default spec id
    // has something to resolve to.
    m.partition_specs.push_back(PartitionSpec{});
  }
  std::stable_sort(m.partition_specs.begin(), m.partition_specs.end(),
                   [](const PartitionSpec& a, const PartitionSpec& b) { return a.spec_id < b.spec_id; });
  // This must be read before the marking below, which looks up the default spec by this id.
  KS_ASSIGN_OR_RETURN(m.default_spec_id, header_i32(document, "default-spec-id", 0));
  KS_TRY(mark_partition_columns(m));

  if (const DocumentNode* orders = non_empty_array(document, "sort-orders")) {
    m.sort_orders.reserve(orders->as_array().size());
    for (const DocumentNode& item : orders->as_array()) {
      KS_ASSIGN_OR_RETURN(SortOrder order, sort_order_from_document(item));
      m.sort_orders.push_back(std::move(order));
    }
  } else {
    // As with the specs, a missing or empty list becomes one default-constructed order.
    m.sort_orders.push_back(SortOrder{});
  }
  std::stable_sort(m.sort_orders.begin(), m.sort_orders.end(),
                   [](const SortOrder& a, const SortOrder& b) { return a.order_id < b.order_id; });

  if (const DocumentNode* snapshots = non_empty_array(document, "snapshots")) {
    m.snapshots.reserve(snapshots->as_array().size());
    for (const DocumentNode& item : snapshots->as_array()) {
      KS_ASSIGN_OR_RETURN(Snapshot s, snapshot_from_document(item));
      m.snapshots.push_back(std::move(s));
    }
  }

  // Refs that are not an object are passed over here without an error; for v1, read_table_metadata
  // has refused them before.
  if (const DocumentNode* refs = document.find("refs"); refs != nullptr && refs->kind() == NodeKind::Object) {
    m.refs.reserve(refs->as_object().size());
    for (const json::DocumentMember& member : refs->as_object()) {
      KS_ASSIGN_OR_RETURN(SnapshotReference ref, snapshot_reference_from_document(member.value));
      m.refs.emplace_back(member.key, std::move(ref));
    }
    // Sorting by name makes the written order of refs independent of the order they were read in.
    // Equal names survive the sort and are refused by the uniqueness check at the end.
    std::stable_sort(m.refs.begin(), m.refs.end(),
                     [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  }

  if (const DocumentNode* props = document.find("properties"); props != nullptr && props->kind() == NodeKind::Object) {
    m.properties.reserve(props->as_object().size());
    for (const json::DocumentMember& member : props->as_object()) {
      m.properties.emplace_back(member.key, property_text(member.value));
    }
    std::stable_sort(m.properties.begin(), m.properties.end(),
                     [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  }

  m.statistics = raw_array(document, "statistics");
  m.partition_statistics = raw_array(document, "partition-statistics");
  m.encryption_keys = raw_array(document, "encryption-keys");

  // The log has to be filled before sort_snapshots runs, because its positions break ties between
  // equal timestamps.
  if (const DocumentNode* log = document.find("snapshot-log")) m.snapshot_log = snapshot_log_from_document(*log);
  sort_snapshots(m);

  // A negative id, such as -1, means that the table has no current snapshot, as does a missing or
  // unusable member.
  if (std::optional<int64_t> current = member_int64(document, "current-snapshot-id"); current && *current >= 0) {
    m.current_snapshot_id = *current;
  }
  if (const Text* uuid = member_string(document, "table-uuid")) m.table_uuid = *uuid;
  // Both numbers fall back to 0 when missing or unusable. For v1 this is the one last sequence
  // number the check accepts.
  m.last_sequence_number = member_int64(document, "last-sequence-number").value_or(0);
  m.last_updated_ms = member_int64(document, "last-updated-ms").value_or(0);
  // Unlike the two 64-bit numbers above, a value outside 32 bits is refused here and only a
  // missing one becomes 0.
  KS_ASSIGN_OR_RETURN(m.last_column_id, header_i32(document, "last-column-id", 0));
  KS_ASSIGN_OR_RETURN(m.current_schema_id, header_i32(document, "current-schema-id", 0));
  // An unusable "last-partition-id" (out of range included) takes the derived
  // value: it is recomputed from the specs, so nothing is lost.
  m.last_partition_id =
      member_int32(document, "last-partition-id").value_or(derived_last_partition_id(m.partition_specs));

  std::optional<int64_t> default_order = member_int64(document, "default-sort-order-id");
  // No fallback exists for this id: a document without it is refused even if it holds exactly one
  // sort order.
  if (!default_order) return iceberg_codec_error("expected a 64-bit integer table metadata \"default-sort-order-id\"");
  m.default_sort_order_id = *default_order;

  if (const DocumentNode* log = document.find("metadata-log")) m.metadata_log = metadata_log_from_document(*log);
  m.next_row_id = member_int64(document, "next-row-id");

  // Every value this function returns has passed the full check, so callers need not repeat it
  // until they change the metadata.
  KS_TRY(check_table_metadata(m));
  return m;
}

Status check_unique_key_ids(const DocumentNode& document) {
  const DocumentNode* keys = document.find("encryption-keys");
  // A member of another kind holds no ids to compare and passes this check.
  if (keys == nullptr || keys->kind() != NodeKind::Array) return ok();
  std::unordered_set<std::string_view> seen;
  for (const DocumentNode& key : keys->as_array()) {
    const Text* id = member_string(key, "key-id");
    // A key without a textual id is skipped, so two such keys do not count as duplicates.
    if (id == nullptr) continue;
    if (!seen.insert(id->view()).second) {
      return iceberg_codec_error(fmt::format("expected unique {} values in {}, got {} more than once", "key-id",
                                             "encryption-keys", quoted_within(id->view())));
    }
  }
  return ok();
}

// The raw document is examined first because some facts are gone after parsing: TableMetadata does
// not show that a refused member was present with null, nor a repeated id inside the raw
// statistics lists.
Result<TableMetadata> read_table_metadata(const DocumentNode& document) {
  const DocumentNode* version_node = document.find("format-version");
  std::optional<int64_t> version_value = version_node == nullptr ? std::nullopt : document_i64(*version_node);
  if (!version_value) return iceberg_codec_error("expected a table metadata \"format-version\"");
  KS_ASSIGN_OR_RETURN(FormatVersion version, format_version_from_int(*version_value));
  int v = static_cast<int>(version);

  std::vector<std::string_view> refused;
  if (version == FormatVersion::V1) refused = {"last-sequence-number", "next-row-id", "encryption-keys"};
  if (version == FormatVersion::V2) refused = {"next-row-id", "encryption-keys"};
  for (std::string_view key : refused) {
    // Presence alone is refused, so a member holding null fails too, unlike in the lookups that
    // treat null as absent. For example, a v2 document with a null "next-row-id" is an error.
    if (document.find(key) != nullptr) {
      return iceberg_codec_error(fmt::format("expected no {} in Iceberg v{} metadata", key, v));
    }
  }

  // A v1 table another writer gave branches or tags is read as it is: only
  // this system's own writes keep v1 refs to the derived main branch.
  if (const DocumentNode* refs = document.find("refs"); version == FormatVersion::V1 && refs != nullptr) {
    if (refs->kind() != NodeKind::Object) {
      return iceberg_codec_error("expected refs to be an object in Iceberg v1 metadata");
    }
    // The parsed references are dropped; the loop exists for its errors, and
    // metadata_from_document parses them again.
    for (const json::DocumentMember& member : refs->as_object()) {
      KS_ASSIGN_OR_RETURN(SnapshotReference ref, snapshot_reference_from_document(member.value));
      (void)ref;
    }
  }

  // Each pair names an array member and the id that must not repeat within it. Encryption keys are
  // missing from the table because their ids are texts; check_unique_key_ids handles them.
  static constexpr std::pair<std::string_view, std::string_view> kUnique[] = {
      {"schemas", "schema-id"},         {"partition-specs", "spec-id"}, {"sort-orders", "order-id"},
      {"snapshots", "snapshot-id"},     {"statistics", "snapshot-id"},  {"partition-statistics", "snapshot-id"},
  };
  for (const auto& [array_key, id_key] : kUnique) {
    const DocumentNode* items = document.find(array_key);
    if (items == nullptr || items->kind() != NodeKind::Array) continue;
    std::unordered_set<int64_t> seen;
    seen.reserve(items->as_array().size());
    for (const DocumentNode& item : items->as_array()) {
      std::optional<int64_t> id = member_int64(item, id_key);
      // An item without a usable integer id is skipped here, which leaves any complaint about it
      // to the code that parses the item.
      if (!id) continue;
      if (!seen.insert(*id).second) {
        return iceberg_codec_error(
            fmt::format("expected unique {} values in {}, got {} more than once", id_key, array_key, *id));
      }
    }
  }
  KS_TRY(check_unique_key_ids(document));

  if (const DocumentNode* snapshots = document.find("snapshots");
      snapshots != nullptr && snapshots->kind() == NodeKind::Array) {
    // The snapshots are checked as stored, before the normalisation below; metadata_from_document
    // parses them again from the document it is given.
    for (const DocumentNode& item : snapshots->as_array()) {
      KS_ASSIGN_OR_RETURN(Snapshot s, snapshot_from_document(item));
      KS_TRY(check_snapshot_for_version(s, version));
    }
  }
  KS_ASSIGN_OR_RETURN(std::optional<DocumentNode> normalised, official_metadata(document));
  // An empty result of the normalisation means that the document is used as it came.
  return metadata_from_document(normalised ? *normalised : document);
}

// Despite the general name, the id sought is always the current schema id. The pointer refers into
// m.schemas and dangles once that vector is changed or destroyed.
Result<const Field*> schema_by_id(const TableMetadata& m) {
  for (const Field& schema : m.schemas) {
    if (schema_id_of(schema) == m.current_schema_id) return &schema;
  }
  return iceberg_codec_error(
      fmt::format("expected a schema with id {}, got {} schemas", m.current_schema_id, m.schemas.size()));
}

// Finds the default spec only, with the same lifetime rule as schema_by_id.
Result<const PartitionSpec*> partition_spec_by_id(const TableMetadata& m) {
  for (const PartitionSpec& spec : m.partition_specs) {
    if (spec.spec_id == m.default_spec_id) return &spec;
  }
  return iceberg_codec_error(
      fmt::format("expected a partition spec with id {}, got {} specs", m.default_spec_id, m.partition_specs.size()));
}

namespace {

// The rules on a table's metadata, alike for what is read and written.
Status check_table_metadata(const TableMetadata& m) {
  int v = static_cast<int>(m.format_version);
  // 1-2. Version rules on the header.
  if (m.format_version == FormatVersion::V1) {
    // document_of writes no sequence number for v1, so a non-zero one would be lost on writing; it
    // is refused instead.
    if (m.last_sequence_number != 0) {
      return iceberg_codec_error(
          fmt::format("expected no last sequence number in Iceberg v1 metadata, got {}", m.last_sequence_number));
    }
  } else if (m.last_sequence_number < 0) {
    return iceberg_codec_error(fmt::format("expected a non-negative last-sequence-number in Iceberg v{} metadata, got {}",
                                           v, m.last_sequence_number));
  }
  if (m.format_version != FormatVersion::V3) {
    if (m.next_row_id) {
      return iceberg_codec_error(
          fmt::format("expected no next-row-id in Iceberg v{} metadata, got {}", v, *m.next_row_id));
    }
  } else if (!m.next_row_id) {
    return iceberg_codec_error("expected a non-negative next-row-id in Iceberg v3 metadata, got none");
  } else if (*m.next_row_id < 0) {
    return iceberg_codec_error(
        fmt::format("expected a non-negative next-row-id in Iceberg v3 metadata, got {}", *m.next_row_id));
  }
  // The same holds for encryption keys, which document_of writes for v3 only.
  if (m.format_version != FormatVersion::V3 && !m.encryption_keys.empty()) {
    return iceberg_codec_error(
        fmt::format("expected no encryption-keys in Iceberg v{} metadata, got {}", v, m.encryption_keys.size()));
  }

  // 3. Snapshots.
  std::unordered_set<int32_t> schema_ids;
  // The ids are collected once so that each snapshot's schema id is looked up in a set instead of
  // by a scan of the schemas.
  schema_ids.reserve(m.schemas.size());
  for (const Field& schema : m.schemas) schema_ids.insert(schema_id_of(schema));
  for (const Snapshot& s : m.snapshots) {
    KS_TRY(check_snapshot_for_version(s, m.format_version));
    // With a last sequence number of 5, a snapshot at 5 passes and one at 6 is refused. A snapshot
    // without a sequence number is not compared.
    if (s.sequence_number && *s.sequence_number > m.last_sequence_number) {
      return iceberg_codec_error(fmt::format("expected snapshot {} sequence-number at most {}, got {}", s.snapshot_id,
                                             m.last_sequence_number, *s.sequence_number));
    }
    // A snapshot may leave out its schema id, but one it names must belong to a schema the table
    // still holds.
    if (s.schema_id && !schema_ids.contains(*s.schema_id)) {
      return iceberg_codec_error(fmt::format("expected schema id {} for snapshot {}, got {} retained schemas",
                                             *s.schema_id, s.snapshot_id, m.schemas.size()));
    }
  }

  // 4. Uniqueness.
  KS_TRY(check_unique<Field>(m.schemas, [](const Field& f) { return schema_id_of(f); }, "schema id"));
  // These checks run on the parsed lists, so they also cover metadata built in memory, which never
  // passed the raw checks of read_table_metadata.
  KS_TRY(check_unique<PartitionSpec>(m.partition_specs, [](const PartitionSpec& s) { return s.spec_id; },
                                     "partition spec id"));
  KS_TRY(check_unique<SortOrder>(m.sort_orders, [](const SortOrder& o) { return o.order_id; }, "sort order id"));
  KS_TRY(check_unique<Snapshot>(m.snapshots, [](const Snapshot& s) { return s.snapshot_id; }, "snapshot id"));
  using RefPair = std::pair<Text, SnapshotReference>;
  KS_TRY(check_unique<RefPair>(m.refs, [](const RefPair& r) { return r.first.view(); }, "snapshot ref name"));
  using Prop = std::pair<Text, Text>;
  KS_TRY(check_unique<Prop>(m.properties, [](const Prop& p) { return p.first.view(); }, "property name"));

  // 5-6. Schema history and binding.
  KS_TRY(check_schema_history(m.schemas, m.last_column_id, m.format_version));
  KS_TRY(bind_partition_specs(m.partition_specs, m.schemas));
  KS_TRY(bind_sort_orders(m.sort_orders, m.schemas));

  // 7-8. The current schema and its field ids.
  KS_ASSIGN_OR_RETURN(const Field* current, schema_by_id(m));
  // Only the current schema's ids are collected here; the schemas as a whole go through
  // check_schema_history above.
  std::vector<int32_t> ids;
  KS_TRY(collect_field_ids(*current, ids));
  if (std::find(ids.begin(), ids.end(), 0) != ids.end()) {
    return iceberg_codec_error(fmt::format("expected non-zero field ids in schema {}, got 0", m.current_schema_id));
  }
  // Sorting puts equal ids side by side and the largest last, which serves both checks below: ids
  // 3, 1, 2 become 1, 2, 3 and need a last-column-id of at least 3.
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == ids[i - 1]) {
      return iceberg_codec_error(
          fmt::format("expected unique field ids in schema {}, got {} more than once", m.current_schema_id, ids[i]));
    }
  }
  // A schema without field ids skips this test, as back() must not be called on an empty vector.
  if (!ids.empty() && ids.back() > m.last_column_id) {
    return iceberg_codec_error(
        fmt::format("expected a last-column-id of at least {}, got {}", ids.back(), m.last_column_id));
  }

  // 9-10. The default spec and partition field ids.
  KS_TRY(partition_spec_by_id(m));
  // Every spec is held to the bound, not just the default one: a spec whose largest field id is
  // 1003 is refused when the last partition id is 1002.
  for (const PartitionSpec& spec : m.partition_specs) {
    if (spec.fields.empty()) continue;
    int32_t top = max_partition_field_id(spec);
    if (top > m.last_partition_id) {
      return iceberg_codec_error(fmt::format("expected a last-partition-id of at least {} for partition spec {}, got {}",
                                             top, spec.spec_id, m.last_partition_id));
    }
  }

  // 11-13. Default order, current snapshot, refs.
  bool order_found = std::any_of(m.sort_orders.begin(), m.sort_orders.end(),
                                 [&](const SortOrder& o) { return o.order_id == m.default_sort_order_id; });
  if (!order_found) {
    return iceberg_codec_error(fmt::format("expected a sort order with id {}, got {} orders", m.default_sort_order_id,
                                           m.sort_orders.size()));
  }
  // One index serves the current snapshot and all refs, so each lookup avoids a scan of the
  // snapshots.
  SnapshotIndex index(m.snapshots);
  if (m.current_snapshot_id && index.find(*m.current_snapshot_id) == nullptr) {
    return iceberg_codec_error(
        fmt::format("expected a snapshot with id {}, got {} snapshots", *m.current_snapshot_id, m.snapshots.size()));
  }
  for (const auto& [name, ref] : m.refs) {
    // The inner error does not know the ref's name, so it is wrapped in one that does.
    if (Status checked = check_snapshot_reference(ref); !checked) {
      return iceberg_codec_error(fmt::format("expected a valid snapshot ref {}, got {}", quoted_within(name.view()),
                                             checked.error().message()));
    }
    if (index.find(ref.snapshot_id) == nullptr) {
      return iceberg_codec_error(fmt::format("expected a retained snapshot for ref {}, got unknown snapshot id {}",
                                             quoted_within(name.view()), ref.snapshot_id));
    }
  }

  // 14. The metadata must write as its document.
  KS_TRY(document_of(m));
  // The document from the trial write is discarded; only its failure matters, which shows here and
  // not when a commit writes the table.
  return ok();
}

}  // namespace

Status validate_table_metadata(const TableMetadata& m) { return check_table_metadata(m); }

// Does not run check_table_metadata: it returns just the errors met while building, such as a v1
// table whose current schema id matches no schema.
Result<DocumentNode> metadata_into_document(const TableMetadata& m) {
  return document_of(m);
}

namespace {

Result<DocumentNode> document_of(const TableMetadata& m) {
  // Members are written in the order of the add calls, so moving a call changes the text that is
  // written.
  ObjectBuilder out;
  int v = static_cast<int>(m.format_version);
  out.add("format-version", int_value(v));
  out.add("table-uuid", text_value(m.table_uuid));
  out.add("location", text_value(m.location));
  if (m.format_version != FormatVersion::V1) out.add("last-sequence-number", int_value(m.last_sequence_number));
  out.add("last-updated-ms", int_value(m.last_updated_ms));
  out.add("last-column-id", int_value(m.last_column_id));

  DocumentNode::Array schemas;
  schemas.reserve(m.schemas.size());
  for (const Field& schema : m.schemas) {
    KS_ASSIGN_OR_RETURN(DocumentNode written, schema_into_json(schema));
    schemas.push_back(std::move(written));
  }
  // v1 carries the current schema twice, alone under "schema" and within "schemas", so that a
  // reader that knows just the older member still finds it.
  if (m.format_version == FormatVersion::V1) {
    KS_ASSIGN_OR_RETURN(const Field* current, schema_by_id(m));
    KS_ASSIGN_OR_RETURN(DocumentNode written, schema_into_json(*current));
    out.add("schema", std::move(written));
  }
  out.add("schemas", DocumentNode::array(std::move(schemas)));
  out.add("current-schema-id", int_value(m.current_schema_id));

  DocumentNode::Array specs;
  specs.reserve(m.partition_specs.size());
  for (const PartitionSpec& spec : m.partition_specs) {
    KS_ASSIGN_OR_RETURN(DocumentNode written, partition_spec_into_document(spec));
    specs.push_back(std::move(written));
  }
  if (m.format_version == FormatVersion::V1) {
    KS_ASSIGN_OR_RETURN(const PartitionSpec* spec, partition_spec_by_id(m));
    // The v1 member holds the bare array of the default spec's fields, without the object around
    // them that carries the spec id.
    KS_ASSIGN_OR_RETURN(DocumentNode fields, partition_fields_into_documents(spec->fields, spec->spec_id));
    out.add("partition-spec", std::move(fields));
  }
  out.add("partition-specs", DocumentNode::array(std::move(specs)));
  out.add("default-spec-id", int_value(m.default_spec_id));
  out.add("last-partition-id", int_value(m.last_partition_id));

  DocumentNode::Array orders;
  orders.reserve(m.sort_orders.size());
  for (const SortOrder& order : m.sort_orders) {
    KS_ASSIGN_OR_RETURN(DocumentNode written, sort_order_into_document(order));
    orders.push_back(std::move(written));
  }
  out.add("sort-orders", DocumentNode::array(std::move(orders)));
  out.add("default-sort-order-id", int_value(m.default_sort_order_id));

  KS_ASSIGN_OR_RETURN(DocumentNode properties, string_pairs_into_document(m.properties));
  out.add("properties", std::move(properties));
  // Without a current snapshot the member is left out, which metadata_from_document reads back as
  // none.
  if (m.current_snapshot_id) out.add("current-snapshot-id", int_value(*m.current_snapshot_id));

  DocumentNode::Array snapshots;
  snapshots.reserve(m.snapshots.size());
  for (const Snapshot& s : m.snapshots) {
    KS_ASSIGN_OR_RETURN(DocumentNode written, snapshot_into_document(s, m.format_version));
    snapshots.push_back(std::move(written));
  }
  out.add("snapshots", DocumentNode::array(std::move(snapshots)));
  KS_ASSIGN_OR_RETURN(DocumentNode snapshot_log, snapshot_log_into_documents(m.snapshot_log));
  out.add("snapshot-log", std::move(snapshot_log));
  out.add("metadata-log", metadata_log_into_documents(m.metadata_log));

  // v2 and v3 write the member even when there are no refs, as an empty object; v1 writes it only
  // for refs that cannot be derived.
  if (m.format_version != FormatVersion::V1 || v1_writes_refs(m)) {
    std::unordered_set<std::string_view> names;
    names.reserve(m.refs.size());
    DocumentNode::Object refs;
    refs.reserve(m.refs.size());
    for (std::size_t i = 0; i < m.refs.size(); ++i) {
      // Repeated here because the write path can be reached without the uniqueness check; i is the
      // position of the second occurrence.
      if (!names.insert(m.refs[i].first.view()).second) {
        return Error::codec(Word("value"), i, Text::from_static("mapping contains a duplicate key"));
      }
      KS_ASSIGN_OR_RETURN(DocumentNode written, ref_into_document(m.refs[i].second));
      refs.push_back(json::DocumentMember{m.refs[i].first, std::move(written)});
    }
    out.add("refs", DocumentNode::object(std::move(refs)));
  }
  // Empty lists are left out, and raw_array reads a missing member as an empty list, so the round
  // trip keeps them equal.
  if (!m.statistics.empty()) out.add("statistics", DocumentNode::array(m.statistics));
  if (!m.partition_statistics.empty()) out.add("partition-statistics", DocumentNode::array(m.partition_statistics));
  if (m.format_version == FormatVersion::V3) {
    if (!m.encryption_keys.empty()) out.add("encryption-keys", DocumentNode::array(m.encryption_keys));
    // Tested again for callers that write unchecked metadata; it also guards the dereference
    // below.
    if (!m.next_row_id) return iceberg_codec_error("expected next-row-id in Iceberg v3 metadata, got none");
    if (*m.next_row_id < 0) {
      return iceberg_codec_error(
          fmt::format("expected a non-negative next-row-id in Iceberg v3 metadata, got {}", *m.next_row_id));
    }
    out.add("next-row-id", int_value(*m.next_row_id));
  }
  // The builder is a named local, so it has to be cast to an rvalue to call build.
  return std::move(out).build();
}

}  // namespace

Result<std::string> metadata_into_text(const TableMetadata& m) {
  KS_ASSIGN_OR_RETURN(DocumentNode document, metadata_into_document(m));
  std::string out;
  KS_TRY(json::write_document_json(out, document));
  return out;
}

TableMetadata clone_table_metadata(const TableMetadata& m) { return m; }

namespace {

template <class T, class Less>
std::vector<const T*> sorted_refs(const std::vector<T>& items, Less less) {
  // Sorting pointers leaves the caller's const vector untouched and copies no items. The result
  // must not outlive that vector.
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(&item);
  std::stable_sort(out.begin(), out.end(), [&](const T* a, const T* b) { return less(*a, *b); });
  return out;
}

template <class T, class Less, class Equal>
bool lists_equal(const std::vector<T>& a, const std::vector<T>& b, Less less, Equal equal) {
  // Compares without regard to order: both sides are sorted by less and then matched in pairs. The
  // lists (a, 1), (b, 2) and (b, 2), (a, 1) are equal. Items that tie under less keep their input
  // order and are paired in it.
  if (a.size() != b.size()) return false;
  std::vector<const T*> x = sorted_refs(a, less);
  std::vector<const T*> y = sorted_refs(b, less);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!equal(*x[i], *y[i])) return false;
  }
  return true;
}

bool raw_lists_equal(const std::vector<DocumentNode>& a, const std::vector<DocumentNode>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x, y;
  for (const DocumentNode& n : a) x.push_back(raw_value_text(n));
  for (const DocumentNode& n : b) y.push_back(raw_value_text(n));
  // The texts are sorted here again, since lists filled in memory need not have passed through
  // raw_array. Repeated values count: two copies on one side need two on the other.
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace

// Differs from a member-wise comparison in the summary alone, whose entries may stand in any
// order. The cheap members are compared first, so unequal snapshots rarely reach the sorting.
bool snapshots_equal(const Snapshot& a, const Snapshot& b) {
  if (a.snapshot_id != b.snapshot_id || a.timestamp_ms != b.timestamp_ms ||
      a.parent_snapshot_id != b.parent_snapshot_id || a.sequence_number != b.sequence_number ||
      a.first_row_id != b.first_row_id || a.added_rows != b.added_rows || a.schema_id != b.schema_id ||
      a.manifest_list != b.manifest_list || a.manifests != b.manifests || a.encryption_key_id != b.encryption_key_id ||
      a.summary.size() != b.summary.size()) {
    return false;
  }
  using Pair = std::pair<Text, Text>;
  auto by_key = [](const Pair& x, const Pair& y) { return x.first.view() < y.first.view(); };
  return lists_equal(a.summary, b.summary, by_key, [](const Pair& x, const Pair& y) { return x == y; });
}

// The two logs are compared with their order, because it is their content. Schemas, specs, orders,
// properties, snapshots, refs and the raw lists are compared without it, so metadata filled in
// another order still counts as equal.
bool metadata_equal(const TableMetadata& a, const TableMetadata& b) {
  if (a.format_version != b.format_version || a.table_uuid != b.table_uuid || a.location != b.location ||
      a.last_sequence_number != b.last_sequence_number || a.last_updated_ms != b.last_updated_ms ||
      a.last_column_id != b.last_column_id || a.current_schema_id != b.current_schema_id ||
      a.default_spec_id != b.default_spec_id || a.last_partition_id != b.last_partition_id ||
      a.default_sort_order_id != b.default_sort_order_id || a.current_snapshot_id != b.current_snapshot_id ||
      a.next_row_id != b.next_row_id || a.snapshot_log != b.snapshot_log || a.metadata_log != b.metadata_log) {
    return false;
  }
  auto eq = [](const auto& x, const auto& y) { return x == y; };
  // Schemas are sorted by the whole field and not by schema id, so the order is settled by
  // everything the field comparison covers.
  if (!lists_equal(a.schemas, b.schemas, [](const Field& x, const Field& y) { return (x <=> y) < 0; }, eq)) return false;
  if (!lists_equal(a.partition_specs, b.partition_specs,
                   [](const PartitionSpec& x, const PartitionSpec& y) { return x.spec_id < y.spec_id; }, eq)) {
    return false;
  }
  if (!lists_equal(a.sort_orders, b.sort_orders,
                   [](const SortOrder& x, const SortOrder& y) { return x.order_id < y.order_id; }, eq)) {
    return false;
  }
  using Prop = std::pair<Text, Text>;
  if (!lists_equal(a.properties, b.properties,
                   [](const Prop& x, const Prop& y) { return x.first.view() < y.first.view(); }, eq)) {
    return false;
  }
  // Snapshots need snapshots_equal in place of the plain comparison used for the other lists, or
  // two summaries in different order would make the tables unequal.
  if (!lists_equal(a.snapshots, b.snapshots,
                   [](const Snapshot& x, const Snapshot& y) { return x.snapshot_id < y.snapshot_id; },
                   [](const Snapshot& x, const Snapshot& y) { return snapshots_equal(x, y); })) {
    return false;
  }
  using Ref = std::pair<Text, SnapshotReference>;
  if (!lists_equal(a.refs, b.refs, [](const Ref& x, const Ref& y) { return x.first.view() < y.first.view(); }, eq)) {
    return false;
  }
  // The raw values have no id that is sure to be present, so they are matched by their JSON text.
  return raw_lists_equal(a.statistics, b.statistics) &&
         raw_lists_equal(a.partition_statistics, b.partition_statistics) &&
         raw_lists_equal(a.encryption_keys, b.encryption_keys);
}

}  // namespace kestrum::iceberg
