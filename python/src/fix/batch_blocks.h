#pragma once
// The memory a reader's batches are laid out in. A buffer's bytes grow in
// place in one block, sized on its first reservation from what the batch
// needs, and are handed out whole: no shrinking reallocation copies them
// once they are written.
#include <arrow/buffer.h>
#include <arrow/memory_pool.h>
#include <arrow/result.h>
#include <arrow/status.h>

#include <cstdint>
#include <memory>

namespace kestrum::py {

class BatchBlocks {
 public:
  // `pool` outlives every buffer handed out (the default pool lives as long
  // as the process).
  static std::shared_ptr<BatchBlocks> make(arrow::MemoryPool* pool = arrow::default_memory_pool());
  BatchBlocks(const BatchBlocks&) = delete;
  BatchBlocks& operator=(const BatchBlocks&) = delete;

  // A block of at least `size` bytes (its contents undefined) and its
  // capacity.
  struct Block {
    uint8_t* data = nullptr;
    int64_t capacity = 0;
  };
  arrow::Result<Block> take(int64_t size);
  // A block back to the allocator.
  void give_back(Block block);
  // The first `size` bytes of the block as a buffer that gives the block
  // back when it is destroyed.
  std::shared_ptr<arrow::Buffer> hand_out(Block block, int64_t size);

 private:
  explicit BatchBlocks(arrow::MemoryPool* pool) : pool_(pool) {}

  arrow::MemoryPool* pool_;
};

// A buffer's bytes grown in place in a block of a reader's, then handed
// out whole.
class BlockBytes {
 public:
  explicit BlockBytes(std::shared_ptr<BatchBlocks> blocks) : blocks_(std::move(blocks)) {}
  ~BlockBytes();
  BlockBytes(const BlockBytes&) = delete;
  BlockBytes& operator=(const BlockBytes&) = delete;

  // Room for `more` bytes past the size; the first room of a buffer is
  // exactly what is asked.
  arrow::Status reserve(int64_t more);
  uint8_t* data() noexcept { return block_.data; }
  const uint8_t* data() const noexcept { return block_.data; }
  int64_t size() const noexcept { return size_; }
  // Bytes already reserved.
  void unsafe_append(const uint8_t* from, int64_t n) noexcept;
  void unsafe_advance(int64_t n) noexcept { size_ += n; }
  // The bytes as a buffer; the bytes start again empty.
  arrow::Result<std::shared_ptr<arrow::Buffer>> finish();

 private:
  std::shared_ptr<BatchBlocks> blocks_;
  BatchBlocks::Block block_;
  int64_t size_ = 0;
};

}  // namespace kestrum::py
