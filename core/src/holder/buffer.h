#pragma once
// Buffer: a storage resource whose bytes live in process memory, a growable
// byte vector with positional writes that fill gaps with zeros, an exact
// reservation that reports allocation failure, truncation both ways, and a
// media type that is either set or inferred from the current content.
//
// Changing a buffer needs exclusive access; reads may run together.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kestrum/error/error.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/once/once.h"
#include "kestrum/uri/uri.h"

namespace kestrum::holder {

class ByteStore {
 public:
  ByteStore() = default;
  ByteStore(const ByteStore&) = delete;
  ByteStore& operator=(const ByteStore&) = delete;
  ~ByteStore() { release(); }

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  uint64_t length() const noexcept { return length_; }
  uint64_t capacity() const noexcept { return capacity_; }
  std::span<const uint8_t> bytes() const noexcept { return {data_, static_cast<std::size_t>(length_)}; }

  // Exactly `capacity` bytes allocated (never shrinks); Io "unable to
  // reserve N buffer bytes: REASON" when the allocator refuses.
  Status reserve_exact(uint64_t capacity);
  // Room for `length` bytes by the growth rule (twice the capacity, the
  // length, 8 bytes: the largest), then the bytes from the old length up to
  // `length` set to zero when it grows.
  Status resize(uint64_t length);
  void set_length(uint64_t length) noexcept { length_ = length; }
  void release() noexcept;

 private:
  uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
  uint64_t capacity_ = 0;
};

class Buffer final : public iobase::IOBase {
 public:
  Buffer() { inferred_.emplace(); }
  explicit Buffer(std::string_view data);
  // Empty content with exactly `capacity` bytes allocated, then `data`
  // written (growing by the growth rule when it does not fit).
  static Result<std::unique_ptr<Buffer>> with_capacity(uint64_t capacity, std::string_view data);

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view data) override;
  uint64_t size() const override { return store_.length(); }
  uint64_t capacity() const override { return store_.capacity(); }
  Status reserve(uint64_t capacity) override { return store_.reserve_exact(capacity); }
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return identity().uri(); }
  std::optional<uri::Url> url() const override { return identity(); }
  const media_type::MediaType& media_type() const override;
  void set_media_type(media_type::MediaType media) override { media_type_ = std::move(media); }
  bool opened() const override { return false; }
  Result<std::optional<iobase::IOBaseVariant>> parent() const override {
    return std::optional<iobase::IOBaseVariant>();
  }
  iobase::StorageKind kind() const override { return iobase::StorageKind::Memory; }
  bool is_atomic() const override;
  bool is_tabular() const override { return media_type().base().is_tabular(); }
  // Length 0, storage kept.
  Status clear() override;
  // Storage released; the buffer stays usable.
  Status remove(bool recursive) override;

  std::string_view bytes() const noexcept {
    return {reinterpret_cast<const char*>(store_.data()), static_cast<std::size_t>(store_.length())};
  }
  // "mem://PID/0xADDRESS", fixed on first request.
  const uri::Url& identity() const;

 private:
  void forget_inferred() {
    if (inferred_->get() != nullptr) inferred_.emplace();
  }

  ByteStore store_;
  std::optional<media_type::MediaType> media_type_;
  mutable std::optional<once::OnceCell<media_type::MediaType>> inferred_;
  mutable once::OnceCell<uri::Url> identity_;
};

// The media type the leading bytes of a content show (sniff_media_type of
// content_sniff.h), or none.
std::optional<media_type::MediaType> sniff_leading_bytes(std::string_view bytes);

}  // namespace kestrum::holder
