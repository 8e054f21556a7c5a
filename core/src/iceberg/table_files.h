#pragma once
// The pieces the table writes and scans share: the Arrow schema of a table
// schema, conforming batches to it, single values of Arrow cells, data files
// with their column statistics, and the manifests of a snapshot with the
// inherited snapshot ids and sequence numbers filled in.
//
// Thread-safety: pure functions over the caller's values.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/iceberg/types.h"
#include "kestrum/options/record_options.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::iceberg {

// The Arrow schema of a table schema, field ids as "PARQUET:field_id".
Result<std::shared_ptr<arrow::Schema>> table_arrow_schema(const Field& schema);

// What conform_batch does with a column of the batch that `target` lacks:
// stored files keep columns a later schema dropped, written batches must not
// bring columns the table does not have.
enum class ExtraColumns { Drop, Refuse };

// The batch with the columns of `target` in its order, matched by field id
// and then by name (ASCII case ignored), cast without loss, absent nullable
// columns as nulls. A value that does not convert fails the cast, or becomes
// null with `safe`.
Result<std::shared_ptr<arrow::RecordBatch>> conform_batch(const arrow::RecordBatch& batch,
                                                          const std::shared_ptr<arrow::Schema>& target,
                                                          bool safe = false, ExtraColumns extra = ExtraColumns::Drop);

// The batch of a stored data file with the columns of `target`: a file
// whose columns carry field ids has each column found by its id alone
// (renamed columns keep their values, and a column whose id the file lacks
// reads as nulls even when a stored column bears its name), through nested
// structs too; a file without any field id is matched by name as
// conform_batch does. Columns a later schema dropped are left out.
// An identity partition column the file does not store reads as the file's
// partition value, repeated to the batch's rows.
struct PartitionConstant {
  int32_t field_id = 0;
  Field column;
  scalar::Scalar value;
};
Result<std::shared_ptr<arrow::RecordBatch>> conform_stored_batch(const arrow::RecordBatch& batch,
                                                                 const std::shared_ptr<arrow::Schema>& target,
                                                                 std::span<const PartitionConstant> constants = {});

// The identity-partition values of a data file written under `spec_id`, one
// per top-level column of the current schema they stand for.
Result<std::vector<PartitionConstant>> partition_constants(const TableMetadata& metadata, int32_t spec_id,
                                                           const DataFile& file);

// A filter pair's value text as a one-cell array of `type`; "null" is the
// null cell, any other text is cast safely.
Result<std::shared_ptr<arrow::Array>> filter_pair_value(const std::string& text,
                                                        const std::shared_ptr<arrow::DataType>& type);

// The single-value bytes of one cell; nothing for null and for types
// without a single-value form.
std::optional<std::string> arrow_cell_single_value(const arrow::Array& array, int64_t row,
                                                   const IcebergPrimitiveType& type);
// The manifest form of a partition value given its single-value bytes.
PartitionValue partition_value_of(const std::optional<std::string>& bytes, const IcebergPrimitiveType& type);
// The single-value bytes of a manifest partition value.
std::optional<std::string> partition_value_bytes(const PartitionValue& value, const IcebergPrimitiveType& type);

enum class DataFileFormat { Parquet, Avro };

// The batches cut into runs that each encode as a data file of about
// `target` bytes: one run when their Arrow data is at most that; else a
// sample of the rows and its first half are encoded to tell a file's fixed
// part from its bytes per row, and the rows are shared evenly among as few
// runs as keep each within the target (a row per run when the target is no
// larger than the fixed part). Batches are sliced where a run ends.
Result<std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>> split_for_target_size(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, uint64_t target,
    const std::shared_ptr<arrow::Schema>& schema, DataFileFormat format,
    const options::ParquetCompression& compression = {});

// Writes the batches as one Parquet file through `handle` and answers its
// data file with the record count, size and column statistics of the footer.
// The columns of a large file are encoded on up to `encode_threads` threads,
// their pages compressed with `compression`.
Result<DataFile> write_parquet_data_file(IOBaseVariant& handle, std::string location,
                                         const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                         const std::shared_ptr<arrow::Schema>& schema, const Field& table_schema,
                                         uint64_t encode_threads = 1,
                                         const options::ParquetCompression& compression = {});

// Writes the batches as one Avro container through `handle` and answers its
// data file with the record count, size and the column statistics measured
// from the rows (value, null and NaN counts, bounds).
Result<DataFile> write_avro_data_file(IOBaseVariant& handle, std::string location,
                                      const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                      const std::shared_ptr<arrow::Schema>& schema, const Field& table_schema);

// The entries of a manifest with the manifest's snapshot id and sequence
// number inherited where the entry has none.
Result<std::vector<ManifestEntry>> read_manifest_entries(const Table& table, const ManifestFile& manifest);

}  // namespace kestrum::iceberg
