// Records of folders that a table owns: the probe the handle layer calls,
// the reads and row counts of the rows under a folder's partition pairs,
// and the commit plans of streamed writes.
#include "kestrum/iceberg/table_records.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/datatype/children.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/table_files.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/owning_table.h"
#include "kestrum/iobase/partition_columns.h"
#include "kestrum/options/commit_splitter.h"
#include "kestrum/options/limited_reader.h"
#include "kestrum/options/shaping.h"
#include "kestrum/string/digits.h"

namespace kestrum::iceberg {

bool entry_may_match(const LiveEntry& live, const TableMetadata& metadata, const FilterPairs& filters);

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using ReaderPtr = std::shared_ptr<arrow::RecordBatchReader>;

const Snapshot* current_snapshot(const TableMetadata& m) {
  if (!m.current_snapshot_id) return nullptr;
  for (const Snapshot& s : m.snapshots) {
    if (s.snapshot_id == *m.current_snapshot_id) return &s;
  }
  return nullptr;
}

// Whether every pair is settled by an identity field of the current spec,
// so that the planned files hold only rows the pairs select.
bool pairs_settled_by_partitions(const TableMetadata& m, const Field& schema, const FilterPairs& pairs) {
  // A false answer only sends table_row_count to a scan, so each lookup that fails here answers
  // false instead of raising an error.
  Result<const PartitionSpec*> spec = partition_spec_by_id(m);
  if (!spec) return false;
  for (const auto& [name, text] : pairs) {
    const Field* column = datatype::child_field_by_name(schema.dtype(), name);
    if (column == nullptr) return false;
    Result<std::optional<int32_t>> id = field::field_parquet_field_id(*column);
    if (!id || !*id) return false;
    bool settled = false;
    for (const PartitionField& pf : (*spec)->fields) {
      // Only an identity field keeps the column's value as it is. Other transforms can put
      // different values into one partition, so a file there may also hold rows that the pair does
      // not select.
      if (pf.source_id == **id && pf.transform.kind == TransformKind::Identity) settled = true;
    }
    if (!settled) return false;
  }
  // Files written under an earlier spec may be partitioned otherwise.
  for (const PartitionSpec& other : m.partition_specs) {
    if (other.spec_id != (*spec)->spec_id && !other.fields.empty()) return false;
  }
  return true;
}

// Drains the reader, so it cannot be used for rows afterwards. A null batch marks the end; an
// empty batch adds nothing and the loop goes on.
Result<uint64_t> count_rows(arrow::RecordBatchReader& reader) {
  uint64_t total = 0;
  for (;;) {
    BatchPtr batch;
    if (arrow::Status pulled = reader.ReadNext(&batch); !pulled.ok()) {
      return arrow_bridge::error_from_arrow_status(pulled);
    }
    if (batch == nullptr) return total;
    total += static_cast<uint64_t>(batch->num_rows());
  }
}

Status refuse_zero_commit_size(const options::RecordOptions& options) {
  // The setting is optional: unset means no limit per commit and passes, since an empty optional
  // does not equal zero. Each commit plan checks this before it pulls any row.
  if (options.common().commit_row_size == uint64_t{0}) {
    return Error::invalid_record(Text::from_static("$.commit_row_size"),
                                 Text::from_static("expected commit_row_size to be a non-zero row count, got 0"));
  }
  return ok();
}

// The rows shaped by the options' declared field and sections; the table's
// own cast to its schema comes with the write.
Result<ReaderPtr> shaped_write_reader(const options::RecordOptions& options, ReaderPtr source) {
  return options::apply_record_reader(options, std::move(source), nullptr);
}

Result<ReaderPtr> empty_reader(std::shared_ptr<arrow::Schema> schema) {
  auto made = arrow::RecordBatchReader::Make({}, std::move(schema));
  if (!made.ok()) return Error::arrow(made.status());
  return std::move(made).ValueUnsafe();
}

// The rows of a write through a partition folder: a column the folder's
// pairs name and the rows lack takes the pair's value, as a read of that
// folder gives it back, rather than being committed as null. Columns the
// rows hold are written as they are.
class PairFilledReader final : public arrow::RecordBatchReader {
 public:
  PairFilledReader(ReaderPtr source, std::vector<iobase::PartitionSlot> slots)
      : source_(std::move(source)), slots_(std::move(slots)) {}

  // Readers must be made through this function, because the constructor leaves the schema unset.
  // When the rows already hold each column the pairs name, the source itself is returned and no
  // wrapper is added.
  static Result<ReaderPtr> wrap(ReaderPtr source, const Field& schema, const FilterPairs& pairs) {
    FilterPairs missing;
    for (const auto& pair : pairs) {
      if (source->schema()->GetFieldIndex(pair.first) < 0) missing.push_back(pair);
    }
    if (missing.empty()) return source;
    auto filled = std::make_shared<PairFilledReader>(source, iobase::partition_slots(missing, &schema));
    // Widening an empty batch yields the output schema before any row is read, by the same
    // function ReadNext uses, so the announced schema and the later batches agree. It also brings
    // a widening error out here and not in the middle of a write.
    auto none = arrow::RecordBatch::MakeEmpty(source->schema());
    if (!none.ok()) return Error::arrow(none.status());
    ArrowResult<BatchPtr> widened = iobase::widen_record_batch(filled->slots_, *none);
    if (!widened) return arrow_bridge::error_from_record_error(std::move(widened.error()));
    filled->schema_ = (*widened)->schema();
    return ReaderPtr(std::move(filled));
  }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(BatchPtr* out) override {
    BatchPtr batch;
    ARROW_RETURN_NOT_OK(source_->ReadNext(&batch));
    // The end of the source is passed on as it is, since there is no batch to widen.
    if (!batch) {
      out->reset();
      return arrow::Status::OK();
    }
    ArrowResult<BatchPtr> widened = iobase::widen_record_batch(slots_, batch);
    if (!widened) return arrow_bridge::external_arrow_status(std::move(widened.error()));
    *out = std::move(*widened);
    return arrow::Status::OK();
  }

 private:
  ReaderPtr source_;
  std::vector<iobase::PartitionSlot> slots_;
  std::shared_ptr<arrow::Schema> schema_;
};

class IcebergOwnedTable final : public iobase::OwnedTable {
 public:
  // The partition pairs live in the base class and are read back through partition_pairs(); the
  // table is owned here, and write hands it to the commit plans by mutable reference.
  IcebergOwnedTable(Table table, std::vector<std::pair<std::string, std::string>> pairs)
      : OwnedTable(std::move(pairs)), table_(std::move(table)) {}

  Result<uint64_t> row_count() override { return table_row_count(table_, partition_pairs()); }

  // The stored root is the table's current schema; the options have no bearing on it.
  Result<Field> stored_root(const options::RecordOptions&) override {
    KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(table_.metadata));
    return *schema;
  }

  Result<iobase::RecordOptionsPtr> record_options() override {
    // The media type of the record options follows from the write options, which are resolved from
    // the table's explicit options together with its metadata.
    KS_ASSIGN_OR_RETURN(WriteOptions write, resolve_write_options(explicit_options(table_), table_.metadata));
    KS_ASSIGN_OR_RETURN(options::RecordOptions options, options::record_options_for_media_type(write.data_mime_type));
    return std::make_shared<const options::RecordOptions>(std::move(options));
  }

  Result<ReaderPtr> read(const options::RecordOptions& options) override {
    return read_table_records(table_, partition_pairs(), options);
  }

  Status write(ReaderPtr reader, const options::RecordOptions& options, iomode::WriteMode mode) override {
    // Filling comes before the mode is looked at, so append, merge and overwrite all see the pair
    // columns. Only usable pairs are filled in; one that names no column of the schema, or whose
    // text the column cannot hold, adds nothing to the rows.
    if (reader != nullptr && !partition_pairs().empty()) {
      KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(table_.metadata));
      KS_ASSIGN_OR_RETURN(reader, PairFilledReader::wrap(std::move(reader), *schema,
                                                         usable_filter_pairs(*schema, partition_pairs())));
    }
    switch (mode) {
      case iomode::WriteMode::Append: return commit_plan_append(table_, std::move(reader), options);
      case iomode::WriteMode::Merge: return commit_plan_merge(table_, partition_pairs(), std::move(reader), options);
      case iomode::WriteMode::Overwrite:
        return commit_plan_overwrite(table_, partition_pairs(), std::move(reader), options);
      case iomode::WriteMode::ReadOnly:
      case iomode::WriteMode::Random: break;
    }
    return Error::invalid_record(Text::from_static("$.mode"),
                                 Text::from_static("write mode readonly or random is not supported for a table"));
  }

 private:
  Table table_;
};

Result<std::unique_ptr<iobase::OwnedTable>> probe_owning_table(const iobase::IOBase& folder) {
  KS_ASSIGN_OR_RETURN(std::optional<OwningTable> found, ::kestrum::iceberg::find_owning_table(folder));
  // An empty pointer says that no table owns the folder, which is not an error. A failed lookup is
  // returned as an error, so the two stay distinct.
  if (!found) return std::unique_ptr<iobase::OwnedTable>();
  return std::unique_ptr<iobase::OwnedTable>(
      std::make_unique<IcebergOwnedTable>(std::move(found->table), std::move(found->partition_pairs)));
}

}  // namespace

void install_owning_table_probe() noexcept { iobase::install_owning_table_probe(&probe_owning_table); }

// Keeps the pairs that name a column and whose text converts to its type, and silently drops the
// rest, so the result can select more rows than the input. Names are rewritten to the schema's own
// spelling, which lets later lookups by exact name succeed. A schema with no Arrow form gives no
// pairs.
FilterPairs usable_filter_pairs(const Field& schema, const FilterPairs& pairs) {
  FilterPairs out;
  Result<std::shared_ptr<arrow::Schema>> arrow_schema = table_arrow_schema(schema);
  if (!arrow_schema) return out;
  for (const auto& [name, text] : pairs) {
    const Field* column = datatype::child_field_by_name(schema.dtype(), name);
    if (column == nullptr) continue;
    std::shared_ptr<arrow::Field> arrow_field = (*arrow_schema)->GetFieldByName(std::string(column->name().view()));
    if (!arrow_field) continue;
    if (!filter_pair_value(text, arrow_field->type())) continue;
    out.emplace_back(std::string(column->name().view()), text);
  }
  return out;
}

Result<int64_t> live_record_count(std::span<const LiveEntry> live) {
  std::vector<const ManifestEntry*> planned;
  planned.reserve(live.size());
  for (const LiveEntry& entry : live) planned.push_back(&entry.entry);
  // The pointers refer to the caller's entries and are used only for this call. The shared sum
  // refuses negative counts and totals past the signed 64-bit range, so the result converts to an
  // unsigned count without loss.
  return planned_record_count(planned);
}

Result<uint64_t> table_row_count(const Table& table, const FilterPairs& pairs) {
  const TableMetadata& m = table.metadata;
  const Snapshot* snapshot = current_snapshot(m);
  // A table without a current snapshot has no rows, so neither the schema nor the pairs are looked
  // at.
  if (snapshot == nullptr) return uint64_t{0};
  KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(m));
  const FilterPairs usable = usable_filter_pairs(*schema, pairs);
  if (!usable.empty()) {
    // Record counts cover whole files, so they can answer only if a file that matches holds
    // nothing but selected rows. Otherwise the rows are scanned and counted: a file of 100 rows of
    // which 30 match must add 30, not 100.
    if (!pairs_settled_by_partitions(m, *schema, usable)) {
      KS_ASSIGN_OR_RETURN(ReaderPtr rows, scan_table(table, std::nullopt, usable, std::nullopt));
      return count_rows(*rows);
    }
    KS_ASSIGN_OR_RETURN(std::vector<LiveEntry> live, live_entries(table, *snapshot));
    std::vector<LiveEntry> planned;
    for (LiveEntry& entry : live) {
      if (entry_may_match(entry, m, usable)) planned.push_back(std::move(entry));
    }
    Result<int64_t> total = live_record_count(planned);
    if (!total) {
      return Error::invalid_record(Text::from_static("$"),
                                   Text::from_static("expected Iceberg manifests to carry non-negative record counts"));
    }
    return static_cast<uint64_t>(*total);
  }
  for (const auto& [key, value] : snapshot->summary) {
    // Without pairs the snapshot's own total answers at once and no manifest is read. A total that
    // is not a plain non-negative number is an error and does not fall through to the manifests;
    // only a summary without the key does.
    if (key.view() != "total-records") continue;
    std::optional<uint64_t> count = string::read_decimal_u64(value.view());
    if (!count) {
      return iceberg_codec_error(
          fmt::format("expected snapshot {} summary total-records to be a non-negative integer, got {}",
                      snapshot->snapshot_id, value.view()));
    }
    return *count;
  }
  KS_ASSIGN_OR_RETURN(std::vector<LiveEntry> live, live_entries(table, *snapshot));
  Result<int64_t> total = live_record_count(live);
  if (!total) {
    return error_iceberg_negative_record_count(snapshot->snapshot_id);
  }
  return static_cast<uint64_t>(*total);
}

Result<ReaderPtr> read_table_records(const Table& table, const FilterPairs& pairs,
                                     const options::RecordOptions& options) {
  KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(table.metadata));
  const FilterPairs usable = usable_filter_pairs(*schema, pairs);
  KS_ASSIGN_OR_RETURN(ReaderPtr rows, scan_table(table, std::nullopt, usable, std::nullopt));
  // The order matters: the scan first filters by the pairs, then the declared field casts the
  // rows, then the sections shape them. The limits come last, so they count rows as the caller
  // receives them.
  if (const std::optional<Field>& declared = options.common().field) {
    KS_ASSIGN_OR_RETURN(rows, options::apply_options_cast(*declared, std::move(rows), options.common().safe));
  }
  KS_ASSIGN_OR_RETURN(rows, options::shape_record_reader(options, std::move(rows)));
  return options::limited_record_reader(options, std::move(rows));
}

Status commit_plan_append(Table& table, ReaderPtr source, const options::RecordOptions& options) {
  KS_TRY(options::check_merge_by_for_mode(options, iomode::WriteMode::Append));
  KS_TRY(refuse_zero_commit_size(options));
  KS_TRY(options::check_write_limits(options));
  const options::CommonRecordSettings& common = options.common();
  // A limit of zero means there is nothing to write, so the source is never pulled. The option
  // checks come first and still report a bad setting in that case.
  if (common.max_row_size == uint64_t{0} || common.max_byte_size == uint64_t{0}) return ok();
  KS_ASSIGN_OR_RETURN(source, arrow_bridge::from_first_row(std::move(source)));
  // A stream without any row ends here, so an empty append makes no commit.
  if (source == nullptr) return ok();
  KS_ASSIGN_OR_RETURN(ReaderPtr shaped, shaped_write_reader(options, std::move(source)));
  // Checked again after shaping, because a source with rows may have none left once shaped.
  KS_ASSIGN_OR_RETURN(shaped, arrow_bridge::from_first_row(std::move(shaped)));
  if (shaped == nullptr) return ok();
  options::CommitSplitter commits(std::move(shaped), common.commit_row_size);
  for (;;) {
    KS_ASSIGN_OR_RETURN(ReaderPtr commit, commits.next_commit());
    if (commit == nullptr) return ok();
    // Each pass is its own write to the table. If one fails the loop returns its error, and the
    // writes that finished before it are not undone here.
    KS_TRY(write_table(table, *commit, WriteKind::Append, {}));
  }
}

Status commit_plan_merge(Table& table, const FilterPairs& pairs, ReaderPtr source,
                         const options::RecordOptions& options) {
  KS_TRY(options::check_merge_by_for_mode(options, iomode::WriteMode::Merge));
  KS_TRY(refuse_zero_commit_size(options));
  KS_TRY(options::check_write_limits(options));
  KS_ASSIGN_OR_RETURN(source, arrow_bridge::from_first_row(std::move(source)));
  if (source == nullptr) return ok();
  KS_ASSIGN_OR_RETURN(ReaderPtr shaped, shaped_write_reader(options, std::move(source)));
  KS_ASSIGN_OR_RETURN(shaped, arrow_bridge::from_first_row(std::move(shaped)));
  if (shaped == nullptr) return ok();
  KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(table.metadata));
  // The pairs are worked out once and passed with each commit, unlike in an overwrite, where only
  // the first commit takes them.
  const FilterPairs usable = usable_filter_pairs(*schema, pairs);
  options::CommitSplitter commits(std::move(shaped), options.common().commit_row_size);
  for (;;) {
    KS_ASSIGN_OR_RETURN(ReaderPtr commit, commits.next_commit());
    if (commit == nullptr) return ok();
    KS_TRY(merge_table(table, *commit, usable, options.common().merge_by, options.common().safe));
  }
}

Status commit_plan_overwrite(Table& table, const FilterPairs& pairs, ReaderPtr source,
                             const options::RecordOptions& options) {
  KS_TRY(options::check_merge_by_for_mode(options, iomode::WriteMode::Overwrite));
  KS_TRY(refuse_zero_commit_size(options));
  // No check for a first row is made here, unlike in append and merge: an overwrite with an empty
  // source must still go on and clear the rows it replaces.
  KS_ASSIGN_OR_RETURN(ReaderPtr shaped, shaped_write_reader(options, std::move(source)));
  KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(table.metadata));
  const FilterPairs usable = usable_filter_pairs(*schema, pairs);
  // Taken before the reader is moved into the splitter, as the empty commit below needs the schema
  // when no batch arrives.
  std::shared_ptr<arrow::Schema> shaped_schema = shaped->schema();
  options::CommitSplitter commits(std::move(shaped), options.common().commit_row_size);
  bool first = true;
  for (;;) {
    KS_ASSIGN_OR_RETURN(ReaderPtr commit, commits.next_commit());
    if (commit == nullptr) {
      // Reaching the end after at least one commit finishes the write; only an end on the very
      // first pass leads to the empty overwrite.
      if (!first) return ok();
      // No rows at all still replaces the rows under the pairs.
      KS_ASSIGN_OR_RETURN(commit, empty_reader(shaped_schema));
    }
    // Only the first commit replaces rows. With three commits the kinds are Overwrite, Append,
    // Append: a second overwrite under the same pairs would remove what the first one had just
    // written. The appends carry no pairs for the same reason.
    KS_TRY(write_table(table, *commit, first ? WriteKind::Overwrite : WriteKind::Append, first ? usable : FilterPairs{}));
    // Without a commit size the whole stream goes into one commit, so the splitter is not asked
    // again.
    if (first && options.common().commit_row_size == std::nullopt) return ok();
    first = false;
  }
}

}  // namespace kestrum::iceberg
