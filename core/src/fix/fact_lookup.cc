// The typed facts as a lookup by tag answers them.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kestrum/fix/market.h"
#include "kestrum/fix/message.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/graph/lanes.h"
#include "kestrum/scalar/container_walks.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/security_code/codes.h"

namespace kestrum::fix {

namespace {

using scalar::ScalarKind;

// The code value of a held text; nothing when the text does not read as one.
std::optional<Scalar> held_code(ScalarKind kind, const std::optional<Scalar>& held) {
  if (!held || held->is_null()) return std::nullopt;
  std::optional<std::string_view> text = scalar::scalar_text(*held);
  if (!text) return std::nullopt;
  Result<Scalar> code = security_code::code_from_text(kind, *text);
  if (!code) return std::nullopt;
  return std::move(*code);
}

// A decimal read at 18 places as the nearest double; the decimal itself
// when it does not read so.
Scalar float_view(Scalar value) {
  std::optional<graph::int128> units = decimal18_of_scalar(value);
  if (!units) return value;
  return Scalar::f64(static_cast<double>(*units) / 1e18);
}

bool is_floating_field(const FixRegistry* registry, int32_t tag) {
  if (!registry) return false;
  const Field* def = registry->field_by_tag(tag);
  if (!def) return false;
  const datatype::DataTypeKindTag kind = def->dtype().tag();
  return kind == datatype::DataTypeKindTag::Float32 || kind == datatype::DataTypeKindTag::Float64;
}

}  // namespace

std::optional<Scalar> FixMsg::lookup_fact(int32_t tag) const {
  if (tag == 65049) {
    if (metadata_.empty()) return std::nullopt;
    Result<Scalar> map = scalar::mapping_scalar_from_pairs(scalar::metadata_to_entries(metadata_));
    if (!map) return std::nullopt;  // the keys of a sorted map are distinct
    return std::move(*map);
  }
  if (tag == 58) return typed_fact(58);
  std::optional<Scalar> fact = typed_fact(tag);
  // Stated more than once, a lifted field answers its first statement.
  if (!fact) fact = first_repeated_statement(tag);
  switch (tag) {
    case 65042:
      if (fact && scalar::scalar_is_integer(*fact) && fact->as_u128() == 0) return std::nullopt;
      break;
    case 65052:
      if (std::optional<Scalar> state = held_code(ScalarKind::State, fact)) return state;
      return fact;
    case 65055: return held_code(ScalarKind::IsinCode, fact);
    case 65059: return held_code(ScalarKind::BloombergCode, fact);
    case 65061: return held_code(ScalarKind::FIGICode, fact);
    case 65060: return held_code(ScalarKind::MicCode, fact);
    case 93:
      if (fact && scalar::scalar_is_integer(*fact) && fact->as_u128() <= uint64_t(INT32_MAX))
        return Scalar::i32(static_cast<int32_t>(fact->as_i128()));
      break;
    default: break;
  }
  if (fact && scalar::is_decimal_kind(fact->kind()) && is_floating_field(registry_.get(), tag))
    return float_view(std::move(*fact));
  if (fact && scalar::is_decimal_kind(fact->kind()) && is_lifted_amount(tag))
    if (std::optional<graph::int128> units = decimal18_of_scalar(*fact)) return Scalar::d128(*units, graph::kLaneScale);
  return fact;
}

}  // namespace kestrum::fix

namespace kestrum::fix {

namespace {

// The schema tag a registry definition states; nothing for any other.
std::optional<int32_t> schema_tag_of(const Field* def) {
  if (!def) return std::nullopt;
  Result<std::optional<int32_t>> tag = fix_tag(*def);
  if (!tag || !*tag || !is_schema_tag(**tag)) return std::nullopt;
  return **tag;
}

}  // namespace

std::optional<Scalar> FixMsg::answer_by_tag(int32_t tag) const {
  if (is_schema_tag(tag)) return lookup_fact(tag);
  return get_by_tag(tag);
}

std::optional<Scalar> FixMsg::answer_by_name(std::string_view name) const {
  if (std::optional<int32_t> tag = schema_tag_of(registry_ ? registry_->member_by_name(name) : nullptr))
    return lookup_fact(*tag);
  return get_by_name(name);
}

std::optional<Scalar> FixMsg::answer_by_id(uint32_t id) const {
  if (std::optional<int32_t> tag = schema_tag_of(registry_ ? registry_->field_by_id(id) : nullptr))
    return lookup_fact(*tag);
  return get_by_id(id);
}

}  // namespace kestrum::fix
