#pragma once
// SharedRangeReader: reads one range of a shared store sequentially, the
// store's lock taken for each positional read only, so that several readers
// can stream different ranges of one store at once and the decoders and
// whole-stream loops built on a byte source read a range like any stream. A
// reader itself is used by one thread.
#include <cstdint>
#include <memory>
#include <span>

#include "kestrum/coding/stream.h"
#include "kestrum/error/error.h"

namespace kestrum::holder {

// The positional reads of a store shared between readers.
class SharedPositionalStore {
 public:
  virtual ~SharedPositionalStore() = default;
  // Fills a prefix of `out` with the bytes at `position` (fewer at the end),
  // the store's lock held for this read alone.
  virtual Result<uint64_t> locked_pread(uint64_t position, std::span<char> out) = 0;
};

class SharedRangeReader final : public coding::ByteSource {
 public:
  SharedRangeReader(std::shared_ptr<SharedPositionalStore> store, uint64_t offset, uint64_t length)
      : store_(std::move(store)), position_(offset), remaining_(length) {}

  // Bytes placed at the start of `out`; 0 once the range is exhausted, the
  // store left untouched. A failure leaves the range where it was, so a
  // retry reads the same bytes.
  Result<uint64_t> read(std::span<char> out) override;

  uint64_t position() const noexcept { return position_; }
  uint64_t remaining() const noexcept { return remaining_; }

 private:
  std::shared_ptr<SharedPositionalStore> store_;
  uint64_t position_;
  uint64_t remaining_;
};

}  // namespace kestrum::holder
