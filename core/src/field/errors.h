#pragma once
// The error constructors of fields. None of them fails; a constructor that
// takes an inner Error consumes it.
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::field {

// The largest numeric field identifier a schema can hand out.
inline constexpr int64_t kFieldIdentifierLimit = 2147483647;

// The parameters stored under "ARROW:extension:metadata" of an Arrow field
// (geoarrow.wkb, kestrum.string or kestrum.bytes) did not read:
// InvalidMetadataValue of that key, the reader's message as the reason.
Error error_extension_metadata(Error inner);

// Numbering a schema's fields, the next identifier would pass the largest
// signed 32-bit value: InvalidRecord at "$.{name}".
Error error_field_identifier_overflow(std::string_view field_name);

}  // namespace kestrum::field
