/*
 * Joins a handle to the page cache that sits in front of it. Positional and range operations go to
 * cache_, which reaches the inner handle through through_; record reads call inner_ directly and
 * leave the pages alone. The free functions wrap and unwrap handles so that a cache is not put
 * around another cache.
 */
#include "kestrum/holder/buffered.h"

#include <utility>

#include "kestrum/error/try.h"
#include "kestrum/field/field.h"

namespace kestrum::holder {

namespace {

// Both overloads reinterpret the same storage without copying, because the cache works in uint8_t
// and the handle interface in char.
std::span<uint8_t> as_bytes(std::span<char> destination) noexcept {
  return {reinterpret_cast<uint8_t*>(destination.data()), destination.size()};
}

std::span<const uint8_t> as_bytes(std::string_view bytes) noexcept {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

// through_ is built from inner_, so inner_ has to stay declared before it in the class.
Buffered::Buffered(IOBaseVariant inner, CacheOptions options)
    : inner_(std::move(inner)), through_(inner_), cache_(options) {}

Result<uint64_t> Buffered::row_size() const { return inner_.row_size(); }
Result<iobase::Field> Buffered::read_stored_schema() const { return inner_.read_stored_schema(); }
Result<iobase::RecordOptionsPtr> Buffered::record_options() const { return inner_.record_options(); }
Result<iobase::ParquetFooterPtr> Buffered::read_parquet_footer() const { return inner_.read_parquet_footer(); }
Result<iobase::GeospatialStatisticsPtr> Buffered::read_parquet_geospatial_statistics(std::string_view column) const {
  return inner_.read_parquet_geospatial_statistics(column);
}
Result<iobase::Field> Buffered::read_arrow_field(const iobase::RecordOptions* options) const {
  return inner_.read_arrow_field(options);
}
Result<iobase::BatchReaderPtr> Buffered::read_arrow_reader(const iobase::RecordOptions* options) const {
  return inner_.read_arrow_reader(options);
}

Result<uint64_t> Buffered::pread(uint64_t offset, std::span<char> destination) const {
  return cache_.pread(through_, offset, as_bytes(destination));
}

Result<uint64_t> Buffered::pwrite(uint64_t offset, std::string_view bytes) {
  return cache_.pwrite(through_, offset, as_bytes(bytes));
}

Status Buffered::truncate(uint64_t length) { return cache_.truncate(through_, length); }

Result<std::string> Buffered::read_range(uint64_t offset, uint64_t length) const {
  KS_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, cache_.read_range(through_, offset, length));
  return std::string(bytes.begin(), bytes.end());
}

// The inner status is kept and returned only after the pages are dropped, so a failed discard
// empties the cache too.
Status Buffered::discard() {
  Status dropped = inner_.discard();
  cache_.clear_pages();
  return dropped;
}

Status Buffered::close() {
  // The pages go whatever the inner handle answers: a later read asks the
  // size anew.
  Status closed = inner_.close();
  cache_.clear_pages();
  return closed;
}

// Dropping the pages first means that a failing inner call costs only a refetch; the recorded size
// goes with them.
Status Buffered::clear() {
  cache_.clear_pages();
  return inner_.clear();
}

Status Buffered::remove(bool recursive) {
  cache_.clear_pages();
  return inner_.remove(recursive);
}

IOBaseVariant make_buffered(IOBaseVariant handle, CacheOptions options) {
  return IOBaseVariant(iobase::HandleKind::Buffered,
                       std::make_unique<Buffered>(into_handle(std::move(handle)), options));
}

// The result points into the record held by `handle`, so it must not outlive that record.
const Buffered* buffered_record(const IOBaseVariant& handle) noexcept {
  if (handle.handle_kind() != iobase::HandleKind::Buffered) return nullptr;
  return dynamic_cast<const Buffered*>(&handle.held());
}

// Takes the handle by value: the inner handle is moved out, and the emptied Buffered is destroyed
// with the parameter on return.
IOBaseVariant into_handle(IOBaseVariant handle) {
  if (handle.handle_kind() != iobase::HandleKind::Buffered) return handle;
  auto* record = dynamic_cast<Buffered*>(&handle.held());
  if (record == nullptr) return handle;
  return std::move(*record).release_inner();
}

}  // namespace kestrum::holder
