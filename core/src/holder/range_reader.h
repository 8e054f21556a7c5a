#pragma once
// SharedRangeReader: reads one range of a shared handle sequentially, taking
// the handle's lock for each positional read only, so that several readers
// can stream different ranges of one handle at once. A reader itself is used
// by one thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "kestrum/error/error.h"
#include "kestrum/iobase/iobase.h"

namespace kestrum::holder {

// A handle shared between readers, with a count of the operations run on it.
struct SharedHandle {
  explicit SharedHandle(iobase::IOBaseVariant held) : handle(std::move(held)) {}
  std::mutex mutex;
  iobase::IOBaseVariant handle;
  uint64_t operations = 0;
};

class SharedRangeReader {
 public:
  SharedRangeReader(std::shared_ptr<SharedHandle> shared, uint64_t offset, uint64_t length)
      : shared_(std::move(shared)), position_(offset), remaining_(length) {}

  // Bytes placed at the start of `out`; 0 once the range is exhausted. A
  // failure leaves the range where it was, so a retry reads the same bytes.
  Result<uint64_t> read(std::span<char> out);

  uint64_t position() const noexcept { return position_; }
  uint64_t remaining() const noexcept { return remaining_; }

 private:
  std::shared_ptr<SharedHandle> shared_;
  uint64_t position_;
  uint64_t remaining_;
};

}  // namespace kestrum::holder
