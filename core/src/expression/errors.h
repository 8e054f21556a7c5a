#pragma once
// The errors of the expression language: reading text fails with Parse at a
// byte of the text (target "expression"); typing and evaluating fail with
// InvalidRecord at "$". The small readers and checks that build them sit here
// too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/serie/value_path.h"

namespace kestrum::expression {

// A data type in the type grammar ("decimal128(10, 2)").
std::string type_text(const DataType& t);

// Parse "expression" at `position` with `reason`.
Error expression_error(uint64_t position, std::string reason);
// An inner error consumed: its message becomes the reason.
Error error_expression_inner(uint64_t position, const Error& inner);
// "expected {what}, got {text}" with the text quoted.
Error error_expression_expected(uint64_t position, std::string_view text, std::string_view what);

// A decimal integer (optional sign, one or more ASCII digits) that fits 128
// signed bits; "expected a whole number, got {text}" otherwise.
Result<__int128> whole_number_literal(uint64_t position, std::string_view text);

// ---- Typing -----------------------------------------------------------------------

Error error_in_values_comparable(const DataType& type, const DataType& other);
Error error_between_bounds_comparable(const DataType& type, const DataType& other);
Error error_arithmetic_operands(const DataType& left, uint8_t op, const DataType& right);
Error error_comparable_operands(const DataType& left, uint8_t op, const DataType& right);

// ---- Checks of typed terms and path steps -----------------------------------------
// Names of nested children compare ignoring ASCII case; the first match wins.

// A `where` term must type as boolean or null.
Status check_where_boolean(const Field& where);
// The child `name` of a struct field, made nullable.
Result<Field> struct_child_field(const Field& field, std::string_view name);
// The element field of a serie of structs, the root a predicate step is
// typed against.
Result<Field> element_struct_field(const Field& serie);
// A predicate step must type as boolean or null.
Status check_predicate_boolean(const Field& predicate, std::string_view predicate_text);
// What a predicate step answers: a nullable plain serie of the elements,
// named like the serie.
Field serie_of_elements(const Field& serie, const Field& element);
// The child `name` of one value described by `field`: a map entry by text
// key, a struct member, or the member of a row held as a serie; null when
// none matches.
Scalar value_child(const Scalar& value, const Field& field, std::string_view name);

}  // namespace kestrum::expression
