/*
 * Packs a 64-bit code into an identity and keeps identity lists as ascending sets, the form
 * union_identities needs for both inputs. The list from identities_of_value keeps the order and
 * repeats of the value, so it has to pass through sort_identities before a union.
 */
#include "kestrum/graph/identities.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace kestrum::graph {

// ---- Identities --------------------------------------------------------------------------

UuidBytes content_identity(uint64_t code) noexcept {
  UuidBytes out{};
  out[6] = 0x80;
  // The top two bits are forced to 10, so codes that differ only there share an identity: 1 and
  // 0xC000000000000001 both give 0x8000000000000001.
  uint64_t low = 0x8000000000000000ull | (code & 0x3FFFFFFFFFFFFFFFull);
  for (int i = 0; i < 8; ++i) out[8 + i] = uint8_t(low >> (56 - 8 * i));
  return out;
}

// ---- Lists of identities -----------------------------------------------------------------

void sort_identities(std::vector<UuidBytes>& ids) {
  if (ids.size() < 2) return;
  if (!std::ranges::is_sorted(ids)) std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::optional<std::vector<UuidBytes>> union_identities(std::span<const UuidBytes> present,
                                                       std::span<const UuidBytes> added) {
  // An empty `added` is included in every list and returns here, so added.front() below has an
  // element to read.
  if (std::ranges::includes(present, added)) return std::nullopt;
  if (present.empty()) return std::vector<UuidBytes>(added.begin(), added.end());
  std::vector<UuidBytes> out;
  out.reserve(present.size() + added.size());
  if (present.back() < added.front()) {
    out.assign(present.begin(), present.end());
    out.insert(out.end(), added.begin(), added.end());
    return out;
  }
  std::ranges::set_union(present, added, std::back_inserter(out));
  return out;
}

std::vector<UuidBytes> identities_of_value(const scalar::Scalar& value) {
  std::vector<UuidBytes> ids;
  if (!scalar::is_serie_kind(value.kind())) return ids;
  for (const scalar::Scalar& item : value.serie_items())
    if (item.kind() == scalar::ScalarKind::Uuid) ids.push_back(item.uuid_bytes());
  return ids;
}

}  // namespace kestrum::graph
