#pragma once
// PageCache: fixed-size pages of an inner handle's bytes, held under a byte
// budget and a time to live, in front of that handle. Reads are served page
// by page; the missing pages one read needs are fetched in one ranged read.
// Writes go through to the inner handle at once and then patch the resident
// pages, so nothing is ever written back. The first and the last page of the
// content are pinned: they neither expire nor get evicted while they are
// first and last.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/iobase/iobase.h"

namespace kestrum::holder {

// What the cache needs of the handle it stands in front of.
class CacheInner {
 public:
  virtual ~CacheInner() = default;
  virtual uint64_t size() = 0;
  virtual Result<uint64_t> pread(uint64_t offset, std::span<uint8_t> out) = 0;
  virtual Result<uint64_t> pwrite(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  virtual Status truncate(uint64_t size) = 0;
};

// Any storage handle as the cache's inner handle.
class HandleCacheInner final : public CacheInner {
 public:
  explicit HandleCacheInner(iobase::IOBase& handle) : handle_(handle) {}
  uint64_t size() override { return handle_.size(); }
  Result<uint64_t> pread(uint64_t offset, std::span<uint8_t> out) override {
    return handle_.pread(offset, {reinterpret_cast<char*>(out.data()), out.size()});
  }
  Result<uint64_t> pwrite(uint64_t offset, std::span<const uint8_t> bytes) override {
    return handle_.pwrite(offset, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  }
  Status truncate(uint64_t size) override { return handle_.truncate(size); }

 private:
  iobase::IOBase& handle_;
};

struct CacheTtl {
  uint64_t seconds = 30;
  uint32_t nanoseconds = 0;
};

struct CacheOptions {
  CacheTtl ttl;
  uint64_t page_size = 65536;
  uint64_t max_bytes = 8388608;
  uint32_t page_shift = 16;

  // The options of three optional requests: the page size rounded up to a
  // power of two within 64 B to 1 GiB, a budget of at least two pages.
  static CacheOptions from_requests(std::optional<uint64_t> page_size, std::optional<uint64_t> max_bytes,
                                    std::optional<CacheTtl> ttl);

  uint64_t page_index(uint64_t offset) const noexcept { return offset >> page_shift; }
  // Saturates at 2^64 - 1 for an index past every offset.
  uint64_t page_start(uint64_t index) const noexcept;
  uint64_t last_page_index(uint64_t size) const noexcept { return size == 0 ? 0 : (size - 1) >> page_shift; }
};

class PageCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PageCache(CacheOptions options) : options_(options) {}

  const CacheOptions& options() const noexcept { return options_; }

  // The positional read through the cache.
  Result<uint64_t> pread(CacheInner& inner, uint64_t position, std::span<uint8_t> out);
  // Exactly `length` bytes from `offset`, cut at the content's end.
  Result<std::vector<uint8_t>> read_range(CacheInner& inner, uint64_t offset, uint64_t length);
  Result<std::vector<uint8_t>> read_bytes(CacheInner& inner) { return read_range(inner, 0, UINT64_MAX); }
  // Write-through: the inner handle first, then the resident pages.
  Result<uint64_t> pwrite(CacheInner& inner, uint64_t position, std::span<const uint8_t> bytes);
  Status truncate(CacheInner& inner, uint64_t size);
  // Drops every page and forgets the size (clear, remove, close).
  void clear_pages();

  uint64_t cached_pages();
  uint64_t cached_bytes();
  bool has_cached_page(uint64_t index);
  std::optional<uint64_t> recorded_size();

 private:
  struct Page {
    std::vector<uint8_t> data;
    Clock::time_point touched;
    uint64_t tick;
  };
  struct IndexHash {
    std::size_t operator()(uint64_t index) const noexcept {
      uint64_t mixed = index * 0x9E3779B97F4A7C15ull;
      return static_cast<std::size_t>((mixed << 31) | (mixed >> 33));
    }
  };
  struct Run {
    uint64_t first;
    std::vector<uint8_t> bytes;
  };

  bool pinned(uint64_t index, uint64_t last) const noexcept { return index == 0 || index == last; }
  bool expired(const Page& page, Clock::time_point now) const noexcept;
  const Page* lookup_page(uint64_t index, Clock::time_point now, uint64_t last);
  bool is_fresh(uint64_t index, Clock::time_point now, uint64_t last) const;
  void insert_page(uint64_t index, std::vector<uint8_t> data, Clock::time_point now, uint64_t last);
  void remove_page(uint64_t index);
  Result<Run> fetch_run(CacheInner& inner, uint64_t index, uint64_t needed_last, Clock::time_point now,
                        uint64_t last);
  void patch_after_write(uint64_t position, std::span<const uint8_t> written, uint64_t old_size);
  void drop_after_truncate(uint64_t cut);
  void clear_locked();

  const CacheOptions options_;
  std::mutex mutex_;
  std::optional<uint64_t> size_;
  std::unordered_map<uint64_t, Page, IndexHash> pages_;
  uint64_t bytes_ = 0;
  uint64_t tick_ = 0;
};

}  // namespace kestrum::holder
