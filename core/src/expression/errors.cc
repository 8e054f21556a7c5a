/*
 * Builds the errors of reading, typing and evaluating expressions, and holds the small checks that
 * raise them. Failures in reading text go through `expression_error`, which keeps the byte
 * position, while typing failures go through `typing_error`, which has no position and names the
 * offending types with `type_text` instead. The field helpers work on types: they give the field a
 * path step leads to, or refuse the step. `value_child` is their counterpart on values and answers
 * null where they would fail. Nothing here holds state between calls.
 */
#include "kestrum/error/try.h"
#include "kestrum/expression/errors.h"

#include "kestrum/datatype/words.h"
#include "kestrum/error/quoted.h"
#include "kestrum/expression/term.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::expression {

namespace {

Error typing_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

}  // namespace

std::string type_text(const DataType& t) {
  std::string out;
  datatype::datatype_to_text(out, t);
  return out;
}

Error expression_error(uint64_t position, std::string reason) {
  return Error::parse(Word::from_static("expression"), position, Text::from_lossy(reason));
}

// Only the message of `inner` survives; the position reported is the caller's, in the outer text.
Error error_expression_inner(uint64_t position, const Error& inner) { return expression_error(position, inner.message()); }

Error error_expression_expected(uint64_t position, std::string_view text, std::string_view what) {
  std::string reason = "expected ";
  reason += what;
  reason += ", got ";
  write_quoted(reason, text);
  return expression_error(position, std::move(reason));
}

Result<__int128> whole_number_literal(uint64_t position, std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  // A sign is consumed whichever it is, but only '-' sets `negative`. Empty text and a lone sign
  // both reach the end here and are refused below.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return error_expression_expected(position, text, "a whole number");
  // Accumulate toward the sign so that the most negative value fits.
  constexpr unsigned __int128 kMax = (static_cast<unsigned __int128>(1) << 127) - 1;
  // The magnitude may reach 2^127 after a minus sign, but only 2^127 - 1 otherwise.
  unsigned __int128 limit = negative ? kMax + 1 : kMax;
  unsigned __int128 value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return error_expression_expected(position, text, "a whole number");
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so `value * 10 + digit` never passes `limit`. With a limit of 127,
    // a value of 12 and digit 8 would give (127 - 8) / 10 = 11, so 128 is refused; with a limit of
    // 128 the quotient is 12 and it fits.
    if (value > (limit - digit) / 10) return error_expression_expected(position, text, "a whole number");
    value = value * 10 + digit;
  }
  // Negated while still unsigned, where wrapping is defined: 5 becomes 2^128 - 5, which reads as
  // -5 once signed, and 2^127 becomes the most negative value.
  if (negative) return static_cast<__int128>(-value);
  return static_cast<__int128>(value);
}

Error error_in_values_comparable(const DataType& type, const DataType& other) {
  return typing_error("expected every `in` value to be comparable with " + type_text(type) + ", got " +
                      type_text(other));
}

Error error_between_bounds_comparable(const DataType& type, const DataType& other) {
  return typing_error("expected `between` bounds comparable with " + type_text(type) + ", got " + type_text(other));
}

Error error_arithmetic_operands(const DataType& left, uint8_t op, const DataType& right) {
  // The remainder folds any byte into 0 to 4 before the cast, so a code of 7 is shown as operator
  // 2.
  return typing_error("expected arithmetic operands that share a type, got " + type_text(left) + " " +
                      std::string(arithmetic_symbol(static_cast<ArithmeticOperator>(op % 5))) + " " + type_text(right));
}

Error error_comparable_operands(const DataType& left, uint8_t op, const DataType& right) {
  // Folded into 0 to 7 likewise, one code for each of the eight comparisons.
  return typing_error("expected comparable operands, got " + type_text(left) + " " +
                      std::string(comparison_symbol(static_cast<Comparison>(op % 8))) + " " + type_text(right));
}

namespace {

bool same_name(std::string_view a, std::string_view b) noexcept {
  return kestrum::string::equal_ignoring_ascii_case(a, b);
}

}  // namespace

Status check_where_boolean(const Field& where) {
  auto tag = where.dtype().tag();
  if (tag == datatype::DataTypeKindTag::Null || tag == datatype::DataTypeKindTag::Boolean) return ok();
  return typing_error("expected a boolean `where` clause, got " + type_text(where.dtype()));
}

Result<Field> struct_child_field(const Field& field, std::string_view name) {
  if (field.dtype().tag() == datatype::DataTypeKindTag::Struct) {
    for (const Field& child : field.dtype().struct_fields()) {
      if (!same_name(child.name().view(), name)) continue;
      Field copy = child;
      // Set on a copy, leaving the struct's own field as declared. `value_child` can answer null
      // even for a child declared non-null, for instance when a row is too short.
      copy.set_nullable(true);
      return copy;
    }
  }
  // Reached both by a type that is no struct and by a struct without such a child.
  return typing_error("expected a child of " + type_text(field.dtype()) + ", got " + quoted(name));
}

Result<Field> element_struct_field(const Field& serie) {
  const DataType& d = serie.dtype();
  // The item field is tested for null before its type is read, so a serie type that carries none
  // gets the error below.
  if (datatype::is_serie_family(d.tag()) && d.item_field() != nullptr &&
      d.item_field()->dtype().tag() == datatype::DataTypeKindTag::Struct) {
    return *d.item_field();
  }
  return typing_error("expected a serie of structs to keep elements of by a predicate, got " + type_text(d));
}

Status check_predicate_boolean(const Field& predicate, std::string_view predicate_text) {
  auto tag = predicate.dtype().tag();
  if (tag == datatype::DataTypeKindTag::Null || tag == datatype::DataTypeKindTag::Boolean) return ok();
  return typing_error("expected a boolean predicate to keep serie elements by, got [" + std::string(predicate_text) +
                      "] of " + type_text(predicate.dtype()));
}

Field serie_of_elements(const Field& serie, const Field& element) {
  // The tag is `Serie` whatever serie layout came in, since the number of elements kept can differ
  // from row to row.
  return field::new_field(serie.name(), datatype::serie_datatype(datatype::DataTypeKindTag::Serie, element), true);
}

Scalar value_child(const Scalar& value, const Field& field, std::string_view name) {
  using scalar::ScalarKind;
  if (scalar::is_mapping_kind(value.kind())) {
    for (const auto& [k, v] : value.mapping_pairs()) {
      // Keys that have no text form are skipped rather than failing the lookup.
      auto text = scalar::scalar_text(k);
      if (text && same_name(*text, name)) return v;
    }
    return Scalar::null();
  }
  if (value.kind() == ScalarKind::Struct) {
    for (const auto& [member, v] : value.record_entries()) {
      if (same_name(member.view(), name)) return v;
    }
    return Scalar::null();
  }
  // A row held as a serie carries no names, so they come from `field`, the only branch that reads
  // it.
  if (scalar::is_serie_kind(value.kind()) && field.dtype().tag() == datatype::DataTypeKindTag::Struct) {
    auto children = field.dtype().struct_fields();
    auto items = value.serie_items();
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (!same_name(children[i].name().view(), name)) continue;
      // Items pair with children by position: for children a, b, c and items [1, 2], `B` answers 2
      // and `c` answers null.
      return i < items.size() ? items[i] : Scalar::null();
    }
  }
  return Scalar::null();
}

}  // namespace kestrum::expression
