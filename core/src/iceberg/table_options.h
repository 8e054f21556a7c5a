#pragma once
// The twelve options that tune a table's commits, writes and scans, and
// their resolution: an explicit record first, then the table property of the
// option's key, then the "ICEBERG:" property of the current schema's root
// field, then the option's default.
//
// An `IcebergOptions` record holds only values that were given to it; the
// defaults are applied by the resolution groups. Property texts are parsed
// strictly, and a bad text is an InvalidMetadataValue error naming the key
// under which it was found.
//
// Thread-safety: pure functions over immutable values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/error/error.h"
#include "kestrum/iceberg/metadata.h"
#include "kestrum/mime_type/mime_type.h"
#include "kestrum/options/record_options.h"
#include "kestrum/uri/uri.h"

namespace kestrum::iceberg {

// Where a commit stages its files: off, or a local folder ("file" URL).
struct WriteStaging {
  std::optional<uri::Url> folder;  // nothing means off

  bool off() const noexcept { return !folder.has_value(); }
  // "off", or the folder URL's text.
  std::string text() const;
  friend bool operator==(const WriteStaging& a, const WriteStaging& b);
};

struct IcebergOptions {
  std::optional<uint32_t> commit_retries;
  std::optional<uint64_t> commit_min_backoff_ms;
  std::optional<uint64_t> commit_max_backoff_ms;
  std::optional<uint64_t> commit_total_timeout_ms;
  std::optional<uint64_t> target_file_size;
  std::optional<uint64_t> read_parallelism;
  std::optional<uint64_t> read_parallel_min_files;
  std::optional<uint64_t> read_parallel_min_file_size;
  std::optional<uint64_t> write_parallelism;
  std::optional<WriteStaging> write_staging;
  std::optional<uint32_t> compact_after_commits;
  std::optional<mime_type::MimeType> data_mime_type;
};

inline constexpr uint32_t kDefaultCommitRetries = 4;
inline constexpr uint64_t kDefaultMinBackoffMs = 100;
inline constexpr uint64_t kDefaultMaxBackoffMs = 60000;
inline constexpr uint64_t kDefaultTotalTimeoutMs = 1800000;
inline constexpr uint64_t kDefaultTargetFileSize = 536870912;
inline constexpr uint64_t kDefaultParallelMinFiles = 2;
inline constexpr uint64_t kDefaultParallelMinFileSize = 65536;

struct CommitOptions {
  uint64_t min_backoff_ms = kDefaultMinBackoffMs;
  uint64_t max_backoff_ms = kDefaultMaxBackoffMs;
  uint64_t total_timeout_ms = kDefaultTotalTimeoutMs;
  uint32_t retries = kDefaultCommitRetries;
};

struct ReadOptions {
  uint64_t parallelism = 1;
  uint64_t parallel_min_files = kDefaultParallelMinFiles;
  uint64_t parallel_min_file_size = kDefaultParallelMinFileSize;
};

struct WriteOptions {
  uint64_t parallelism = 1;
  uint64_t target_file_size = kDefaultTargetFileSize;
  ReadOptions read;
  mime_type::MimeType data_mime_type = mime_type::KnownMime::Parquet;
  std::optional<WriteStaging> staging;
  // The page compression of Parquet data files: the table property
  // "write.parquet.compression-codec", zstd without it.
  options::ParquetCompression parquet_compression;
};

// How many processors this process may run on: the affinity count, 1 when
// the host cannot tell.
uint64_t available_processors();
// The read parallelism used when nothing sets one: the available processors,
// at most 8.
uint64_t default_read_parallelism();

// The text stored for an option key and the key it was found under: the
// table property, else the "ICEBERG:" property of the current schema root.
Result<std::optional<std::pair<std::string, std::string>>> table_option_text(const TableMetadata& metadata,
                                                                            std::string_view key);

// "off" in any ASCII case (white space trimmed), else a "file" folder URL
// read as URI text or as a local path.
Result<WriteStaging> parse_staging_text(std::string_view text);
Status check_staging_option(const WriteStaging& staging);
Status check_data_mime_type_option(const mime_type::MimeType& mime);
// The error of a writer asked for a data format it cannot encode.
Error unwritable_data_format_error(const mime_type::MimeType& mime);

// Each field: the explicit value, else the parsed property text; no defaults.
Result<IcebergOptions> merge_table_options(const IcebergOptions* explicit_options, const TableMetadata& metadata);

// The resolved groups, defaults applied. Thread counts that come from table
// properties are capped at the available processors; explicit ones are used
// as given.
Result<CommitOptions> resolve_commit_options(const IcebergOptions* explicit_options, const TableMetadata& metadata);
Result<ReadOptions> resolve_read_options(const IcebergOptions* explicit_options, const TableMetadata& metadata);
Result<WriteOptions> resolve_write_options(const IcebergOptions* explicit_options, const TableMetadata& metadata);
// The target file size with its default applied.
Result<uint64_t> resolved_target_file_size(const IcebergOptions* explicit_options, const TableMetadata& metadata);

}  // namespace kestrum::iceberg
