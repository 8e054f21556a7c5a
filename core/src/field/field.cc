#include "kestrum/field/field.h"

namespace kestrum::field {

std::strong_ordering operator<=>(const Field& a, const Field& b) {
  if (a.shares_rep(b)) return std::strong_ordering::equal;
  if (auto c = a.name() <=> b.name(); c != 0) return c;
  if (auto c = a.dtype() <=> b.dtype(); c != 0) return c;
  if (auto c = a.nullable() <=> b.nullable(); c != 0) return c;
  auto am = a.metadata();
  auto bm = b.metadata();
  return std::lexicographical_compare_three_way(am.begin(), am.end(), bm.begin(), bm.end());
}

}  // namespace kestrum::field
