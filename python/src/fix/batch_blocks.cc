#include "kspy/fix/batch_blocks.h"

#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace kestrum::py {
namespace {

// Smaller blocks come and go through the allocator alone: it keeps them
// warm itself, and only big ones are fresh pages each time.
constexpr int64_t kKeptFrom = int64_t(64) << 10;

// The first bytes of a reader's block; the block goes back when the buffer
// is destroyed.
class HandedOut final : public arrow::Buffer {
 public:
  HandedOut(std::shared_ptr<BatchBlocks> owner, BatchBlocks::Block block, int64_t size)
      : arrow::Buffer(block.data, size), owner_(std::move(owner)), block_(block) {
    capacity_ = block.capacity;
  }
  ~HandedOut() override { owner_->give_back(block_); }

 private:
  std::shared_ptr<BatchBlocks> owner_;
  BatchBlocks::Block block_;
};

}  // namespace

std::shared_ptr<BatchBlocks> BatchBlocks::make(arrow::MemoryPool* pool) {
  return std::shared_ptr<BatchBlocks>(new BatchBlocks(pool));
}

BatchBlocks::~BatchBlocks() {
  for (const auto& [capacity, data] : kept_) pool_->Free(data, capacity);
}

arrow::Result<BatchBlocks::Block> BatchBlocks::take(int64_t size) {
  if (size >= kKeptFrom && mutex_.try_lock()) {
    // A kept block at most twice the size asked: a bigger one would idle.
    auto at = kept_.lower_bound(size);
    Block found;
    if (at != kept_.end() && at->first / 2 <= size) {
      found = Block{at->second, at->first};
      kept_bytes_ -= at->first;
      kept_.erase(at);
    }
    mutex_.unlock();
    if (found.data != nullptr) {
      batch_bytes_ += found.capacity;
      return found;
    }
  }
  const int64_t capacity = arrow::bit_util::RoundUpToMultipleOf64(size);
  uint8_t* data = nullptr;
  ARROW_RETURN_NOT_OK(pool_->Allocate(capacity, &data));
  if (capacity >= kKeptFrom) batch_bytes_ += capacity;
  return Block{data, capacity};
}

void BatchBlocks::give_back(Block block) {
  if (block.capacity >= kKeptFrom && mutex_.try_lock()) {
    const bool keep = !closed_.load() && kept_bytes_ + block.capacity <= bound_.load();
    if (keep) {
      kept_.emplace(block.capacity, block.data);
      kept_bytes_ += block.capacity;
    }
    mutex_.unlock();
    if (keep) return;
  }
  pool_->Free(block.data, block.capacity);
}

std::shared_ptr<arrow::Buffer> BatchBlocks::hand_out(Block block, int64_t size) {
  return std::make_shared<HandedOut>(shared_from_this(), block, size);
}

void BatchBlocks::batch_done() {
  bound_.store(batch_bytes_);
  batch_bytes_ = 0;
}

void BatchBlocks::close() {
  closed_.store(true);
  // A block given back meanwhile stays until the last buffer goes.
  std::vector<std::pair<int64_t, uint8_t*>> freed;
  if (mutex_.try_lock()) {
    freed.assign(kept_.begin(), kept_.end());
    kept_.clear();
    kept_bytes_ = 0;
    mutex_.unlock();
  }
  for (const auto& [capacity, data] : freed) pool_->Free(data, capacity);
}

BlockBytes::~BlockBytes() {
  if (block_.data != nullptr) blocks_->give_back(block_);
}

arrow::Status BlockBytes::reserve(int64_t more) {
  const int64_t need = size_ + more;
  if (block_.data != nullptr && need <= block_.capacity) return arrow::Status::OK();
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
  block_ = {};
  size_ = 0;
  return out;
}

}  // namespace kestrum::py
