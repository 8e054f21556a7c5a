#pragma once
// ArchiveStore: the handle underneath a mounted archive, seen as the six
// byte requests the archive makes of it. The archive makes every request
// with its own lock held, one at a time, so a store needs no lock of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/uri/uri.h"

namespace kestrum::zip {

// What a store holds for the writer of one commit of the archive (a lock
// of the file beneath, the commit of an outer archive): released when it is
// dropped.
class StoreClaim {
 public:
  virtual ~StoreClaim() = default;
};

class ArchiveStore {
 public:
  virtual ~ArchiveStore() = default;
  virtual Result<uint64_t> size() = 0;
  // The bytes of a range, fewer when it reaches past the end.
  virtual Result<std::string> read_range(uint64_t position, uint64_t length) = 0;
  // Fills a prefix of `out`; 0 at the end.
  virtual Result<uint64_t> pread(uint64_t position, std::span<char> out) = 0;
  // Writes every byte of `data` at `position` (the store grows as needed).
  virtual Status pwrite_all(uint64_t position, std::string_view data) = 0;
  virtual Status truncate(uint64_t size) = 0;
  virtual Status flush() = 0;
  // The location of the store: the archive's own location.
  virtual uri::Uri location() const = 0;
  // The container that holds the store, when it has one.
  virtual Result<std::optional<iobase::IOBaseVariant>> parent() { return std::optional<iobase::IOBaseVariant>(); }
  // Lets go of what the store holds open, so that the next read sees the
  // stored bytes as they are now (another writer may have replaced them).
  // Called only while the store holds nothing unwritten.
  virtual Status reopen() { return ok(); }
  // Claims the stored bytes for one commit of the archive: other writers of
  // them, in this process or another, wait until the claim is dropped (at
  // most `wait_limit`, then the claim fails). None when the store's own
  // publication already refuses a rival's change (or nothing else writes it).
  virtual Result<std::unique_ptr<StoreClaim>> claim_for_commit(std::chrono::milliseconds) {
    return std::unique_ptr<StoreClaim>();
  }
};

// A store over any storage handle, which it owns.
class HandleStore final : public ArchiveStore {
 public:
  // An archive's change is published whole: the handle holds its writes
  // until the archive flushes them.
  explicit HandleStore(iobase::IOBaseVariant handle) : handle_(std::move(handle)) { handle_.hold_writes(true); }
  Result<uint64_t> size() override { return handle_.size(); }
  Result<std::string> read_range(uint64_t position, uint64_t length) override {
    return handle_.read_range(position, length);
  }
  Result<uint64_t> pread(uint64_t position, std::span<char> out) override { return handle_.pread(position, out); }
  Status pwrite_all(uint64_t position, std::string_view data) override { return handle_.pwrite_all(position, data); }
  Status truncate(uint64_t size) override { return handle_.truncate(size); }
  Status flush() override { return handle_.flush(); }
  uri::Uri location() const override { return handle_.uri(); }
  Result<std::optional<iobase::IOBaseVariant>> parent() override { return handle_.parent(); }
  Status reopen() override { return handle_.close(); }
  // A local file is claimed through the turn of its writers; a member of an
  // outer archive through a commit of that archive.
  Result<std::unique_ptr<StoreClaim>> claim_for_commit(std::chrono::milliseconds wait_limit) override;
  iobase::IOBaseVariant& handle() noexcept { return handle_; }

 private:
  iobase::IOBaseVariant handle_;
};

// Reads exactly `out.size()` bytes at `position`, refusing a short read with
// an UnexpectedEof I/O error.
Status pread_exact(ArchiveStore& store, uint64_t position, std::span<char> out);

}  // namespace kestrum::zip
