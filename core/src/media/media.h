#pragma once
// Media handles: a storage handle in front of another handle (its inner
// handle) that knows which record encoding the inner bytes hold, Arrow IPC,
// Parquet or an Avro object container. Byte, identity, listing and lifecycle operations go to the
// inner handle; the record operations read and write the stored records in
// the handle's own encoding; the whole-content, digest, copy and coding
// operations are the interface's defaults over this handle.
//
// A media handle sits in the handle union as the Media kind. While it is
// opened it keeps a few facts about the stored records (row count, column
// count, the stored root field of an IPC stream, the Parquet footer, the
// summary of an Avro container); every change made through it empties them.
// An Avro handle reads its summary when it opens: a container that cannot
// be read leaves it closed.
//
// Writes: an overwrite publishes commit by commit, each commit replacing the
// whole content in one step (the inner kind's whole-content write: a staged
// sibling renamed over a local file, one upload for an object, a sibling
// moved over a foreign-filesystem file), and a failed commit drops what it
// staged, so the rows of the commits before it stay. An append reads the
// stored rows first, copies them out of the stored bytes (they may be views
// of a mapped file that the rewrite replaces), and writes them back ahead of
// the new rows; a stored resource whose rows cannot be read is never
// rewritten. On a local file an append, a merge and the publication of an
// overwrite each run in the turn of the file's writers, so writers of the
// file take turns; other storage excludes no other writer of the same
// resource.
//
// Thread safety: the caches are guarded; mutating operations need exclusive
// access as for every handle.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <arrow/type_fwd.h>

#include "kestrum/avro/summary.h"
#include "kestrum/field/field.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/options/record_options.h"

namespace kestrum::media {

using iobase::IOBase;
using iobase::IOBaseVariant;
using options::RecordOptions;

// The encodings a media handle holds.
enum class MediaEncoding : uint8_t { Ipc, Parquet, Avro };
// The media encoding of a record encoding; none for the encodings no media
// handle holds.
std::optional<MediaEncoding> media_encoding_of(options::RecordEncoding encoding) noexcept;

// A media handle of the encoding `options` hold (Arrow IPC, Parquet or Avro)
// over `inner`; any other encoding is refused at "$.encoding".
Result<IOBaseVariant> make_media(IOBaseVariant inner, RecordOptions options);
// An `Ipc` or `Parquet` handle with its encoding's default options.
IOBaseVariant make_ipc(IOBaseVariant inner);
IOBaseVariant make_parquet(IOBaseVariant inner);
IOBaseVariant make_avro(IOBaseVariant inner);
// Refuses options of another encoding than `encoding` at "$.encoding",
// naming the options expected and the MIME type of those given.
Status check_media_encoding(MediaEncoding encoding, const RecordOptions& options);
// The inner handle of a media handle; any other handle comes back unchanged.
IOBaseVariant into_inner(IOBaseVariant handle);

// The column count of a root field's data type: struct and union children,
// 1 for the list and map kinds, 2 for run-end encoded, 0 otherwise.
uint64_t field_column_count(const iobase::Field& field);

class MediaHandle final : public IOBase {
 public:
  MediaHandle(IOBaseVariant inner, RecordOptions options, MediaEncoding encoding);

  MediaEncoding encoding() const noexcept { return encoding_; }
  const IOBaseVariant& inner() const noexcept { return inner_; }
  IOBaseVariant release_inner() && { return std::move(inner_); }
  // Empties every cache; the opened flag stays.
  void reset_caches() const;
  // The footer of a Parquet handle: nothing when the inner handle holds no
  // bytes (decided by reading, never by a size that answers 0), the cached
  // share while opened.
  Result<std::optional<iobase::ParquetFooterPtr>> cached_parquet_footer() const;
  // ---- Record operations ----
  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> row_size() const override;
  Result<iobase::RecordOptionsPtr> record_options() const override;
  Result<iobase::ParquetFooterPtr> read_parquet_footer() const override;
  Result<iobase::GeospatialStatisticsPtr> read_parquet_geospatial_statistics(std::string_view column) const override;
  Result<iobase::Field> read_arrow_field(const RecordOptions* options) const override;
  Result<iobase::BatchReaderPtr> read_arrow_reader(const RecordOptions* options) const override;
  Status overwrite_arrow_reader(iobase::BatchReaderPtr reader, const RecordOptions& options) override;
  Status write_arrow_records(iobase::BatchReaderPtr reader, const RecordOptions& options) override;
  Status append_arrow_reader(iobase::BatchReaderPtr reader, const RecordOptions& options) override;
  Status append_arrow_batch(iobase::BatchPtr batch, const RecordOptions& options) override;
  Status merge_arrow_reader(iobase::BatchReaderPtr reader, const RecordOptions& options) override;
  Status merge_arrow_batch(iobase::BatchPtr batch, const RecordOptions& options) override;
  // The number of columns of the root field (declared, else stored).
  Result<uint64_t> column_size() const;

  // ---- Storage operations ----
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override {
    return inner_.pread(offset, destination);
  }
  Result<iobase::ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override {
    return inner_.pstream_bytes(position, batch_size);
  }
  // The digests of the stored bytes; a resource that does not exist
  // digests as empty input.
  Result<digest::Digest> read_digest(digest::DigestAlgorithm algorithm) const override;
  Result<digest::Digest> read_range_digest(uint64_t offset, uint64_t length,
                                           digest::DigestAlgorithm algorithm) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override { return inner_.size(); }
  uint64_t capacity() const override { return inner_.capacity(); }
  Status reserve(uint64_t capacity) override { return inner_.reserve(capacity); }
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return inner_.uri(); }
  std::optional<uri::Url> url() const override { return inner_.url(); }
  std::optional<iobase::BoundLocation> bound_location() const override { return inner_.bound_location(); }
  std::optional<int64_t> modified_ns() const override { return inner_.modified_ns(); }
  const media_type::MediaType& media_type() const override { return inner_.media_type(); }
  void set_media_type(media_type::MediaType media) override;
  Status flush() override { return inner_.flush(); }
  bool holds_unpublished() const noexcept override { return inner_.holds_unpublished(); }
  Status open() override;
  bool opened() const override { return opened_; }
  bool closed() const override { return !opened_; }
  Status close() override;
  Result<std::optional<IOBaseVariant>> parent() const override { return inner_.parent(); }
  Result<IOBaseVariant> joinpath(std::string_view name) const override { return inner_.joinpath(name); }
  Result<IOBaseVariant> join_name(std::string_view name) const override { return inner_.join_name(name); }
  iobase::HandleIterPtr ls(bool recursive, bool include_private) const override {
    return inner_.ls(recursive, include_private);
  }
  iobase::Partitions partitions() const override { return inner_.partitions(); }
  iobase::StorageKind kind() const override { return inner_.kind(); }
  Result<iobase::StorageKind> checked_kind() const override { return inner_.checked_kind(); }
  bool is_atomic() const override { return false; }
  bool is_tabular() const override { return true; }
  bool is_io() const override { return true; }
  Result<std::string> read_bytes() const override { return inner_.read_bytes(); }
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override {
    return inner_.read_range(offset, length);
  }
  Status clear() override;
  Status remove(bool recursive) override;
  Status discard() override;
  Status replace_content(std::string_view bytes) override;
  bool replaces_whole() const noexcept override { return inner_.replaces_whole(); }
  bool in_scope() const noexcept override { return inner_.in_scope(); }

 private:
  Result<uint64_t> count_rows() const;
  Result<uint64_t> count_columns() const;
  Status store_parquet(iobase::BatchReaderPtr reader, const RecordOptions& options);

  // ---- Avro container summary ----
  // From the cell while opened (filled on first need; the first value
  // stored wins), else read afresh. Nothing: the stored content is empty.
  Result<std::optional<avro::AvroSummary>> avro_summary() const;
  // Empties the cell and, while opened, fills it again; a read error is
  // answered (and the cell left empty).
  Status refresh_avro_summary() const;
  Result<uint64_t> avro_column_size() const;
  Result<iobase::Field> avro_read_arrow_field(const RecordOptions& options) const;
  Status avro_open();
  Status avro_clear();

  RecordOptions options_;
  IOBaseVariant inner_;
  MediaEncoding encoding_;
  bool opened_ = false;
  mutable std::mutex cache_lock_;
  mutable std::optional<uint64_t> rows_;
  mutable std::optional<uint64_t> columns_;
  mutable std::optional<std::optional<iobase::ParquetFooterPtr>> footer_;
  mutable std::optional<iobase::Field> stored_field_;
  mutable std::optional<std::optional<avro::AvroSummary>> avro_summary_;
};

}  // namespace kestrum::media
