#pragma once
// A buffer over mapped bytes whose pages the system may take back once a
// reader has passed them: they read the same when touched again
// (paged in anew from the file), so giving them back changes no byte, only
// how much of the mapping stays resident while a stream is read.
#include <arrow/buffer.h>

#include <cstdint>

namespace kestrum::ipc {

class ResidentBytes : public arrow::Buffer {
 public:
  using arrow::Buffer::Buffer;
  // Gives back the resident pages of the bytes [start, end): from the page
  // holding `start` to the last one wholly before `end` (the page holding
  // `end` stays, as bytes after it may still be read).
  virtual void release_resident(uint64_t start, uint64_t end) noexcept = 0;
};

}  // namespace kestrum::ipc
