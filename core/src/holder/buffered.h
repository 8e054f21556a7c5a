#pragma once
// Buffered: another handle, its inner handle, read through a page cache.
// Positional reads, range reads and whole reads are served from pages;
// writes and truncations go through to the inner handle at once and then
// patch or drop the resident pages; everything else (identity, hierarchy,
// lifecycle, streams, records) is the inner handle's answer. A cache never
// wraps another cache: making one over a Buffered replaces the old cache.
//
// The cache guards itself; reads may run together. Writes need exclusive
// access to the handle, as for any handle.
#include <memory>

#include "kestrum/holder/page_cache.h"
#include "kestrum/iobase/iobase.h"

namespace kestrum::holder {

class Buffered final : public iobase::IOBase {
 public:
  // The cache over `inner`; a Buffered given as `inner` gives up its own
  // inner handle, its pages and its options.
  static iobase::IOBaseVariant make(iobase::IOBaseVariant inner, CacheOptions options);

  Buffered(std::unique_ptr<iobase::IOBaseVariant> inner, CacheOptions options)
      : inner_(std::move(inner)), cache_(options) {}

  // The inner handle, taken out; the cache is dropped with this handle.
  iobase::IOBaseVariant into_inner() && { return std::move(*inner_); }
  const iobase::IOBaseVariant& inner() const noexcept { return *inner_; }
  PageCache& cache() const noexcept { return cache_; }

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }

  // The record operations read and write the inner handle directly.
  Result<uint64_t> row_size() const override;
  Result<iobase::Field> read_stored_schema() const override;
  Result<iobase::RecordOptionsPtr> record_options() const override;
  Result<iobase::ParquetFooterPtr> read_parquet_footer() const override;
  Result<iobase::GeospatialStatisticsPtr> read_parquet_geospatial_statistics(std::string_view column) const override;
  Result<iobase::Field> read_arrow_field(const iobase::RecordOptions* options) const override;
  Result<iobase::BatchReaderPtr> read_arrow_reader(const iobase::RecordOptions* options) const override;

  // Through the cache.
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  Status truncate(uint64_t length) override;
  Result<std::string> read_bytes() const override;
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override;
  Status close() override;
  Status clear() override;
  Status remove(bool recursive) override;

  // The inner handle's answers.
  Result<iobase::ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override {
    return inner_->pstream_bytes(position, batch_size);
  }
  uint64_t size() const override { return inner_->size(); }
  uint64_t capacity() const override { return inner_->capacity(); }
  Status reserve(uint64_t capacity) override { return inner_->reserve(capacity); }
  uri::Uri uri() const override { return inner_->uri(); }
  std::optional<uri::Url> url() const override { return inner_->url(); }
  std::optional<iobase::BoundLocation> bound_location() const override { return inner_->bound_location(); }
  std::optional<int64_t> modified_ns() const override { return inner_->modified_ns(); }
  const media_type::MediaType& media_type() const override { return inner_->media_type(); }
  void set_media_type(media_type::MediaType media) override { inner_->set_media_type(std::move(media)); }
  Status flush() override { return inner_->flush(); }
  Status open() override { return inner_->open(); }
  bool opened() const override { return inner_->opened(); }
  Result<std::optional<iobase::IOBaseVariant>> parent() const override { return inner_->parent(); }
  Result<iobase::IOBaseVariant> joinpath(std::string_view name) const override { return inner_->joinpath(name); }
  iobase::HandleIterPtr ls(bool recursive, bool include_private) const override {
    return inner_->ls(recursive, include_private);
  }
  iobase::StorageKind kind() const override { return inner_->kind(); }
  bool is_atomic() const override { return inner_->is_atomic(); }
  bool is_tabular() const override { return inner_->is_tabular(); }

 private:
  std::unique_ptr<iobase::IOBaseVariant> inner_;
  mutable PageCache cache_;
};

}  // namespace kestrum::holder
