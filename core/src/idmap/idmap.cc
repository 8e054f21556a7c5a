#include "kestrum/idmap/idmap.h"

#include <algorithm>

#include <fmt/format.h>

#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/trim.h"

namespace kestrum::idmap {

using datatype::DataType;
using scalar::Scalar;

std::expected<std::string_view, IdentifierTextFailure> check_identifier_text(std::string_view raw,
                                                                            std::size_t maximum) noexcept {
  using Kind = IdentifierTextFailure::Kind;
  const std::string_view text = string::trim_ascii_white_space(raw);
  if (text.empty()) return std::unexpected(IdentifierTextFailure{Kind::Empty});
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x80) return std::unexpected(IdentifierTextFailure{Kind::NonAscii, b, i});
    if (b < 0x20 || b == 0x7F) return std::unexpected(IdentifierTextFailure{Kind::Control, b, i});
  }
  if (text.size() > maximum) return std::unexpected(IdentifierTextFailure{Kind::TooLong, 0, 0, text.size()});
  return text;
}

std::expected<IdKey, IdentifierTextFailure> idmap_key_text(std::string_view raw) noexcept {
  auto trimmed = check_identifier_text(raw, kMaxKeyBytes);
  if (!trimmed) return std::unexpected(trimmed.error());
  IdKey key;
  for (std::size_t i = 0; i < trimmed->size(); ++i) {
    const char c = (*trimmed)[i];
    key.bytes_[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
    KS_ASSERT(key.bytes_[i] >= 0x20 && key.bytes_[i] < 0x7F, "validated ASCII");
  }
  key.size_ = static_cast<uint8_t>(trimmed->size());
  return key;
}

Error identifier_text_error(std::string_view raw_key, std::string_view label, std::size_t maximum,
                            const IdentifierTextFailure& failure) {
  using Kind = IdentifierTextFailure::Kind;
  std::string got;
  switch (failure.kind) {
    case Kind::Empty: got = "\"\""; break;
    case Kind::NonAscii: got = fmt::format("a non-ASCII byte 0x{:02X} at {}", failure.byte, failure.offset); break;
    case Kind::Control: got = fmt::format("a control byte 0x{:02X} at {}", failure.byte, failure.offset); break;
    case Kind::TooLong: got = fmt::format("{} bytes", failure.length); break;
  }
  return Error::invalid_record(
      Text::from_lossy(raw_key),
      Text::from_lossy(fmt::format("expected {} of 1 to {} ASCII bytes, got {}", label, maximum, got)));
}

namespace {

bool is_null_marker(std::string_view text) noexcept {
  if (text.size() > 5) return false;
  std::array<char, 5> lowered{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
  }
  const std::string_view word(lowered.data(), text.size());
  return word == "n/a" || word == "null" || word == "none" || word == "[n/a]";
}

// The byte order of keys: the common prefix byte by byte, then the shorter
// first.
int compare_keys(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<std::optional<std::string_view>> idmap_value_text(std::string_view raw_key, std::string_view raw_value) {
  const std::string_view trimmed = string::trim_ascii_white_space(raw_value);
  if (trimmed.empty() || is_null_marker(trimmed)) return std::optional<std::string_view>();
  auto checked = check_identifier_text(raw_value, kMaxValueBytes);
  if (!checked) return identifier_text_error(raw_key, "a value", kMaxValueBytes, checked.error());
  return std::optional<std::string_view>(*checked);
}

Text idmap_pack(std::string_view key, std::string_view value) {
  KS_ASSERT(!key.empty() && key.size() <= 96, "a packed key is 1 to 96 bytes");
  KS_ASSERT(1 + key.size() + value.size() <= 97, "a packed entry is at most 97 bytes");
  std::array<char, 97> buffer{};
  buffer[0] = static_cast<char>(key.size());
  std::copy(key.begin(), key.end(), buffer.begin() + 1);
  std::copy(value.begin(), value.end(), buffer.begin() + 1 + static_cast<std::ptrdiff_t>(key.size()));
  Text out;
  const bool valid = Text::try_copy(std::string_view(buffer.data(), 1 + key.size() + value.size()), out);
  KS_ASSERT(valid, "ASCII");
  return out;
}

std::pair<std::string_view, std::string_view> idmap_entry(const Text& entry) noexcept {
  const std::string_view bytes = entry.view();
  const std::size_t k = static_cast<uint8_t>(bytes[0]);
  return {bytes.substr(1, k), bytes.substr(1 + k)};
}

void IdMap::insert_at(std::size_t position, Text entry) {
  if (!heap_mode_ && inline_count_ < inline_.size()) {
    for (std::size_t i = inline_count_; i > position; --i) inline_[i] = std::move(inline_[i - 1]);
    inline_[position] = std::move(entry);
    ++inline_count_;
    return;
  }
  if (!heap_mode_) {
    heap_.reserve(4);
    for (std::size_t i = 0; i < inline_count_; ++i) heap_.push_back(std::move(inline_[i]));
    inline_count_ = 0;
    heap_mode_ = true;
  }
  heap_.insert(heap_.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
}

Text IdMap::erase_at(std::size_t position) {
  if (heap_mode_) {
    Text out = std::move(heap_[position]);
    heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(position));
    return out;
  }
  Text out = std::move(inline_[position]);
  for (std::size_t i = position + 1; i < inline_count_; ++i) inline_[i - 1] = std::move(inline_[i]);
  --inline_count_;
  inline_[inline_count_] = Text();
  return out;
}

SearchResult idmap_search(const IdMap& map, std::string_view key) noexcept {
  const auto entries = map.entries();
  if (entries.empty()) return {false, 0};
  std::size_t low = 0;
  std::size_t count = entries.size();
  while (count > 1) {
    const std::size_t half = count / 2;
    const std::size_t mid = low + half;
    if (compare_keys(idmap_entry(entries[mid]).first, key) <= 0) low = mid;
    count -= half;
  }
  const int c = compare_keys(idmap_entry(entries[low]).first, key);
  if (c == 0) return {true, low};
  return {false, c < 0 ? low + 1 : low};
}

std::optional<std::string_view> idmap_get(const IdMap& map, std::string_view raw_key) noexcept {
  auto key = idmap_key_text(raw_key);
  if (!key) return std::nullopt;
  const SearchResult at = idmap_search(map, key->view());
  if (!at.found) return std::nullopt;
  return idmap_entry(map.entries()[at.index]).second;
}

Result<bool> idmap_insert(IdMap& map, std::string_view raw_key, std::string_view raw_value) {
  auto key = idmap_key_text(raw_key);
  if (!key) return identifier_text_error(raw_key, "a key", kMaxKeyBytes, key.error());
  KS_ASSIGN_OR_RETURN(const std::optional<std::string_view> value, idmap_value_text(raw_key, raw_value));
  if (!value) return false;
  const SearchResult at = idmap_search(map, key->view());
  if (at.found) return false;
  map.insert_at(at.index, idmap_pack(key->view(), *value));
  return true;
}

std::optional<Text> idmap_remove(IdMap& map, std::string_view raw_key) {
  auto key = idmap_key_text(raw_key);
  if (!key) return std::nullopt;
  const SearchResult at = idmap_search(map, key->view());
  if (!at.found) return std::nullopt;
  const Text entry = map.erase_at(at.index);
  return Text::copy_unchecked(idmap_entry(entry).second);
}

bool idmap_merge(IdMap& map, const IdMap& other) {
  bool added = false;
  std::size_t i = 0;
  for (const Text& entry : other.entries()) {
    const std::string_view key = idmap_entry(entry).first;
    while (i < map.size() && compare_keys(idmap_entry(map.entries()[i]).first, key) < 0) ++i;
    if (i < map.size() && compare_keys(idmap_entry(map.entries()[i]).first, key) == 0) {
      ++i;
      continue;
    }
    map.insert_at(i, entry);
    ++i;
    added = true;
  }
  return added;
}

DataType idmap_datatype() {
  std::vector<field::Field> children;
  children.emplace_back(Text::from_static("key"), DataType::of(datatype::DataTypeKindTag::Utf8String), false);
  children.emplace_back(Text::from_static("value"), DataType::of(datatype::DataTypeKindTag::Utf8String), false);
  field::Field entries(Text::from_static("entries"), datatype::struct_datatype(std::move(children)), false);
  auto type = datatype::map_datatype(std::move(entries), true);
  if (!type) panic("a non-null key-value entries field is a map");
  return *std::move(type);
}

Scalar sorted_map_scalar(const IdMap& map) {
  if (map.empty()) return Scalar::mapping_of(scalar::ScalarKind::SortedMap, scalar::empty_pairs());
  scalar::Pairs pairs;
  pairs.reserve(map.size());
  for (const Text& entry : map.entries()) {
    const auto [key, value] = idmap_entry(entry);
    pairs.emplace_back(Scalar::string(Text::copy_unchecked(key)), Scalar::string(Text::copy_unchecked(value)));
  }
  // Keys of an identifier map are unique and ascending, which is what a
  // sorted map holds.
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (!(*scalar_text(pairs[i - 1].first) < *scalar_text(pairs[i].first))) {
      panic("the keys of a sorted map are unique");
    }
  }
  return Scalar::mapping_of(scalar::ScalarKind::SortedMap, Arc<scalar::Pairs>::make(std::move(pairs)));
}

}  // namespace kestrum::idmap
