#pragma once
// A small in-memory handle for testing the interface's defaults and the
// handle union: bytes in a string, a configurable kind, media type and
// location, children by name, and a log of every operation called on it.
#include <map>
#include <string>
#include <vector>

#include "kestrum/field/field.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::iobase::fixtures {

// Logs every inherited operation, then runs its default body.
class LoggingHandle : public IOBase {
 public:
  // Every operation called on this handle, in order.
  mutable std::vector<std::string> calls;

 protected:
  void log(const char* name) const { calls.emplace_back(name); }

 public:
#define KS_FAKE_Own(name, cv, result, params, args)
#define KS_FAKE_Inherit(name, cv, result, params, args)                          \
  result name params KS_IOBASE_CV_##cv override {                                \
    log(#name);                                                                  \
    return IOBase::name args;                                                    \
  }
#define KS_IOBASE_OP(index, name, way, body, cv, result, params, args) \
  KS_FAKE_##body(name, cv, result, params, args)
#include "kestrum/iobase/ops.def"
#undef KS_IOBASE_OP
};

class FakeHandle : public LoggingHandle {
 public:
  explicit FakeHandle(std::string location = "mem://host/data", std::string bytes = "",
                      StorageKind kind = StorageKind::Memory)
      : location_(std::move(location)), bytes_(std::move(bytes)), kind_(kind),
        media_(mime_type::KnownMime::OctetStream) {}

  std::string bytes_text() const { return bytes_; }
  // Settings the tests change.
  uint64_t max_read = UINT64_MAX;   // pread answers at most this many bytes
  uint64_t max_write = UINT64_MAX;  // pwrite accepts at most this many bytes
  bool atomic = true;
  bool tabular = false;
  bool is_opened = false;
  std::map<std::string, std::string> children;  // name -> bytes; joinpath builds a file handle

  const IOBase& as_io_base() const override { return log("as_io_base"), *this; }
  IOBase& as_io_base_mut() override { return log("as_io_base_mut"), *this; }

  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override {
    log("pread");
    if (offset >= bytes_.size()) return uint64_t{0};
    const uint64_t n = std::min<uint64_t>({destination.size(), bytes_.size() - offset, max_read});
    std::copy_n(bytes_.data() + offset, n, destination.data());
    return n;
  }
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override {
    log("pwrite");
    const uint64_t n = std::min<uint64_t>(bytes.size(), max_write);
    if (bytes_.size() < offset + n) bytes_.resize(offset + n, '\0');
    std::copy_n(bytes.data(), n, bytes_.data() + offset);
    return n;
  }
  uint64_t size() const override { return log("size"), bytes_.size(); }
  uint64_t capacity() const override { return log("capacity"), bytes_.capacity(); }
  Status reserve(uint64_t capacity) override {
    log("reserve");
    bytes_.reserve(capacity);
    return ok();
  }
  Status truncate(uint64_t length) override {
    log("truncate");
    bytes_.resize(length, '\0');
    return ok();
  }
  uri::Uri uri() const override {
    log("uri");
    return *uri::Uri::from_str(location_);
  }
  std::optional<uri::Url> url() const override {
    log("url");
    auto url = uri::Url::from_str(location_);
    if (!url) return std::nullopt;
    return *url;
  }
  const media_type::MediaType& media_type() const override { return log("media_type"), media_; }
  void set_media_type(media_type::MediaType media) override {
    log("set_media_type");
    media_ = std::move(media);
  }
  bool opened() const override { return log("opened"), is_opened; }
  Result<std::optional<IOBaseVariant>> parent() const override {
    log("parent");
    return std::optional<IOBaseVariant>();
  }
  StorageKind kind() const override { return log("kind"), kind_; }
  bool is_atomic() const override { return log("is_atomic"), atomic; }
  bool is_tabular() const override { return log("is_tabular"), tabular; }
  Status clear() override {
    log("clear");
    bytes_.clear();
    return ok();
  }
  Status remove(bool) override {
    log("remove");
    bytes_.clear();
    return ok();
  }

  // A container lists its children (files) in name order; a name joins onto
  // a container as that child, or as nothing (kind unknown) when absent.
  HandleIterPtr ls(bool, bool) const override {
    log("ls");
    if (!is_container_kind(kind_)) return empty_listing();
    std::vector<Result<IOBaseVariant>> items;
    for (const auto& [name, bytes] : children) items.emplace_back(child(name, bytes, StorageKind::File));
    return std::make_unique<VectorListing>(std::move(items));
  }
  Result<IOBaseVariant> joinpath(std::string_view name) const override {
    log("joinpath");
    if (!is_container_kind(kind_)) return IOBase::joinpath(name);
    auto found = children.find(std::string(name));
    if (found == children.end()) return child(name, "", StorageKind::Unknown);
    return child(name, found->second, StorageKind::File);
  }

  class VectorListing final : public HandleIter {
   public:
    explicit VectorListing(std::vector<Result<IOBaseVariant>> items) : items_(std::move(items)) {}
    std::optional<Result<IOBaseVariant>> next() override {
      if (at_ >= items_.size()) return std::nullopt;
      return std::move(items_[at_++]);
    }

   private:
    std::vector<Result<IOBaseVariant>> items_;
    std::size_t at_ = 0;
  };


 private:
  IOBaseVariant child(std::string_view name, std::string bytes, StorageKind kind) const {
    return IOBaseVariant(HandleKind::Buffer,
                         std::make_unique<FakeHandle>(location_ + "/" + std::string(name), std::move(bytes), kind));
  }

  std::string location_;
  std::string bytes_;
  StorageKind kind_;
  media_type::MediaType media_;
};

// A union holding a fresh fake; `fake` points at the held handle.
inline IOBaseVariant hold(std::unique_ptr<FakeHandle> handle, FakeHandle** fake = nullptr,
                          HandleKind kind = HandleKind::Buffer) {
  if (fake) *fake = handle.get();
  return IOBaseVariant(kind, std::move(handle));
}

}  // namespace kestrum::iobase::fixtures
