#pragma once
// Arc<T>: an intrusive, atomically counted pointer to one shared block. The
// count lives in the block beside the value, so a copy is one relaxed
// increment and never allocates. Holders treat the value as immutable; the one
// way to change it is make_mut, which copies the block first when another
// holder shares it (copy on write), so an edit never shows through a copy.
// Thread-safety: an Arc may be copied and dropped from any thread; the value
// itself is read-only while shared.
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "kestrum/mem/alloc.h"

namespace kestrum {

// Set for the blocks many threads copy at once (a schema's fields, their type
// parameters and metadata): their count then keeps a cache line of its own,
// so the holders that only read the value do not miss on every count change
// made elsewhere.
template <class T>
inline constexpr bool kArcCountApart = false;

namespace arc_detail {
template <bool Apart>
struct CountPad {};
template <>
struct CountPad<true> {
  char bytes[56];
};
}  // namespace arc_detail

template <class T>
class Arc {
  struct Block {
    std::atomic<uint64_t> count;
    [[no_unique_address]] arc_detail::CountPad<kArcCountApart<T>> pad;
    T value;
    template <class... A>
    explicit Block(A&&... args) : count(1), value(std::forward<A>(args)...) {}
  };

 public:
  Arc() noexcept = default;
  Arc(const Arc& other) noexcept : block_(other.block_) { retain(); }
  Arc(Arc&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Arc& operator=(const Arc& other) noexcept {
    if (block_ != other.block_) {
      other.retain();
      release();
      block_ = other.block_;
    }
    return *this;
  }
  Arc& operator=(Arc&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~Arc() { release(); }

  // A new block holding T built from `args`, with one holder.
  template <class... A>
  static Arc make(A&&... args) {
    void* memory = mem::alloc(sizeof(Block));
    Arc arc;
    try {
      arc.block_ = new (memory) Block(std::forward<A>(args)...);
    } catch (...) {
      mem::release(memory);
      throw;
    }
    return arc;
  }

  explicit operator bool() const noexcept { return block_ != nullptr; }
  const T* get() const noexcept { return block_ ? &block_->value : nullptr; }
  const T& operator*() const noexcept { return block_->value; }
  const T* operator->() const noexcept { return &block_->value; }

  // Whether this is the only holder. The acquire load pairs with the release
  // of other holders' drops, so their reads of the value happen before a
  // sole holder starts to change it.
  bool is_unique() const noexcept {
    return block_ != nullptr && block_->count.load(std::memory_order_acquire) == 1;
  }
  // Whether two holders share one block.
  bool same_block(const Arc& other) const noexcept { return block_ == other.block_; }
  uint64_t use_count() const noexcept {
    return block_ ? block_->count.load(std::memory_order_acquire) : 0;
  }

  // The value for changing: copies it into a block of its own first when the
  // block is shared, so no other holder sees the change. An empty Arc gets a
  // default-built value.
  T& make_mut() {
    if (block_ == nullptr) {
      *this = make();
    } else if (!is_unique()) {
      *this = make(std::as_const(block_->value));
    }
    return block_->value;
  }

 private:
  void retain() const noexcept {
    if (block_) block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      block_->~Block();
      mem::release(block_);
    }
    block_ = nullptr;
  }

  Block* block_ = nullptr;
};

// Copy-on-write access to the value behind `arc` (see Arc::make_mut).
template <class T>
T& make_mut(Arc<T>& arc) {
  return arc.make_mut();
}

}  // namespace kestrum
