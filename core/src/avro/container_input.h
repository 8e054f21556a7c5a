#pragma once
// ContainerInput: the reading cursor of Avro container framing over one
// storage handle (any kind, through the handle interface). It turns the
// handle's positioned reads into zig-zag longs, bounded lengths, runs of
// bytes and skips. Framing is served from a window of at most 65,536 bytes,
// so a header and the per-block framing cost few handle reads; a run longer
// than the window (a block payload) is read straight into its own buffer and
// leaves the window as it was; a skip reads nothing.
//
// The end is the handle's size when the cursor is made: bytes appended later
// are not seen. Refusals are Codec errors of format "avro" at the byte offset
// where they happened; the handle's own read failures pass through unchanged.
// A failed take, skip or refill consumes nothing; a failed long or length
// has consumed the bytes it read.
//
// Thread-safety: one reader on one thread at a time. Several cursors may read
// one handle at once (positioned reads); any locking is the handle's.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"

namespace kestrum::avro {

inline constexpr uint64_t kContainerWindowBytes = 65'536;
inline constexpr uint64_t kContainerBytesLimit = 67'108'864;

class ContainerInput {
 public:
  // Over a handle the caller keeps alive, and in place, for the cursor's life.
  explicit ContainerInput(const iobase::IOBase& handle);
  // Over a handle the cursor owns and releases with itself.
  explicit ContainerInput(std::unique_ptr<iobase::IOBase> handle);
  // Over bytes already in memory that the caller keeps alive: the same
  // framing rules, served from the bytes with no window.
  static ContainerInput over_bytes(std::string_view bytes);
  ContainerInput(ContainerInput&&) noexcept;
  ContainerInput& operator=(ContainerInput&&) noexcept;
  ~ContainerInput();

  // One Avro long.
  Result<int64_t> read_long();
  // A long that must lie in [0, limit].
  Result<uint64_t> read_length(uint64_t limit);
  // Exactly the next n bytes, as an owned copy.
  Result<std::string> take_bytes(uint64_t n);
  // Passes over the next n bytes without reading them.
  Status skip(uint64_t n);

  uint64_t position() const noexcept { return position_; }
  uint64_t end() const noexcept { return end_; }
  bool at_end() const noexcept { return position_ >= end_; }

 private:
  ContainerInput() = default;
  Status refill();
  Status read_at(uint64_t offset, char* into, uint64_t n) const;
  // The n bytes at offset, read from the handle into a string of their own.
  Result<std::string> read_owned(uint64_t offset, uint64_t n) const;

  std::unique_ptr<iobase::IOBase> owned_;
  const iobase::IOBase* handle_ = nullptr;
  // The bytes read when there is no handle.
  std::string_view memory_;
  std::string window_;
  uint64_t position_ = 0;
  uint64_t end_ = 0;
  uint64_t window_start_ = 0;
};

}  // namespace kestrum::avro
