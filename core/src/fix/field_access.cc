/*
 * Answers questions about one field of a message by its tag, and writes one where the message has
 * none. The readers treat a null value like an absent one. A write passes the registry lookup, the
 * decimal reading and the coercion in turn before the message is touched.
 */
#include "kestrum/fix/field_access.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kestrum/fix/market.h"
#include "kestrum/fix/registry.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::fix {
namespace {

// The view does not own its characters, so callers keep the scalar in a local for as long as they
// read the text.
std::optional<std::string_view> text_value(const std::optional<Scalar>& v) {
  if (!v || v->is_null()) return std::nullopt;
  return scalar::scalar_text(*v);
}

// letter must be an upper-case ASCII letter: 'E' also matches 'e' through the shift from 'A' to
// 'a'. An empty text answers false, not nothing.
std::optional<bool> cfi_starts_with(const FixMsg& m, char letter) {
  std::optional<Scalar> v = m.get_by_tag(461);
  std::optional<std::string_view> t = text_value(v);
  if (!t) return std::nullopt;
  return !t->empty() && ((*t)[0] == letter || (*t)[0] == char(letter - 'A' + 'a'));
}

}  // namespace

bool message_put_by_tag(FixMsg& message, int32_t tag, const std::optional<Scalar>& value) {
  if (!value || value->is_null()) return false;
  if (!message.registry()) return false;
  const Field* field = message.registry()->field_by_tag(tag);
  if (!field) return false;
  if (message.get_by_tag(tag).has_value()) return false;
  Scalar v = *value;
  const DataType& type = field->dtype();
  if (type.tag() == datatype::DataTypeKindTag::Decimal128 && type.precision() == 38 && type.scale() == 18) {
    std::optional<graph::int128> d = decimal18_of_scalar(v);
    if (!d) return false;
    v = Scalar::d128(*d, 18);
  }
  Result<Scalar> coerced = value::coerce_to_field(*field, std::move(v));
  // A coercion that succeeds with null is refused as well, so a null never reaches the message
  // from here.
  if (!coerced || coerced->is_null()) return false;
  std::vector<std::pair<int32_t, Scalar>> values;
  values.emplace_back(tag, std::move(*coerced));
  return bool(message.put_field_values(values));
}

std::optional<graph::int128> message_decimal_by_tag(const FixMsg& message, int32_t tag) {
  std::optional<Scalar> v = message.get_by_tag(tag);
  if (!v || v->is_null()) return std::nullopt;
  return decimal18_of_scalar(*v);
}

bool message_tag_is_one_of(const FixMsg& message, int32_t tag, std::span<const std::string_view> texts) {
  std::optional<Scalar> v = message.get_by_tag(tag);
  std::optional<std::string_view> t = text_value(v);
  return t && std::find(texts.begin(), texts.end(), *t) != texts.end();
}


std::optional<bool> cfi_is_equity(const FixMsg& message) { return cfi_starts_with(message, 'E'); }
std::optional<bool> cfi_is_financing(const FixMsg& message) { return cfi_starts_with(message, 'L'); }

}  // namespace kestrum::fix
