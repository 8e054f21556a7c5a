#pragma once
// The expected-and-got sentence and the field value refusal, in the forms
// that take a data type or a field (the plain forms are in
// messages/expected.h). Building a message cannot fail.
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::datatype {
class DataType;
}
namespace kestrum::field {
class Field;
}

namespace kestrum::messages {

// InvalidRecord at "$." followed by the field's name (unchanged, not quoted)
// with the given reason.
Error field_value_error(const field::Field& field, std::string_view reason);
Error field_value_error_owned(const field::Field& field, Text reason);

}  // namespace kestrum::messages
