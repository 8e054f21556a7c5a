#pragma once
// The records the Python views of a table's files, plans and compactions
// hold: a data file with its partition tuple as typed values and its format
// as a MIME type, with its stable hash and total order; the stable hashes
// of a plan's counts and of a compaction's numbers.
//
// Every hash is XXH3-64 (seed 0) of a canonical feed written field by field:
// integers little-endian at their width, texts closed by 0xFF, byte strings
// behind their 8-byte length, optional values behind an 8-byte presence
// word, lists behind their 8-byte length. Statistics lists take part sorted
// by field id (a stable sort), so their stored order changes neither the
// hash nor the order.
//
// Thread-safety: pure functions over the caller's values.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/iceberg/manifest.h"
#include "kestrum/iceberg/partition.h"
#include "kestrum/mime_type/mime_type.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::iceberg {

struct Compaction;
struct ScanCounts;

struct DataFileRecord {
  int32_t content = 0;
  Text path;
  mime_type::MimeType mime_type = mime_type::KnownMime::Parquet;
  std::vector<Scalar> partition;
  int64_t record_count = 0;
  int64_t file_size_in_bytes = 0;
  std::vector<std::pair<int32_t, int64_t>> column_sizes;
  std::vector<std::pair<int32_t, int64_t>> value_counts;
  std::vector<std::pair<int32_t, int64_t>> null_value_counts;
  std::vector<std::pair<int32_t, int64_t>> nan_value_counts;
  std::vector<std::pair<int32_t, std::string>> lower_bounds;
  std::vector<std::pair<int32_t, std::string>> upper_bounds;
  std::optional<std::string> key_metadata;
  std::vector<int64_t> split_offsets;
  std::optional<std::vector<int32_t>> equality_ids;
  std::optional<int32_t> sort_order_id;
  std::optional<int64_t> first_row_id;
  std::optional<Text> referenced_data_file;
  std::optional<int64_t> content_offset;
  std::optional<int64_t> content_size_in_bytes;
};

// The MIME type of a manifest's format name ("PARQUET", "AVRO", "ORC",
// "PUFFIN", any ASCII case), and back.
Result<mime_type::MimeType> data_file_mime_type(std::string_view format);
std::string_view data_file_format_name(const mime_type::MimeType& mime);

// The record of a manifest's data file written under `spec` of a table with
// `schema`: each partition value typed by its field's transform result.
Result<DataFileRecord> data_file_record(const DataFile& file, const PartitionSpec& spec, const Field& schema);

uint64_t data_file_stable_hash(const DataFileRecord& file);
int compare_data_file_records(const DataFileRecord& a, const DataFileRecord& b);

// The five counts as one serie value (an i64 and four u64 values) through
// the scalar feed.
uint64_t scan_counts_stable_hash(const ScanCounts& counts);
// The three numbers, 8 bytes each.
uint64_t compaction_stable_hash(const Compaction& compaction);

}  // namespace kestrum::iceberg
