#pragma once
// Iceberg tables kept in a folder reached through any container handle: the
// layout of metadata versions (version hint, plain and gzip version files,
// claim files), opening a table, publishing the next version through the
// optimistic commit loop, creating a table, appending and overwriting record
// batches as Parquet data files with their column statistics, and scanning
// the live data files of a snapshot into one stream of record batches.
//
// A `Table` holds one published version; every change goes through
// `commit_table`, which replaces the held state only once the version file
// of the new version exists in storage.
//
// Thread-safety: a `Table` has no lock; the operation that changes it holds
// it exclusively. Nothing is locked between writers of one table: concurrent
// writers, in this process or in others, are ordered by the create-if-absent
// write of the version file (a claim-and-check where the store has none:
// the claim is written, the folder listed for rival files of the version,
// and the version file then asked for by name, since a listing may miss a
// name that comes or goes while it runs).
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/expression/selector.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/manifest.h"
#include "kestrum/iceberg/metadata.h"
#include "kestrum/iceberg/table_options.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/json/parser.h"
#include "kestrum/string/text.h"

namespace kestrum::expression {
class Term;
}  // namespace kestrum::expression

namespace kestrum::uri {
class Url;
}  // namespace kestrum::uri

namespace kestrum::iceberg {

using iobase::IOBaseVariant;

// ---- Layout -------------------------------------------------------------------

inline constexpr std::string_view kVersionHintName = "version-hint.text";

struct MetadataFile {
  Text name;
  uint32_t version = 0;
  std::optional<json::DocumentNode> document;
};

// The version a file name carries: "v{N}.metadata.json", "v{N}.gz.metadata.json"
// and the claim names "{N}-{uuid}[.gz].metadata.json".
std::optional<uint32_t> metadata_version_of_name(std::string_view name);
// A hint's text: white space trimmed, an optional "+", decimal digits.
std::optional<uint32_t> parse_version_hint(std::string_view bytes);
// A document's bytes, gunzipped when they begin with the gzip magic, read as
// JSON under the metadata document limits.
Result<json::DocumentNode> parse_metadata_bytes(std::string_view bytes);
// The current version of a metadata folder: the hint's version (walking
// forward while the next version file exists), else the newest version the
// listing shows. With `known` equal to what is found, no document is read.
Result<std::optional<MetadataFile>> find_metadata_file(const IOBaseVariant& folder, std::optional<uint32_t> known);
// The names in the folder that carry `version`, sorted bytewise.
Result<std::vector<std::string>> metadata_names_of_version(const IOBaseVariant& folder, uint32_t version);

Error no_metadata_error(const IOBaseVariant& handle);
Error version_overflow_error(uint32_t version);

// ---- Locations ----------------------------------------------------------------

// Backslashes as "/", and "scheme:/path" as "scheme:///path".
std::string normalize_location(std::string_view location);
// The location text a table at `url` records: the URL with the escapes of
// its path decoded, because readers of table metadata take a location as the
// literal path of the folder ("a b", never "a%20b"). Escapes of "/", "?",
// "#" and of control bytes stay, as does the whole URL text when the decoded
// path would not be UTF-8.
std::string table_location_of(const uri::Url& url);
// The location a table on a foreign filesystem records, one its peers
// resolve: the URI its folder was given, or the URI of its path under the
// filesystem's own scheme (file, s3, gs); none for other handles.
std::optional<std::string> peer_location_of(const IOBaseVariant& root);
// The path of `location` below the table's base location; a location outside
// it, or one whose rest holds a ".." segment, is refused.
Result<std::string> path_in_table(std::string_view base, std::string_view location);

// ---- Table --------------------------------------------------------------------

struct Table {
  TableMetadata metadata;
  IOBaseVariant root;
  Text metadata_file_name;
  uint32_t version = 0;
  // The explicit options every operation on this handle resolves first.
  std::optional<IcebergOptions> options{};
};

inline const IcebergOptions* explicit_options(const Table& table) {
  return table.options ? &*table.options : nullptr;
}

// "{location}/metadata/{name}" with the location's trailing "/" removed.
std::string metadata_location(const Table& table, std::string_view name);
std::string current_metadata_location(const Table& table);
// The handle of a file the metadata names by its full location.
Result<IOBaseVariant> open_in_table(const Table& table, std::string_view location);
// The handle of `relative` below `root`, its bytes taken as they stand: a
// folder segment "p=%2F" names the folder of that literal name on every
// handle kind, so that locations stored in the metadata and the files on
// storage agree the way other Iceberg readers join them.
Result<IOBaseVariant> join_in_table(const IOBaseVariant& root, std::string_view relative);
// The file at `relative` below `root`: as join_in_table, except that on an
// object store it is the object of that key whatever characters it holds.
Result<IOBaseVariant> file_in_table(const IOBaseVariant& root, std::string_view relative);

// A table, or the root handle back when the folder holds none.
using OpenOutcome = std::variant<Table, IOBaseVariant>;
Result<OpenOutcome> open_table_at(IOBaseVariant root);

// The table that holds a folder (the folder itself, or one of its parents
// through "key=value" folders and one "data" folder), with the partition
// pairs its path spells out, top down, their percent escapes decoded.
struct OwningTable {
  Table table;
  std::vector<std::pair<std::string, std::string>> partition_pairs;
};
Result<std::optional<OwningTable>> find_owning_table(const iobase::IOBase& handle);

// ---- Commits ------------------------------------------------------------------

// The clock, the random draw and the sleep of the commit loop.
struct CommitEnvironment {
  std::function<int64_t()> now_ms;
  std::function<uint64_t()> random;
  std::function<void(uint64_t)> sleep_ms;
};
const CommitEnvironment& default_commit_environment();

// Writes `metadata` as the table's next version: the claim file, the version
// file (created only if absent), then the hint. On success the table holds
// the new version. A version file that exists already is a Conflict.
Status publish_metadata(Table& table, TableMetadata metadata);

// The change a commit applies to the newest metadata; `rebased` tells a
// retry on a newer version. A pinned change refuses to be rebased.
using CommitChange = std::function<Result<TableMetadata>(const Table& table, bool rebased)>;
// Probes for newer versions, applies the change, publishes, and on a lost
// race waits (jittered, exponential) and retries within the settings: on
// the newer version when one was published, on the same one when the
// attempt only withdrew its claim before rival claims.
// `mends_settings`: a stored commit setting that does not read gives way to
// the defaults instead of refusing the commit (a change of properties).
Status commit_table(Table& table, const CommitChange& change, bool pinned, bool mends_settings = false);

// Sets, then removes, table properties as one new version: updates in order
// (a later value for the same key wins), then removals (a key the table does
// not hold removes nothing). Reserved names and empty keys are refused and
// nothing is published.
Status update_table_properties(Table& table, std::span<const std::pair<std::string, std::string>> updates,
                               std::span<const std::string> removes);

// ---- Creation -----------------------------------------------------------------

struct PartitionRequest {
  struct Field {
    Text source;  // top-level column name
    Transform transform;
    std::optional<Text> name;
  };
  std::vector<Field> fields;
  // A layout taken as it stands, in place of the fields.
  std::optional<PartitionSpec> spec;
};

// Writes version 1 of a new table under `root`: columns without field ids
// are numbered, the partition layout is bound to the schema.
Result<Table> create_table_at(IOBaseVariant root, Field schema, const PartitionRequest& partition,
                              FormatVersion version, std::vector<std::pair<Text, Text>> properties = {});

// ---- Writes -------------------------------------------------------------------

enum class WriteKind : uint8_t { Append, Overwrite, Merge, Compact };

// The equality pairs of a filtered read or overwrite: (column, value text).
using FilterPairs = std::vector<std::pair<std::string, std::string>>;

// Writes the batches of `reader` as data files of the current schema and
// spec and commits one snapshot: "append" keeps the live files; "overwrite"
// replaces the live files the pairs select (all with no pairs), keeping the
// rows of replaced files that the pairs do not select.
Status write_table(Table& table, arrow::RecordBatchReader& reader, WriteKind kind, const FilterPairs& filters);

// What one compaction did: the files read and replaced, the files written in
// their place, and the recorded size of the replaced files.
struct Compaction {
  uint64_t files_before = 0;
  uint64_t files_after = 0;
  int64_t bytes_rewritten = 0;
};
// Rewrites the partitions of the current spec that hold several files, one
// of them below the target file size, as new files in one "replace"
// snapshot; no row changes and every other file stays. Nothing to rewrite
// commits nothing. Refused on format version 3. Appends and merges run it on
// their own after every "write.auto-compact.commit-interval" commits.
Result<Compaction> compact_table(Table& table);

// The upsert: every incoming row replaces the stored rows whose match key
// (the identity partition columns, then the `merge_by` keys: plain column
// references, or expressions bound to the table schema) equals its own, and
// is added when there is none. Stored files holding a matched row
// are rewritten without it; every other file stays as it was. The pairs
// narrow the files the merge may touch. Incoming values that do not convert
// to the table's types fail the merge, or become null with `safe`. Refused
// on format version 3.
Status merge_table(Table& table, arrow::RecordBatchReader& reader, const FilterPairs& filters,
                   const expression::Selector& merge_by, bool safe = false);

// ---- Scans --------------------------------------------------------------------

struct LiveEntry {
  ManifestEntry entry;
  int32_t spec_id = 0;
};
// The sum of the planned data files' record counts, in plan order: a
// negative count, and a sum past the signed 64-bit range, are refused at the
// task's path. Every planned total (scans, table row counts) is this one.
Result<int64_t> planned_record_count(std::span<const ManifestEntry* const> planned);
// The sum of the entries' data file sizes; a sum past i64 is a Codec error
// naming the file at which it overflowed.
Result<int64_t> compacted_byte_size(std::span<const LiveEntry> entries);

// The manifests of a snapshot and their live data files; delete manifests
// and delete files are refused.
Result<std::vector<ManifestFile>> snapshot_manifests(const Table& table, const Snapshot& snapshot);
Result<std::vector<LiveEntry>> live_entries(const Table& table, const Snapshot& snapshot);

// The rows of a snapshot (the current one when absent) that the pairs
// select, cast to `root` (the snapshot's schema when absent).
Result<std::shared_ptr<arrow::RecordBatchReader>> scan_table(const Table& table,
                                                             std::optional<int64_t> snapshot_id,
                                                             const FilterPairs& filters,
                                                             std::optional<Field> root);

// The rows of the current snapshot that a predicate of the expression
// language selects, cast to `root` (the current schema when absent). The
// predicate may read columns `root` leaves out.
Result<std::shared_ptr<arrow::RecordBatchReader>> scan_table_matching(const Table& table,
                                                                      const expression::Term& predicate,
                                                                      std::optional<Field> root);

// New identifiers: a random (version 4) UUID text and a non-negative random
// snapshot id.
std::string new_uuid_v4_text();
int64_t new_snapshot_id();

}  // namespace kestrum::iceberg
