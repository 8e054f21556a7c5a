/*
 * Rebuilds a value tree by recursion, finishing each container only after its children. Records
 * and mappings go through one shared rebuild that takes a callback per member; the callback either
 * sends the member back into the walk or, under the name "metadata", switches to a one-level pass
 * in which the decoder runs. A failed result ends the walk at once, so a partly rebuilt tree is
 * not returned.
 */
#include "kestrum/scalar/metadata_walk.h"

#include <optional>
#include <utility>
#include <vector>

#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"

namespace kestrum::scalar {
namespace {

bool is_keyed(ScalarKind kind) noexcept { return kind == ScalarKind::Struct || is_mapping_kind(kind); }

// The position in kFixMetadataKeys is the answer ("FIX:idmap" gives 2), so reordering that table
// changes the codes the decoder receives.
std::optional<uint8_t> fix_metadata_code(std::string_view name) noexcept {
  for (uint8_t code = 0; code < std::size(kFixMetadataKeys); ++code) {
    if (kFixMetadataKeys[code] == name) return code;
  }
  return std::nullopt;
}

// The names of a record's members, or the keys of a mapping that have a
// text, in the value's own order.
std::vector<Text> member_names(const Scalar& keyed) {
  std::vector<Text> names;
  if (keyed.kind() == ScalarKind::Struct) {
    names.reserve(keyed.record_entries().size());
    for (const auto& [name, value] : keyed.record_entries()) names.push_back(name);
    return names;
  }
  names.reserve(keyed.mapping_pairs().size());
  for (const auto& [key, value] : keyed.mapping_pairs()) {
    if (std::optional<std::string_view> text = scalar_text(key)) names.push_back(Text::copy_unchecked(*text));
  }
  return names;
}

// A member's value under each name: the first member of that name.
template <class Kept>
Result<Scalar> rebuilt(const Scalar& keyed, Kept&& kept) {
  std::vector<std::pair<Scalar, Scalar>> pairs;
  for (Text& name : member_names(keyed)) {
    const Scalar* member = scalar_member(keyed, name.view());
    KS_ASSERT(member != nullptr, "a member named by its container is found in it");
    KS_ASSIGN_OR_RETURN(Scalar value, kept(name.view(), *member));
    // The name is moved only after the lookup and the callback, since both read it through a view.
    pairs.emplace_back(Scalar::string(std::move(name)), std::move(value));
  }
  return mapping_scalar_from_pairs(std::move(pairs));
}

Result<Scalar> expanded_metadata(const Scalar& metadata, const FixMetadataDecoder& decode) {
  if (!is_keyed(metadata.kind())) return clone_value(metadata);
  return rebuilt(metadata, [&decode](std::string_view name, const Scalar& member) -> Result<Scalar> {
    if (std::optional<uint8_t> code = fix_metadata_code(name)) return decode(*code, member);
    return clone_value(member);
  });
}

}  // namespace

Result<Scalar> expand_fix_metadata(Scalar value, const FixMetadataDecoder& decode) {
  const ScalarKind kind = value.kind();
  if (is_keyed(kind)) {
    return rebuilt(value, [&decode](std::string_view name, const Scalar& member) -> Result<Scalar> {
      // This test comes before the recursion, so a "metadata" record nested inside another
      // "metadata" record is cloned and its texts stay undecoded.
      if (name == "metadata") return expanded_metadata(member, decode);
      return expand_fix_metadata(clone_value(member), decode);
    });
  }
  if (is_serie_kind(kind)) {
    std::vector<Scalar> items;
    items.reserve(value.serie_items().size());
    for (const Scalar& item : value.serie_items()) {
      KS_ASSIGN_OR_RETURN(Scalar walked, expand_fix_metadata(clone_value(item), decode));
      items.push_back(std::move(walked));
    }
    return serie_scalar_from_values(std::move(items));
  }
  // Neither keyed nor a sequence: a leaf ends the recursion and goes back unchanged.
  return value;
}

}  // namespace kestrum::scalar
