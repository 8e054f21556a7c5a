// The inspection tables: history, snapshots and files as record batches.
#include "kestrum/error/try.h"
#include "kestrum/iceberg/table_inspect.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <unordered_set>

#include "kestrum/iceberg/data_file_record.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/partition_schema.h"
#include "kestrum/iceberg/table_files.h"
#include "kestrum/iceberg/table_plan.h"
#include "kestrum/iceberg/transform_values.h"
#include "kestrum/iceberg/types.h"

namespace kestrum::iceberg {
namespace {

// Returns from the enclosing function on a failed Arrow status, so it fits just functions whose
// return type can be built from an Error. The do/while wrapper makes it one statement that needs
// its semicolon, also under an unbraced if.
#define KS_ARROW_TRY(expr)                                      \
  do {                                                          \
    if (arrow::Status status_ = (expr); !status_.ok()) {        \
      return Error::arrow(status_);                             \
    }                                                           \
  } while (false)

// Shared by the timestamp builders and the schema fields, so that a column's array and its
// declared type can't drift apart.
std::shared_ptr<arrow::DataType> utc_millis() { return arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"); }

// Finishing also resets the builder, so each one is finished once, after its last append. The
// result is widened to the Array base, which lets columns of different types go into one batch.
template <class Builder>
Result<std::shared_ptr<arrow::Array>> finish(Builder& builder) {
  std::shared_ptr<arrow::Array> out;
  KS_ARROW_TRY(builder.Finish(&out));
  return out;
}

// A linear scan that answers a pointer into `m.snapshots`, valid while that vector is left
// unchanged. Null is an ordinary result: the snapshot log and parent ids may name snapshots the
// metadata does not hold.
const Snapshot* retained(const TableMetadata& m, int64_t id) {
  for (const Snapshot& s : m.snapshots) {
    if (s.snapshot_id == id) return &s;
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> inspect_history(const TableMetadata& m) {
  std::unordered_set<int64_t> ancestors;
  // Follows parent ids back from the current snapshot. The walk ends at a snapshot without a
  // parent, at an id that is not retained, or at an id seen before, so a cycle of parents cannot
  // loop forever. With current 3, parents 3 -> 2 -> 1 and 1 not retained, the set is {3, 2}, and a
  // log entry for 1 reads false. Without a current snapshot the set stays empty.
  for (std::optional<int64_t> id = m.current_snapshot_id; id && !ancestors.contains(*id);) {
    const Snapshot* s = retained(m, *id);
    if (s == nullptr) break;
    ancestors.insert(*id);
    id = s->parent_snapshot_id;
  }
  arrow::TimestampBuilder made(utc_millis(), arrow::default_memory_pool());
  arrow::Int64Builder ids, parents;
  arrow::BooleanBuilder current;
  for (const SnapshotLogEntry& entry : m.snapshot_log) {
    KS_ARROW_TRY(made.Append(entry.timestamp_ms));
    KS_ARROW_TRY(ids.Append(entry.snapshot_id));
    // A null parent_id has two meanings here: the snapshot has no parent, or the log names a
    // snapshot that is not retained and its parent is unknown.
    const Snapshot* s = retained(m, entry.snapshot_id);
    if (s != nullptr && s->parent_snapshot_id) {
      KS_ARROW_TRY(parents.Append(*s->parent_snapshot_id));
    } else {
      KS_ARROW_TRY(parents.AppendNull());
    }
    KS_ARROW_TRY(current.Append(ancestors.contains(entry.snapshot_id)));
  }
  auto schema = arrow::schema({arrow::field("made_current_at", utc_millis(), false),
                               arrow::field("snapshot_id", arrow::int64(), false),
                               arrow::field("parent_id", arrow::int64(), true),
                               arrow::field("is_current_ancestor", arrow::boolean(), false)});
  const int64_t rows = static_cast<int64_t>(m.snapshot_log.size());
  KS_ASSIGN_OR_RETURN(auto a, finish(made));
  KS_ASSIGN_OR_RETURN(auto b, finish(ids));
  KS_ASSIGN_OR_RETURN(auto c, finish(parents));
  KS_ASSIGN_OR_RETURN(auto d, finish(current));
  // Make does not check the arrays against the schema, so their order and types must follow the
  // field list above by hand.
  return arrow::RecordBatch::Make(schema, rows, {a, b, c, d});
}

Result<std::shared_ptr<arrow::RecordBatch>> inspect_snapshots(const TableMetadata& m) {
  auto entries = arrow::struct_({arrow::field("keys", arrow::utf8(), false), arrow::field("values", arrow::utf8(), true)});
  // The same type object goes to the builder and to the schema's "summary" field, which keeps the
  // entry names and the nullability of the values equal in both.
  auto map_type = std::make_shared<arrow::MapType>(arrow::field("entries", entries, false));
  arrow::TimestampBuilder committed(utc_millis(), arrow::default_memory_pool());
  arrow::Int64Builder ids, parents;
  arrow::StringBuilder operations, lists;
  // The map builder shares ownership of these two, and pairs are appended to them directly.
  // Finishing `summaries` finishes them too, so they get no finish call of their own.
  auto keys = std::make_shared<arrow::StringBuilder>();
  auto values = std::make_shared<arrow::StringBuilder>();
  arrow::MapBuilder summaries(arrow::default_memory_pool(), keys, values, map_type);
  for (const Snapshot& s : m.snapshots) {
    KS_ARROW_TRY(committed.Append(s.timestamp_ms));
    KS_ARROW_TRY(ids.Append(s.snapshot_id));
    if (s.parent_snapshot_id) {
      KS_ARROW_TRY(parents.Append(*s.parent_snapshot_id));
    } else {
      KS_ARROW_TRY(parents.AppendNull());
    }
    // Reported when the summary has no "operation" key.
    std::string_view operation = "append";
    bool operation_seen = false;
    // Opens this snapshot's map slot and has to come before its pairs, which belong to the latest
    // opened slot. A snapshot with no summary thus gets an empty map, not a null.
    KS_ARROW_TRY(summaries.Append());
    for (const auto& [k, v] : s.summary) {
      // The operation has its own column and is left out of the map. With duplicate keys the first
      // one wins and the later ones are dropped: "operation"="delete" followed by
      // "operation"="append" reports delete.
      if (k.view() == "operation") {
        if (!operation_seen) operation = v.view();
        operation_seen = true;
        continue;
      }
      KS_ARROW_TRY(keys->Append(std::string(k.view())));
      KS_ARROW_TRY(values->Append(std::string(v.view())));
    }
    KS_ARROW_TRY(operations.Append(std::string(operation)));
    KS_ARROW_TRY(lists.Append(std::string(s.manifest_list.view())));
  }
  auto schema = arrow::schema({arrow::field("committed_at", utc_millis(), false),
                               arrow::field("snapshot_id", arrow::int64(), false),
                               arrow::field("parent_id", arrow::int64(), true),
                               arrow::field("operation", arrow::utf8(), false),
                               arrow::field("manifest_list", arrow::utf8(), false),
                               arrow::field("summary", map_type, false)});
  KS_ASSIGN_OR_RETURN(auto a, finish(committed));
  KS_ASSIGN_OR_RETURN(auto b, finish(ids));
  KS_ASSIGN_OR_RETURN(auto c, finish(parents));
  KS_ASSIGN_OR_RETURN(auto d, finish(operations));
  KS_ASSIGN_OR_RETURN(auto e, finish(lists));
  KS_ASSIGN_OR_RETURN(auto f, finish(summaries));
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(m.snapshots.size()), {a, b, c, d, e, f});
}

Result<std::shared_ptr<arrow::RecordBatch>> inspect_files(const Table& table) {
  KS_ASSIGN_OR_RETURN(std::vector<PlannedFile> files, current_data_files(table));
  KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(table.metadata));
  arrow::StringBuilder paths, formats, partitions;
  arrow::Int32Builder specs;
  arrow::Int64Builder records, sizes;
  for (const PlannedFile& planned : files) {
    const DataFile& file = planned.entry.data_file;
    // Looked up per file, because files of one snapshot may have been written under different
    // partition specs and their values are matched to the spec's fields by position.
    KS_ASSIGN_OR_RETURN(const PartitionSpec* spec, partition_spec_with_id(table.metadata.partition_specs, planned.spec_id));
    Result<mime_type::MimeType> mime = data_file_mime_type(file.file_format.view());
    if (!mime) {
      return iceberg_codec_error(fmt::format("expected an Iceberg MIME type for Parquet, Avro, ORC, or Puffin, got {}",
                                             file.file_format.view()));
    }
    // Must precede the loop below, which indexes `file.partition` by the spec's field number. Two
    // fields with one value is an error, and so is an unpartitioned spec with a value.
    if (file.partition.size() != spec->fields.size()) {
      return iceberg_codec_error(fmt::format("expected {} partition values for spec {}, got {}", spec->fields.size(),
                                             spec->spec_id, file.partition.size()));
    }
    // Stays empty for an unpartitioned spec; the column is declared non-nullable, so such a file
    // gets an empty text.
    std::string partition;
    if (!spec->fields.empty()) {
      KS_ASSIGN_OR_RETURN(Field partition_type, partition_struct_field(*spec, *schema));
      std::vector<IcebergPrimitiveType> types;
      std::vector<std::optional<std::string>> values;
      const auto children = partition_type.dtype().struct_fields();
      // `types` and `values` grow together, so entry i of both describes field i of the spec. The
      // types are derived from the spec and the schema, since turning a manifest value into bytes
      // needs its primitive type.
      for (std::size_t i = 0; i < spec->fields.size() && i < children.size(); ++i) {
        KS_ASSIGN_OR_RETURN(IcebergPrimitiveType type, iceberg_primitive_type(children[i].dtype()));
        values.push_back(partition_value_bytes(file.partition[i], type));
        types.push_back(type);
      }
      KS_ASSIGN_OR_RETURN(partition, partition_path(*spec, types, values));
    }
    // Each column gets one append per file, which keeps their lengths equal to `files.size()`. A
    // file that fails a check above fails the whole call; no file is skipped.
    KS_ARROW_TRY(paths.Append(std::string(file.path.view())));
    KS_ARROW_TRY(formats.Append(std::string(data_file_format_name(*mime))));
    KS_ARROW_TRY(specs.Append(planned.spec_id));
    KS_ARROW_TRY(partitions.Append(partition));
    KS_ARROW_TRY(records.Append(file.record_count));
    KS_ARROW_TRY(sizes.Append(file.file_size_in_bytes));
  }
  auto schema_out = arrow::schema({arrow::field("file_path", arrow::utf8(), false),
                                   arrow::field("file_format", arrow::utf8(), false),
                                   arrow::field("spec_id", arrow::int32(), false),
                                   arrow::field("partition", arrow::utf8(), false),
                                   arrow::field("record_count", arrow::int64(), false),
                                   arrow::field("file_size_in_bytes", arrow::int64(), false)});
  KS_ASSIGN_OR_RETURN(auto a, finish(paths));
  KS_ASSIGN_OR_RETURN(auto b, finish(formats));
  KS_ASSIGN_OR_RETURN(auto c, finish(specs));
  KS_ASSIGN_OR_RETURN(auto d, finish(partitions));
  KS_ASSIGN_OR_RETURN(auto e, finish(records));
  KS_ASSIGN_OR_RETURN(auto f, finish(sizes));
  return arrow::RecordBatch::Make(schema_out, static_cast<int64_t>(files.size()), {a, b, c, d, e, f});
}

#undef KS_ARROW_TRY

}  // namespace kestrum::iceberg
