/*
 * Builds the refusals of the schema walk: the internal helpers supply the root location "$" and
 * their message, and schema_limit_error joins the two.
 */
#include "kestrum/metadata/schema_limits.h"

#include <string>

namespace kestrum::metadata {

Error schema_limit_error(Word label, std::string_view location, std::string_view message) {
  std::string text(location);
  text.append(": ").append(message);
  return Error::invalid_data_type(label, Text::from_lossy(text));
}

namespace internal {

Error schema_nesting_error(Word label) {
  // The text spells the limit out, so it must change together with SCHEMA_NESTING_LIMIT.
  return schema_limit_error(label, "$", "schema nesting exceeds the hard limit of 64");
}

Error schema_node_error(Word label) {
  return schema_limit_error(label, "$", "schema exceeds the 1000000 node safety limit");
}

Error schema_allocation_error(Word label, std::string_view reason) {
  std::string message = "schema traversal allocation could not be reserved: ";
  message.append(reason);
  return schema_limit_error(label, "$", message);
}

}  // namespace internal
}  // namespace kestrum::metadata
