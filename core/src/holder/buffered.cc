#include "kestrum/holder/buffered.h"

#include "kestrum/error/try.h"
#include "kestrum/field/field.h"

namespace kestrum::holder {

iobase::IOBaseVariant Buffered::make(iobase::IOBaseVariant inner, CacheOptions options) {
  if (inner.handle_kind() == iobase::HandleKind::Buffered) {
    inner = std::move(static_cast<Buffered&>(inner.held())).into_inner();
  }
  auto held = std::make_unique<iobase::IOBaseVariant>(std::move(inner));
  return iobase::IOBaseVariant(iobase::HandleKind::Buffered, std::make_unique<Buffered>(std::move(held), options));
}

Result<uint64_t> Buffered::row_size() const { return inner_->row_size(); }
Result<iobase::Field> Buffered::read_stored_schema() const { return inner_->read_stored_schema(); }
Result<iobase::RecordOptionsPtr> Buffered::record_options() const { return inner_->record_options(); }
Result<iobase::ParquetFooterPtr> Buffered::read_parquet_footer() const { return inner_->read_parquet_footer(); }
Result<iobase::GeospatialStatisticsPtr> Buffered::read_parquet_geospatial_statistics(std::string_view column) const {
  return inner_->read_parquet_geospatial_statistics(column);
}
Result<iobase::Field> Buffered::read_arrow_field(const iobase::RecordOptions* options) const {
  return inner_->read_arrow_field(options);
}
Result<iobase::BatchReaderPtr> Buffered::read_arrow_reader(const iobase::RecordOptions* options) const {
  return inner_->read_arrow_reader(options);
}

Result<uint64_t> Buffered::pread(uint64_t offset, std::span<char> destination) const {
  HandleCacheInner inner(*inner_);
  return cache_.pread(inner, offset, {reinterpret_cast<uint8_t*>(destination.data()), destination.size()});
}

Result<uint64_t> Buffered::pwrite(uint64_t offset, std::string_view bytes) {
  HandleCacheInner inner(*inner_);
  return cache_.pwrite(inner, offset, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

Status Buffered::truncate(uint64_t length) {
  HandleCacheInner inner(*inner_);
  return cache_.truncate(inner, length);
}

Result<std::string> Buffered::read_range(uint64_t offset, uint64_t length) const {
  HandleCacheInner inner(*inner_);
  KS_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, cache_.read_range(inner, offset, length));
  return std::string(bytes.begin(), bytes.end());
}

Result<std::string> Buffered::read_bytes() const { return read_range(0, UINT64_MAX); }

Status Buffered::close() {
  Status closed = inner_->close();
  cache_.clear_pages();
  return closed;
}

Status Buffered::clear() {
  cache_.clear_pages();
  return inner_->clear();
}

Status Buffered::remove(bool recursive) {
  cache_.clear_pages();
  return inner_->remove(recursive);
}

}  // namespace kestrum::holder
