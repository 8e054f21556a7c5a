/*
 * Turns a name-to-text map into pairs of string scalars, passing each key and value through
 * Text::from_lossy and keeping the map's key order.
 */
#include "kestrum/scalar/container_walks.h"

namespace kestrum::scalar {

std::vector<std::pair<Scalar, Scalar>> metadata_to_entries(
    const std::map<std::string, std::string, std::less<>>& metadata) {
  std::vector<std::pair<Scalar, Scalar>> pairs;
  pairs.reserve(metadata.size());
  for (const auto& [key, value] : metadata)
    pairs.emplace_back(Scalar::string(Text::from_lossy(key)), Scalar::string(Text::from_lossy(value)));
  return pairs;
}

}  // namespace kestrum::scalar
