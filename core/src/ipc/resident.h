#pragma once
// A buffer over mapped bytes whose pages the system may take back once a
// sequential reader has passed them: they read the same when touched again
// (paged in anew from the file), so giving them back changes no byte, only
// how much of the mapping stays resident while a stream is read.
#include <arrow/buffer.h>

#include <cstdint>

namespace kestrum::ipc {

class ResidentBytes : public arrow::Buffer {
 public:
  using arrow::Buffer::Buffer;
  // Gives back the resident whole pages of the bytes before `end`.
  virtual void release_resident(uint64_t end) noexcept = 0;
};

}  // namespace kestrum::ipc
