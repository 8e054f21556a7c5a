#include "kestrum/scalar/container_walks.h"

namespace kestrum::scalar {

bool entry_names_differ(std::span<const std::pair<Text, Scalar>> entries, std::span<const field::Field> fields) noexcept {
  if (entries.size() != fields.size()) return true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (entries[i].first.view() != fields[i].name().view()) return true;
  }
  return false;
}

uint64_t mapping_key_len(const Scalar& key) noexcept {
  if (std::optional<std::string_view> text = scalar_text(key)) return text->size();
  if (is_byte_kind(key.kind())) return key.byte_payload().size();
  return 0;
}

std::vector<std::pair<Scalar, Scalar>> metadata_to_entries(
    const std::map<std::string, std::string, std::less<>>& metadata) {
  std::vector<std::pair<Scalar, Scalar>> pairs;
  pairs.reserve(metadata.size());
  for (const auto& [key, value] : metadata)
    pairs.emplace_back(Scalar::string(Text::from_lossy(key)), Scalar::string(Text::from_lossy(value)));
  return pairs;
}

}  // namespace kestrum::scalar
