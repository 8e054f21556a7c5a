#pragma once
// RecordOptions: the settings one record read or write takes.
//
// A tagged union of four records, one per record encoding: Arrow IPC stream,
// Parquet, Avro and text/plain. Every record carries the common settings
// (row and byte bounds, the commit cadence of a streamed write, the declared
// root field and its name, the `where` and `select` sections, the merge keys,
// cast strictness and the coding level); Parquet and Avro add their own. The
// text record is the largest and lives in a heap block of its own.
//
// A RecordOptions is a value: copies share immutable parts (the selections,
// the name text, the declared field's block) and a change never shows through
// another copy. Invariant: a declared field is non-nullable and carries the
// options' name. One thread at a time may change a value.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/expression/selection.h"
#include "kestrum/field/field.h"
#include "kestrum/iomode/iomode.h"
#include "kestrum/mime_type/mime_type.h"
#include "kestrum/timezone/timezone.h"

namespace re2 {
class RE2;
}

namespace kestrum::options {

using expression::Filter;
using expression::Selector;
using field::Field;

// The settings every record encoding shares, with their defaults.
struct CommonRecordSettings {
  // The estimated byte bound at which a batch closes (text reads only).
  std::optional<uint64_t> batch_byte_size;
  // Rows per batch; positive when set.
  std::optional<uint64_t> batch_row_size;
  // Result rows in total, applied last: 0 answers the schema and no rows.
  std::optional<uint64_t> max_row_size;
  // Result bytes (Arrow in-memory, uncompressed); a non-zero bound always
  // lets one row through.
  std::optional<uint64_t> max_byte_size;
  // Rows per commit of a streamed write: absent publishes once at the end;
  // 0 is held so that the write can refuse it.
  std::optional<uint64_t> commit_row_size;
  // Threads the Parquet and Avro writers may encode on: the host's
  // processors when absent. Not a Python property.
  std::optional<uint64_t> encode_threads;
  // The batches of the write stay alive outside it until it ends (a table
  // or a frame held by the caller). Not a Python property.
  bool input_held = false;
  // An overwrite gives the file the rows' shape, whatever root it stores,
  // and leaves the check of what it stores to the caller (the leaves of a
  // partitioned overwrite, which take the tree's new shape). Not a Python
  // property.
  bool replace_stored_root = false;
  std::optional<Field> field;
  Filter filter;
  Selector select;
  Selector merge_by;
  Text name = Text::from_static("row");
  bool safe = false;
  uint8_t level = 6;
};

struct IpcOptions : CommonRecordSettings {};

enum class ParquetCodec : uint8_t { Uncompressed, Snappy, Gzip, Lzo, Brotli, Lz4, Zstd, Lz4Raw };

struct ParquetCompression {
  ParquetCodec codec = ParquetCodec::Zstd;
  // Meaningful for gzip, brotli and zstd only.
  int32_t level = 1;
  friend bool operator==(const ParquetCompression&, const ParquetCompression&) = default;
};

using KeyValueMetadata = std::vector<std::pair<Text, std::optional<Text>>>;

struct ParquetOptions : CommonRecordSettings {
  KeyValueMetadata key_value_metadata;
  ParquetCompression compression;
  // At least 1.
  uint64_t max_row_group_size = 1048576;
  // Threads a read may decode on: the host's processors when absent; below
  // 2 decodes on the calling thread. A bounded read always decodes there.
  std::optional<uint64_t> decode_threads;
  // Text and byte columns handed out as views (utf8_view, binary_view) by a
  // whole read without a declared field, filter, selection or bounds: set
  // by the reads into polars frames, which hold text that way. No option
  // key reads or writes it.
  bool text_views = false;
  // The row counts of the first row groups a write cuts, before groups of
  // `max_row_group_size`: a rewrite keeps the stored file's groups as they
  // were. No option key reads or writes it.
  std::vector<uint64_t> leading_row_groups;
  // The order every row group states its rows are in (leaf column index,
  // descending, nulls first), written to each group's footer entry: an
  // append keeps the stored groups' statement when the rows it adds are in
  // that order too. No option key reads or writes it.
  struct SortingColumn {
    int32_t column = 0;
    bool descending = false;
    bool nulls_first = false;
    friend bool operator==(const SortingColumn&, const SortingColumn&) = default;
  };
  std::vector<SortingColumn> sorting_columns;
};

struct AvroOptions : CommonRecordSettings {
  Text block_codec = Text::from_static("deflate");
  std::optional<std::array<uint8_t, 16>> sync_marker;
};

// What framing does with the physical lines before the first row header.
enum class LeadingFragment : uint8_t { Keep = 0, Drop = 1, Error = 2 };

// A regular expression over bytes with the pattern it was compiled from. The
// compiled form is shared and read-only (usable from several threads at
// once); two values are equal when their patterns are.
struct ByteRegex {
  std::shared_ptr<const re2::RE2> compiled;
  Text pattern;
  friend bool operator==(const ByteRegex& a, const ByteRegex& b) { return a.pattern == b.pattern; }
};

// The settings of text/plain records: the common ones with the text
// defaults, then how bytes are cut into physical lines, framed into logical
// records, bounded, stripped and typed. Change the row header only through
// `set_rowheader`, which keeps the capture fields in step with it.
struct TextOptions : CommonRecordSettings {
  TextOptions();

  bool framing = false;
  LeadingFragment leading_fragment = LeadingFragment::Keep;
  // The retained body bytes of each logical record.
  std::optional<uint64_t> max_record_byte_size;
  // The row number of physical line 0.
  std::optional<int64_t> start_rownum;
  bool parse_mtime = true;
  std::optional<ByteRegex> rowheader;
  std::vector<ByteRegex> lstrip;
  std::vector<ByteRegex> rstrip;
  // The exact terminator bytes (never empty); none selects LF, CRLF and a
  // lone CR.
  std::shared_ptr<const std::string> linesep;
  bool autotype = true;
  std::optional<timezone::Timezone> timezone;
  // Emitted column names keyed by default column name, in order.
  std::vector<std::pair<Text, Text>> rename_columns;
  // One field per named capture of the row header, in declaration order.
  std::vector<Field> capture_fields;
  // Whether an unframed line without a retained limit still has its row
  // header decided (no property of its own).
  bool decide_headers = false;
};

enum class RecordEncoding : uint8_t { IpcStream, Parquet, Avro, Text };

class RecordOptions {
 public:
  explicit RecordOptions(IpcOptions options) : rep_(std::move(options)) {}
  explicit RecordOptions(ParquetOptions options) : rep_(std::move(options)) {}
  explicit RecordOptions(AvroOptions options) : rep_(std::move(options)) {}
  explicit RecordOptions(TextOptions options) : rep_(std::make_unique<TextOptions>(std::move(options))) {}

  // A copy keeps every setting; the text record gets a heap block of its own.
  RecordOptions(const RecordOptions& other);
  RecordOptions& operator=(const RecordOptions& other);
  RecordOptions(RecordOptions&&) noexcept = default;
  RecordOptions& operator=(RecordOptions&&) noexcept = default;
  ~RecordOptions();

  RecordEncoding encoding() const noexcept { return static_cast<RecordEncoding>(rep_.index()); }
  // The encoding's MIME type.
  mime_type::MimeType mime_type() const noexcept;

  // The held record's common settings.
  const CommonRecordSettings& common() const noexcept;
  CommonRecordSettings& common() noexcept;

  // The held record of one encoding, or null.
  const ParquetOptions* parquet() const noexcept { return std::get_if<ParquetOptions>(&rep_); }
  ParquetOptions* parquet() noexcept { return std::get_if<ParquetOptions>(&rep_); }
  const AvroOptions* avro() const noexcept { return std::get_if<AvroOptions>(&rep_); }
  AvroOptions* avro() noexcept { return std::get_if<AvroOptions>(&rep_); }
  const TextOptions* text() const noexcept;
  TextOptions* text() noexcept;

  // The rows a write batch holds at most: with a commit size, the smaller of
  // it and the batch bound (batch_row_size, raised to 1, or 65,536); without
  // one, batch_row_size as it is.
  std::optional<uint64_t> write_batch_row_bound() const noexcept;

 private:
  std::variant<IpcOptions, ParquetOptions, AvroOptions, std::unique_ptr<TextOptions>> rep_;
};

// The options of a media type: the Arrow IPC stream and file types give the
// IPC stream record, Parquet, Avro and text/plain their own, each with its
// defaults. Any other type: InvalidRecord at "$".
Result<RecordOptions> record_options_for_media_type(const mime_type::MimeType& type);

// The plain-text options that stand for options of another encoding when a
// handle comes to serve as plain-text record media: the text settings of
// TextOptions() throughout. The text record keeps one set of common
// settings, the text ones, so nothing of `given` carries into a text read;
// callers with text settings of their own put them in afterwards. Options
// that already are plain text come back unchanged.
RecordOptions text_record_options_from_common(RecordOptions given);

// The root name, borrowed.
std::string_view record_options_name(const RecordOptions& options) noexcept;

// Declares `field` as the root: the name becomes the field's name and the
// field is stored non-nullable. Absent clears the field and keeps the name.
void set_options_field(CommonRecordSettings& settings, std::optional<Field> field);
void set_record_options_field(RecordOptions& options, std::optional<Field> field);
// Renames the options, and a declared field with them.
void set_options_name(CommonRecordSettings& settings, Text name);
void set_record_options_name(RecordOptions& options, Text name);

void set_record_select(RecordOptions& options, Selector select);
void set_record_merge_by(RecordOptions& options, Selector merge_by);

// ---- Checks of settings against the encoding and the write mode ----------

// Merge keys belong to merge mode alone, and merge mode needs them.
Status check_merge_by_for_mode(const RecordOptions& options, iomode::WriteMode mode);
// A commit size of 0 is refused ("$.commit_row_size").
Status check_commit_row_size(const RecordOptions& options);
// Row and byte bounds cannot shorten a keyed write.
Status check_write_limits(const RecordOptions& options);

// The held record of one encoding for changing `what` at `path`, or
// InvalidRecord naming the held encoding's MIME type.
Result<AvroOptions*> expect_avro_options(RecordOptions& options, std::string_view path, std::string_view what);
Result<ParquetOptions*> expect_parquet_options(RecordOptions& options, std::string_view path, std::string_view what);
Result<TextOptions*> expect_text_options(RecordOptions& options, std::string_view path, std::string_view what);

// "null", "deflate", "snappy" or "zstandard", exactly.
Status set_block_codec(RecordOptions& options, std::string_view codec);
// Exactly 16 bytes, or absent to clear.
Status set_sync_marker(RecordOptions& options, std::optional<std::string_view> marker);
Status set_key_value_metadata(RecordOptions& options, KeyValueMetadata pairs);
// "zstd(3)", "SNAPPY", "gzip(6)", …: the level in parentheses for gzip,
// brotli and zstd, none for the others.
Status set_parquet_compression(RecordOptions& options, std::string_view text);
// Writers take 0 as 1.
Status set_max_row_group_size(RecordOptions& options, uint64_t rows);

// "zstd(1)", "snappy", …
std::string parquet_compression_text(const ParquetCompression& compression);
// The Avro block codecs this build implements, in the order of their codes.
inline constexpr std::array<std::string_view, 4> kAvroCodecNames = {"null", "deflate", "snappy", "zstandard"};
// The position in kAvroCodecNames of an Avro block codec this build
// implements; any other name is refused naming the four.
Result<std::size_t> parse_avro_codec(std::string_view codec);

}  // namespace kestrum::options
