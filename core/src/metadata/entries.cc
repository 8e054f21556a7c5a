#include "kestrum/metadata/entries.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "kestrum/error/panic.h"
#include "kestrum/metadata/order_internal.h"

namespace kestrum::metadata {

namespace {

// A key's first eight bytes read as one big-endian number (zero bytes past a
// shorter key): the number orders as the bytes do, so most compares of keys
// are one integer compare.
template <class Word>
uint64_t big_endian_at(const char* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  return w;
}

[[gnu::always_inline]] inline uint64_t head_of(std::string_view key) noexcept {
  const char* p = key.data();
  const std::size_t n = key.size();
  if (n >= 8) return big_endian_at<uint64_t>(p);
  // A shorter key is read as two overlapping loads, its last bytes shifted
  // into place after its first: the bytes they share land on the same bits.
  if (n >= 4) return big_endian_at<uint32_t>(p) << 32 | big_endian_at<uint32_t>(p + n - 4) << (64 - 8 * n);
  if (n >= 2) return big_endian_at<uint16_t>(p) << 48 | big_endian_at<uint16_t>(p + n - 2) << (64 - 8 * n);
  return n == 1 ? uint64_t{static_cast<unsigned char>(p[0])} << 56 : 0;
}

// Byte order of keys, eight bytes at a time.
bool key_less(std::string_view a, std::string_view b) noexcept {
  while (true) {
    const uint64_t x = head_of(a);
    const uint64_t y = head_of(b);
    if (x != y) return x < y;
    // Equal heads and one key of at most eight bytes: that key is a prefix
    // of the other (NUL bytes read as the padding do).
    if (a.size() <= 8 || b.size() <= 8) return a.size() < b.size();
    a.remove_prefix(8);
    b.remove_prefix(8);
  }
}

bool strictly_ascending(std::span<const MetadataEntries::value_type> entries) noexcept {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!key_less(entries[i - 1].first.view(), entries[i].first.view())) return false;
  }
  return true;
}

bool same_key(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && head_of(a) == head_of(b) && a == b;
}

}  // namespace

namespace {

// The order of the `n` keys that `key_at` gives by position.
template <class KeyAt>
KeyOrder order_of(std::size_t n, KeyAt key_at) {
  // Each position beside the head of its key.
  // Left unset until written: the slots and the merge's spare are filled
  // whole before they are read.
  struct Slot {
    Slot() noexcept {}
    Slot(uint64_t h, std::size_t a) noexcept : head(h), at(a) {}
    uint64_t head;
    std::size_t at;
  };
  std::vector<Slot, mem::Allocator<Slot>> slots(n);
  for (std::size_t i = 0; i < n; ++i) slots[i] = Slot(head_of(key_at(i)), i);
  auto less = [&](const Slot& a, const Slot& b) {
    if (a.head != b.head) return a.head < b.head;
    return key_less(key_at(a.at), key_at(b.at));
  };
  // The ends of the runs already in order. Keys met in the order they were
  // made (a map filled in a loop, keys counted up in decimal: "k0" ... "k9",
  // "k10" ... "k99", ...) come in a few long runs, which are merged pairwise;
  // other orders take a merge sort. Both keep equal keys in their order, and
  // neither is the quicksort of std::sort, which keys counted up in decimal
  // drive into its slow fallback.
  std::vector<std::size_t> ends;
  for (std::size_t i = 1; i < n; ++i) {
    if (less(slots[i], slots[i - 1])) {
      ends.push_back(i);
      if (ends.size() > 64) break;
    }
  }
  if (ends.size() > 64) {
    std::stable_sort(slots.begin(), slots.end(), less);
  } else {
    ends.push_back(n);
    std::vector<Slot, mem::Allocator<Slot>> spare(n);
    while (ends.size() > 1) {
      std::vector<std::size_t> merged;
      std::size_t begin = 0;
      for (std::size_t r = 0; r < ends.size(); r += 2) {
        const std::size_t middle = ends[r];
        const std::size_t end = r + 1 < ends.size() ? ends[r + 1] : middle;
        std::merge(slots.begin() + static_cast<std::ptrdiff_t>(begin), slots.begin() + static_cast<std::ptrdiff_t>(middle),
                   slots.begin() + static_cast<std::ptrdiff_t>(middle), slots.begin() + static_cast<std::ptrdiff_t>(end),
                   spare.begin() + static_cast<std::ptrdiff_t>(begin), less);
        merged.push_back(end);
        begin = end;
      }
      slots.swap(spare);
      ends = std::move(merged);
    }
  }
  // Entries under one key stand side by side, with the same head.
  KeyOrder out{EntryOrder(n), n};
  for (std::size_t i = 0; i < n; ++i) {
    out.order[i] = slots[i].at;
    if (i > 0 && slots[i].head == slots[i - 1].head &&
        key_at(slots[i].at) == key_at(slots[i - 1].at)) {
      out.first_repeat = std::min(out.first_repeat, slots[i].at);
    }
  }
  return out;
}

}  // namespace

KeyOrder key_order(std::span<const MetadataEntries::value_type> entries) {
  if (strictly_ascending(entries)) return {{}, entries.size()};
  return order_of(entries.size(), [&](std::size_t i) { return std::string_view(entries[i].first.view()); });
}

void put_in_order(std::span<MetadataEntries::value_type> entries, const EntryOrder& order) {
  KS_ASSERT(order.size() == entries.size(), "an order names every entry once");
  using Entry = MetadataEntries::value_type;
  // Gathered in order into scratch storage, then moved back: each pass walks
  // one side in sequence, where following the permutation's cycles would
  // jump across the whole array at every step. Moving an entry never throws.
  const std::size_t n = entries.size();
  mem::Allocator<Entry> allocator;
  Entry* scratch = allocator.allocate(n);
  for (std::size_t i = 0; i < n; ++i) std::construct_at(scratch + i, std::move(entries[order[i]]));
  for (std::size_t i = 0; i < n; ++i) {
    entries[i] = std::move(scratch[i]);
    std::destroy_at(scratch + i);
  }
  allocator.deallocate(scratch, n);
}

MetadataEntries::MetadataEntries(std::initializer_list<value_type> entries)
    : MetadataEntries(from_unsorted(std::vector<value_type>(entries), Repeat::KeepFirst)) {}

MetadataEntries MetadataEntries::from_unsorted(std::vector<value_type>&& entries, Repeat repeat) {
  KeyOrder order = key_order(entries);
  if (order.order.empty()) return from_sorted(std::move(entries));
  const bool repeats = order.first_repeat < entries.size();
  put_in_order(entries, order.order);
  if (!repeats) return from_sorted(std::move(entries));
  // Entries under one key now stand side by side, in their given order.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && same_key(entries[kept - 1].first.view(), entries[i].first.view())) {
      if (repeat == Repeat::KeepLast) entries[kept - 1] = std::move(entries[i]);
      continue;
    }
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
  MetadataEntries out;
  out.items_ = std::move(entries);
  return out;
}

MetadataEntries MetadataEntries::from_sorted(std::vector<value_type>&& entries) {
  KS_ASSERT(strictly_ascending(entries), "entries handed over as sorted are in strictly ascending key order");
  MetadataEntries out;
  out.items_ = std::move(entries);
  return out;
}

std::pair<MetadataEntries::iterator, bool> MetadataEntries::place(value_type&& entry) {
  std::size_t at = lower_index(entry.first.view());
  if (at < items_.size() && items_[at].first.view() == entry.first.view()) return {items_.begin() + at, false};
  return {items_.insert(items_.begin() + at, std::move(entry)), true};
}

void MetadataEntries::insert_or_assign_all(const MetadataEntries& other) {
  if (other.empty()) return;
  // Appending past our last key, or few entries: in place.
  if (items_.empty() || items_.back().first.view() < other.items_.front().first.view()) {
    items_.insert(items_.end(), other.items_.begin(), other.items_.end());
    return;
  }
  if (other.size() <= 16) {
    for (const auto& [key, value] : other.items_) insert_or_assign(key, value);
    return;
  }
  std::vector<value_type> merged;
  merged.reserve(items_.size() + other.items_.size());
  auto mine = items_.begin();
  auto theirs = other.items_.begin();
  while (mine != items_.end() && theirs != other.items_.end()) {
    if (mine->first.view() < theirs->first.view()) {
      merged.push_back(std::move(*mine++));
    } else if (theirs->first.view() < mine->first.view()) {
      merged.push_back(*theirs++);
    } else {
      merged.push_back(*theirs++);
      ++mine;
    }
  }
  for (; mine != items_.end(); ++mine) merged.push_back(std::move(*mine));
  for (; theirs != other.items_.end(); ++theirs) merged.push_back(*theirs);
  items_ = std::move(merged);
}

MetadataEntries::size_type MetadataEntries::erase(std::string_view key) {
  std::size_t at = find_index(key);
  if (at == items_.size()) return 0;
  items_.erase(items_.begin() + at);
  return 1;
}

}  // namespace kestrum::metadata
