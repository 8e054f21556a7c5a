#pragma once
// Cast options: how a compiled cast treats values that do not convert, the
// declared values a source cannot fill, and same-width fixed values.
//
// `safe` set: a present value that does not convert becomes null (and the
// required-field policy then sees that null); clear: such a value fails the
// cast. The Arrow library's own unchecked mode, which wraps or truncates
// values silently, is never used.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/error/try.h"

namespace kestrum::cast {

enum class CastNullability : uint8_t { Default, Strict };
enum class CastRepresentation : uint8_t { Value, Bits };

struct CastOptions {
  bool safe = true;
  CastNullability nullability = CastNullability::Default;
  CastRepresentation representation = CastRepresentation::Value;
  // Declared-column switches, handed to the node compiler unchanged.
  bool transform = false;
  bool digest = false;
  // A write's cast: a null that a field which is not nullable would get its
  // default for is refused instead (error_required_null), so that no
  // written value is invented. Fields the system fills itself (those
  // `field_cast_options` relaxes) are not held to it.
  bool refuse_required_nulls = false;
};

std::string_view nullability_name(CastNullability n) noexcept;        // "default", "strict"
std::string_view representation_name(CastRepresentation r) noexcept;  // "value", "bits"

// ASCII case-insensitive after trimming. A refusal is a Parse error for the
// option ("nullability", "representation") with the reason
// "expected one of default, strict, got {quoted text}".
Result<CastNullability> parse_nullability(std::string_view text);
Result<CastRepresentation> parse_representation(std::string_view text);

}  // namespace kestrum::cast
