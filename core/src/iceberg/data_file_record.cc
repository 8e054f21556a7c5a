// Data-file records of the Python views, their stable hashes and order, and
// the hashes of plan counts and compaction numbers.
#include "kestrum/error/try.h"
#include "kestrum/iceberg/data_file_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <string_view>

#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/record_feed.h"
#include "kestrum/iceberg/single_value.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/iceberg/table_files.h"
#include "kestrum/iceberg/table_plan.h"
#include "kestrum/iceberg/types.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/xxhash/scalar.h"

namespace kestrum::iceberg {
namespace {

using record::bytes_order;
using record::Feed;
using record::list_order;
using record::optional_order;
using record::value_order;

// Sorts pointers instead of copying the pairs, so the result is valid only while the given list
// lives and stays unchanged. Pairs that share an id keep their stored order among themselves.
template <class V>
std::vector<const std::pair<int32_t, V>*> by_field_id(const std::vector<std::pair<int32_t, V>>& pairs) {
  std::vector<const std::pair<int32_t, V>*> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(&p);
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// Both lists are put in field id order first, so {(2, 10), (1, 5)} and {(1, 5), (2, 10)} compare
// equal. Within a pair the id decides before the count: (1, 9) sorts before (2, 3).
int count_stats_order(const std::vector<std::pair<int32_t, int64_t>>& a,
                      const std::vector<std::pair<int32_t, int64_t>>& b) {
  return list_order(by_field_id(a), by_field_id(b), [](const auto* x, const auto* y) {
    if (int c = value_order(x->first, y->first); c != 0) return c;
    return value_order(x->second, y->second);
  });
}

// Bounds are compared as encoded bytes, which needs no column type but is not the order of the
// values: the int 256 is stored as 00 01 00 00 and so sorts before 1, stored as 01 00 00 00.
int bound_stats_order(const std::vector<std::pair<int32_t, std::string>>& a,
                      const std::vector<std::pair<int32_t, std::string>>& b) {
  return list_order(by_field_id(a), by_field_id(b), [](const auto* x, const auto* y) {
    if (int c = value_order(x->first, y->first); c != 0) return c;
    return bytes_order(x->second, y->second);
  });
}

}  // namespace

Result<mime_type::MimeType> data_file_mime_type(std::string_view format) {
  std::string upper(format);
  // The cast to unsigned char is required, since toupper is undefined for the negative values a
  // plain char can hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper == "PARQUET") return mime_type::MimeType(mime_type::KnownMime::Parquet);
  if (upper == "AVRO") return mime_type::MimeType(mime_type::KnownMime::Avro);
  if (upper == "ORC") return mime_type::MimeType(mime_type::KnownMime::Orc);
  if (upper == "PUFFIN") return mime_type::MimeType(mime_type::KnownMime::Puffin);
  // The message quotes the name as it was given, not its uppercase copy.
  return iceberg_codec_error(
      fmt::format("expected an Iceberg MIME type for Parquet, Avro, ORC, or Puffin, got {}", quoted_within(format)));
}

// The names are string literals, so the returned view stays valid without an owner. A type outside
// these four gives an empty view, which data_file_mime_type would refuse if it were passed back.
std::string_view data_file_format_name(const mime_type::MimeType& mime) {
  if (mime.is(mime_type::KnownMime::Avro)) return "AVRO";
  if (mime.is(mime_type::KnownMime::Orc)) return "ORC";
  if (mime.is(mime_type::KnownMime::Puffin)) return "PUFFIN";
  if (mime.is(mime_type::KnownMime::Parquet)) return "PARQUET";
  return {};
}

// The partition tuple is the part that needs work: its values carry no field types of their own
// and get them by position from the spec and schema. The other fields are copied over, apart from
// the format name, which becomes a MIME type. On an error no partial record is returned.
Result<DataFileRecord> data_file_record(const DataFile& file, const PartitionSpec& spec, const Field& schema) {
  DataFileRecord r;
  r.content = static_cast<int32_t>(file.content);
  r.path = file.path;
  KS_ASSIGN_OR_RETURN(r.mime_type, data_file_mime_type(file.file_format.view()));
  // Values are matched to spec fields by position alone, so a missing or extra value would shift
  // the rest onto the wrong types. Three values for a spec of two fields are refused here.
  if (file.partition.size() != spec.fields.size()) {
    return iceberg_codec_error(fmt::format("expected {} partition values for spec {}, got {}", spec.fields.size(),
                                           spec.spec_id, file.partition.size()));
  }
  KS_ASSIGN_OR_RETURN(Field partition, partition_struct_field(spec, schema));
  std::span<const Field> types;
  // This span points into partition, which has to stay alive through the loop. If the partition
  // field is not a struct the span stays empty, and the positions below become nulls.
  if (partition.tag() == datatype::DataTypeKindTag::Struct) types = partition.dtype().struct_fields();
  for (std::size_t i = 0; i < file.partition.size(); ++i) {
    // A null is pushed rather than skipped so that position i of the record still belongs to field
    // i of the spec.
    if (std::holds_alternative<std::monostate>(file.partition[i]) || i >= types.size()) {
      r.partition.push_back(Scalar::null());
      continue;
    }
    const DataType& dtype = types[i].dtype();
    std::optional<Scalar> value;
    // The value goes through its single-value bytes and back: encoded for the primitive type, then
    // decoded as dtype, which yields a Scalar of the field's own type. If the type is not
    // primitive or the value does not encode, value stays empty and the check below reports it.
    if (Result<IcebergPrimitiveType> type = iceberg_primitive_type(dtype)) {
      if (std::optional<std::string> bytes = partition_value_bytes(file.partition[i], *type)) {
        value = decode_iceberg_value(*bytes, dtype);
      }
    }
    if (!value) {
      return iceberg_codec_error(fmt::format("expected a partition value of type {} in {}", types[i].name().view(),
                                             file.path.view()));
    }
    r.partition.push_back(std::move(*value));
  }
  r.record_count = file.record_count;
  r.file_size_in_bytes = file.file_size_in_bytes;
  r.column_sizes = file.column_sizes;
  r.value_counts = file.value_counts;
  r.null_value_counts = file.null_value_counts;
  r.nan_value_counts = file.nan_value_counts;
  r.lower_bounds = file.lower_bounds;
  r.upper_bounds = file.upper_bounds;
  r.key_metadata = file.key_metadata;
  r.split_offsets = file.split_offsets;
  r.equality_ids = file.equality_ids;
  r.sort_order_id = file.sort_order_id;
  r.first_row_id = file.first_row_id;
  r.referenced_data_file = file.referenced_data_file;
  r.content_offset = file.content_offset;
  r.content_size_in_bytes = file.content_size_in_bytes;
  return r;
}

// The order and width of the fields fed here define the hash, so changing either changes the
// hashes of existing records. It covers the same fields as compare_data_file_records; a field
// added to the record belongs in both, or records that differ in the comparison could share a hash
// input.
uint64_t data_file_stable_hash(const DataFileRecord& f) {
  Feed feed;
  feed.i32(f.content);
  feed.text(f.path.view());
  feed.text(f.mime_type.text());
  feed.u64(f.partition.size());
  for (const Scalar& value : f.partition) scalar::scalar_hash_feed(value, feed);
  feed.i64(f.record_count);
  feed.i64(f.file_size_in_bytes);
  // The length before each list marks where it ends. Without it, column_sizes {(1, 5)} with empty
  // value_counts would feed the same numbers as empty column_sizes with value_counts {(1, 5)}.
  for (const auto* stats : {&f.column_sizes, &f.value_counts, &f.null_value_counts, &f.nan_value_counts}) {
    feed.u64(stats->size());
    for (const auto* p : by_field_id(*stats)) {
      feed.i32(p->first);
      feed.i64(p->second);
    }
  }
  for (const auto* stats : {&f.lower_bounds, &f.upper_bounds}) {
    feed.u64(stats->size());
    for (const auto* p : by_field_id(*stats)) {
      feed.i32(p->first);
      feed.bytes(p->second);
    }
  }
  feed.optional(f.key_metadata, [&](const std::string& v) { feed.bytes(v); });
  feed.u64(f.split_offsets.size());
  for (int64_t offset : f.split_offsets) feed.i64(offset);
  // An absent id list and an empty one hash differently, because the presence word is written
  // ahead of the length.
  feed.optional(f.equality_ids, [&](const std::vector<int32_t>& ids) {
    feed.u64(ids.size());
    for (int32_t id : ids) feed.i32(id);
  });
  feed.optional(f.sort_order_id, [&](int32_t v) { feed.i32(v); });
  feed.optional(f.first_row_id, [&](int64_t v) { feed.i64(v); });
  feed.optional(f.referenced_data_file, [&](const Text& v) { feed.text(v.view()); });
  feed.optional(f.content_offset, [&](int64_t v) { feed.i64(v); });
  feed.optional(f.content_size_in_bytes, [&](int64_t v) { feed.i64(v); });
  return feed.finish();
}

// Fields are compared in the order the hash feeds them, and the first difference decides. Content
// and path come first, so later fields matter only for records that agree on both.
int compare_data_file_records(const DataFileRecord& a, const DataFileRecord& b) {
  if (int c = value_order(a.content, b.content); c != 0) return c;
  if (int c = bytes_order(a.path.view(), b.path.view()); c != 0) return c;
  if (int c = bytes_order(a.mime_type.text(), b.mime_type.text()); c != 0) return c;
  if (int c = list_order(a.partition, b.partition, [](const Scalar& x, const Scalar& y) {
        return scalar::compare_scalars(x, y);
      });
      c != 0) {
    return c;
  }
  if (int c = value_order(a.record_count, b.record_count); c != 0) return c;
  if (int c = value_order(a.file_size_in_bytes, b.file_size_in_bytes); c != 0) return c;
  if (int c = count_stats_order(a.column_sizes, b.column_sizes); c != 0) return c;
  if (int c = count_stats_order(a.value_counts, b.value_counts); c != 0) return c;
  if (int c = count_stats_order(a.null_value_counts, b.null_value_counts); c != 0) return c;
  if (int c = count_stats_order(a.nan_value_counts, b.nan_value_counts); c != 0) return c;
  if (int c = bound_stats_order(a.lower_bounds, b.lower_bounds); c != 0) return c;
  if (int c = bound_stats_order(a.upper_bounds, b.upper_bounds); c != 0) return c;
  const auto bytes_cmp = [](const std::string& x, const std::string& y) { return bytes_order(x, y); };
  if (int c = optional_order(a.key_metadata, b.key_metadata, bytes_cmp); c != 0) return c;
  if (int c = list_order(a.split_offsets, b.split_offsets, value_order<int64_t>); c != 0) return c;
  if (int c = optional_order(a.equality_ids, b.equality_ids,
                             [](const std::vector<int32_t>& x, const std::vector<int32_t>& y) {
                               return list_order(x, y, value_order<int32_t>);
                             });
      c != 0) {
    return c;
  }
  if (int c = optional_order(a.sort_order_id, b.sort_order_id, value_order<int32_t>); c != 0) return c;
  if (int c = optional_order(a.first_row_id, b.first_row_id, value_order<int64_t>); c != 0) return c;
  if (int c = optional_order(a.referenced_data_file, b.referenced_data_file,
                             [](const Text& x, const Text& y) { return bytes_order(x.view(), y.view()); });
      c != 0) {
    return c;
  }
  if (int c = optional_order(a.content_offset, b.content_offset, value_order<int64_t>); c != 0) return c;
  // Every earlier field was equal by now, so a zero here means the records are equal in all
  // fields.
  return optional_order(a.content_size_in_bytes, b.content_size_in_bytes, value_order<int64_t>);
}

// The position of each count in the serie is part of the hash input, so swapping two pushes would
// change the hash of a plan whose two counts differ.
uint64_t scan_counts_stable_hash(const ScanCounts& counts) {
  scalar::Run items;
  items.push_back(Scalar::i64(counts.record_count));
  items.push_back(Scalar::u64(counts.files_planned));
  items.push_back(Scalar::u64(counts.files_skipped));
  items.push_back(Scalar::u64(counts.manifests_read));
  items.push_back(Scalar::u64(counts.manifests_skipped));
  const Scalar serie = Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make(std::move(items)));
  Feed feed;
  xxhash::hash_scalar(serie, feed);
  return feed.finish();
}

// The three numbers have a fixed width and are always present, so no lengths or separators are
// needed between them.
uint64_t compaction_stable_hash(const Compaction& compaction) {
  Feed feed;
  feed.u64(compaction.files_before);
  feed.u64(compaction.files_after);
  feed.i64(compaction.bytes_rewritten);
  return feed.finish();
}

}  // namespace kestrum::iceberg
