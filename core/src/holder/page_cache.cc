/*
 * Serves positional reads from fixed-size pages, fetching missing ones from an inner source and
 * patching or dropping them when a write or truncation passes through. A read records the content
 * size if none is known, then copies page by page, fetching neighbouring missing pages in one run.
 * A page carries its last use as a time, for expiry, and as a tick, for eviction. The pages, their
 * byte total and the recorded size share one mutex, which stays held during inner reads and
 * writes, so those operations on one cache run one at a time.
 */
#include "kestrum/holder/page_cache.h"

#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "kestrum/parallel/blocking.h"
#include "kestrum/error/local_errors.h"
#include "kestrum/error/try.h"

namespace kestrum::holder {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Offsets near the top of the 64-bit range stop at the maximum instead of wrapping to small values
// that would match the wrong pages.
uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace

// Page sizes are rounded up to a power of two from 64 to 2^30, so that page arithmetic can shift.
// A request for 100 gives 128 and shift 7, with a budget of 8388608 bytes.
CacheOptions CacheOptions::from_requests(std::optional<uint64_t> page_size, std::optional<uint64_t> max_bytes,
                                         std::optional<CacheTtl> ttl) {
  CacheOptions options;
  if (page_size) {
    uint64_t size = 64;
    if (*page_size > 1073741823) {
      size = 1073741824;
    } else {
      while (size < *page_size) size <<= 1;
    }
    options.page_size = size;
    options.page_shift = static_cast<uint32_t>(__builtin_ctzll(size));
    options.max_bytes = std::max<uint64_t>(8388608, 2 * size);
  }
  // Comes after the page size because the floor depends on it: the budget holds at least two
  // pages, so a request for 100 bytes with 128-byte pages becomes 256.
  if (max_bytes) options.max_bytes = std::max(*max_bytes, 2 * options.page_size);
  if (ttl) options.ttl = *ttl;
  return options;
}

uint64_t CacheOptions::page_start(uint64_t index) const noexcept {
  // A shift that would lose high bits answers the maximum offset instead.
  if (index > (kMax >> page_shift)) return kMax;
  return index << page_shift;
}

bool PageCache::expired(const Page& page, Clock::time_point now) const noexcept {
  // `now` is taken before the lock, so another thread may have touched the page at a later time;
  // the age then counts as zero.
  auto elapsed = now > page.touched ? now - page.touched : Clock::duration::zero();
  auto ttl = std::chrono::seconds(options_.ttl.seconds) + std::chrono::nanoseconds(options_.ttl.nanoseconds);
  return elapsed > ttl;
}

// A hit renews both the time and the tick, so expiry counts from the last use, not from the fetch.
// An expired page is removed on the way, unless it is pinned.
const PageCache::Page* PageCache::lookup_page(uint64_t index, Clock::time_point now, uint64_t last) {
  auto found = pages_.find(index);
  if (found == pages_.end()) return nullptr;
  if (!pinned(index, last) && expired(found->second, now)) {
    remove_page(index);
    return nullptr;
  }
  found->second.touched = now;
  found->second.tick = ++tick_;
  return &found->second;
}

// Unlike lookup_page, this neither renews nor removes the page, so planning a run does not disturb
// the eviction order.
bool PageCache::is_fresh(uint64_t index, Clock::time_point now, uint64_t last) const {
  auto found = pages_.find(index);
  return found != pages_.end() && (pinned(index, last) || !expired(found->second, now));
}

void PageCache::remove_page(uint64_t index) {
  auto found = pages_.find(index);
  if (found == pages_.end()) return;
  bytes_ = saturating_sub(bytes_, found->second.data.size());
  pages_.erase(found);
}

// Sweeps expired pages, stores the new one, then evicts the least recently used until the total
// fits. Pointers to pages obtained earlier may dangle afterwards.
void PageCache::insert_page(uint64_t index, std::vector<uint8_t> data, Clock::time_point now, uint64_t last) {
  std::erase_if(pages_, [&](const auto& entry) {
    if (pinned(entry.first, last) || !expired(entry.second, now)) return false;
    bytes_ = saturating_sub(bytes_, entry.second.data.size());
    return true;
  });
  ++tick_;
  bytes_ = saturating_add(bytes_, data.size());
  // A replaced page's size has to leave the total before it is overwritten, or bytes_ would drift
  // upwards.
  if (auto existing = pages_.find(index); existing != pages_.end()) {
    bytes_ = saturating_sub(bytes_, existing->second.data.size());
  }
  pages_.insert_or_assign(index, Page{std::move(data), now, tick_});
  while (bytes_ > options_.max_bytes) {
    auto victim = pages_.end();
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
      // Pinned pages are passed over; when only those remain the loop gives up, and the total may
      // stay above the budget.
      if (pinned(it->first, last)) continue;
      if (victim == pages_.end() || it->second.tick < victim->second.tick) victim = it;
    }
    if (victim == pages_.end()) break;
    bytes_ = saturating_sub(bytes_, victim->second.data.size());
    pages_.erase(victim);
  }
}

// Reads `index` and the missing pages right after it in one go, stopping at the first fresh page,
// at needed_last or at the budget. With 64-byte pages and a 128-byte budget, a run is at most 2
// pages.
Result<PageCache::Run> PageCache::fetch_run(CacheInner& inner, uint64_t index, uint64_t needed_last,
                                            Clock::time_point now, uint64_t last) {
  uint64_t budget_pages = options_.max_bytes / options_.page_size;
  uint64_t count = 1;
  while (count < budget_pages && index + count <= needed_last && !is_fresh(index + count, now, last)) ++count;
  Run run{index, std::vector<uint8_t>(count * options_.page_size)};
  uint64_t start = options_.page_start(index);
  uint64_t filled = 0;
  while (filled < run.bytes.size()) {
    KS_ASSIGN_OR_RETURN(uint64_t got, inner.pread(start + filled, std::span(run.bytes).subspan(filled)));
    // The source ended early: the run is cut to what arrived, so its last page may be short and
    // the run may even be empty.
    if (got == 0) {
      run.bytes.resize(filled);
      break;
    }
    filled += got;
  }
  return run;
}

// Copies until `out` is full or the content ends. When the recorded size leaves `out` unfilled,
// the inner size is asked once more, and reading continues only if it has grown.
Result<uint64_t> PageCache::pread(CacheInner& inner, uint64_t position, std::span<uint8_t> out) {
  if (out.empty()) return uint64_t{0};
  const Clock::time_point now = Clock::now();
  auto lock = parallel::lock_blocking(mutex_);
  if (!size_) size_ = inner.size();
  const uint64_t page_size = options_.page_size;
  uint64_t done = 0;
  bool asked_again = false;
  // Fetched pages wait here and enter the map one by one as they are served, so that inserting one
  // cannot evict a later page of the same run before it is used.
  std::optional<Run> run;
  for (;;) {
    const uint64_t size = *size_;
    const uint64_t want = position >= size ? 0 : std::min<uint64_t>(out.size(), size - position);
    const uint64_t last = options_.last_page_index(size);
    while (done < want) {
      const uint64_t at = position + done;
      const uint64_t index = options_.page_index(at);
      const uint64_t offset = at - options_.page_start(index);
      const uint64_t chunk = std::min(want - done, page_size - offset);
      auto serve = [&](std::span<const uint8_t> page) {
        uint64_t count = page.size() > offset ? std::min<uint64_t>(page.size() - offset, chunk) : 0;
        if (count > 0) std::memcpy(out.data() + done, page.data() + offset, count);
        return count;
      };
      uint64_t count = 0;
      // With 64-byte pages, a run from page 2 holding 160 bytes covers pages 2 and 3 in full and
      // 32 bytes of page 4.
      if (run && index >= run->first && (index - run->first) * page_size < run->bytes.size()) {
        uint64_t from = (index - run->first) * page_size;
        uint64_t length = std::min<uint64_t>(page_size, run->bytes.size() - from);
        std::vector<uint8_t> page(run->bytes.begin() + from, run->bytes.begin() + from + length);
        count = serve(page);
        insert_page(index, std::move(page), now, last);
      } else {
        run.reset();
        const Page* page = lookup_page(index, now, last);
        if (page != nullptr && page->data.size() < page_size &&
            options_.page_start(index) + page->data.size() < std::min(size, saturating_add(options_.page_start(index), page_size))) {
          // A short last page from before the content grew elsewhere: it
          // cannot serve bytes that now exist, so it is read again.
          remove_page(index);
          // The pointer refers to the page just erased, so it must be cleared before the test
          // below, which then fetches again.
          page = nullptr;
        }
        if (page != nullptr) {
          count = serve(page->data);
        } else {
          KS_ASSIGN_OR_RETURN(Run fetched, fetch_run(inner, index, options_.page_index(position + want - 1), now, last));
          if (!fetched.bytes.empty()) {
            uint64_t length = std::min<uint64_t>(page_size, fetched.bytes.size());
            std::vector<uint8_t> first(fetched.bytes.begin(), fetched.bytes.begin() + length);
            // Served before the insert, because the insert moves the vector away.
            count = serve(first);
            insert_page(index, std::move(first), now, last);
            run = std::move(fetched);
          }
        }
      }
      done += count;
      // The page held less than the recorded size promised, so the copy stops here and the size is
      // asked again below.
      if (count < chunk) break;
    }
    if (done == out.size() || asked_again) return done;
    asked_again = true;
    const uint64_t previous = *size_;
    size_ = inner.size();
    if (*size_ <= previous) return done;
    // The old run may end at the former end of the content, so it is not used for the second pass.
    run.reset();
  }
}

Result<std::vector<uint8_t>> PageCache::read_range(CacheInner& inner, uint64_t offset, uint64_t length) {
  const uint64_t end = saturating_add(offset, length);
  uint64_t recorded;
  {
    auto lock = parallel::lock_blocking(mutex_);
    // A recorded size that already covers the range is trusted without asking; a shorter one may
    // be stale and is refreshed.
    if (!size_ || *size_ < end) size_ = inner.size();
    recorded = *size_;
  }
  // With size 100, offset 90 and length 50 this is 10; an offset past the end gives 0 and an empty
  // answer. The lock is released by now because pread takes it itself.
  const uint64_t count = std::min(saturating_sub(recorded, offset), length);
  if (count == 0) return std::vector<uint8_t>();
  std::vector<uint8_t> out;
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return unaddressable_size_error(count);
  try {
    out.resize(count);
  } catch (const std::bad_alloc&) {
    return unaddressable_size_error(count);
  }
  uint64_t got = 0;
  while (got < count) {
    KS_ASSIGN_OR_RETURN(uint64_t read, pread(inner, offset + got, std::span(out).subspan(got)));
    // The size promised more bytes than the source gives, for example after it shrank, so the
    // range fails rather than coming back short.
    if (read == 0) {
      return Error::io(IoError::custom(
          IoKind::UnexpectedEof,
          Text::copy_unchecked(fmt::format("expected {} bytes at offset {}, got {}", count, offset, got))));
    }
    got += read;
  }
  return out;
}

Result<uint64_t> PageCache::pwrite(CacheInner& inner, uint64_t position, std::span<const uint8_t> bytes) {
  auto lock = parallel::lock_blocking(mutex_);
  // Pages exist only while a size is recorded, so without one there is nothing to patch.
  if (!size_) return inner.pwrite(position, bytes);
  KS_ASSIGN_OR_RETURN(uint64_t written, inner.pwrite(position, bytes));
  // Only the bytes the inner handle accepted are patched in; a failed write has already returned
  // with the pages untouched.
  const uint64_t accepted = std::min<uint64_t>(bytes.size(), written);
  const uint64_t end = saturating_add(position, accepted);
  const uint64_t old_size = *size_;
  patch_after_write(position, bytes.first(accepted), old_size);
  size_ = std::max(old_size, end);
  return written;
}

void PageCache::patch_after_write(uint64_t position, std::span<const uint8_t> written, uint64_t old_size) {
  const uint64_t low = std::min(old_size, position);
  const uint64_t end = saturating_add(position, written.size());
  std::vector<uint64_t> dropped;
  for (auto& [index, page] : pages_) {
    const uint64_t start = options_.page_start(index);
    const uint64_t page_end = saturating_add(start, options_.page_size);
    if (!(start < end && page_end > low)) continue;
    const uint64_t limit = std::min(page_end, end);
    // The page ends before the written range does and cannot be patched without a hole. With
    // 64-byte pages, a page holding 10 bytes is dropped by 4 bytes written at 20, since 10 is
    // below 24.
    if (start + page.data.size() < limit) {
      dropped.push_back(index);
      continue;
    }
    const uint64_t zero_from = std::max(start, low), zero_to = std::min(limit, position);
    if (zero_from < zero_to) std::memset(page.data.data() + (zero_from - start), 0, zero_to - zero_from);
    // Ten bytes written at 60 over two full 64-byte pages put 4 bytes at the end of page 0 and the
    // other 6, from offset 4 of the input, at the start of page 1.
    const uint64_t copy_from = std::max(start, position);
    if (copy_from < limit) {
      std::memcpy(page.data.data() + (copy_from - start), written.data() + (copy_from - position), limit - copy_from);
    }
  }
  // Removal waits until the loop is over, since erasing inside it would invalidate its iterator.
  for (uint64_t index : dropped) remove_page(index);
}

Status PageCache::truncate(CacheInner& inner, uint64_t size) {
  auto lock = parallel::lock_blocking(mutex_);
  KS_TRY(inner.truncate(size));
  // Growing also changes what follows the old end, so the cut is the smaller size: going from 100
  // to 200 cuts at 100.
  drop_after_truncate(size_ ? std::min(*size_, size) : size);
  size_ = size;
  return ok();
}

// Keeps only full pages that lie wholly below the cut. With 64-byte pages and a cut at 100, page 0
// stays and page 1, ending at 128, goes.
void PageCache::drop_after_truncate(uint64_t cut) {
  std::erase_if(pages_, [&](const auto& entry) {
    bool partial = entry.second.data.size() != options_.page_size;
    bool past = saturating_add(options_.page_start(entry.first), options_.page_size) > cut;
    if (!partial && !past) return false;
    bytes_ = saturating_sub(bytes_, entry.second.data.size());
    return true;
  });
}

// The caller holds the mutex. Pages and size go together, because pwrite skips patching when no
// size is recorded.
void PageCache::clear_locked() {
  pages_.clear();
  bytes_ = 0;
  size_.reset();
}

void PageCache::clear_pages() {
  auto lock = parallel::lock_blocking(mutex_);
  clear_locked();
}

uint64_t PageCache::cached_pages() {
  auto lock = parallel::lock_blocking(mutex_);
  return pages_.size();
}

uint64_t PageCache::cached_bytes() {
  auto lock = parallel::lock_blocking(mutex_);
  return bytes_;
}

// Tests presence only: an expired page counts until a lookup or an insert removes it.
bool PageCache::has_cached_page(uint64_t index) {
  auto lock = parallel::lock_blocking(mutex_);
  return pages_.contains(index);
}

// Holds none until a read or truncation records a size, and again after the pages are cleared.
std::optional<uint64_t> PageCache::recorded_size() {
  auto lock = parallel::lock_blocking(mutex_);
  return size_;
}

}  // namespace kestrum::holder
