/*
 * Builds errors for data type text: all but the fixed width one hand a text, a position and a
 * reason to error_near, which makes the final Error.
 */
#include "kestrum/datatype/errors.h"

#include <fmt/format.h>

#include "kestrum/datatype/grammar.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"

namespace kestrum::datatype {

Error error_near_wrapped(std::string_view text, std::size_t position, Error inner) {
  return error_near(text, position, inner.message());
}

Error error_near_reanchored(std::string_view text, std::size_t position, Error inner) {
  if (const auto* parse = error_as<errors::Parse>(inner)) {
    // The extra 1 steps over the opening quote: with that quote at 10, an inner failure at 4 is
    // reported at 10 + 4 + 1 = 15.
    return error_near(text, position + parse->position + 1, parse->reason.view());
  }
  return error_near(text, position + 1, inner.message());
}

Error error_arrow_field_missing_dtype(const DatatypeParser& p) {
  return error_near(p.text, p.here(), "Arrow field is missing dtype");
}

Error error_arrow_field_missing_name(const DatatypeParser& p) {
  return error_near(p.text, p.here(), "Arrow field is missing a name outside a named child context");
}

Error error_fixed_width(Word kind, uint64_t width) {
  return Error::invalid_data_type(
      kind, Text::copy_unchecked(fmt::format("fixed width {} is outside the i32 range Arrow counts in", width)));
}

}  // namespace kestrum::datatype
