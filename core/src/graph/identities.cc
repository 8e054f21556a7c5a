#include "kestrum/graph/identities.h"

#include <algorithm>
#include <array>

namespace kestrum::graph {

// ---- Identities --------------------------------------------------------------------------

UuidBytes content_identity(uint64_t code) noexcept {
  UuidBytes out{};
  out[6] = 0x80;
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

}  // namespace kestrum::graph
