/*
 * Builds the errors for unreadable extension parameters and for running out of field identifiers,
 * each with its message text copied in.
 */
#include "kestrum/field/errors.h"

#include <fmt/format.h>

#include "kestrum/messages/expected.h"

namespace kestrum::field {

Error error_extension_metadata(Error inner) {
  return Error::invalid_metadata_value(Text::from_static("ARROW:extension:metadata"),
                                       Text::copy_unchecked(inner.message()));
}

Error error_field_identifier_overflow(std::string_view field_name) {
  // The path starts at the root, so a field named "id" is reported at "$.id".
  std::string path = "$.";
  path += field_name;
  return Error::invalid_record(
      Text::copy_unchecked(path),
      messages::expected_got_message(fmt::format("a field identifier below {}", kFieldIdentifierLimit),
                                     "an overflow"));
}

}  // namespace kestrum::field
