#include "kestrum/media/partition.h"
#include "kestrum/media/partition_projection.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/compute/exec.h>
#include <arrow/compute/row/grouper.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/mapped.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/arrow/values.h"
#include "kestrum/cast/apply.h"
#include "kestrum/cast/plan.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/field/arrow.h"
#include "kestrum/datatype/partition.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/derived.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/iobase/partition_columns.h"
#include "kestrum/iobase/partition_text.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/coded/coded.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/local_path.h"
#include "kestrum/local/names.h"
#include "kestrum/messages/expected.h"
#include "kestrum/media/local_target.h"
#include "kestrum/media/media.h"
#include "kestrum/media/text_handle.h"
#include "kestrum/uri/escape.h"
#include "kestrum/options/commit_splitter.h"
#include "kestrum/options/limited_reader.h"
#include "kestrum/options/shaping.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/serie/infer.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/text.h"
#include "kestrum/uri/url_path.h"

namespace kestrum::media {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using ReaderPtr = std::shared_ptr<arrow::RecordBatchReader>;
using options::RecordEncoding;

namespace {

Error arrow_error(const arrow::Status& status) { return arrow_bridge::error_from_arrow_status(status); }

Error invalid(std::string_view path, std::string reason) {
  return Error::invalid_record(Text::copy_unchecked(path), Text::copy_unchecked(reason));
}

std::string joined(std::span<const std::string> names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out.append(", ");
    out.append(name);
  }
  return out;
}

bool same_name_loosely(std::string_view a, std::string_view b) { return string::equal_ignoring_ascii_case(a, b); }

}  // namespace

// ---- Layout ----------------------------------------------------------------------

Result<std::string> partition_text(const scalar::Scalar& value) { return iobase::partition_value_text(value); }

std::string_view leaf_extension(const RecordOptions& options) noexcept {
  switch (options.encoding()) {
    case RecordEncoding::IpcStream: return "arrows";
    case RecordEncoding::Parquet: return "parquet";
    case RecordEncoding::Avro: return "avro";
    case RecordEncoding::Text: break;
  }
  return "txt";
}

std::string_view leaf_mime_text(const RecordOptions& options) noexcept {
  switch (options.encoding()) {
    case RecordEncoding::IpcStream: return "application/vnd.apache.arrow.stream";
    case RecordEncoding::Parquet: return "application/vnd.apache.parquet";
    case RecordEncoding::Avro: return "application/avro";
    case RecordEncoding::Text: break;
  }
  return "text/plain";
}

namespace {

PartitionKey location_partitions(const IOBase& handle, const std::optional<uri::Url>& root) {
  PartitionKey pairs;
  std::optional<uri::Url> location = handle.url();
  if (!location) return pairs;
  if (root) return iobase::leaf_pairs_below(*location, *root);
  return iobase::location_partition_texts(*location);
}

}  // namespace

Result<std::vector<std::string>> check_partition_columns(std::span<const IOBaseVariant> stored,
                                                         const std::optional<uri::Url>& root,
                                                         const RecordOptions& options) {
  std::vector<std::string> stored_columns;
  for (const IOBaseVariant& leaf : stored) {
    PartitionKey pairs = location_partitions(leaf, root);
    if (pairs.size() > stored_columns.size()) {
      stored_columns.clear();
      for (auto& pair : pairs) stored_columns.push_back(std::move(pair.first));
    }
  }
  std::vector<std::string> declared;
  if (const std::optional<field::Field>& field = options.common().field) {
    for (const field::Field& child : field->dtype().struct_fields()) {
      if (datatype::is_partition_field(child)) declared.emplace_back(child.name().view());
    }
  }
  if (!stored_columns.empty() && !declared.empty()) {
    bool same = stored_columns.size() == declared.size();
    for (size_t i = 0; same && i < declared.size(); ++i) same = same_name_loosely(stored_columns[i], declared[i]);
    if (!same) {
      return invalid("$", "expected the declared partition columns to match the ones this tree stores, [" +
                              joined(stored_columns) + "], got [" + joined(declared) + "]");
    }
  }
  return stored_columns.empty() ? declared : stored_columns;
}

Status check_partition_merge_keys(const RecordOptions& options, std::span<const std::string> partition_columns) {
  const std::vector<Text>& keys = options.common().merge_by.names();
  if (keys.empty() || partition_columns.empty()) return ok();
  for (const Text& key : keys) {
    bool matched = false;
    for (const std::string& column : partition_columns) matched = matched || same_name_loosely(key.view(), column);
    if (!matched) return ok();
  }
  return invalid("$.merge_by", "expected at least one merge key stored inside each partition leaf, got only partition "
                               "columns `" + options.common().merge_by.text() + "`, which are constant within a leaf");
}

// ---- Grouping ------------------------------------------------------------------------

namespace {

Error error_unreadable_partition(const arrow::Field& column, std::string_view detail) {
  std::string reason = "expected a partition column whose values a read takes back from their folder names, got " +
                       column.name() + " of type " + column.type()->ToString();
  reason.append(detail);
  return invalid("$." + column.name(), std::move(reason));
}

// The read's cast from a level's text back to the column's type (from its
// bytes for a binary column), none for a plain text column; a type that no
// text casts to (a list, a struct) would be written and never read, and is
// refused.
Result<std::shared_ptr<cast::ArrowCastPlan>> partition_read_plan(const std::shared_ptr<arrow::Field>& column) {
  Result<Field> target = field::field_from_arrow_field(column);
  if (!target) return error_unreadable_partition(*column, "");
  if (target->dtype().tag() == datatype::DataTypeKindTag::Utf8String) return nullptr;
  cast::CastOptions options;
  options.safe = true;
  const std::shared_ptr<arrow::DataType> source = target->dtype().is_binary() ? arrow::binary() : arrow::utf8();
  auto plan = cast::compile_cast_plan(arrow::field(column->name(), source, true), *target, options);
  if (!plan || (*plan)->root().kind == cast::PlanNodeKind::NullsOnly) return error_unreadable_partition(*column, "");
  return std::move(*plan);
}

}  // namespace

Result<PartitionResolution> resolve_partition_columns(const arrow::Schema& schema,
                                                      std::span<const std::string> partition_columns) {
  PartitionResolution resolution;
  for (const std::string& column : partition_columns) {
    int found = -1;
    for (int i = 0; i < schema.num_fields() && found < 0; ++i) {
      if (same_name_loosely(schema.field(i)->name(), column)) found = i;
    }
    if (found < 0) {
      std::string fields;
      for (int i = 0; i < schema.num_fields(); ++i) {
        if (i > 0) fields.append(", ");
        fields.append(schema.field(i)->ToString());
      }
      if (fields.size() > 64) {
        size_t cut = 64;
        while (cut > 0 && (static_cast<unsigned char>(fields[cut]) & 0xC0) == 0x80) --cut;
        fields.resize(cut);
        fields.append("…");
      }
      return invalid("$." + column, "expected partition column " + column + " among the written columns, got " + fields);
    }
    KS_ASSIGN_OR_RETURN(std::shared_ptr<cast::ArrowCastPlan> read, partition_read_plan(schema.field(found)));
    resolution.positions.push_back(found);
    resolution.reads.push_back(std::move(read));
    resolution.projection.push_back(PartitionProjectionStep{found, schema.field(found)});
  }
  return resolution;
}

namespace {

// The text of a column whose field carries one of the system's text, code or
// uuid kinds, through the system's own cast (a windows-1252 value decoded, a
// fixed value without its padding, a uuid hyphenated); nothing for others.
Result<std::optional<std::shared_ptr<arrow::Array>>> system_text(const arrow::Field& field,
                                                                 const std::shared_ptr<arrow::Array>& column) {
  using Out = std::optional<std::shared_ptr<arrow::Array>>;
  if (field.metadata() == nullptr || !field.metadata()->Contains(std::string(datatype::kArrowExtensionNameKey))) {
    return Out();
  }
  Result<Field> read = field::field_from_arrow_field(field.WithType(column->type()));
  if (!read) return Out();
  const DataType& dtype = read->dtype();
  if (!dtype.is_string() && !dtype.is_code() && dtype.tag() != datatype::DataTypeKindTag::Uuid) return Out();
  cast::CastOptions options;
  options.safe = false;
  auto plan = cast::compile_cast_plan(field.WithType(column->type()),
                                      field::new_field(read->name(), DataType::of(datatype::DataTypeKindTag::Utf8String),
                                                       true),
                                      options);
  if (!plan) return arrow_bridge::error_from_record_error(std::move(plan).error());
  auto text = cast::cast_column((*plan)->root(), column);
  if (!text) return arrow_bridge::error_from_record_error(std::move(text).error());
  return Out(std::move(*text));
}

// The partition texts of a column: the system's text for its own text, code
// and uuid kinds, a plain text column's own text, else the Arrow display; a
// null is "null".
Result<std::shared_ptr<arrow::StringArray>> render_partition_texts(const arrow::Field& field,
                                                                   const std::shared_ptr<arrow::Array>& column) {
  std::shared_ptr<arrow::Array> text;
  KS_ASSIGN_OR_RETURN(std::optional<std::shared_ptr<arrow::Array>> own, system_text(field, column));
  arrow::Result<arrow::Datum> cast =
      own ? arrow::Result<arrow::Datum>(arrow::Datum(*own)) : arrow::compute::Cast(column, arrow::utf8());
  if (cast.ok()) {
    text = cast->make_array();
  } else {
    // No cast to text: every value's own display.
    arrow::StringBuilder builder;
    for (int64_t r = 0; r < column->length(); ++r) {
      if (column->IsNull(r)) {
        if (arrow::Status s = builder.AppendNull(); !s.ok()) return arrow_error(s);
        continue;
      }
      arrow::Result<std::shared_ptr<arrow::Scalar>> value = column->GetScalar(r);
      if (!value.ok()) return arrow_error(value.status());
      if (arrow::Status s = builder.Append((*value)->ToString()); !s.ok()) return arrow_error(s);
    }
    if (arrow::Status s = builder.Finish(&text); !s.ok()) return arrow_error(s);
  }
  auto strings = std::static_pointer_cast<arrow::StringArray>(text);
  // Nulls become their text so that they group with each other.
  if (strings->null_count() > 0) {
    arrow::StringBuilder builder;
    if (arrow::Status s = builder.Reserve(strings->length()); !s.ok()) return arrow_error(s);
    for (int64_t r = 0; r < strings->length(); ++r) {
      arrow::Status s = strings->IsNull(r) ? builder.Append(kNullPartition.data(), kNullPartition.size())
                                           : builder.Append(strings->GetView(r));
      if (!s.ok()) return arrow_error(s);
    }
    std::shared_ptr<arrow::Array> filled;
    if (arrow::Status s = builder.Finish(&filled); !s.ok()) return arrow_error(s);
    strings = std::static_pointer_cast<arrow::StringArray>(filled);
  }
  return strings;
}

// Refuses a value whose folder text the read would not take back to a value
// (the read casts every text of a column through the resolution's plan); one
// row stands for each group.
Status check_texts_read_back(const arrow::RecordBatch& partitions, std::span<const std::string> partition_columns,
                             const PartitionResolution& resolution,
                             const std::vector<std::shared_ptr<arrow::StringArray>>& texts,
                             std::span<const uint32_t> rows) {
  for (size_t c = 0; c < partition_columns.size() && c < resolution.reads.size(); ++c) {
    const std::shared_ptr<cast::ArrowCastPlan>& read = resolution.reads[c];
    if (!read) continue;
    const std::shared_ptr<arrow::Array>& column = partitions.column(static_cast<int>(c));
    const bool bytes = read->root().source_type && read->root().source_type->id() == arrow::Type::BINARY;
    std::unique_ptr<arrow::ArrayBuilder> builder;
    if (bytes) {
      builder = std::make_unique<arrow::BinaryBuilder>();
    } else {
      builder = std::make_unique<arrow::StringBuilder>();
    }
    std::vector<std::string_view> shown;
    for (uint32_t r : rows) {
      if (column->IsNull(r)) continue;
      shown.push_back(texts[c]->GetView(r));
      arrow::Status added = bytes ? static_cast<arrow::BinaryBuilder&>(*builder).Append(shown.back())
                                  : static_cast<arrow::StringBuilder&>(*builder).Append(shown.back());
      if (!added.ok()) return arrow_error(added);
    }
    if (shown.empty()) continue;
    std::shared_ptr<arrow::Array> written;
    if (arrow::Status finished = builder->Finish(&written); !finished.ok()) return arrow_error(finished);
    ArrowResult<std::shared_ptr<arrow::Array>> back = cast::cast_column(read->root(), written);
    std::optional<size_t> lost;
    if (!back) {
      lost = 0;
    } else {
      for (int64_t i = 0; i < (*back)->length() && !lost; ++i) {
        if ((*back)->IsNull(i)) lost = static_cast<size_t>(i);
      }
    }
    if (lost) {
      const std::string_view text = shown[*lost];
      const std::string named = is_valid_utf8(text) ? std::string(text) : iobase::escaped_partition_text(text);
      return error_unreadable_partition(*partitions.schema()->field(static_cast<int>(c)),
                                        ", whose value " + named + " reads back as no value");
    }
  }
  return ok();
}

// The group of each row by the partition texts of its values, with the
// texts of one row per group: `texts` and `shown` hold the rows `shown_rows`
// name (group g's at shown_rows[g]); groups are numbered in the order their
// first rows come.
struct GroupIds {
  std::vector<uint32_t> ids;
  std::shared_ptr<arrow::RecordBatch> shown;
  std::vector<std::shared_ptr<arrow::StringArray>> texts;
  std::vector<uint32_t> shown_rows;
};

Result<std::vector<uint32_t>> consume_groups(const std::vector<arrow::Datum>& keys, int64_t rows, uint32_t& count) {
  std::vector<arrow::TypeHolder> types;
  for (const arrow::Datum& key : keys) types.emplace_back(key.type());
  arrow::Result<std::unique_ptr<arrow::compute::Grouper>> made = arrow::compute::Grouper::Make(types);
  if (!made.ok()) return arrow_error(made.status());
  arrow::compute::ExecBatch exec(keys, rows);
  arrow::Result<arrow::Datum> ids_datum = (*made)->Consume(arrow::compute::ExecSpan(exec));
  if (!ids_datum.ok()) return arrow_error(ids_datum.status());
  auto ids = std::static_pointer_cast<arrow::UInt32Array>(ids_datum->make_array());
  count = (*made)->num_groups();
  return std::vector<uint32_t>(ids->raw_values(), ids->raw_values() + ids->length());
}

Result<GroupIds> group_ids_by_text(const BatchPtr& partitions) {
  const int64_t rows = partitions->num_rows();
  GroupIds out;
  // The rows are grouped by their values first, where the grouper takes
  // their types, and the texts rendered for one row per value: a million
  // rows of ten values render ten texts, not a million. Values whose texts
  // are the same (a null and the text "null") are then one group, as the
  // texts would have grouped them.
  std::vector<arrow::Datum> values;
  for (int c = 0; c < partitions->num_columns(); ++c) values.emplace_back(partitions->column(c));
  uint32_t value_count = 0;
  Result<std::vector<uint32_t>> by_value = consume_groups(values, rows, value_count);
  BatchPtr shown = partitions;
  if (by_value) {
    std::vector<uint32_t> first(value_count, 0);
    for (int64_t r = rows - 1; r >= 0; --r) first[(*by_value)[static_cast<size_t>(r)]] = static_cast<uint32_t>(r);
    arrow::UInt32Builder builder;
    if (arrow::Status s = builder.AppendValues(first); !s.ok()) return arrow_error(s);
    std::shared_ptr<arrow::Array> indices;
    if (arrow::Status s = builder.Finish(&indices); !s.ok()) return arrow_error(s);
    arrow::Result<arrow::Datum> taken = arrow::compute::Take(partitions, indices);
    if (!taken.ok()) return arrow_error(taken.status());
    shown = taken->record_batch();
  }
  std::vector<arrow::Datum> keys;
  for (int c = 0; c < shown->num_columns(); ++c) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::StringArray> rendered,
                        render_partition_texts(*shown->schema()->field(c), shown->column(c)));
    keys.emplace_back(rendered);
    out.texts.push_back(std::move(rendered));
  }
  uint32_t count = 0;
  KS_ASSIGN_OR_RETURN(std::vector<uint32_t> by_text, consume_groups(keys, shown->num_rows(), count));
  out.shown_rows.assign(count, 0);
  for (int64_t r = shown->num_rows() - 1; r >= 0; --r) out.shown_rows[by_text[static_cast<size_t>(r)]] = static_cast<uint32_t>(r);
  if (by_value) {
    // Value groups are numbered by their first rows, so the text groups
    // they fold into keep the order of their first rows too.
    out.ids.resize(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) out.ids[static_cast<size_t>(r)] = by_text[(*by_value)[static_cast<size_t>(r)]];
  } else {
    out.ids = std::move(by_text);
  }
  out.shown = std::move(shown);
  return out;
}

BatchPtr drop_positions(const BatchPtr& batch, const std::vector<int>& positions) {
  if (positions.empty()) return batch;
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (int i = 0; i < batch->num_columns(); ++i) {
    if (std::find(positions.begin(), positions.end(), i) != positions.end()) continue;
    fields.push_back(batch->schema()->field(i));
    columns.push_back(batch->column(i));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), batch->schema()->metadata()), batch->num_rows(),
                                  std::move(columns));
}

}  // namespace

Result<std::vector<PartitionGroup>> group_partition_rows(const BatchPtr& batch,
                                                         std::span<const std::string> partition_columns,
                                                         const PartitionResolution& resolution) {
  std::vector<PartitionGroup> groups;
  if (partition_columns.empty()) {
    groups.push_back(PartitionGroup{PartitionKey{}, batch});
    return groups;
  }
  if (static_cast<uint64_t>(batch->num_rows()) > std::numeric_limits<uint32_t>::max()) {
    return invalid("$", "expected a batch addressable by u32 row indices, got one with more rows than that");
  }
  // The partition columns are read through the projection stream, as every
  // stream's are; the plan was resolved for this batch's own schema.
  BatchPtr partitions;
  {
    arrow::Result<ReaderPtr> one = arrow::RecordBatchReader::Make({batch}, batch->schema());
    if (!one.ok()) return arrow_error(one.status());
    PartitionProjectionStream projected(resolution.projection, std::move(one).ValueUnsafe());
    if (arrow::Status pulled = projected.ReadNext(&partitions); !pulled.ok()) return arrow_error(pulled);
  }
  KS_ASSIGN_OR_RETURN(GroupIds grouped, group_ids_by_text(partitions));
  const std::vector<uint32_t>& ids = grouped.ids;
  const std::vector<std::shared_ptr<arrow::StringArray>>& texts = grouped.texts;
  const std::shared_ptr<arrow::RecordBatch>& shown = grouped.shown;
  const uint32_t count = static_cast<uint32_t>(grouped.shown_rows.size());
  // `first_row`: the row of `shown` (and `texts`) that stands for each group.
  const std::vector<uint32_t>& first_row = grouped.shown_rows;
  // Rows of each group, in row order: a counting sort by group id, then one
  // take of the whole batch cut into a slice per group.
  std::vector<uint32_t> starts(count + 1, 0);
  for (uint32_t id : ids) ++starts[id + 1];
  for (uint32_t g = 0; g < count; ++g) starts[g + 1] += starts[g];
  KS_TRY(check_texts_read_back(*shown, partition_columns, resolution, texts, first_row));
  std::vector<int> dropped = resolution.positions;
  if (count == 1) {
    PartitionKey key;
    for (size_t c = 0; c < partition_columns.size(); ++c) {
      key.emplace_back(partition_columns[c], std::string(texts[c]->GetView(first_row[0])));
    }
    groups.push_back(PartitionGroup{std::move(key), drop_positions(batch, dropped)});
    return groups;
  }
  std::vector<uint32_t> order(static_cast<size_t>(batch->num_rows()));
  {
    std::vector<uint32_t> fill(starts.begin(), starts.end() - 1);
    for (int64_t r = 0; r < batch->num_rows(); ++r) order[fill[ids[static_cast<size_t>(r)]]++] = static_cast<uint32_t>(r);
  }
  arrow::UInt32Builder builder;
  if (arrow::Status s = builder.AppendValues(order); !s.ok()) return arrow_error(s);
  std::shared_ptr<arrow::Array> indices;
  if (arrow::Status s = builder.Finish(&indices); !s.ok()) return arrow_error(s);
  BatchPtr narrowed = drop_positions(batch, dropped);
  std::vector<BatchPtr> grouped_rows;
  grouped_rows.reserve(count);
  {
    arrow::Result<arrow::Datum> taken = arrow::compute::Take(narrowed, indices);
    if (!taken.ok()) return arrow_error(taken.status());
    BatchPtr sorted = taken->record_batch();
    for (uint32_t g = 0; g < count; ++g) grouped_rows.push_back(sorted->Slice(starts[g], starts[g + 1] - starts[g]));
  }
  for (uint32_t g = 0; g < count; ++g) {
    PartitionKey key;
    for (size_t c = 0; c < partition_columns.size(); ++c) {
      key.emplace_back(partition_columns[c], std::string(texts[c]->GetView(first_row[g])));
    }
    groups.push_back(PartitionGroup{std::move(key), std::move(grouped_rows[g])});
  }
  return groups;
}

BatchPtr drop_partition_columns(const BatchPtr& batch, const PartitionKey& pairs) {
  if (pairs.empty()) return batch;
  std::vector<int> positions;
  for (int i = 0; i < batch->num_columns(); ++i) {
    for (const auto& pair : pairs) {
      if (batch->schema()->field(i)->name() == pair.first) {
        positions.push_back(i);
        break;
      }
    }
  }
  return drop_positions(batch, positions);
}

Result<std::shared_ptr<arrow::RecordBatchReader>> with_partitions_reader(
    std::shared_ptr<arrow::RecordBatchReader> reader, const PartitionKey& pairs, const Field* root) {
  if (pairs.empty()) return reader;
  // One set of slots for the stream: each column's field, plan and value
  // are resolved once, for every batch.
  auto slots = std::make_shared<std::vector<iobase::PartitionSlot>>(iobase::partition_slots(pairs, root));
  arrow::Result<BatchPtr> empty = arrow::RecordBatch::MakeEmpty(reader->schema());
  if (!empty.ok()) return Error::arrow(empty.status());
  ArrowResult<BatchPtr> shape = iobase::widen_record_batch(*slots, *empty);
  if (!shape) return arrow_bridge::error_from_record_error(std::move(shape.error()));
  arrow_bridge::BatchMap step = [slots](const BatchPtr& batch) { return iobase::widen_record_batch(*slots, batch); };
  return arrow_bridge::mapped_reader(std::move(reader), (*shape)->schema(), std::move(step));
}

std::shared_ptr<arrow::RecordBatchReader> without_partitions_reader(std::shared_ptr<arrow::RecordBatchReader> reader,
                                                                    const PartitionKey& pairs) {
  if (pairs.empty()) return reader;
  std::shared_ptr<arrow::Schema> schema = reader->schema();
  arrow::Result<BatchPtr> empty = arrow::RecordBatch::MakeEmpty(schema);
  if (empty.ok()) schema = drop_partition_columns(*empty, pairs)->schema();
  arrow_bridge::BatchMap step = [pairs](const BatchPtr& batch) -> ArrowResult<BatchPtr> {
    return drop_partition_columns(batch, pairs);
  };
  return arrow_bridge::mapped_reader(std::move(reader), std::move(schema), std::move(step));
}

// ---- Leaves ---------------------------------------------------------------------------

std::string leaf_path(const StoredLeaves& stored, const PartitionKey& key, const RecordOptions& options) {
  if (auto found = stored.find(key); found != stored.end()) return found->second;
  std::string path;
  for (const auto& [column, text] : key) {
    path.append(iobase::partition_level_name(column, text));
    path.push_back('/');
  }
  path.append("part-0.");
  path.append(leaf_extension(options));
  return path;
}

Result<RecordOptions> derive_record_options(const RecordOptions& parent, const PartitionKey& key) {
  RecordOptions leaf = parent;
  options::CommonRecordSettings& common = leaf.common();
  // A bounded write encodes each leaf on the calling thread alone.
  const bool encoded_in_parallel =
      parent.encoding() == options::RecordEncoding::Parquet || parent.encoding() == options::RecordEncoding::Avro;
  if (encoded_in_parallel && common.max_row_size) common.encode_threads = 1;
  // A leaf's batches are cut from the caller's by the partitioning.
  common.input_held = false;
  common.max_row_size.reset();
  common.max_byte_size.reset();
  common.commit_row_size.reset();
  // The sections were applied to the whole stream before it was partitioned.
  common.filter = options::Filter();
  common.select = options::Selector();
  if (common.field) {
    std::vector<Text> names;
    for (const auto& pair : key) names.push_back(Text::copy_unchecked(pair.first));
    KS_ASSIGN_OR_RETURN(field::Field narrowed, datatype::field_without_children(*common.field, names));
    options::set_record_options_field(leaf, std::move(narrowed));
  }
  std::vector<Text> kept;
  for (const Text& merge_key : parent.common().merge_by.names()) {
    bool partition = false;
    for (const auto& pair : key) partition = partition || same_name_loosely(merge_key.view(), pair.first);
    if (!partition) kept.push_back(merge_key);
  }
  if (kept.size() != parent.common().merge_by.names().size()) {
    options::set_record_merge_by(leaf, kept.empty() ? expression::Selector() : expression::Selector::columns(std::move(kept)));
  }
  return leaf;
}

// ---- Retries -----------------------------------------------------------------------

namespace {

void sleep_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

std::atomic<RetryPause> retry_pause{&sleep_pause};

constexpr std::chrono::milliseconds kPauses[2] = {std::chrono::milliseconds(20), std::chrono::milliseconds(80)};

// Up to three tries of `step`, pausing between them; the last failure is
// the answer.
template <class Step>
auto with_retries(Step&& step) -> decltype(step()) {
  auto outcome = step();
  for (int attempt = 0; attempt < 2 && !outcome; ++attempt) {
    retry_pause.load()(kPauses[attempt]);
    outcome = step();
  }
  return outcome;
}

}  // namespace

void set_partition_retry_pause(RetryPause pause) noexcept { retry_pause.store(pause != nullptr ? pause : &sleep_pause); }

// ---- Scan ----------------------------------------------------------------------------

namespace {

// One folder of a surveyed tree: the entries that get a handle, in order
// (name, whether a folder), and for each folder among them what it holds
// (nothing when it could not be examined or is met again below itself).
struct SurveyedFolder {
  std::vector<std::pair<std::string, bool>> entries;
  std::vector<std::unique_ptr<SurveyedFolder>> below;
};

// Reads a local folder's entries for the survey, on the calling thread;
// false when the listing fails.
class FolderSurvey {
 public:
  explicit FolderSurvey(std::string_view mime) : mime_(mime) {}

  bool read(const std::string& path, const struct stat& at, std::set<std::pair<uint64_t, uint64_t>> ancestors,
            SurveyedFolder& out) {
    if (!ancestors.insert({static_cast<uint64_t>(at.st_dev), static_cast<uint64_t>(at.st_ino)}).second) return true;
    const std::string prefix = path.back() == '/' ? path : path + '/';
    if (!list(path, prefix, out.entries)) return false;
    out.below.resize(out.entries.size());
    std::vector<size_t> folders;
    for (size_t i = 0; i < out.entries.size(); ++i) {
      if (out.entries[i].second) folders.push_back(i);
    }
    auto read_below = [&](uint64_t k) {
      const size_t i = folders[k];
      const std::string child = prefix + out.entries[i].first;
      struct stat below;
      if (::stat(child.c_str(), &below) != 0) return true;
      auto folder = std::make_unique<SurveyedFolder>();
      if (!read(child, below, ancestors, *folder)) return false;
      out.below[i] = std::move(folder);
      return true;
    };
    for (uint64_t k = 0; k < folders.size(); ++k) {
      if (!read_below(k)) return false;
    }
    return true;
  }

 private:
  // The folders and the files that get a handle, in order; of the other
  // files only the first in order, which stands for the folder when no kept
  // file comes before it.
  bool list(const std::string& path, const std::string& prefix, std::vector<std::pair<std::string, bool>>& entries) {
    std::optional<std::string> first_other;
    DIR* listing = ::opendir(path.c_str());
    if (listing == nullptr) return errno == ENOENT;
    // Whether a name's media type is the encoding's depends only on the
    // text from its first dot on, which most files of a folder share.
    std::unordered_map<std::string, bool> candidates;
    auto is_candidate = [&](std::string_view name) {
      const std::size_t dot = name.find('.');
      if (dot == std::string_view::npos) return false;
      std::string suffix(name.substr(dot));
      if (auto known = candidates.find(suffix); known != candidates.end()) return known->second;
      std::optional<media_type::MediaType> guessed = iobase::media_type_from_path_extension(name);
      const bool candidate = guessed && guessed->base().text() == mime_;
      candidates.emplace(std::move(suffix), candidate);
      return candidate;
    };
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name(entry->d_name);
      if (name.empty() || name.front() == '.') continue;
      bool folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat linked;
        folder = ::stat((prefix + entry->d_name).c_str(), &linked) == 0 && S_ISDIR(linked.st_mode);
      }
      if (folder || name.find('=') != std::string_view::npos || is_candidate(name)) {
        entries.emplace_back(std::string(name), folder);
      } else if (!first_other || name < *first_other) {
        first_other.emplace(name);
      }
    }
    const bool failed = errno != 0;
    ::closedir(listing);
    if (failed) return false;
    if (first_other) {
      const bool preceded = std::any_of(entries.begin(), entries.end(), [&](const auto& kept) {
        return !kept.second && kept.first < *first_other;
      });
      if (!preceded) entries.emplace_back(std::move(*first_other), false);
    }
    std::sort(entries.begin(), entries.end());
    return true;
  }

  std::string_view mime_;
};

// A local tree is surveyed from its folders' entries, without a handle for
// every file others keep there: a handle is made for each file the
// encoding's media type may name, and for one file per folder and each file
// whose own name holds "=", which are all the partition pairs of the tree
// need, with every folder. Private names are passed by and a folder met again below itself is
// not walked twice, as the listing does. Nothing when the walk fails: the
// listing then answers. The other files of a folder cost one look at their
// name each: only the entries that get a handle are kept and put in order,
// and the folders of the top level are read side by side.
std::optional<std::vector<IOBaseVariant>> survey_local_tree(const std::string& root, std::string_view mime) {
  struct stat top;
  if (::stat(root.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return std::nullopt;
  SurveyedFolder tree;
  if (!FolderSurvey(mime).read(root, top, {}, tree)) return std::nullopt;
  std::vector<IOBaseVariant> handles;
  // Folders are listed as the listing lists them, before what they hold.
  auto emit = [&](auto&& self, const std::string& path, const SurveyedFolder& folder) -> bool {
    const std::string prefix = path.back() == '/' ? path : path + '/';
    for (size_t i = 0; i < folder.entries.size(); ++i) {
      const std::string child = prefix + folder.entries[i].first;
      Result<uri::Url> location = local::location_of_path(child);
      if (!location) return false;
      Result<IOBaseVariant> handle = local::local_handle_of(*location);
      if (!handle) return false;
      handles.push_back(std::move(*handle));
      if (folder.below[i] && !self(self, child, *folder.below[i])) return false;
    }
    return true;
  };
  if (!emit(emit, root, tree)) return std::nullopt;
  return handles;
}

}  // namespace

Result<StoredTree> scan_stored_partitions(const IOBase& folder, const RecordOptions& options) {
  std::optional<std::vector<IOBaseVariant>> surveyed;
  if (std::optional<std::string> root = local_folder_path(folder)) {
    surveyed = survey_local_tree(*root, leaf_mime_text(options));
  }
  KS_ASSIGN_OR_RETURN(std::vector<IOBaseVariant> listed, with_retries([&]() -> Result<std::vector<IOBaseVariant>> {
                        std::vector<IOBaseVariant> handles;
                        if (surveyed) {
                          handles = std::move(*surveyed);
                          surveyed.reset();
                          return handles;
                        }
                        iobase::HandleIterPtr listing = folder.ls(true, false);
                        while (std::optional<Result<IOBaseVariant>> item = listing->next()) {
                          if (!item->has_value()) return std::move(item->error());
                          handles.push_back(std::move(**item));
                        }
                        return handles;
                      }));
  std::optional<uri::Url> base = folder.url();
  KS_ASSIGN_OR_RETURN(std::vector<std::string> columns, check_partition_columns(listed, base, options));
  KS_TRY(check_partition_merge_keys(options, columns));
  const std::string_view mime = leaf_mime_text(options);
  std::vector<std::pair<std::optional<std::string>, IOBaseVariant>> kept;
  for (IOBaseVariant& handle : listed) {
    if (iobase::is_container_kind(handle.kind())) continue;
    if (handle.media_type().base().text() != mime) continue;
    std::optional<uri::Url> url = handle.url();
    kept.emplace_back(url ? std::optional<std::string>(url->to_string()) : std::nullopt, std::move(handle));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  StoredTree tree{options, {}, {}, {}, std::move(columns), {}, {}};
  for (auto& [text, handle] : kept) {
    std::string relative;
    std::optional<uri::Url> url = handle.url();
    if (url && base) {
      if (std::optional<std::vector<std::string>> segments = iobase::leaf_segments_below(*url, *base)) {
        for (const std::string& segment : *segments) {
          if (!relative.empty()) relative.push_back('/');
          relative.append(iobase::stored_segment_name(segment));
        }
        PartitionKey key = location_partitions(handle, base);
        if (tree.stored_leaves.try_emplace(key, relative).second) {
          tree.leaf_files.emplace(std::move(key), tree.stored_files.size());
        }
      }
    }
    tree.stored_paths.push_back(std::move(relative));
    tree.stored_files.push_back(std::move(handle));
  }
  tree.stored_read.assign(tree.stored_files.size(), false);
  return tree;
}

// ---- Writing leaves ---------------------------------------------------------------

namespace {

Result<ReaderPtr> one_batch(const BatchPtr& batch) {
  arrow::Result<ReaderPtr> reader = arrow::RecordBatchReader::Make({batch}, batch->schema());
  if (!reader.ok()) return Error::arrow(reader.status());
  return std::move(reader).ValueUnsafe();
}

// Whether the handle joins a name as URL path text, its escapes decoded (the
// local handles), rather than as the stored name itself (foreign
// filesystems, object stores, archives).
bool joins_url_text(const IOBase& handle) {
  const IOBase& storage = storage_beneath_wrappers(handle);
  return dynamic_cast<const local::LocalFolder*>(&storage) != nullptr ||
         dynamic_cast<const local::LocalPath*>(&storage) != nullptr ||
         dynamic_cast<const local::LocalFile*>(&storage) != nullptr;
}

// The leaf handle at `path` (stored names) below the folder, behind a media
// handle of the leaf's encoding where there is one; a path never leaves the
// folder.
Result<IOBaseVariant> leaf_handle(const IOBase& folder, const std::string& path, const RecordOptions& options) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    segments.push_back(std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The checks of the join of stored segments: none leaves the folder.
  for (std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
      return invalid("$", "expected a leaf path below the folder, got " + path);
    }
  }
  std::optional<IOBaseVariant> at;
  for (size_t i = 0; i < segments.size(); ++i) {
    const IOBase& base = at ? static_cast<const IOBase&>(*at) : folder;
    // A stored name's "%" escapes are part of the name: a handle that joins
    // URL text gets them escaped once more.
    const std::string name = joins_url_text(base)
                                 ? std::string(uri::percent_encode_component(Text::from_lossy(segments[i])).view())
                                 : std::string(segments[i]);
    KS_ASSIGN_OR_RETURN(IOBaseVariant joined, base.joinpath(name));
    // A folder level that does not exist yet is named as a folder, so that
    // the next level can be joined below it.
    const iobase::HandleKind kind = joined.handle_kind();
    const bool file_form = kind == iobase::HandleKind::LocalFile || kind == iobase::HandleKind::FsFile ||
                           kind == iobase::HandleKind::S3File || kind == iobase::HandleKind::ZipMember;
    if (i + 1 < segments.size() && file_form) {
      KS_ASSIGN_OR_RETURN(joined, base.joinpath(name + "/"));
    }
    at.emplace(std::move(joined));
  }
  IOBaseVariant leaf = std::move(*at);
  // A leaf is the file its name spells, also when the folder's own name
  // holds a glob character.
  if (leaf.handle_kind() == iobase::HandleKind::LocalPath) {
    if (const auto* named = dynamic_cast<const local::LocalPath*>(&leaf.held())) {
      KS_ASSIGN_OR_RETURN(std::unique_ptr<local::LocalFile> file, named->as_file());
      leaf = IOBaseVariant(iobase::HandleKind::LocalFile, std::move(file));
    }
  }
  const iobase::HandleKind leaf_kind = leaf.handle_kind();
  const bool leaf_file_form = leaf_kind == iobase::HandleKind::LocalFile || leaf_kind == iobase::HandleKind::FsFile ||
                              leaf_kind == iobase::HandleKind::S3File || leaf_kind == iobase::HandleKind::ZipMember;
  if (std::optional<uri::Url> named = leaf.url(); !leaf_file_form && named && uri::url_is_glob(*named)) {
    return invalid("$", "expected a leaf file below the folder, got the glob pattern " + named->to_string());
  }
  if (leaf.handle_kind() == iobase::HandleKind::Media) return leaf;
  if (options.encoding() == RecordEncoding::IpcStream || options.encoding() == RecordEncoding::Parquet) {
    return make_media(std::move(leaf), options);
  }
  return leaf;
}

enum class LeafWrite : uint8_t { Overwrite, Append, Merge };

Status write_leaf(IOBaseVariant& leaf, LeafWrite how, const BatchPtr& rows, const RecordOptions& options) {
  KS_ASSIGN_OR_RETURN(ReaderPtr reader, one_batch(rows));
  switch (how) {
    case LeafWrite::Overwrite: KS_TRY(leaf.overwrite_arrow_reader(std::move(reader), options)); break;
    case LeafWrite::Append: KS_TRY(leaf.append_arrow_reader(std::move(reader), options)); break;
    case LeafWrite::Merge: KS_TRY(leaf.merge_arrow_reader(std::move(reader), options)); break;
  }
  return leaf.flush();
}

// A leaf's failure says which leaf it is, unless its text already does.
// Failures of the storage itself (a full disk, a refused request) keep
// their kind, as a read's do.
Error naming_leaf(const IOBase& leaf, Error error) {
  if (error.kind() == ErrorKind::Io || error.kind() == ErrorKind::Remote) return error;
  std::optional<uri::Url> url = leaf.url();
  if (!url) return error;
  const std::string location = url->to_string();
  std::string text = error.message();
  if (text.find(location) != std::string::npos) return error;
  return Error::invalid_record(Text::copy_unchecked(location), Text::from_lossy(text));
}

// The root of stored file `i` read once (a header or a footer): a file that
// holds no container of the encoding (another format, a damaged file) is
// refused, named, before a write publishes anything over it.
Status read_stored_leaf(StoredTree& stored, size_t i) {
  if (i >= stored.stored_read.size() || stored.stored_read[i]) return ok();
  const IOBaseVariant& file = stored.stored_files[i];
  if (Result<std::optional<field::Field>> root = iobase::read_stored_root_field(file, stored.options); !root) {
    return naming_leaf(file, std::move(root).error());
  }
  stored.stored_read[i] = true;
  return ok();
}

// The stored leaves a batch's groups reach, each read before any is written.
Status read_reached_leaves(StoredTree& stored, const std::vector<PartitionGroup>& groups) {
  for (const PartitionGroup& group : groups) {
    if (auto found = stored.leaf_files.find(group.key); found != stored.leaf_files.end()) {
      KS_TRY(read_stored_leaf(stored, found->second));
    }
  }
  return ok();
}

// The options of a leaf an overwrite writes anew or empties: it takes the
// tree's new shape whatever root it stored, as every leaf the overwrite
// leaves behind does, so the tree reads as one dataset in every reader.
// What it stored was read before anything was published
// (check_stored_leaves).
Result<RecordOptions> replacing_leaf_options(const RecordOptions& parent, const PartitionKey& key) {
  KS_ASSIGN_OR_RETURN(RecordOptions leaf, derive_record_options(parent, key));
  options::set_record_options_field(leaf, std::nullopt);
  leaf.common().replace_stored_root = true;
  return leaf;
}

bool same_fields(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    if (a.field(i) != b.field(i) && !a.field(i)->Equals(*b.field(i), true)) return false;
  }
  return true;
}

// Empties the stored leaves this write did not reach: each stays in place
// holding the written leaf schema and no row, so the tree still reads as one
// dataset. A leaf outside the folder's own paths is cleared.
Status empty_unreached(StoredTree& stored, const IOBase& folder, const std::unordered_set<std::string>& written,
                       const std::shared_ptr<arrow::Schema>& schema) {
  for (size_t i = 0; i < stored.stored_paths.size(); ++i) {
    const std::string& path = stored.stored_paths[i];
    if (!path.empty() && written.contains(path)) continue;
    if (path.empty() || schema == nullptr) {
      if (i < stored.stored_files.size()) KS_TRY(stored.stored_files[i].clear());
      continue;
    }
    KS_ASSIGN_OR_RETURN(RecordOptions leaf_options, replacing_leaf_options(stored.options, PartitionKey{}));
    KS_ASSIGN_OR_RETURN(IOBaseVariant leaf, leaf_handle(folder, path, leaf_options));
    arrow::Result<ReaderPtr> none = arrow::RecordBatchReader::Make({}, schema);
    if (!none.ok()) return Error::arrow(none.status());
    if (Status emptied = leaf.overwrite_arrow_reader(std::move(none).ValueUnsafe(), leaf_options); !emptied) {
      return naming_leaf(leaf, std::move(emptied).error());
    }
    KS_TRY(leaf.flush());
  }
  return ok();
}

}  // namespace

Status write_partition_leaves(StoredTree& stored, const IOBase& folder, ReaderPtr reader, bool append) {
  const bool keyed = !stored.options.common().merge_by.names().empty();
  const bool replacing = !append && !keyed;
  std::unordered_set<std::string> written;
  std::shared_ptr<arrow::Schema> leaf_schema;
  std::shared_ptr<arrow::Schema> resolved_for;
  PartitionResolution resolution;
  for (;;) {
    BatchPtr batch;
    if (arrow::Status pulled = reader->ReadNext(&batch); !pulled.ok()) return arrow_error(pulled);
    if (batch == nullptr) break;
    if (batch->num_rows() == 0) continue;
    if (resolved_for == nullptr || (resolved_for != batch->schema() && !same_fields(*resolved_for, *batch->schema()))) {
      KS_ASSIGN_OR_RETURN(resolution, resolve_partition_columns(*batch->schema(), stored.partition_columns));
      resolved_for = batch->schema();
    }
    KS_ASSIGN_OR_RETURN(std::vector<PartitionGroup> groups,
                        group_partition_rows(batch, stored.partition_columns, resolution));
    if (!replacing) KS_TRY(read_reached_leaves(stored, groups));
    // The groups are written one leaf at a time, in the order of their
    // first rows, on this thread: each leaf's handle is made, written and
    // released before the next is made, and a failure ends the write with
    // the groups after it unwritten.
    for (PartitionGroup& group : groups) {
      std::string path = leaf_path(stored.stored_leaves, group.key, stored.options);
      const bool again = written.contains(path);
      KS_ASSIGN_OR_RETURN(RecordOptions leaf_options, replacing && !again
                                                          ? replacing_leaf_options(stored.options, group.key)
                                                          : derive_record_options(stored.options, group.key));
      options::set_record_options_field(leaf_options, std::nullopt);
      KS_ASSIGN_OR_RETURN(IOBaseVariant leaf, leaf_handle(folder, path, leaf_options));
      if (leaf_schema == nullptr) leaf_schema = group.batch->schema();
      written.insert(std::move(path));
      Status put = ok();
      if (!leaf_options.common().merge_by.names().empty()) {
        put = with_retries([&] { return write_leaf(leaf, LeafWrite::Merge, group.batch, leaf_options); });
      } else if (append || again) {
        put = write_leaf(leaf, LeafWrite::Append, group.batch, leaf_options);
      } else {
        put = with_retries([&] { return write_leaf(leaf, LeafWrite::Overwrite, group.batch, leaf_options); });
      }
      if (!put) return naming_leaf(leaf, std::move(put).error());
    }
  }
  if (replacing) KS_TRY(empty_unreached(stored, folder, written, leaf_schema));
  return ok();
}

Status publish_partitions(StoredTree& stored, const IOBase& folder, ReaderPtr reader) {
  std::shared_ptr<arrow::Schema> schema = reader->schema();
  KS_ASSIGN_OR_RETURN(reader, arrow_bridge::from_first_row(std::move(reader)));
  if (reader) return write_partition_leaves(stored, folder, std::move(reader), false);
  // No row: one schema-only leaf stays, the smallest stored path, else a new
  // leaf when the tree has no partition columns.
  PartitionKey key;
  std::string path;
  const std::string* smallest = nullptr;
  for (const auto& [stored_key, stored_path] : stored.stored_leaves) {
    if (smallest == nullptr || stored_path < *smallest) {
      smallest = &stored_path;
      key = stored_key;
    }
  }
  if (smallest != nullptr) {
    path = *smallest;
  } else if (stored.partition_columns.empty()) {
    path = leaf_path(stored.stored_leaves, key, stored.options);
  } else {
    std::string columns = joined(stored.partition_columns);
    return Error::invalid_record(Text::from_static("$"), messages::empty_partitioned_folder_message(columns));
  }
  ArrowResult<field::Field> root =
      arrow_bridge::field_from_arrow_schema(options::record_options_name(stored.options), *schema);
  if (!root) return arrow_bridge::error_from_record_error(std::move(root.error()));
  std::vector<Text> names;
  for (const std::string& column : stored.partition_columns) names.push_back(Text::copy_unchecked(column));
  KS_ASSIGN_OR_RETURN(field::Field leaf_root, datatype::field_without_children(*root, names));
  ArrowResult<std::shared_ptr<arrow::Schema>> leaf_schema = arrow_bridge::expect_tabular_field(leaf_root);
  if (!leaf_schema) return arrow_bridge::error_from_record_error(std::move(leaf_schema.error()));
  KS_ASSIGN_OR_RETURN(RecordOptions leaf_options, replacing_leaf_options(stored.options, key));
  KS_ASSIGN_OR_RETURN(IOBaseVariant leaf, leaf_handle(folder, path, leaf_options));
  arrow::Result<ReaderPtr> none = arrow::RecordBatchReader::Make({}, *leaf_schema);
  if (!none.ok()) return Error::arrow(none.status());
  if (Status emptied = leaf.overwrite_arrow_reader(std::move(none).ValueUnsafe(), leaf_options); !emptied) {
    return naming_leaf(leaf, std::move(emptied).error());
  }
  KS_TRY(leaf.flush());
  return empty_unreached(stored, folder, {path}, *leaf_schema);
}

// ---- Drivers --------------------------------------------------------------------------

namespace {

// The first commit of an overwrite, published leaf by leaf on every
// storage: each new leaf is written under a hidden name in its own folder and
// put in place whole, then the stored leaves the new rows no longer reach
// are emptied. Nothing else in or above the tree is moved or copied, so
// what others write into the folder meanwhile stays, and a reader listing
// the tree during the write may see some leaves new and others old.
Status publish_first_commit(StoredTree& stored, const IOBase& folder, ReaderPtr reader) {
  return publish_partitions(stored, folder, std::move(reader));
}

// Every stored leaf an overwrite rewrites or empties, which is each of them,
// has its root read before anything is published: a damaged leaf fails the
// write, named, and no leaf has changed.
Status check_stored_leaves(StoredTree& stored) {
  for (size_t i = 0; i < stored.stored_files.size(); ++i) KS_TRY(read_stored_leaf(stored, i));
  return ok();
}

// The stream shaped by the options' sections with its computed columns
// filled, and the options it is written with, its root field declared.
Result<std::pair<ReaderPtr, RecordOptions>> prepare_stream(ReaderPtr stream, const RecordOptions& options) {
  RecordOptions effective = options;
  KS_ASSIGN_OR_RETURN(stream, options::shape_record_reader(options, std::move(stream)));
  KS_ASSIGN_OR_RETURN(stream, options::limited_record_reader(options, std::move(stream)));
  // The rows take the declared root before they are grouped by partition,
  // as a single file's do: its types, the columns it computes (a partition
  // column by its transform above all), and the refusal of a null under a
  // column it requires, which no leaf could otherwise see.
  if (effective.common().field) {
    KS_ASSIGN_OR_RETURN(stream,
                        options::apply_write_cast(*effective.common().field, std::move(stream), effective.common().safe));
  }
  ArrowResult<field::Field> root =
      arrow_bridge::field_from_arrow_schema(options::record_options_name(effective), *stream->schema());
  if (!root) return arrow_bridge::error_from_record_error(std::move(root.error()));
  // The declared partition marks stay with the declared field; otherwise
  // the stream's own root is declared.
  if (!effective.common().field) options::set_record_options_field(effective, std::move(*root));
  return std::pair<ReaderPtr, RecordOptions>(std::move(stream), std::move(effective));
}

}  // namespace

Status write_partitioned_stream(const IOBase& folder, ReaderPtr stream, const RecordOptions& options, bool append) {
  KS_ASSIGN_OR_RETURN(StoredTree tree, scan_stored_partitions(folder, options));
  KS_ASSIGN_OR_RETURN(auto prepared, prepare_stream(std::move(stream), options));
  KS_ASSIGN_OR_RETURN(ReaderPtr shaped, arrow_bridge::from_first_row(std::move(prepared.first)));
  if (!shaped) return ok();
  KS_TRY(check_partition_merge_keys(prepared.second, tree.partition_columns));
  tree.options = std::move(prepared.second);
  options::CommitSplitter commits(std::move(shaped), options.common().commit_row_size);
  for (;;) {
    KS_ASSIGN_OR_RETURN(ReaderPtr commit, commits.next_commit());
    if (commit == nullptr) return ok();
    KS_TRY(write_partition_leaves(tree, folder, std::move(commit), append));
  }
}

Status overwrite_partitioned_stream(const IOBase& folder, ReaderPtr stream, const RecordOptions& options) {
  KS_ASSIGN_OR_RETURN(StoredTree tree, scan_stored_partitions(folder, options));
  KS_ASSIGN_OR_RETURN(auto prepared, prepare_stream(std::move(stream), options));
  tree.options = std::move(prepared.second);
  KS_TRY(check_partition_merge_keys(tree.options, tree.partition_columns));
  KS_TRY(check_stored_leaves(tree));
  ReaderPtr shaped = std::move(prepared.first);
  const std::shared_ptr<arrow::Schema> schema = shaped->schema();
  if (!options.common().commit_row_size) return publish_first_commit(tree, folder, std::move(shaped));
  options::CommitSplitter commits(std::move(shaped), options.common().commit_row_size);
  bool first = true;
  for (;;) {
    KS_ASSIGN_OR_RETURN(ReaderPtr commit, commits.next_commit());
    if (commit == nullptr) {
      if (!first) return ok();
      arrow::Result<ReaderPtr> none = arrow::RecordBatchReader::Make({}, schema);
      if (!none.ok()) return Error::arrow(none.status());
      return publish_first_commit(tree, folder, std::move(none).ValueUnsafe());
    }
    if (first) {
      KS_TRY(publish_first_commit(tree, folder, std::move(commit)));
      first = false;
    } else {
      KS_TRY(write_partition_leaves(tree, folder, std::move(commit), true));
    }
  }
}

}  // namespace kestrum::media
