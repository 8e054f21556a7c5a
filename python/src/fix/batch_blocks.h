#pragma once
// Memory for the big buffers of a reader's batches, kept from batch to
// batch. A batch's buffer gives its block back when nobody holds it any
// more, and a later batch takes that block instead of fresh pages (which
// the kernel zeroes on first touch). At most about the bytes of the last
// batch are kept; they all go back to the allocator when the reader ends.
// A block is taken again only once its buffer is gone, so a batch handed
// out is never written again.
#include <arrow/buffer.h>
#include <arrow/memory_pool.h>
#include <arrow/result.h>
#include <arrow/status.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace kestrum::py {

class BatchBlocks : public std::enable_shared_from_this<BatchBlocks> {
 public:
  static std::shared_ptr<BatchBlocks> make(arrow::MemoryPool* pool = arrow::default_memory_pool());
  ~BatchBlocks();
  BatchBlocks(const BatchBlocks&) = delete;
  BatchBlocks& operator=(const BatchBlocks&) = delete;

  // A block of at least `size` bytes (its contents undefined) and its
  // capacity.
  struct Block {
    uint8_t* data = nullptr;
    int64_t capacity = 0;
  };
  arrow::Result<Block> take(int64_t size);
  // A block back: kept for a later batch, or to the allocator.
  void give_back(Block block);
  // The first `size` bytes of the block as a buffer that gives the block
  // back when it is destroyed.
  std::shared_ptr<arrow::Buffer> hand_out(Block block, int64_t size);

  // A batch is laid out: at most the bytes it took are kept from now on.
  void batch_done();
  // The reader ends: kept blocks go back to the allocator, and so do the
  // blocks of buffers that outlive it.
  void close();

 private:
  explicit BatchBlocks(arrow::MemoryPool* pool) : pool_(pool) {}

  arrow::MemoryPool* pool_;
  std::mutex mutex_;  // only ever tried: a block that finds it held goes to the allocator
  std::multimap<int64_t, uint8_t*> kept_;  // by capacity
  int64_t kept_bytes_ = 0;
  std::atomic<int64_t> bound_{0};  // the most bytes kept
  int64_t batch_bytes_ = 0;        // the bytes the batch being laid out took (the reader's thread alone)
  std::atomic<bool> closed_{false};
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
