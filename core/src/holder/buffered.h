#pragma once
// Buffered: any handle (its inner handle) read through the bounded page cache.
// Positional reads and range reads are served from pages; writes go through
// to the inner handle at once and patch the resident pages; whole-content
// streams, record reads and every question about names, kinds, media types
// and the hierarchy go straight to the inner handle and leave the cache as it
// was. A cache never wraps another cache and always stays the outermost
// wrapper: wrapping a Buffered handle wraps its inner handle instead.
//
// Thread-safety: one lock per handle guards the cache; the cache-aware
// operations (pread, pwrite, truncate, read_range, read_bytes, clear, remove,
// close) take it for one call each, the forwarded ones take none.
#include <cstdint>
#include <optional>
#include <string>

#include "kestrum/holder/page_cache.h"
#include "kestrum/iobase/iobase.h"

namespace kestrum::holder {

using iobase::IOBase;
using iobase::IOBaseVariant;

class Buffered final : public IOBase {
 public:
  Buffered(IOBaseVariant inner, CacheOptions options);

  const IOBaseVariant& inner() const noexcept { return inner_; }
  const CacheOptions& options() const noexcept { return cache_.options(); }
  // Gives the inner handle up; the cache is discarded.
  IOBaseVariant release_inner() && { return std::move(inner_); }

  // Inspection of the cache.
  uint64_t cached_pages() const { return cache_.cached_pages(); }
  uint64_t cached_bytes() const { return cache_.cached_bytes(); }
  bool has_cached_page(uint64_t index) const { return cache_.has_cached_page(index); }
  std::optional<uint64_t> recorded_size() const { return cache_.recorded_size(); }
  // Drops every page and forgets the recorded size.
  void clear_cache() const { cache_.clear_pages(); }

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }

  // Record reads go straight to the inner handle, never through the pages.
  Result<uint64_t> row_size() const override;
  Result<iobase::Field> read_stored_schema() const override;
  Result<iobase::RecordOptionsPtr> record_options() const override;
  Result<iobase::ParquetFooterPtr> read_parquet_footer() const override;
  Result<iobase::GeospatialStatisticsPtr> read_parquet_geospatial_statistics(std::string_view column) const override;
  Result<iobase::Field> read_arrow_field(const iobase::RecordOptions* options) const override;
  Result<iobase::BatchReaderPtr> read_arrow_reader(const iobase::RecordOptions* options) const override;

  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<iobase::ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override {
    return inner_.pstream_bytes(position, batch_size);
  }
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
  void set_media_type(media_type::MediaType media) override { inner_.set_media_type(std::move(media)); }
  Status flush() override { return inner_.flush(); }
  Status open() override { return inner_.open(); }
  bool opened() const override { return inner_.opened(); }
  Status close() override;
  // The pages go with what the inner handle drops.
  Status discard() override;
  void hold_writes(bool held) noexcept override { inner_.hold_writes(held); }
  bool holds_unpublished() const noexcept override { return inner_.holds_unpublished(); }
  Result<std::optional<IOBaseVariant>> parent() const override { return inner_.parent(); }
  Result<IOBaseVariant> joinpath(std::string_view name) const override { return inner_.joinpath(name); }
  Result<IOBaseVariant> join_name(std::string_view name) const override { return inner_.join_name(name); }
  iobase::HandleIterPtr ls(bool recursive, bool include_private) const override {
    return inner_.ls(recursive, include_private);
  }
  iobase::StorageKind kind() const override { return inner_.kind(); }
  Result<iobase::StorageKind> checked_kind() const override { return inner_.checked_kind(); }
  bool is_atomic() const override { return inner_.is_atomic(); }
  bool is_tabular() const override { return inner_.is_tabular(); }
  Result<std::string> read_bytes() const override { return read_range(0, UINT64_MAX); }
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override;
  Status clear() override;
  Status remove(bool recursive) override;

 private:
  IOBaseVariant inner_;
  // The cache's way to the inner handle. Const operations reach only its
  // size and pread through it.
  mutable HandleCacheInner through_;
  mutable PageCache cache_;
};

// `handle` behind a page cache of `options`. A Buffered handle is unwrapped
// first (its options, pages and recorded size are discarded), so a cache
// never sits in a cache.
IOBaseVariant make_buffered(IOBaseVariant handle, CacheOptions options);
// The inner handle of a Buffered handle, its cache discarded; any other
// handle comes back unchanged.
IOBaseVariant into_handle(IOBaseVariant handle);
// The Buffered record a handle holds, or null.
const Buffered* buffered_record(const IOBaseVariant& handle) noexcept;

}  // namespace kestrum::holder
