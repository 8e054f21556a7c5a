#pragma once
// FIXML rows: a FIX message written as XML elements whose attributes are
// its fields. A row is read in one pass of expat events (no DTD, no entity
// declaration, expansion capped); every start and empty-element tag gives
// its attributes in document order, each name without its prefix and each
// value exactly as written between its quotes (no reference resolved).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"

namespace kestrum::fix {

// One start or empty-element tag: its name without a prefix (a view of the
// bytes the row was read from), how deep it stands (the row's own element
// is 0) and where its attributes begin among the row's pairs.
struct FixmlElement {
  std::string_view name;
  uint32_t depth = 0;
  std::size_t first_pair = 0;
};

// One attribute: where its name and value stand in the row's bytes; or, for
// a pair the row gains after the read (a group's count), its place among
// the row's added pairs, `key_size` then being kAddedPair.
struct FixmlPair {
  static constexpr uint32_t kAddedPair = UINT32_MAX;
  uint32_t key_at = 0;
  uint32_t key_size = 0;
  uint32_t value_at = 0;
  uint32_t value_size = 0;
};

struct FixmlRow {
  // The bytes the row was read from, which the caller keeps alive.
  std::string_view bytes;
  std::vector<FixmlPair> pairs;
  std::vector<std::pair<std::string, std::string>> added;
  std::vector<FixmlElement> elements;
  std::size_t top_level_elements = 0;
  std::size_t second_element_at = 0;  // byte of the second top-level element, when there is one

  std::string_view key(const FixmlPair& pair) const noexcept {
    return pair.key_size == FixmlPair::kAddedPair ? std::string_view(added[pair.key_at].first)
                                                  : bytes.substr(pair.key_at, pair.key_size);
  }
  std::string_view value(const FixmlPair& pair) const noexcept {
    return pair.key_size == FixmlPair::kAddedPair ? std::string_view(added[pair.key_at].second)
                                                  : bytes.substr(pair.value_at, pair.value_size);
  }
};

// A malformed document is Parse "fixml" at the byte the reader reached.
Result<FixmlRow> read_fixml(std::string_view bytes);

}  // namespace kestrum::fix
