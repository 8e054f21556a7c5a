#pragma once
// The Iceberg refusals: one family of small constructors, each formatting the
// few values its message names into a Codec error of the format "iceberg" at
// position 0. Callers return the error as the failure of the work under way.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::iceberg {

// The Codec error of the format "iceberg" at position 0 with `reason`.
Error iceberg_codec_error(std::string_view reason);

// Totals derived from a manifest list or from one write's data files that
// overflow: `quantity` says what was summed ("file count", "row count",
// "record count", "file size"), `location` where the sum overflowed.
Error error_iceberg_total_i32(std::string_view quantity, std::string_view location);
Error error_iceberg_total_i64(std::string_view quantity, std::string_view location);
// A v1 snapshot listing its manifests directly: an entry counter already at
// the 32-bit limit, or a running row count past the 64-bit range.
Error error_iceberg_v1_manifest_entries(std::string_view path);
Error error_iceberg_v1_manifest_record_counts(std::string_view path);
// A v3 commit whose manifest list's next row id cannot be told from the
// table's.
Error error_iceberg_row_ids_advance(int64_t previous, int64_t next);
// The recorded sizes of the files a compaction rewrites overflow.
Error error_iceberg_compacted_size(std::string_view path);
// A manifest-list format-version that is not UTF-8 text; the argument is
// the decoding failure's text.
Error error_iceberg_format_version_utf8(std::string_view error);
// No partition layout of the table has the id.
Error error_iceberg_partition_spec_absent(int32_t spec_id);
// A snapshot document's negative "first-row-id" or "added-rows".
Error error_iceberg_first_row_id(int64_t value);
Error error_iceberg_added_rows(int64_t value);
// A commit after metadata version 4294967295.
Error error_iceberg_version_overflow(uint32_t version);
// More than 2147483647 data files in one snapshot.
Error error_iceberg_commit_file_count(uint64_t count);
// A column is added while last-column-id is already 2147483647.
Error error_iceberg_last_column_id(int32_t last_column_id);
// A snapshot object whose "manifests" member is not an array.
Error error_iceberg_manifests_array(int64_t snapshot_id);
// A sort field whose "null-order" member is not a string.
Error error_iceberg_null_order(int64_t order_id, uint64_t index);
// The first row id of a v3 manifest plus its rows overflows.
Error error_iceberg_manifest_row_id_overflow(std::string_view path, int64_t first_row_id, int64_t existing_rows,
                                             int64_t added_rows);
// A file's first row id plus a row position overflows.
Error error_iceberg_scan_row_id_overflow(std::string_view path, int64_t first_row_id, int64_t position);
// A written data file larger than the signed 64-bit range.
Error error_iceberg_data_file_size(uint64_t size);
// A new snapshot while last-sequence-number is already the largest.
Error error_iceberg_last_sequence_number(int64_t last);
// An item of a manifest entry's count map without a value, or with one that
// is not a 64-bit integer count.
Error error_iceberg_entry_value(std::string_view map, uint64_t index, uint64_t entry);
Error error_iceberg_entry_count(std::string_view map, uint64_t index, uint64_t entry);
// A manifest-list file count above the 32-bit range.
Error error_iceberg_count_i32(std::string_view name, int64_t value);
// A candidate schema reusing a field id that no current field carries.
Error error_iceberg_retired_field_id(int32_t last_column_id, int32_t field_id);
// A manifest of the snapshot reporting a negative record count.
Error error_iceberg_negative_record_count(int64_t snapshot_id);

// A list type of a schema document without its "element" type; `path` names
// the list field as the message shows it.
Error error_iceberg_list_element(std::string_view path);
// A map type without its "key" or "value" type.
Error error_iceberg_map_key(std::string_view path);
Error error_iceberg_map_value(std::string_view path);

}  // namespace kestrum::iceberg

namespace kestrum::iceberg {

// `text` in double quotes with the escapes of a debug rendering, cut to its
// first `limit` bytes at a character boundary with "…" before the closing
// quote when anything was cut.
std::string quoted_within(std::string_view text, std::size_t limit = 64);

// A decimal type text whose scale does not fit 8 bits: a Parse error of the
// target "iceberg type".
Error error_iceberg_decimal_scale_i8(int64_t scale);

// A column path naming no column: the name and the location quoted and cut
// to 64 bytes, then the names found there as a bracketed list.
Error column_not_found_error(std::string_view name, std::span<const std::string_view> found, std::string_view at);
// A merge key that names no column of the table: the key quoted, then the
// table's column names in order, as a preview of at most 64 bytes.
Error merge_key_not_found_error(std::string_view name, std::span<const std::string_view> columns);

}  // namespace kestrum::iceberg

namespace kestrum::iceberg {

// The metadata commit gave up: its retries or its waiting budget are spent.
// A Conflict between an "Iceberg metadata commit" and a "concurrent Iceberg
// metadata commit", located by the version it tried to write, the conflicts
// it met and the last version it saw.
// `blocker`, when not empty, names what the last attempts withdrew before
// (the rival claims of the version).
Error commit_gave_up_error(uint32_t target_version, uint32_t conflicts, uint32_t last_seen,
                           std::string_view blocker = {});

// Row-level deletes are not applied: a live delete manifest or delete file
// ("delete manifest", "position-delete data file" or "equality-delete data
// file") refuses the read, naming the manifest that holds it.
Error row_application_refused(std::string_view kind, std::string_view manifest);

}  // namespace kestrum::iceberg
