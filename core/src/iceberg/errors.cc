/*
 * Builds the error values of the Iceberg code: each function formats its arguments into a sentence
 * and wraps it, mostly through iceberg_codec_error. Nothing here checks a limit or raises
 * anything; the caller has already found the problem and returns the error itself. A few functions
 * at the end use another error kind, so callers that branch on the kind see those differently.
 * Names or paths of unbounded length can be shortened with quoted_within.
 */
#include "kestrum/iceberg/errors.h"

#include <fmt/format.h>

#include <limits>

#include "kestrum/error/quoted.h"
#include "kestrum/messages/excerpt.h"
#include "kestrum/messages/expected.h"

namespace kestrum::iceberg {

// The functions below pass a temporary formatted string as reason, which dies at the end of that
// statement, so the error has to hold its own copy of the text.
Error iceberg_codec_error(std::string_view reason) {
  return Error::codec(Word("iceberg"), 0, Text::copy_unchecked(reason));
}

namespace {
// These limits are only printed in messages; the checks that lead to them are made by the callers.
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
}  // namespace

Error error_iceberg_total_i32(std::string_view quantity, std::string_view location) {
  return iceberg_codec_error(fmt::format("expected total {} fitting i32, overflowed at {}", quantity, location));
}

Error error_iceberg_total_i64(std::string_view quantity, std::string_view location) {
  return iceberg_codec_error(fmt::format("expected total {} fitting i64, overflowed at {}", quantity, location));
}

Error error_iceberg_v1_manifest_entries(std::string_view path) {
  return iceberg_codec_error(fmt::format("expected fewer than {} entries in v1 direct manifest {}", kI32Max, path));
}

Error error_iceberg_v1_manifest_record_counts(std::string_view path) {
  return iceberg_codec_error(fmt::format("expected record counts fitting i64 in v1 direct manifest {}", path));
}

Error error_iceberg_row_ids_advance(int64_t previous, int64_t next) {
  return iceberg_codec_error(fmt::format("expected manifest-list row ids to advance from {}, got {}", previous, next));
}

Error error_iceberg_compacted_size(std::string_view path) {
  return iceberg_codec_error(fmt::format("expected compacted byte size fitting i64, overflowed at {}", path));
}

Error error_iceberg_format_version_utf8(std::string_view error) {
  return iceberg_codec_error(fmt::format("expected a UTF-8 manifest-list format-version, got {}", error));
}

Error error_iceberg_partition_spec_absent(int32_t spec_id) {
  return iceberg_codec_error(
      fmt::format("expected partition spec id {} among the table's partition specs, got none", spec_id));
}

Error error_iceberg_first_row_id(int64_t value) {
  return iceberg_codec_error(fmt::format("expected a non-negative first-row-id, got {}", value));
}

Error error_iceberg_added_rows(int64_t value) {
  return iceberg_codec_error(fmt::format("expected a non-negative added-rows, got {}", value));
}

Error error_iceberg_version_overflow(uint32_t version) {
  return iceberg_codec_error(fmt::format("cannot commit metadata after version {}: the version overflows u32", version));
}

Error error_iceberg_commit_file_count(uint64_t count) {
  return iceberg_codec_error(fmt::format("expected fewer than {} files in one commit, got {}", kI32Max, count));
}

Error error_iceberg_last_column_id(int32_t last_column_id) {
  return iceberg_codec_error(fmt::format("expected a last-column-id below {}, got {}", kI32Max, last_column_id));
}

Error error_iceberg_manifests_array(int64_t snapshot_id) {
  return iceberg_codec_error(fmt::format("expected a manifests array on snapshot {}", snapshot_id));
}

Error error_iceberg_null_order(int64_t order_id, uint64_t index) {
  return iceberg_codec_error(fmt::format("expected a null-order string on sort order {} field {}", order_id, index));
}

// The three terms are printed unsummed because their total does not fit the type, for instance
// 9223372036854775807 + 0 + 1.
Error error_iceberg_manifest_row_id_overflow(std::string_view path, int64_t first_row_id, int64_t existing_rows,
                                             int64_t added_rows) {
  return iceberg_codec_error(
      fmt::format("row id overflow for manifest {}: {} + {} + {}", path, first_row_id, existing_rows, added_rows));
}

Error error_iceberg_scan_row_id_overflow(std::string_view path, int64_t first_row_id, int64_t position) {
  return iceberg_codec_error(fmt::format("row id overflow for {}: {} + {}", path, first_row_id, position));
}

// The size is unsigned so that a value past the signed 64-bit range is printed as it is and not as
// a negative number.
Error error_iceberg_data_file_size(uint64_t size) {
  return iceberg_codec_error(fmt::format("expected a data file size fitting i64, got {}", size));
}

Error error_iceberg_last_sequence_number(int64_t last) {
  return iceberg_codec_error(fmt::format("expected last-sequence-number below {}, got {}", kI64Max, last));
}

// The position inside the map comes before the number of the entry, and both have the same type,
// so swapped arguments would compile. With index 2 and entry 5 the text reads map[2] of manifest
// entry 5.
Error error_iceberg_entry_value(std::string_view map, uint64_t index, uint64_t entry) {
  return iceberg_codec_error(fmt::format("expected a value in {}[{}] of manifest entry {}", map, index, entry));
}

Error error_iceberg_entry_count(std::string_view map, uint64_t index, uint64_t entry) {
  return iceberg_codec_error(fmt::format("expected an integer count in {}[{}] of manifest entry {}", map, index, entry));
}

// Takes 64 bits so that the value that failed to fit 32 bits can be shown whole, such as
// 2147483648.
Error error_iceberg_count_i32(std::string_view name, int64_t value) {
  return iceberg_codec_error(fmt::format("expected {} fitting i32, got {}", name, value));
}

// The limit comes first and the offending id second: (12, 5) reads as a fresh id expected above
// 12, got retired id 5.
Error error_iceberg_retired_field_id(int32_t last_column_id, int32_t field_id) {
  return iceberg_codec_error(
      fmt::format("expected a fresh field id above {}, got retired field id {}", last_column_id, field_id));
}

Error error_iceberg_negative_record_count(int64_t snapshot_id) {
  return iceberg_codec_error(
      fmt::format("expected snapshot {} manifests to carry a non-negative record count", snapshot_id));
}

Error error_iceberg_list_element(std::string_view path) {
  return iceberg_codec_error(fmt::format("expected a list \"element\" type on {}", path));
}

Error error_iceberg_map_key(std::string_view path) {
  return iceberg_codec_error(fmt::format("expected a map \"key\" type on {}", path));
}

Error error_iceberg_map_value(std::string_view path) {
  return iceberg_codec_error(fmt::format("expected a map \"value\" type on {}", path));
}

// The limit counts bytes of the source text, not of the output, which can be longer through the
// quotes, escapes and the ellipsis.
std::string quoted_within(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return quoted(text);
  // Reading text[cut] is in range because the text is longer than limit here. With limit 4 and
  // "abcéd", byte 4 is the second byte of é, so cut backs off to 3 and the result is "abc…".
  std::size_t cut = limit;
  // Back off continuation bytes so the cut falls on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out = quoted(text.substr(0, cut));
  // The quoted text ends in its closing quote, so inserting one place before the end puts the
  // ellipsis inside the quotes.
  out.insert(out.size() - 1, "\u2026");
  return out;
}

// This is a Parse error, not a Codec error like its neighbours, as the fault lies in the text of a
// type.
Error error_iceberg_decimal_scale_i8(int64_t scale) {
  return Error::parse(Word("iceberg type"), 0,
                      Text::copy_unchecked(fmt::format("expected a decimal scale that fits 8 bits, got {}", scale)));
}

// The searched name and the location are cut, while the names found are each quoted whole. An
// empty span is shown as [].
Error column_not_found_error(std::string_view name, std::span<const std::string_view> found, std::string_view at) {
  std::string list = "[";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) list += ", ";
    list += quoted(found[i]);
  }
  list += "]";
  return iceberg_codec_error(fmt::format("expected a column {} at {}, got {}", quoted_within(name), quoted_within(at), list));
}

Error merge_key_not_found_error(std::string_view name, std::span<const std::string_view> columns) {
  std::string listed;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += columns[i];
  }
  // An expected-got sentence whose expected part names the key and ends in
  // "; it has"; the got part lists the table's columns.
  std::string text = "expected a merge_by column the table schema declares, got " + quoted(name) + "; it has, got ";
  // The column list is appended through the excerpt writer, so a table with many columns does not
  // flood the message.
  messages::write_excerpt(text, listed);
  return Error::codec(Word("iceberg"), 0, Text::from_lossy(text));
}

// A Conflict rather than a Codec error, so callers can tell a lost race from bad metadata. Target
// 7, 3 conflicts and last seen 9 read as expected to commit version 7, got beaten 3 times; last
// saw version 9.
Error commit_gave_up_error(uint32_t target_version, uint32_t conflicts, uint32_t last_seen, std::string_view blocker) {
  std::string text = fmt::format("expected to commit version {}, got beaten {} times; last saw version {}",
                                 target_version, conflicts, last_seen);
  // With no blocker the clause is left out, so the message does not end in an empty name.
  if (!blocker.empty()) text += fmt::format("; blocked by {}", blocker);
  return Error::conflict(Word::from_static("Iceberg metadata commit"),
                         Word::from_static("concurrent Iceberg metadata commit"), Text::copy_unchecked(text));
}

Error row_application_refused(std::string_view kind, std::string_view manifest) {
  return Error::iceberg(Text::copy_unchecked(
      fmt::format("{} row application is not supported by kestrum scans (manifest: {})", kind, manifest)));
}

}  // namespace kestrum::iceberg
