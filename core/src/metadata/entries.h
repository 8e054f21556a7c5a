#pragma once
// MetadataEntries: the entries of a field's metadata, text keys to text
// values, each key once, in byte order of keys. They are held as one sorted
// array of pairs: a look-up is a binary search, iteration walks the array, and
// a map built from a run of entries is sorted once rather than grown node by
// node. Appending in key order is cheap; a point insert or erase elsewhere
// moves the entries after it, so code that adds many entries in any order
// builds a list and hands it over whole (from_unsorted), and code that merges
// one map into another uses insert_or_assign_all.
//
// Iterators, pointers and references into the entries last until the next
// insert or erase. Keys are never changed through an iterator: that would
// break the order every look-up relies on.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/string/text.h"

namespace kestrum::metadata {

// Byte order of keys; a key that is a prefix of another sorts first.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
};

class MetadataEntries {
 public:
  using key_type = Text;
  using mapped_type = Text;
  using value_type = std::pair<Text, Text>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using key_compare = KeyLess;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  // Which of several entries under one key a bulk build keeps.
  enum class Repeat : uint8_t { KeepFirst, KeepLast };

  MetadataEntries() noexcept = default;
  // Of entries under one key, the first is kept.
  MetadataEntries(std::initializer_list<value_type> entries);
  template <class It>
  MetadataEntries(It first, It last) {
    std::vector<value_type> items;
    for (; first != last; ++first) items.emplace_back(first->first, first->second);
    *this = from_unsorted(std::move(items), Repeat::KeepFirst);
  }

  // Entries in any order: sorted once (entries under one key keep their
  // order), then of each key the first or the last entry kept. A run that is
  // already in strictly ascending key order is taken as it is.
  static MetadataEntries from_unsorted(std::vector<value_type>&& entries, Repeat repeat);
  // Entries the caller has in strictly ascending key order.
  static MetadataEntries from_sorted(std::vector<value_type>&& entries);

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }
  bool empty() const noexcept { return items_.empty(); }
  size_type size() const noexcept { return items_.size(); }
  void clear() noexcept { items_.clear(); }
  void swap(MetadataEntries& other) noexcept { items_.swap(other.items_); }

  // The first entry whose key is not less than / greater than `key`.
  const_iterator lower_bound(std::string_view key) const noexcept { return items_.begin() + lower_index(key); }
  iterator lower_bound(std::string_view key) noexcept { return items_.begin() + lower_index(key); }
  const_iterator upper_bound(std::string_view key) const noexcept { return items_.begin() + upper_index(key); }
  iterator upper_bound(std::string_view key) noexcept { return items_.begin() + upper_index(key); }

  const_iterator find(std::string_view key) const noexcept { return items_.begin() + find_index(key); }
  iterator find(std::string_view key) noexcept { return items_.begin() + find_index(key); }
  bool contains(std::string_view key) const noexcept { return find_index(key) != items_.size(); }
  size_type count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }

  // Stores `value` under `key`, replacing a value already there; answers the
  // entry and whether it is new.
  template <class K, class M>
  std::pair<iterator, bool> insert_or_assign(K&& key, M&& value) {
    std::size_t at = lower_index(std::string_view(key));
    if (at < items_.size() && items_[at].first.view() == std::string_view(key)) {
      items_[at].second = std::forward<M>(value);
      return {items_.begin() + at, false};
    }
    return {items_.emplace(items_.begin() + at, Text(std::forward<K>(key)), Text(std::forward<M>(value))), true};
  }
  // Stores the entry unless its key is present; answers the entry under the
  // key and whether it is new.
  template <class K, class... M>
  std::pair<iterator, bool> try_emplace(K&& key, M&&... value) {
    std::size_t at = lower_index(std::string_view(key));
    if (at < items_.size() && items_[at].first.view() == std::string_view(key)) return {items_.begin() + at, false};
    return {items_.emplace(items_.begin() + at, std::piecewise_construct,
                           std::forward_as_tuple(std::forward<K>(key)),
                           std::forward_as_tuple(std::forward<M>(value)...)),
            true};
  }
  std::pair<iterator, bool> insert(value_type entry) { return place(std::move(entry)); }
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... args) {
    return place(value_type(std::forward<A>(args)...));
  }
  Text& operator[](const Text& key) { return try_emplace(key).first->second; }

  // Every entry of `other` stored here, its values replacing ours: one merge
  // of the two sorted runs.
  void insert_or_assign_all(const MetadataEntries& other);

  iterator erase(const_iterator at) { return items_.erase(at); }
  iterator erase(const_iterator first, const_iterator last) { return items_.erase(first, last); }
  size_type erase(std::string_view key);

  friend bool operator==(const MetadataEntries& a, const MetadataEntries& b) noexcept { return a.items_ == b.items_; }
  friend auto operator<=>(const MetadataEntries& a, const MetadataEntries& b) noexcept { return a.items_ <=> b.items_; }

 private:
  std::size_t lower_index(std::string_view key) const noexcept {
    std::size_t low = 0;
    std::size_t count = items_.size();
    while (count > 0) {
      std::size_t half = count / 2;
      if (items_[low + half].first.view() < key) {
        low += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return low;
  }
  std::size_t upper_index(std::string_view key) const noexcept {
    std::size_t at = lower_index(key);
    return at < items_.size() && items_[at].first.view() == key ? at + 1 : at;
  }
  std::size_t find_index(std::string_view key) const noexcept {
    std::size_t at = lower_index(key);
    return at < items_.size() && items_[at].first.view() == key ? at : items_.size();
  }
  std::pair<iterator, bool> place(value_type&& entry);

  std::vector<value_type> items_;
};

}  // namespace kestrum::metadata
