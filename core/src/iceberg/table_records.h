#pragma once
// The records of a folder that a table owns: the handle layer's reads, row
// counts and writes of such a folder served by the table, the folder's
// partition pairs standing for the partition values it selects.
//
// A read scans the table under the pairs (a pair naming no column of the
// current schema, or holding a value its column cannot take, is passed
// over), then applies the options' sections and bounds. A write shapes its
// rows by the options and commits them: appends and merges of a stream with
// no row commit nothing, an overwrite always commits once; with
// `commit_row_size` every that many rows are one commit (an overwrite
// replaces the rows under the pairs with its first commit and appends the
// rest).
//
// Thread-safety: pure functions over the caller's values.
#include <cstdint>
#include <span>

#include "kestrum/error/error.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/options/record_options.h"

namespace kestrum::iceberg {

// Hands the owning-table probe to the handle layer, for the whole process.
void install_owning_table_probe() noexcept;

// The pairs a scan can use: those naming a top-level column of `schema`
// whose type takes the value text ("null" always does).
FilterPairs usable_filter_pairs(const Field& schema, const FilterPairs& pairs);

// The planned total (planned_record_count) of live entries, in their order.
Result<int64_t> live_record_count(std::span<const LiveEntry> live);

// The rows of the table under the pairs: from the current snapshot's
// "total-records" without pairs (the record counts of its files when the
// summary has none), else from the planned files, or by reading them when
// a pair is not settled by an identity partition.
Result<uint64_t> table_row_count(const Table& table, const FilterPairs& pairs);

// The table's rows under the pairs, shaped by the options.
Result<std::shared_ptr<arrow::RecordBatchReader>> read_table_records(const Table& table, const FilterPairs& pairs,
                                                                     const options::RecordOptions& options);

// The commit plans of a streamed write into a table.
Status commit_plan_append(Table& table, std::shared_ptr<arrow::RecordBatchReader> source,
                          const options::RecordOptions& options);
Status commit_plan_merge(Table& table, const FilterPairs& pairs, std::shared_ptr<arrow::RecordBatchReader> source,
                         const options::RecordOptions& options);
Status commit_plan_overwrite(Table& table, const FilterPairs& pairs, std::shared_ptr<arrow::RecordBatchReader> source,
                             const options::RecordOptions& options);

}  // namespace kestrum::iceberg
