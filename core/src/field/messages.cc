/*
 * Passes a field's name to the overloads that take it as text, so field and plain forms share one
 * way of building the refusal.
 */
#include "kestrum/field/messages.h"

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"
#include "kestrum/messages/expected.h"

namespace kestrum::messages {

Error field_value_error(const field::Field& field, std::string_view reason) {
  return field_value_error(field.name().view(), reason);
}

Error field_value_error_owned(const field::Field& field, Text reason) {
  return field_value_error_owned(field.name().view(), std::move(reason));
}

}  // namespace kestrum::messages
