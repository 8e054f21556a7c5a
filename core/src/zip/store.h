#pragma once
// ArchiveStore: the handle underneath a mounted archive, seen as the six
// byte requests the archive makes of it. The archive makes every request
// with its own lock held, one at a time, so a store needs no lock of its own.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::zip {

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
  // The location of the store, for messages.
  virtual std::string location_text() const = 0;
};

// Reads exactly `out.size()` bytes at `position`, refusing a short read with
// an UnexpectedEof I/O error.
Status pread_exact(ArchiveStore& store, uint64_t position, std::span<char> out);

}  // namespace kestrum::zip
