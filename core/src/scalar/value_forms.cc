/*
 * Picks which stored form of a scalar counts as its bytes, and renders UUIDs and versions as newly
 * built text.
 */
#include "kestrum/scalar/value_forms.h"

#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/panic.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::scalar {

namespace {
constexpr bool is_code_family(DataTypeId id) noexcept {
  const auto n = static_cast<uint8_t>(id);
  return n >= 112 && n <= 127;
}
}  // namespace

std::optional<std::string_view> scalar_bytes(const Scalar& value) noexcept {
  const ScalarKind kind = value.kind();
  if (is_string_kind(kind)) return value.text_payload().view();
  // The test uses the datatype id, not the kind, and runs before the byte test, so an id from 112
  // to 127 yields its text even for a byte kind.
  if (is_code_family(scalar_datatype_id(value))) return scalar_text(value);
  if (is_byte_kind(kind)) return value.byte_payload();
  return std::nullopt;
}

Text uuid_text(const uuid::UuidBytes& value) { return uuid::format_uuid_text(value); }

Text version_text(const Version& value) {
  std::string out = fmt::format("{}", value.major);
  // A zero minor is still written when patch is set; otherwise 1.0.5 would read as 1.5.
  if (value.minor != 0 || value.patch != 0) fmt::format_to(std::back_inserter(out), ".{}", value.minor);
  if (value.patch != 0) fmt::format_to(std::back_inserter(out), ".{}", value.patch);
  return Text::copy_unchecked(out);
}

}  // namespace kestrum::scalar
