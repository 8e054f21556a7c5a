// Table writes: batches conformed to the current schema, grouped by the
// default partition layout's tuple, written as Parquet data files under
// "data", one manifest of the added files, and one snapshot committed
// through the commit loop. A failed write removes every file it wrote.
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <charconv>
#include <optional>
#include <span>
#include <limits>
#include <deque>
#include <unordered_set>
#include <unordered_map>

#include "kestrum/datatype/children.h"
#include "kestrum/error/mask.h"
#include "kestrum/error/quoted.h"
#include "kestrum/expression/bound_selector.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/official.h"
#include "kestrum/iceberg/partition_schema.h"
#include "kestrum/iceberg/single_value.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/iceberg/table_files.h"
#include "kestrum/iceberg/table_plan.h"
#include "kestrum/iceberg/table_sort.h"
#include "kestrum/iceberg/table_staging.h"
#include "kestrum/iceberg/transform_values.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"
#include "kestrum/parallel/scoped.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::iceberg {

// Declared in table_scan.cc.
Result<std::shared_ptr<arrow::RecordBatch>> filter_batch_by_pairs(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                  const FilterPairs& filters, bool keep_selected);
bool entry_may_match(const LiveEntry& live, const TableMetadata& metadata, const FilterPairs& filters);
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_data_file_batches(
    const Table& table, const DataFile& file, int32_t spec_id, const std::shared_ptr<arrow::Schema>& target);

namespace {

std::string masked_location(const TableMetadata& m) { return mask_location_text(m.location.view()); }

struct PreparedField {
  const PartitionField* field;
  // Child positions from the table schema's root down to the source column,
  // one per struct level.
  std::vector<int> path;
  IcebergPrimitiveType source_type;
  IcebergPrimitiveType result_type;
};

// The source column of a prepared field in a conformed batch. A nested
// column carries the nulls of every struct above it, so a row whose struct
// is null has a null source value.
Result<std::shared_ptr<arrow::Array>> partition_source_column(const arrow::RecordBatch& batch, const PreparedField& p) {
  std::shared_ptr<arrow::Array> column = batch.column(p.path.front());
  for (std::size_t level = 1; level < p.path.size(); ++level) {
    if (column->type_id() != arrow::Type::STRUCT) {
      return iceberg_codec_error(fmt::format("expected a struct on the partition source path, got {}",
                                             column->type()->ToString()));
    }
    auto child = static_cast<const arrow::StructArray&>(*column).GetFlattenedField(p.path[level]);
    if (!child.ok()) return Error::arrow(child.status());
    column = std::move(*child);
  }
  return column;
}

struct Group {
  std::vector<std::optional<std::string>> values;  // single-value bytes per spec field
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};

std::string group_key(const std::vector<std::optional<std::string>>& values) {
  std::string key;
  for (const auto& v : values) {
    if (!v) {
      key += "N;";
    } else {
      key += fmt::format("{}:", v->size());
      key += *v;
    }
  }
  return key;
}

// The group keys of a write hash with the key-slice hasher: XXH3-64 of the
// whole key, the same on every platform and standard library.
struct GroupKeyHash {
  std::size_t operator()(const std::string& key) const noexcept {
    xxhash::KeySliceHasher hasher;
    hasher.write(key);
    return static_cast<std::size_t>(hasher.finish());
  }
};

// The groups of a write in the order their tuples were first met; that order
// names the data files and lists them in the manifest.
class GroupSet {
 public:
  Group& operator[](const std::string& key) {
    auto [it, inserted] = index_.try_emplace(key, groups_.size());
    if (inserted) groups_.emplace_back(key, Group{});
    return groups_[it->second].second;
  }
  auto begin() { return groups_.begin(); }
  auto end() { return groups_.end(); }

 private:
  std::deque<std::pair<std::string, Group>> groups_;  // stable references as it grows
  std::unordered_map<std::string, std::size_t, GroupKeyHash> index_;
};

// What an upsert matches rows on: the identity partition columns in spec
// order, then the merge keys. A key that is a plain column reference is that
// column (named ignoring ASCII case, once however often it is named); a key
// that is an expression computes its value from the row, through the
// expressions bound to the table schema.
struct MatchKey {
  // Per key part: its position in the table schema, or in the batch of the
  // computed keys when `computed_part` says so.
  std::vector<int> columns;
  std::vector<bool> computed_part;
  std::vector<IcebergPrimitiveType> types;
  std::optional<expression::BoundSelector> computed;
  std::size_t row_key_size = 0;  // the merge keys beyond the partition
};

// The incoming range of one match-key column, as single-value bytes.
struct KeyRange {
  std::optional<std::string> lower, upper;
  DataType type;
  int32_t field_id = 0;
  bool unusable = false;
  bool holds_null = false;
  bool holds_value = false;
};

// Folds one batch column into its key range.
Status fold_key_range(KeyRange& range, const arrow::Array& column, const IcebergPrimitiveType& type) {
  if (column.null_count() != 0) range.holds_null = true;
  if (column.null_count() >= column.length()) return ok();
  range.holds_value = true;
  if (range.unusable) return ok();
  const arrow::Array* ranged = &column;
  std::shared_ptr<arrow::Array> widened;
  if (column.type_id() == arrow::Type::DECIMAL32 || column.type_id() == arrow::Type::DECIMAL64) {
    // Narrow decimals are ranged at 128 bits, which the kernel takes.
    const auto& decimal = static_cast<const arrow::DecimalType&>(*column.type());
    auto wide = arrow::compute::Cast(column, arrow::decimal128(decimal.precision(), decimal.scale()));
    if (!wide.ok()) return Error::arrow(wide.status());
    widened = std::move(*wide);
    ranged = widened.get();
  }
  auto extremes = arrow::compute::MinMax(*ranged);
  if (!extremes.ok()) return Error::arrow(extremes.status());
  const auto& pair = extremes->scalar_as<arrow::StructScalar>();
  for (int side = 0; side < 2; ++side) {
    auto one = arrow::MakeArrayFromScalar(*pair.value[side], 1);
    if (!one.ok()) return Error::arrow(one.status());
    std::optional<std::string> bytes = arrow_cell_single_value(**one, 0, type);
    if (!bytes) continue;
    std::optional<std::string>& bound = side == 0 ? range.lower : range.upper;
    if (!bound) {
      bound = std::move(bytes);
      continue;
    }
    auto order = compare_iceberg_values(*bytes, *bound, range.type);
    if (!order) continue;
    if ((side == 0 && *order == std::partial_ordering::less) || (side == 1 && *order == std::partial_ordering::greater)) {
      bound = std::move(bytes);
    }
  }
  return ok();
}

// False only when the file's statistics prove that no incoming key can be in it.
bool merge_may_touch_file(const std::vector<KeyRange>& ranges, const DataFile& file) {
  const auto stat = [](const auto& pairs, int32_t id) -> decltype(&pairs.front().second) {
    for (const auto& [fid, value] : pairs) {
      if (fid == id) return &value;
    }
    return nullptr;
  };
  for (const KeyRange& range : ranges) {
    if (range.unusable || range.field_id == 0) continue;
    if (range.holds_null) {
      const int64_t* nulls = stat(file.null_value_counts, range.field_id);
      if (nulls == nullptr || *nulls != 0) continue;
    }
    if (!range.lower || !range.upper) return false;
    const std::string* lower = stat(file.lower_bounds, range.field_id);
    const std::string* upper = stat(file.upper_bounds, range.field_id);
    if (lower == nullptr || upper == nullptr) continue;
    auto below = compare_iceberg_values(*range.upper, *lower, range.type);
    auto above = compare_iceberg_values(*range.lower, *upper, range.type);
    if (!below || !above) continue;
    if (*below == std::partial_ordering::less || *above == std::partial_ordering::greater) return false;
  }
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

Result<MatchKey> build_match_key(const PartitionSpec& spec, const Field& schema, const expression::Selector& merge_by) {
  const std::size_t count = datatype::child_count(schema);
  MatchKey key;
  auto add = [&](std::size_t i) -> Status {
    for (std::size_t k = 0; k < key.columns.size(); ++k) {
      if (!key.computed_part[k] && key.columns[k] == static_cast<int>(i)) return ok();
    }
    KS_ASSIGN_OR_RETURN(IcebergPrimitiveType type, iceberg_primitive_type(datatype::child_at(schema, i)->dtype()));
    key.columns.push_back(static_cast<int>(i));
    key.computed_part.push_back(false);
    key.types.push_back(type);
    return ok();
  };
  for (const PartitionField& f : spec.fields) {
    if (f.transform.kind != TransformKind::Identity) continue;
    for (std::size_t i = 0; i < count; ++i) {
      Result<std::optional<int32_t>> id = field::field_parquet_field_id(*datatype::child_at(schema, i));
      if (id && *id && **id == f.source_id) KS_TRY(add(i));
    }
  }
  const std::size_t partition_columns = key.columns.size();
  std::vector<expression::Projection> expressions;
  for (const expression::Projection& projection : merge_by.projections()) {
    const std::optional<Text> name = expression::as_column(projection.term);
    if (!name) {
      // Placed among the key parts once the expressions are bound.
      key.columns.push_back(static_cast<int>(expressions.size()));
      key.computed_part.push_back(true);
      key.types.emplace_back();
      expressions.push_back(projection);
      continue;
    }
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < count && !found; ++i) {
      if (same_name(datatype::child_at(schema, i)->name().view(), name->view())) found = i;
    }
    if (!found) {
      std::vector<std::string_view> names;
      for (std::size_t i = 0; i < count; ++i) names.push_back(datatype::child_at(schema, i)->name().view());
      return merge_key_not_found_error(name->view(), names);
    }
    KS_TRY(add(*found));
  }
  if (!expressions.empty()) {
    KS_ASSIGN_OR_RETURN(expression::BoundSelector bound,
                        expression::bind_selector(expression::Selector(std::move(expressions)), schema, std::nullopt));
    const std::span<const Field> published = bound.output.dtype().struct_fields();
    for (std::size_t k = partition_columns; k < key.columns.size(); ++k) {
      if (!key.computed_part[k]) continue;
      const Field& column = published[static_cast<std::size_t>(key.columns[k])];
      KS_ASSIGN_OR_RETURN(key.types[k], iceberg_primitive_type(column.dtype()));
    }
    key.computed.emplace(std::move(bound));
  }
  key.row_key_size = key.columns.size() - partition_columns;
  if (key.columns.empty()) {
    return Error::invalid_record(Text::from_static("$.merge_by"),
                                 Text::from_static("expected at least one column to merge on, got an empty match key on "
                                                   "an unpartitioned table"));
  }
  return key;
}

// The key parts of a batch under the table schema: its own columns and, for
// the computed keys, the columns the bound expressions publish.
struct KeyColumns {
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  std::vector<std::string> names;
};

Result<KeyColumns> key_columns(const std::shared_ptr<arrow::RecordBatch>& batch, const MatchKey& key) {
  std::shared_ptr<arrow::RecordBatch> computed;
  if (key.computed) {
    KS_ASSIGN_OR_RETURN(computed, expression::apply_bound_selector_to_batch(*key.computed, batch));
  }
  KeyColumns out;
  for (std::size_t k = 0; k < key.columns.size(); ++k) {
    const arrow::RecordBatch& from = key.computed_part[k] ? *computed : *batch;
    out.arrays.push_back(from.column(key.columns[k]));
    out.names.push_back(from.schema()->field(key.columns[k])->name());
  }
  return out;
}

// One text per row that two rows share exactly when their match-key values
// are equal.
std::vector<std::string> row_keys(const KeyColumns& parts, int64_t rows, const MatchKey& key) {
  std::vector<std::string> out(static_cast<std::size_t>(rows));
  for (std::size_t k = 0; k < parts.arrays.size(); ++k) {
    const arrow::Array& array = *parts.arrays[k];
    for (int64_t row = 0; row < rows; ++row) {
      std::string& text = out[static_cast<std::size_t>(row)];
      std::optional<std::string> bytes = arrow_cell_single_value(array, row, key.types[k]);
      if (!bytes) {
        text += "N;";
      } else {
        text += fmt::format("{}:", bytes->size());
        text += *bytes;
      }
    }
  }
  return out;
}

Result<std::vector<PreparedField>> prepare_spec(const PartitionSpec& spec, const Field& schema) {
  std::vector<PreparedField> out;
  // Every transform must place rows before any source column is looked at.
  for (const PartitionField& pf : spec.fields) {
    KS_TRY(check_transform(pf.transform));
    if (pf.transform.kind == TransformKind::Unknown) {
      return iceberg_codec_error(fmt::format("expected a supported partition transform to place a row, got {} on {}",
                                             transform_text(pf.transform), pf.name.view()));
    }
  }
  for (const PartitionField& pf : spec.fields) {
    KS_ASSIGN_OR_RETURN(PartitionSource found, find_partition_source(schema, pf.source_id));
    std::vector<int> path;
    const Field* level = &schema;
    for (const Text& name : found.path) {
      const std::span<const Field> children = level->dtype().struct_fields();
      const Field* next = nullptr;
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (children[i].name().view() == name.view()) {
          path.push_back(static_cast<int>(i));
          next = &children[i];
          break;
        }
      }
      if (next == nullptr) {
        return iceberg_codec_error(fmt::format("expected a nested partition source column {}, got none", quoted(name.view())));
      }
      level = next;
    }
    KS_ASSIGN_OR_RETURN(IcebergPrimitiveType source, iceberg_primitive_type(found.column.dtype()));
    KS_ASSIGN_OR_RETURN(IcebergPrimitiveType result, transform_result_primitive(pf.transform, source));
    out.push_back(PreparedField{&pf, std::move(path), source, result});
  }
  return out;
}

// Splits one conformed batch into the groups of its partition tuples. Each
// source column is dictionary-encoded and the transform runs once per
// distinct value; the rows are then placed by index arithmetic alone.
Status partition_batch(const std::shared_ptr<arrow::RecordBatch>& batch, std::span<const PreparedField> prepared,
                       GroupSet& groups) {
  if (batch->num_rows() == 0) return ok();
  if (prepared.empty()) {
    groups[""].batches.push_back(batch);
    return ok();
  }
  const int64_t rows = batch->num_rows();
  // Per field: the row's code among that field's distinct results.
  std::vector<std::vector<int32_t>> codes(prepared.size());
  std::vector<std::vector<std::optional<std::string>>> distinct(prepared.size());
  for (std::size_t f = 0; f < prepared.size(); ++f) {
    const PreparedField& p = prepared[f];
    arrow::compute::DictionaryEncodeOptions encode_options(arrow::compute::DictionaryEncodeOptions::ENCODE);
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> source_column, partition_source_column(*batch, p));
    if (source_column->type_id() == arrow::Type::DECIMAL32 || source_column->type_id() == arrow::Type::DECIMAL64) {
      // Distinct decimals are found at 128 bits, which the encoder takes.
      const auto& decimal = static_cast<const arrow::DecimalType&>(*source_column->type());
      auto wide = arrow::compute::Cast(*source_column, arrow::decimal128(decimal.precision(), decimal.scale()));
      if (!wide.ok()) return Error::arrow(wide.status());
      source_column = std::move(*wide);
    }
    auto encoded = arrow::compute::CallFunction("dictionary_encode", {source_column}, &encode_options);
    if (!encoded.ok()) return Error::arrow(encoded.status());
    auto dictionary_array = std::static_pointer_cast<arrow::DictionaryArray>(encoded->make_array());
    const arrow::Array& dictionary = *dictionary_array->dictionary();
    std::vector<int32_t> result_code(static_cast<std::size_t>(dictionary.length()));
    std::unordered_map<std::string, int32_t> seen;
    for (int64_t d = 0; d < dictionary.length(); ++d) {
      std::optional<std::string> source = arrow_cell_single_value(dictionary, d, p.source_type);
      if (!source && !dictionary.IsNull(d)) {
        return iceberg_codec_error(fmt::format("expected a value of Iceberg type {} to partition on, got {}",
                                               iceberg_primitive_text(p.source_type),
                                               dictionary.GetScalar(d).ValueOrDie()->ToString()));
      }
      std::optional<std::string_view> view;
      if (source) view = *source;
      KS_ASSIGN_OR_RETURN(std::optional<std::string> result, apply_transform(p.field->transform, p.source_type, view));
      std::string key = result ? "v" + *result : std::string("n");
      auto [it, inserted] = seen.emplace(std::move(key), static_cast<int32_t>(distinct[f].size()));
      if (inserted) distinct[f].push_back(std::move(result));
      result_code[static_cast<std::size_t>(d)] = it->second;
    }
    const arrow::Int32Array* indices = nullptr;
    std::shared_ptr<arrow::Array> cast_indices;
    if (dictionary_array->indices()->type_id() == arrow::Type::INT32) {
      indices = static_cast<const arrow::Int32Array*>(dictionary_array->indices().get());
    } else {
      auto cast = arrow::compute::Cast(*dictionary_array->indices(), arrow::int32());
      if (!cast.ok()) return Error::arrow(cast.status());
      cast_indices = *cast;
      indices = static_cast<const arrow::Int32Array*>(cast_indices.get());
    }
    codes[f].resize(static_cast<std::size_t>(rows));
    const int32_t* raw = indices->raw_values();
    for (int64_t r = 0; r < rows; ++r) codes[f][static_cast<std::size_t>(r)] = result_code[static_cast<std::size_t>(raw[r])];
  }
  // Combined tuple codes, then the rows of each tuple.
  std::unordered_map<std::string, std::vector<int32_t>> rows_of;
  std::vector<std::string> order;
  std::vector<int32_t> combined(static_cast<std::size_t>(rows), 0);
  std::unordered_map<uint64_t, int32_t> tuple_ids;
  std::vector<std::vector<int32_t>> tuple_rows;
  std::vector<std::vector<int32_t>> tuple_codes;
  uint64_t radix_ok = 1;
  for (auto& d : distinct) radix_ok = radix_ok * (d.size() + 1) > radix_ok ? radix_ok * (d.size() + 1) : UINT64_MAX;
  for (int64_t r = 0; r < rows; ++r) {
    uint64_t key = 0;
    for (std::size_t f = 0; f < prepared.size(); ++f) {
      key = key * (distinct[f].size() + 1) + static_cast<uint64_t>(codes[f][static_cast<std::size_t>(r)]);
    }
    auto [it, inserted] = tuple_ids.emplace(key, static_cast<int32_t>(tuple_rows.size()));
    if (inserted) {
      tuple_rows.emplace_back();
      std::vector<int32_t> c(prepared.size());
      for (std::size_t f = 0; f < prepared.size(); ++f) c[f] = codes[f][static_cast<std::size_t>(r)];
      tuple_codes.push_back(std::move(c));
    }
    tuple_rows[static_cast<std::size_t>(it->second)].push_back(static_cast<int32_t>(r));
  }
  for (std::size_t t = 0; t < tuple_rows.size(); ++t) {
    std::vector<std::optional<std::string>> values(prepared.size());
    for (std::size_t f = 0; f < prepared.size(); ++f) values[f] = distinct[f][static_cast<std::size_t>(tuple_codes[t][f])];
    Group& group = groups[group_key(values)];
    if (group.values.empty()) group.values = values;
    if (tuple_rows.size() == 1) {
      group.batches.push_back(batch);
      continue;
    }
    arrow::Int32Builder builder;
    if (auto s = builder.AppendValues(tuple_rows[t]); !s.ok()) return Error::arrow(s);
    std::shared_ptr<arrow::Array> take_indices;
    if (auto s = builder.Finish(&take_indices); !s.ok()) return Error::arrow(s);
    auto taken = arrow::compute::Take(batch, take_indices);
    if (!taken.ok()) return Error::arrow(taken.status());
    group.batches.push_back(taken->record_batch());
  }
  (void)rows_of;
  (void)order;
  (void)combined;
  return ok();
}

// Every file the write stored; removed unless the commit took them.
struct WrittenFiles {
  const Table* table = nullptr;
  std::vector<std::string> locations;
  bool committed = false;
  void remove_all() {
    for (const std::string& location : locations) {
      Result<IOBaseVariant> handle = open_in_table(*table, location);
      if (!handle) continue;
      if (Status removed = handle->remove(false); !removed) {
        KS_LOG(log::Level::Warn, log::targets::kIcebergStaging, "could not remove iceberg file {}: {}", location,
               removed.error().message());
      }
    }
    locations.clear();
  }
  ~WrittenFiles() {
    if (!committed) remove_all();
  }
};

std::string table_base(const Table& table) {
  std::string base(table.metadata.location.view());
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<PartitionFieldSummary> summarize(const std::vector<ManifestEntry>& entries, std::size_t f,
                                        const IcebergPrimitiveType& type, const DataType& dtype) {
  PartitionFieldSummary s;
  bool unordered = false;
  if (type.kind == IcebergKind::Float || type.kind == IcebergKind::Double) s.contains_nan = false;
  for (const ManifestEntry& e : entries) {
    std::optional<std::string> bytes = partition_value_bytes(e.data_file.partition[f], type);
    if (!bytes) {
      s.contains_null = true;
      continue;
    }
    if (!compare_iceberg_values(*bytes, *bytes, dtype)) {
      // NaN is counted, never a bound; other values without an order
      // leave the range unknown.
      const PartitionValue& value = e.data_file.partition[f];
      const bool nan = (std::holds_alternative<double>(value) && std::isnan(std::get<double>(value))) ||
                       (std::holds_alternative<float>(value) && std::isnan(std::get<float>(value)));
      if (nan) {
        s.contains_nan = true;
      } else {
        unordered = true;
      }
      continue;
    }
    if (!s.lower_bound) {
      s.lower_bound = *bytes;
      s.upper_bound = *bytes;
      continue;
    }
    auto lo = compare_iceberg_values(*bytes, *s.lower_bound, dtype);
    auto hi = compare_iceberg_values(*bytes, *s.upper_bound, dtype);
    if (!lo || !hi) {
      // Values that do not order give no range at all, never a wrong one.
      unordered = true;
      continue;
    }
    if (*lo == std::partial_ordering::less) s.lower_bound = *bytes;
    if (*hi == std::partial_ordering::greater) s.upper_bound = *bytes;
  }
  if (unordered) {
    s.lower_bound.reset();
    s.upper_bound.reset();
  }
  return s;
}

struct ManifestPlan {
  int32_t spec_id = 0;
  std::vector<ManifestEntry> entries;
};

// Writes a metadata file of the commit into the table: with staging on,
// into the call's staging folder first and then sent in one piece.
Status put_commit_file(const StagingRecord& staging, IOBaseVariant& target, const std::string& relative,
                       std::string_view bytes) {
  if (!staging.on()) return target.write_bytes(bytes);
  KS_ASSIGN_OR_RETURN(IOBaseVariant local, staging.staged_handle(relative));
  KS_TRY(local.write_bytes(bytes));
  return staging.upload(relative, target);
}

// Writes one manifest of entries of one spec and answers its list row.
Result<ManifestFile> store_manifest(const Table& table, WrittenFiles& written, const StagingRecord& staging,
                                    const ManifestPlan& plan, int64_t snapshot_id, int64_t sequence_number,
                                    const std::string& commit_id, int index) {
  const TableMetadata& m = table.metadata;
  KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(m));
  const PartitionSpec* spec = nullptr;
  for (const PartitionSpec& s : m.partition_specs) {
    if (s.spec_id == plan.spec_id) spec = &s;
  }
  if (spec == nullptr) {
    return iceberg_codec_error(fmt::format("expected a partition spec with id {}, got {} specs", plan.spec_id,
                                           m.partition_specs.size()));
  }
  KS_ASSIGN_OR_RETURN(std::string bytes, write_manifest(m.format_version, *schema, *spec, plan.entries));
  const std::string name = fmt::format("{}-m{}.avro", commit_id, index);
  const std::string location = fmt::format("{}/metadata/{}", table_base(table), name);
  const std::string relative = fmt::format("metadata/{}", name);
  KS_ASSIGN_OR_RETURN(IOBaseVariant handle, table.root.joinpath(relative));
  written.locations.push_back(location);
  KS_TRY(put_commit_file(staging, handle, relative, bytes));
  ManifestFile row;
  row.path = Text::copy_unchecked(location);
  row.length = static_cast<int64_t>(bytes.size());
  row.partition_spec_id = plan.spec_id;
  row.content = 0;
  row.sequence_number = sequence_number;
  int64_t min_seq = sequence_number;
  int32_t added = 0, existing = 0, deleted = 0;
  int64_t added_rows = 0, existing_rows = 0, deleted_rows = 0;
  // Carried-over entries bring the record counts of stored manifests, which
  // need not sum inside the counts' width.
  for (const ManifestEntry& e : plan.entries) {
    const std::string_view path = e.data_file.path.view();
    if (e.status == EntryStatus::Added) {
      ++added;
      if (__builtin_add_overflow(added_rows, e.data_file.record_count, &added_rows)) {
        return error_iceberg_total_i64("record count", path);
      }
    } else if (e.status == EntryStatus::Existing) {
      if (existing == std::numeric_limits<int32_t>::max()) {
        return iceberg_codec_error(fmt::format("expected fewer than {} existing files in a manifest, got {}",
                                               std::numeric_limits<int32_t>::max(), plan.entries.size()));
      }
      ++existing;
      if (__builtin_add_overflow(existing_rows, e.data_file.record_count, &existing_rows)) {
        return iceberg_codec_error(fmt::format("expected existing row count fitting i64, overflowed at {}", path));
      }
      if (e.sequence_number) min_seq = std::min(min_seq, *e.sequence_number);
    } else {
      ++deleted;
      if (__builtin_add_overflow(deleted_rows, e.data_file.record_count, &deleted_rows)) {
        return iceberg_codec_error(fmt::format("expected deleted row count fitting i64, overflowed at {}", path));
      }
    }
  }
  row.min_sequence_number = min_seq;
  row.added_snapshot_id = snapshot_id;
  row.added_files_count = added;
  row.existing_files_count = existing;
  row.deleted_files_count = deleted;
  row.added_rows_count = added_rows;
  row.existing_rows_count = existing_rows;
  row.deleted_rows_count = deleted_rows;
  KS_ASSIGN_OR_RETURN(Field partition_struct, partition_struct_field(*spec, *schema));
  for (std::size_t f = 0; f < spec->fields.size(); ++f) {
    const DataType& dtype = datatype::child_at(partition_struct, f)->dtype();
    KS_ASSIGN_OR_RETURN(IcebergPrimitiveType type, iceberg_primitive_type(dtype));
    KS_ASSIGN_OR_RETURN(PartitionFieldSummary s, summarize(plan.entries, f, type, dtype));
    row.partitions.push_back(std::move(s));
  }
  return row;
}

void add_count(std::vector<std::pair<Text, Text>>& summary, std::string_view key, int64_t value) {
  summary.emplace_back(Text::copy_unchecked(key), Text::copy_unchecked(fmt::format("{}", value)));
}

// A total of the current snapshot's summary: 0 without a current snapshot,
// nothing when the summary does not state it as a decimal number.
std::optional<int64_t> parent_total(const TableMetadata& m, std::string_view key) {
  if (!m.current_snapshot_id) return 0;
  for (const Snapshot& s : m.snapshots) {
    if (s.snapshot_id != *m.current_snapshot_id) continue;
    for (const auto& [k, v] : s.summary) {
      if (k.view() != key) continue;
      int64_t out = 0;
      const char* end = v.view().data() + v.view().size();
      auto [at, failed] = std::from_chars(v.view().data(), end, out);
      if (failed != std::errc() || at != end) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

struct ManifestTotals {
  std::optional<int64_t> files;
  std::optional<int64_t> rows;
};

// The live files and rows of a manifest list: added plus existing, summed
// over every manifest while each states both counts.
Result<ManifestTotals> manifest_totals(std::span<const ManifestFile> manifests) {
  ManifestTotals totals{int64_t{0}, int64_t{0}};
  for (const ManifestFile& manifest : manifests) {
    const std::string_view path = manifest.path.view();
    if (totals.rows && manifest.added_rows_count && manifest.existing_rows_count) {
      int64_t sum = *totals.rows;
      if (__builtin_add_overflow(sum, *manifest.added_rows_count, &sum) ||
          __builtin_add_overflow(sum, *manifest.existing_rows_count, &sum)) {
        return error_iceberg_total_i64("row count", path);
      }
      totals.rows = sum;
    } else {
      totals.rows.reset();
    }
    if (totals.files && manifest.added_files_count && manifest.existing_files_count) {
      int32_t sum = static_cast<int32_t>(*totals.files);
      if (__builtin_add_overflow(sum, *manifest.added_files_count, &sum) ||
          __builtin_add_overflow(sum, *manifest.existing_files_count, &sum)) {
        return error_iceberg_total_i32("file count", path);
      }
      totals.files = sum;
    } else {
      totals.files.reset();
    }
  }
  return totals;
}

}  // namespace

namespace {

Status write_rows(Table& table, arrow::RecordBatchReader& reader, WriteKind kind, const FilterPairs& filters,
                  const expression::Selector& merge_by, Compaction* compaction = nullptr, bool safe = false) {
  const TableMetadata& start = table.metadata;
  if (kind == WriteKind::Merge && start.format_version == FormatVersion::V3) {
    return Error::iceberg(Text::from_static(
        "merge is not supported for Iceberg format v3: rewritten rows cannot yet preserve their existing row IDs"));
  }
  if (kind == WriteKind::Compact && start.format_version == FormatVersion::V3) {
    return Error::iceberg(Text::from_static(
        "compaction is not supported for Iceberg format v3: rewritten rows cannot yet preserve their existing row "
        "IDs"));
  }
  KS_ASSIGN_OR_RETURN(const Field* schema_ptr, schema_by_id(start));
  const Field schema = *schema_ptr;
  KS_ASSIGN_OR_RETURN(const PartitionSpec* spec_ptr, partition_spec_by_id(start));
  const PartitionSpec spec = *spec_ptr;
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Schema> target, table_arrow_schema(schema));
  // Filters that cannot bind refuse the write before a row is read, whether
  // or not the table holds files they would be tested on.
  if (!filters.empty()) KS_TRY(bind_scan_filters(schema, filters, nullptr));
  KS_ASSIGN_OR_RETURN(std::vector<PreparedField> prepared, prepare_spec(spec, schema));
  KS_ASSIGN_OR_RETURN(WriteOptions options, resolve_write_options(explicit_options(table), start));
  const bool avro_files = options.data_mime_type.is(mime_type::KnownMime::Avro);
  // The rows of each written file follow the table's default sort order.
  KS_ASSIGN_OR_RETURN(const SortOrder* order, default_sort_order(start));
  KS_ASSIGN_OR_RETURN(WriteSortKeys sort_keys, write_sort_keys(*order, spec.fields, schema));
  if (!avro_files && !options.data_mime_type.is(mime_type::KnownMime::Parquet)) {
    return unwritable_data_format_error(options.data_mime_type);
  }

  std::optional<MatchKey> match_key;
  if (kind == WriteKind::Merge) {
    KS_ASSIGN_OR_RETURN(match_key, build_match_key(spec, schema, merge_by));
  }

  GroupSet groups;
  std::unordered_set<std::string> incoming_keys;
  std::vector<KeyRange> key_ranges;
  if (match_key) {
    const std::span<const Field> published =
        match_key->computed ? match_key->computed->output.dtype().struct_fields() : std::span<const Field>();
    for (std::size_t k = 0; k < match_key->columns.size(); ++k) {
      const auto at = static_cast<std::size_t>(match_key->columns[k]);
      KeyRange range;
      if (match_key->computed_part[k]) {
        // A computed key has the type of its value and no column whose
        // bounds could rule a file out.
        range.type = published[at].dtype();
        range.unusable = true;
        key_ranges.push_back(std::move(range));
        continue;
      }
      const Field* column = datatype::child_at(schema, at);
      range.type = column->dtype();
      Result<std::optional<int32_t>> id = field::field_parquet_field_id(*column);
      if (id && *id) range.field_id = **id;
      // Floating-point keys may hold NaN, which the extremes leave out.
      range.unusable = range.field_id == 0 || column->dtype().is_floating();
      key_ranges.push_back(std::move(range));
    }
  }
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (arrow::Status next = reader.ReadNext(&batch); !next.ok()) return Error::arrow(next);
    if (!batch) break;
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> conformed, conform_batch(*batch, target, safe, ExtraColumns::Refuse));
    if (kind == WriteKind::Merge && !filters.empty()) {
      // The filters choose the stored rows a merge may replace: an incoming
      // row outside them would be added beside the stored row of its key
      // that the filters keep out of reach.
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> outside, filter_batch_by_pairs(conformed, filters, false));
      if (outside->num_rows() > 0) {
        std::string asked, found;
        for (const auto& [name, text] : filters) {
          if (!asked.empty()) asked += ", ";
          asked += fmt::format("{}={}", name, text);
          std::shared_ptr<arrow::Array> column = outside->GetColumnByName(name);
          auto cell = column ? column->GetScalar(0) : arrow::Result<std::shared_ptr<arrow::Scalar>>(arrow::Status::Invalid(""));
          if (!found.empty()) found += ", ";
          found += fmt::format("{}={}", name, cell.ok() ? ((*cell)->is_valid ? (*cell)->ToString() : "null") : "?");
        }
        return iceberg_codec_error(
            fmt::format("expected every row to merge to match the filters {}, got one with {}", asked, found));
      }
    }
    if (match_key) {
      KS_ASSIGN_OR_RETURN(KeyColumns parts, key_columns(conformed, *match_key));
      std::vector<std::string> keys = row_keys(parts, conformed->num_rows(), *match_key);
      for (std::size_t row = 0; row < keys.size(); ++row) {
        if (incoming_keys.insert(std::move(keys[row])).second) continue;
        // Two incoming rows for one key leave no single row to take the
        // stored row's place.
        std::string named;
        for (std::size_t k = 0; k < parts.arrays.size(); ++k) {
          auto cell = parts.arrays[k]->GetScalar(static_cast<int64_t>(row));
          if (!named.empty()) named += ", ";
          named += fmt::format("{}={}", parts.names[k], cell.ok() ? (*cell)->ToString() : std::string("?"));
        }
        return iceberg_codec_error(
            fmt::format("expected each merge key once in the rows to merge, got {} more than once", named));
      }
      for (std::size_t k = 0; k < key_ranges.size(); ++k) {
        if (match_key->computed_part[k]) continue;
        KS_TRY(fold_key_range(key_ranges[k], *parts.arrays[k], match_key->types[k]));
      }
    }
    KS_TRY(partition_batch(conformed, prepared, groups));
  }

  // An overwrite replaces the live files the pairs may select; rows of those
  // files that the pairs do not select are written again beside the new ones.
  std::vector<LiveEntry> replaced;
  const std::optional<int64_t> planned_parent = start.current_snapshot_id;
  if (kind == WriteKind::Merge && planned_parent && !incoming_keys.empty()) {
    // A stored file is rewritten when one of its rows shares an incoming
    // row's match key: its other rows are written again beside the incoming
    // ones, and the incoming row takes the matched row's place.
    const Snapshot* parent = nullptr;
    for (const Snapshot& s : start.snapshots) {
      if (s.snapshot_id == *planned_parent) parent = &s;
    }
    if (parent != nullptr) {
      KS_ASSIGN_OR_RETURN(std::vector<LiveEntry> live, live_entries(table, *parent));
      for (KeyRange& range : key_ranges) {
        if (range.holds_value && (!range.lower || !range.upper)) range.unusable = true;
      }
      for (LiveEntry& entry : live) {
        if (!entry_may_match(entry, start, filters)) continue;
        // A file whose key bounds hold no incoming key keeps every row.
        if (!merge_may_touch_file(key_ranges, entry.entry.data_file)) continue;
        KS_ASSIGN_OR_RETURN(std::vector<std::shared_ptr<arrow::RecordBatch>> stored,
                            read_data_file_batches(table, entry.entry.data_file, entry.spec_id, target));
        bool matched = false;
        std::vector<std::shared_ptr<arrow::RecordBatch>> kept;
        for (const auto& batch : stored) {
          KS_ASSIGN_OR_RETURN(KeyColumns parts, key_columns(batch, *match_key));
          const std::vector<std::string> keys = row_keys(parts, batch->num_rows(), *match_key);
          arrow::BooleanBuilder keep;
          if (auto s = keep.Reserve(batch->num_rows()); !s.ok()) return Error::arrow(s);
          for (const std::string& k : keys) {
            const bool hit = incoming_keys.contains(k);
            matched = matched || hit;
            keep.UnsafeAppend(!hit);
          }
          std::shared_ptr<arrow::Array> mask;
          if (auto s = keep.Finish(&mask); !s.ok()) return Error::arrow(s);
          auto rest = arrow::compute::Filter(batch, mask);
          if (!rest.ok()) return Error::arrow(rest.status());
          kept.push_back(rest->record_batch());
        }
        if (!matched) continue;
        for (const auto& rest : kept) KS_TRY(partition_batch(rest, prepared, groups));
        replaced.push_back(std::move(entry));
      }
    }
  }
  if (kind == WriteKind::Compact && planned_parent) {
    // Files are grouped by the partitioning they were written under and their
    // partition values; a group holding several files, one of them below the
    // target size, is rewritten whole under the current partitioning, and every other
    // file stays.
    const uint64_t target_size = std::min<uint64_t>(options.target_file_size, INT64_MAX);
    const Snapshot* parent = nullptr;
    for (const Snapshot& s : start.snapshots) {
      if (s.snapshot_id == *planned_parent) parent = &s;
    }
    if (parent != nullptr) {
      KS_ASSIGN_OR_RETURN(std::vector<LiveEntry> live, live_entries(table, *parent));
      struct FileGroup {
        int32_t spec_id;
        std::vector<PartitionValue> values;
        std::vector<LiveEntry> entries;
      };
      std::vector<FileGroup> file_groups;
      for (LiveEntry& entry : live) {
        auto it = std::find_if(file_groups.begin(), file_groups.end(), [&](const FileGroup& g) {
          return g.spec_id == entry.spec_id && g.values == entry.entry.data_file.partition;
        });
        if (it == file_groups.end()) {
          file_groups.push_back(FileGroup{entry.spec_id, entry.entry.data_file.partition, {}});
          it = std::prev(file_groups.end());
        }
        it->entries.push_back(std::move(entry));
      }
      std::vector<LiveEntry> selected;
      for (FileGroup& group : file_groups) {
        const bool small = std::any_of(group.entries.begin(), group.entries.end(), [&](const LiveEntry& e) {
          return e.entry.data_file.file_size_in_bytes < static_cast<int64_t>(target_size);
        });
        if (group.entries.size() < 2 || !small) continue;
        // A group whose stored bytes need as many files of the target size
        // as it has would come back as many files: it stays.
        int64_t group_bytes = 0;
        for (const LiveEntry& e : group.entries) {
          const int64_t size = std::max<int64_t>(0, e.entry.data_file.file_size_in_bytes);
          group_bytes = group_bytes > INT64_MAX - size ? INT64_MAX : group_bytes + size;
        }
        const uint64_t needed = (static_cast<uint64_t>(group_bytes) + target_size - 1) / std::max<uint64_t>(1, target_size);
        if (needed >= group.entries.size()) continue;
        for (LiveEntry& entry : group.entries) selected.push_back(std::move(entry));
      }
      KS_ASSIGN_OR_RETURN(const int64_t rewrite_bytes, compacted_byte_size(selected));
      if (!selected.empty()) {
        KS_LOG(log::Level::Debug, log::targets::kIcebergTable, "compacting {}: rewriting {} files of {} bytes",
               masked_location(start), selected.size(), rewrite_bytes);
      }
      for (LiveEntry& entry : selected) {
        KS_ASSIGN_OR_RETURN(std::vector<std::shared_ptr<arrow::RecordBatch>> stored,
                            read_data_file_batches(table, entry.entry.data_file, entry.spec_id, target));
        for (const auto& batch : stored) KS_TRY(partition_batch(batch, prepared, groups));
        replaced.push_back(std::move(entry));
      }
    }
  }
  if (kind == WriteKind::Compact && replaced.empty()) {
    KS_LOG(log::Level::Info, log::targets::kIcebergTable,
           "compaction of {} found nothing to rewrite; no snapshot committed", masked_location(start));
    return ok();
  }
  if (kind == WriteKind::Overwrite && planned_parent) {
    const Snapshot* parent = nullptr;
    for (const Snapshot& s : start.snapshots) {
      if (s.snapshot_id == *planned_parent) parent = &s;
    }
    if (parent != nullptr) {
      KS_ASSIGN_OR_RETURN(std::vector<LiveEntry> live, live_entries(table, *parent));
      for (LiveEntry& entry : live) {
        if (!entry_may_match(entry, start, filters)) continue;
        if (!filters.empty()) {
          KS_ASSIGN_OR_RETURN(std::vector<std::shared_ptr<arrow::RecordBatch>> kept,
                              read_data_file_batches(table, entry.entry.data_file, entry.spec_id, target));
          for (const auto& batch : kept) {
            KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> rest, filter_batch_by_pairs(batch, filters, false));
            KS_TRY(partition_batch(rest, prepared, groups));
          }
        }
        replaced.push_back(std::move(entry));
      }
    }
  }

  WrittenFiles written;
  written.table = &table;
  // Declared after the written files: its folder goes first, whatever the
  // outcome.
  // One snapshot id for the whole call: the staging folder, every commit
  // attempt and the log lines name the same snapshot.
  const int64_t snapshot_id = new_snapshot_id();
  KS_ASSIGN_OR_RETURN(StagingRecord staging,
                      StagingRecord::open(options.staging, table_root_is_remote(table), snapshot_id));
  const std::string write_id = new_uuid_v4_text();
  std::vector<DataFile> added;
  int file_index = 0;
  KS_ASSIGN_OR_RETURN(Field partition_struct, partition_struct_field(spec, schema));
  // The data files are named in group order, written on up to
  // `write.parallelism` threads, and listed in group order whatever order
  // they finish in.
  struct FileJob {
    const Group* group;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    std::string relative;
    std::string location;
  };
  // A group is put in the sort order as a whole before it is cut, so that
  // its files hold consecutive runs of that order; groups sort in parallel.
  if (!sort_keys.keys.empty()) {
    std::vector<Group*> unsorted;
    for (auto& [key, group] : groups) {
      if (!group.batches.empty()) unsorted.push_back(&group);
    }
    std::vector<Status> sorted =
        parallel::scoped_claim_map(options.parallelism, unsorted.size(), [&](uint64_t i) -> Status {
          KS_ASSIGN_OR_RETURN(unsorted[i]->batches, sort_file_batches(unsorted[i]->batches, sort_keys));
          return ok();
        });
    for (Status& status : sorted) KS_TRY(std::move(status));
  }
  std::vector<FileJob> jobs;
  for (auto& [key, group] : groups) {
    if (group.batches.empty()) continue;
    std::string folder = "data";
    if (!prepared.empty()) {
      std::vector<IcebergPrimitiveType> types;
      for (const PreparedField& p : prepared) types.push_back(p.result_type);
      KS_ASSIGN_OR_RETURN(std::string path, partition_path(spec, types, group.values));
      folder += "/" + path;
    }
    // A group larger than the target size is cut into files of about that size.
    int chunk_index = 0;
    KS_ASSIGN_OR_RETURN(auto chunks, split_for_target_size(group.batches, options.target_file_size, target,
                                                           avro_files ? DataFileFormat::Avro : DataFileFormat::Parquet,
                                                           options.parquet_compression));
    for (auto& chunk : chunks) {
      const std::string name = fmt::format("{:05}-{}-{}.{}", file_index, chunk_index++, new_uuid_v4_text(),
                                           avro_files ? "avro" : "parquet");
      std::string relative = fmt::format("{}/{}", folder, name);
      std::string location = fmt::format("{}/{}", table_base(table), relative);
      written.locations.push_back(location);
      jobs.push_back(FileJob{&group, std::move(chunk), std::move(relative), std::move(location)});
    }
    ++file_index;
  }
  if (kind == WriteKind::Compact && jobs.size() >= replaced.size()) {
    // Rewriting would leave at least as many files as it replaces: the
    // table stays as it is rather than gain a snapshot that changes nothing.
    KS_LOG(log::Level::Info, log::targets::kIcebergTable,
           "compaction of {} found nothing to rewrite; no snapshot committed", masked_location(start));
    written.locations.clear();
    return ok();
  }
  const char* operation = kind == WriteKind::Append    ? "append"
                          : kind == WriteKind::Compact ? "replace"
                                                       : "overwrite";
  std::size_t group_count = 0;
  for (const auto& [key, group] : groups) group_count += group.batches.empty() ? 0 : 1;
  KS_LOG(log::Level::Debug, log::targets::kIcebergTable, "writing an iceberg {} snapshot {} to {} in {} partition groups",
         operation, snapshot_id, table.metadata.location.view(), group_count);
  // Threads the jobs leave idle encode the columns of each file: a write of
  // one large file spreads its columns over every thread.
  const uint64_t threads = std::max<uint64_t>(1, options.parallelism);
  const uint64_t encode_threads = threads / std::clamp<uint64_t>(jobs.size(), 1, threads);
  auto write_job = [&](const FileJob& job) -> Result<DataFile> {
    KS_ASSIGN_OR_RETURN(IOBaseVariant handle, file_in_table(table.root, job.relative));
    // Staged: written locally, then sent to the table in one piece.
    std::optional<IOBaseVariant> staged;
    if (staging.on()) {
      KS_ASSIGN_OR_RETURN(IOBaseVariant local, staging.staged_handle(job.relative));
      staged.emplace(std::move(local));
    }
    IOBaseVariant& target_handle = staged ? *staged : handle;
    KS_ASSIGN_OR_RETURN(DataFile file,
                        avro_files ? write_avro_data_file(target_handle, job.location, job.batches, target, schema)
                                   : write_parquet_data_file(target_handle, job.location, job.batches, target, schema,
                                                             encode_threads, options.parquet_compression));
    file.sort_order_id = sort_keys.order_id;
    if (staged) {
      staged.reset();
      KS_TRY(staging.upload(job.relative, handle));
    }
    for (std::size_t f = 0; f < prepared.size(); ++f) {
      file.partition.push_back(partition_value_of(job.group->values[f], prepared[f].result_type));
    }
    return file;
  };
  // After a job fails no further job is taken: the jobs not yet run are
  // dropped unwritten, and the failure of the lowest job is the answer.
  std::atomic<bool> job_failed{false};
  std::vector<std::optional<Result<DataFile>>> files = parallel::scoped_claim_map(
      options.parallelism, jobs.size(), [&](uint64_t i) -> std::optional<Result<DataFile>> {
        if (job_failed.load(std::memory_order_relaxed)) return std::nullopt;
        Result<DataFile> written_file = write_job(jobs[i]);
        if (!written_file) job_failed.store(true, std::memory_order_relaxed);
        return written_file;
      });
  for (std::optional<Result<DataFile>>& file : files) {
    if (!file) {
      return iceberg_codec_error("expected every partition group to be written, got one no writer took");
    }
    if (!*file) return std::move(file->error());
    added.push_back(std::move(**file));
  }
  (void)partition_struct;
  (void)write_id;

  if (added.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return error_iceberg_commit_file_count(added.size());
  }
  int64_t added_rows = 0, added_size = 0, removed_rows = 0, removed_size = 0;
  for (const DataFile& f : added) {
    if (__builtin_add_overflow(added_rows, f.record_count, &added_rows)) {
      return error_iceberg_total_i64("record count", f.path.view());
    }
    if (__builtin_add_overflow(added_size, f.file_size_in_bytes, &added_size)) {
      return error_iceberg_total_i64("file size", f.path.view());
    }
  }
  for (const LiveEntry& e : replaced) {
    if (__builtin_add_overflow(removed_rows, e.entry.data_file.record_count, &removed_rows)) {
      return error_iceberg_total_i64("record count", e.entry.data_file.path.view());
    }
    if (__builtin_add_overflow(removed_size, e.entry.data_file.file_size_in_bytes, &removed_size)) {
      if (kind == WriteKind::Compact) return error_iceberg_compacted_size(e.entry.data_file.path.view());
      return error_iceberg_total_i64("file size", e.entry.data_file.path.view());
    }
  }

  // Files the previous attempt wrote for its metadata, removed on a retry.
  std::vector<std::string> attempt_files;
  auto change = [&](const Table& current, bool rebased) -> Result<TableMetadata> {
    for (const std::string& location : attempt_files) {
      auto it = std::find(written.locations.begin(), written.locations.end(), location);
      if (it != written.locations.end()) {
        Result<IOBaseVariant> h = open_in_table(current, location);
        if (h) (void)h->remove(false);
        written.locations.erase(it);
      }
    }
    attempt_files.clear();
    const TableMetadata& m = current.metadata;
    if (m.format_version != FormatVersion::V1 && m.last_sequence_number == std::numeric_limits<int64_t>::max()) {
      return error_iceberg_last_sequence_number(m.last_sequence_number);
    }
    const int64_t sequence = m.format_version == FormatVersion::V1 ? 0 : m.last_sequence_number + 1;
    const std::string commit_id = new_uuid_v4_text();
    const std::size_t before = written.locations.size();

    std::vector<ManifestFile> rows;
    ManifestPlan fresh{spec.spec_id, {}};
    for (const DataFile& f : added) {
      ManifestEntry e;
      e.status = EntryStatus::Added;
      e.snapshot_id = snapshot_id;
      if (m.format_version != FormatVersion::V1) {
        e.sequence_number = std::nullopt;
        e.file_sequence_number = std::nullopt;
      }
      e.data_file = f;
      fresh.entries.push_back(std::move(e));
    }
    int index = 0;
    if (!fresh.entries.empty()) {
      KS_ASSIGN_OR_RETURN(ManifestFile row, store_manifest(current, written, staging, fresh, snapshot_id, sequence,
                                                           commit_id, index++));
      rows.push_back(std::move(row));
    }
    const Snapshot* parent = nullptr;
    if (m.current_snapshot_id) {
      for (const Snapshot& s : m.snapshots) {
        if (s.snapshot_id == *m.current_snapshot_id) parent = &s;
      }
    }
    if (parent != nullptr) {
      KS_ASSIGN_OR_RETURN(std::vector<ManifestFile> previous, snapshot_manifests(current, *parent));
      for (const ManifestFile& manifest : previous) {
        if (manifest.content != 0) {
          return row_application_refused("delete manifest", manifest.path.view());
        }
        if (replaced.empty()) {
          rows.push_back(manifest);
          continue;
        }
        KS_ASSIGN_OR_RETURN(std::vector<ManifestEntry> entries, read_manifest_entries(current, manifest));
        bool touched = false;
        ManifestPlan rewritten{manifest.partition_spec_id, {}};
        for (ManifestEntry& e : entries) {
          if (e.status == EntryStatus::Deleted) continue;
          if (m.format_version == FormatVersion::V1) {
            e.sequence_number = std::nullopt;
            e.file_sequence_number = std::nullopt;
          }
          bool gone = std::any_of(replaced.begin(), replaced.end(), [&](const LiveEntry& r) {
            return r.entry.data_file.path == e.data_file.path;
          });
          if (gone) {
            touched = true;
            e.status = EntryStatus::Deleted;
            e.snapshot_id = snapshot_id;
          } else {
            e = entry_as_existing(std::move(e));
          }
          rewritten.entries.push_back(std::move(e));
        }
        if (!touched) {
          rows.push_back(manifest);
          continue;
        }
        KS_ASSIGN_OR_RETURN(ManifestFile row, store_manifest(current, written, staging, rewritten, snapshot_id,
                                                             sequence, commit_id, index++));
        rows.push_back(std::move(row));
      }
    }
    std::optional<int64_t> first_row_id;
    if (m.format_version == FormatVersion::V3) first_row_id = m.next_row_id.value_or(0);
    KS_ASSIGN_OR_RETURN(ManifestListWrite list,
                        write_manifest_list(m.format_version, snapshot_id, m.current_snapshot_id, sequence,
                                            first_row_id, rows));
    const std::string list_name = fmt::format("snap-{}-1-{}.avro", snapshot_id, commit_id);
    const std::string list_location = fmt::format("{}/metadata/{}", table_base(current), list_name);
    const std::string list_relative = fmt::format("metadata/{}", list_name);
    KS_ASSIGN_OR_RETURN(IOBaseVariant list_handle, current.root.joinpath(list_relative));
    written.locations.push_back(list_location);
    KS_TRY(put_commit_file(staging, list_handle, list_relative, list.bytes));
    for (std::size_t i = before; i < written.locations.size(); ++i) attempt_files.push_back(written.locations[i]);

    Snapshot snapshot;
    snapshot.snapshot_id = snapshot_id;
    snapshot.parent_snapshot_id = m.current_snapshot_id;
    if (m.format_version != FormatVersion::V1) snapshot.sequence_number = sequence;
    snapshot.timestamp_ms = std::max(now_ms(), m.last_updated_ms);
    snapshot.manifest_list = Text::copy_unchecked(list_location);
    snapshot.schema_id = m.current_schema_id;
    if (first_row_id) {
      snapshot.first_row_id = first_row_id;
      int64_t advanced = 0;
      const int64_t next = list.next_row_id.value_or(*first_row_id);
      if (__builtin_sub_overflow(next, *first_row_id, &advanced)) {
        return error_iceberg_row_ids_advance(*first_row_id, next);
      }
      snapshot.added_rows = advanced;
    }
    std::vector<std::pair<Text, Text>>& summary = snapshot.summary;
    summary.emplace_back(Text::from_static("operation"),
                         kind == WriteKind::Append    ? Text::from_static("append")
                         : kind == WriteKind::Compact ? Text::from_static("replace")
                                                      : Text::from_static("overwrite"));
    add_count(summary, "added-data-files", static_cast<int64_t>(added.size()));
    add_count(summary, "added-records", added_rows);
    add_count(summary, "added-files-size", added_size);
    // The live totals are the manifests' own counts of added and existing
    // files and rows, so they hold whoever wrote the parent; a total that a
    // manifest does not state is left out.
    KS_ASSIGN_OR_RETURN(ManifestTotals totals, manifest_totals(rows));
    if (totals.files) add_count(summary, "total-data-files", *totals.files);
    if (totals.rows) add_count(summary, "total-records", *totals.rows);
    if (!replaced.empty()) {
      add_count(summary, "deleted-data-files", static_cast<int64_t>(replaced.size()));
      add_count(summary, "deleted-records", removed_rows);
      add_count(summary, "removed-files-size", removed_size);
    }
    // Bytes are not counted per manifest: the parent's total carries on, and
    // is left out when the parent states none.
    if (std::optional<int64_t> size = parent_total(m, "total-files-size")) {
      int64_t total = 0;
      if (!__builtin_add_overflow(*size, added_size, &total) && !__builtin_sub_overflow(total, removed_size, &total)) {
        add_count(summary, "total-files-size", total);
      }
    }
    add_count(summary, "total-delete-files", 0);
    add_count(summary, "total-position-deletes", 0);
    add_count(summary, "total-equality-deletes", 0);
    TableMetadata next = clone_table_metadata(m);
    KS_TRY(add_snapshot(next, std::move(snapshot)));
    (void)rebased;
    return next;
  };
  // A write that replaces files it planned against one snapshot is pinned.
  const bool pinned = kind != WriteKind::Append;
  KS_TRY(commit_table(table, change, pinned));
  written.committed = true;
  if (compaction != nullptr) {
    compaction->files_before = replaced.size();
    compaction->files_after = added.size();
    compaction->bytes_rewritten = removed_size;
    KS_LOG(log::Level::Info, log::targets::kIcebergTable, "compacted {}: {} files of {} bytes rewritten as {}",
           masked_location(start), replaced.size(), removed_size, added.size());
  }
  KS_LOG(log::Level::Info, log::targets::kIcebergTable,
         "wrote {} rows as {} iceberg data files ({} bytes) for the {} snapshot {} of {}", added_rows, added.size(),
         added_size, operation, snapshot_id, table.metadata.location.view());
  return ok();
}

}  // namespace

namespace {

// After a data commit: a compaction when the table asks for one every so
// many commits. The data commit stands whatever happens here, so a failure
// is logged, never returned.
void maybe_auto_compact(Table& table) {
  if (table.metadata.format_version == FormatVersion::V3) return;
  Result<IcebergOptions> merged = merge_table_options(explicit_options(table), table.metadata);
  if (!merged) {
    KS_LOG(log::Level::Warn, log::targets::kIcebergTable, "automatic compaction of {} skipped: {}",
           masked_location(table.metadata), merged.error().message());
    return;
  }
  const uint32_t interval = merged->compact_after_commits.value_or(0);
  if (interval == 0) return;
  uint32_t since = 0;
  for (auto it = table.metadata.snapshots.rbegin(); it != table.metadata.snapshots.rend(); ++it) {
    const bool replace = std::any_of(it->summary.begin(), it->summary.end(), [](const auto& p) {
      return p.first.view() == "operation" && p.second.view() == "replace";
    });
    if (replace) break;
    if (since < UINT32_MAX) ++since;
  }
  if (since < interval) return;
  Result<Compaction> done = compact_table(table);
  if (!done) {
    KS_LOG(log::Level::Warn, log::targets::kIcebergTable, "automatic compaction of {} failed after a committed write: {}",
           masked_location(table.metadata), done.error().message());
  }
}

}  // namespace

Status write_table(Table& table, arrow::RecordBatchReader& reader, WriteKind kind, const FilterPairs& filters) {
  if (kind == WriteKind::Merge) return iceberg_codec_error("expected the columns to merge on, got none");
  if (kind == WriteKind::Compact) {
    Result<Compaction> done = compact_table(table);
    if (!done) return std::move(done.error());
    return ok();
  }
  KS_TRY(write_rows(table, reader, kind, filters, {}));
  maybe_auto_compact(table);
  return ok();
}

Status merge_table(Table& table, arrow::RecordBatchReader& reader, const FilterPairs& filters,
                   const expression::Selector& merge_by, bool safe) {
  KS_TRY(write_rows(table, reader, WriteKind::Merge, filters, merge_by, nullptr, safe));
  maybe_auto_compact(table);
  return ok();
}

Result<Compaction> compact_table(Table& table) {
  KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(table.metadata));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Schema> arrow_schema, table_arrow_schema(*schema));
  auto empty = arrow::RecordBatchReader::Make({}, arrow_schema);
  if (!empty.ok()) return Error::arrow(empty.status());
  Compaction compaction;
  KS_TRY(write_rows(table, **empty, WriteKind::Compact, {}, {}, &compaction));
  return compaction;
}

Result<int64_t> compacted_byte_size(std::span<const LiveEntry> entries) {
  int64_t sum = 0;
  for (const LiveEntry& e : entries) {
    if (__builtin_add_overflow(sum, e.entry.data_file.file_size_in_bytes, &sum)) {
      return iceberg_codec_error(
          fmt::format("expected compacted byte size fitting i64, overflowed at {}", e.entry.data_file.path.view()));
    }
  }
  return sum;
}

}  // namespace kestrum::iceberg
