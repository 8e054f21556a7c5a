/*
 * Two fallible steps, exact decoding then JSON rendering, share one fallback; text is appended
 * only after both succeed, so no partial output precedes the placeholder.
 */
#include "kestrum/wire/variant_text.h"

#include <fmt/format.h>

#include "kestrum/variant/decode.h"
#include "kestrum/wire/json_value.h"

namespace kestrum::wire {

void write_variant_value_text(std::string& out, const Scalar& value) {
  Result<Scalar> decoded = variant::decode_variant_exact(value.variant_metadata(), value.variant_value());
  if (decoded) {
    if (Result<std::string> text = to_json_string(*decoded)) {
      out.append(*text);
      return;
    }
  }
  out.append(fmt::format("variant({} bytes)", value.variant_value().size()));
}

}  // namespace kestrum::wire
