/*
 * Takes blocks from an Arrow memory pool in multiples of 64 bytes, lets bytes grow in them and
 * passes each finished block on as an Arrow buffer. Room has to be reserved before the unchecked
 * appends, and finish moves the block from the growing bytes to the buffer, so a block has one
 * owner at a time.
 */
#include "kspy/fix/batch_blocks.h"

#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrum::py {
namespace {

// The first bytes of a block; the block goes back to its allocator when the
// buffer is destroyed.
class HandedOut final : public arrow::Buffer {
 public:
  HandedOut(arrow::MemoryPool* pool, BatchBlocks::Block block, int64_t size)
      : arrow::Buffer(block.data, size), pool_(pool), block_(block) {
    // Arrow's Buffer takes its capacity from the size; the block may hold more.
    capacity_ = block.capacity;
  }
  ~HandedOut() override { pool_->Free(block_.data, block_.capacity); }

 private:
  arrow::MemoryPool* pool_;
  BatchBlocks::Block block_;
};

}  // namespace

std::shared_ptr<BatchBlocks> BatchBlocks::make(arrow::MemoryPool* pool) {
  return std::shared_ptr<BatchBlocks>(new BatchBlocks(pool));
}

arrow::Result<BatchBlocks::Block> BatchBlocks::take(int64_t size) {
  const int64_t capacity = arrow::bit_util::RoundUpToMultipleOf64(size);
  uint8_t* data = nullptr;
  ARROW_RETURN_NOT_OK(pool_->Allocate(capacity, &data));
  return Block{data, capacity};
}

void BatchBlocks::give_back(Block block) { pool_->Free(block.data, block.capacity); }

std::shared_ptr<arrow::Buffer> BatchBlocks::hand_out(Block block, int64_t size) {
  return std::make_shared<HandedOut>(pool_, block, size);
}

BlockBytes::~BlockBytes() {
  if (block_.data != nullptr) blocks_->give_back(block_);
}

arrow::Status BlockBytes::reserve(int64_t more) {
  const int64_t need = size_ + more;
  if (block_.data != nullptr && need <= block_.capacity) return arrow::Status::OK();
  // Doubling keeps small reservations from copying every time: with 100 bytes in a block of 128,
  // room for 50 more needs 150 and takes 256.
  const int64_t want = block_.data == nullptr ? need : std::max(need, block_.capacity * 2);
  ARROW_ASSIGN_OR_RAISE(BatchBlocks::Block grown, blocks_->take(want));
  if (block_.data != nullptr) {
    if (size_ > 0) std::memcpy(grown.data, block_.data, std::size_t(size_));
    blocks_->give_back(block_);
  }
  block_ = grown;
  return arrow::Status::OK();
}

void BlockBytes::unsafe_append(const uint8_t* from, int64_t n) noexcept {
  if (n > 0) std::memcpy(block_.data + size_, from, std::size_t(n));
  size_ += n;
}

arrow::Result<std::shared_ptr<arrow::Buffer>> BlockBytes::finish() {
  if (block_.data == nullptr) ARROW_RETURN_NOT_OK(reserve(0));
  std::shared_ptr<arrow::Buffer> out = blocks_->hand_out(block_, size_);
  // The buffer owns the block now; forgetting it here keeps the destructor from freeing it a
  // second time.
  block_ = {};
  size_ = 0;
  return out;
}

}  // namespace kestrum::py
