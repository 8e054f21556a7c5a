#pragma once
// Identifier maps: the identifiers under which one business object is known
// (ORDERID, CLORDID, ACCOUNT ...), each under a key naming its kind. Keys are
// 1 to 32 printable ASCII bytes, trimmed and upper-cased; values 1 to 64
// printable ASCII bytes, trimmed, case kept. The first statement of a key
// wins: an existing key is never overwritten. Entries are packed texts (key
// length byte, key, value) kept in key byte order; up to two are held
// inline, and copying a map shares the entries' buffers.
//
// A map is a plain value: read it from any thread, change it from one.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::idmap {

inline constexpr std::size_t kMaxKeyBytes = 32;
inline constexpr std::size_t kMaxValueBytes = 64;

// Why an identifier text was refused.
struct IdentifierTextFailure {
  enum class Kind : uint8_t { Empty, NonAscii, Control, TooLong };
  Kind kind = Kind::Empty;
  uint8_t byte = 0;        // NonAscii, Control
  std::size_t offset = 0;  // NonAscii, Control: from the first kept byte
  std::size_t length = 0;  // TooLong: the trimmed length
};

// Trims tab, line feed, form feed, carriage return and space from both ends,
// then refuses an empty text, a byte at or above 0x80 or below 0x20 or 0x7F
// (the first one met), and then a text longer than `maximum`. Answers the
// trimmed text, borrowed from `raw`.
std::expected<std::string_view, IdentifierTextFailure> check_identifier_text(std::string_view raw,
                                                                            std::size_t maximum) noexcept;

// A normalised key held in a fixed buffer.
class IdKey {
 public:
  std::string_view view() const noexcept { return {bytes_.data(), size_}; }

 private:
  friend std::expected<IdKey, IdentifierTextFailure> idmap_key_text(std::string_view raw) noexcept;
  std::array<char, kMaxKeyBytes> bytes_{};
  uint8_t size_ = 0;
};

// The key trimmed, checked (at most 32 bytes) and upper-cased.
std::expected<IdKey, IdentifierTextFailure> idmap_key_text(std::string_view raw) noexcept;

// The InvalidRecord error of a refused key (label "a key", maximum 32) or
// value (label "a value", maximum 64), at the raw key as the caller gave it.
Error identifier_text_error(std::string_view raw_key, std::string_view label, std::size_t maximum,
                            const IdentifierTextFailure& failure);

// The trimmed value (borrowed from `raw_value`), nothing for an empty value or
// a null marker ("n/a", "null", "none", "[n/a]", any letter case), or the
// error of a refused value at `raw_key`.
Result<std::optional<std::string_view>> idmap_value_text(std::string_view raw_key, std::string_view raw_value);

// One packed entry: key length byte, key, value.
Text idmap_pack(std::string_view key, std::string_view value);
// An entry's key and value, borrowed from the entry.
std::pair<std::string_view, std::string_view> idmap_entry(const Text& entry) noexcept;

class IdMap {
 public:
  IdMap() = default;

  std::span<const Text> entries() const noexcept {
    return heap_mode_ ? std::span<const Text>(heap_) : std::span<const Text>(inline_.data(), inline_count_);
  }
  std::size_t size() const noexcept { return entries().size(); }
  bool empty() const noexcept { return size() == 0; }
  // Whether the entries have moved to the heap (a third entry was added).
  bool on_heap() const noexcept { return heap_mode_; }

  void insert_at(std::size_t position, Text entry);
  Text erase_at(std::size_t position);

 private:
  std::array<Text, 2> inline_;
  uint8_t inline_count_ = 0;
  bool heap_mode_ = false;
  std::vector<Text> heap_;
};

struct SearchResult {
  bool found = false;
  // Found: the entry's index; absent: where the key belongs.
  std::size_t index = 0;
};

// Binary search for a normalised key.
SearchResult idmap_search(const IdMap& map, std::string_view key) noexcept;
// The value under a raw key; absent when the key cannot be normalised.
std::optional<std::string_view> idmap_get(const IdMap& map, std::string_view raw_key) noexcept;
// Adds the entry unless the value is no value or the key is present; true
// when added. A refused key or value changes nothing.
Result<bool> idmap_insert(IdMap& map, std::string_view raw_key, std::string_view raw_value);
// Takes the entry out and answers its value; absent when not present or the
// key cannot be normalised.
std::optional<Text> idmap_remove(IdMap& map, std::string_view raw_key);
// Adds every entry of `other` whose key `map` lacks; true when one was added.
bool idmap_merge(IdMap& map, const IdMap& other);

// sorted_map with a non-null "entries" struct of non-null utf8 "key" and
// "value".
datatype::DataType idmap_datatype();
// The map as a sorted_map scalar of utf8 keys and values, in key order.
scalar::Scalar sorted_map_scalar(const IdMap& map);

}  // namespace kestrum::idmap
