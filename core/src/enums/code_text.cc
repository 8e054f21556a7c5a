/*
 * Checks country and time-in-force codes as ASCII text, each kind against its own maximum, and
 * returns a copy.
 */
#include "kestrum/enums/code_text.h"

#include "kestrum/ascii/ascii.h"
#include "kestrum/error/try.h"

namespace kestrum::enums {
namespace {

Result<Text> parse_code_text(std::size_t maximum, std::string_view text) {
  KS_ASSIGN_OR_RETURN(std::string_view accepted, ascii::check_ascii_text(maximum, text));
  return Text::copy_unchecked(accepted);
}

}  // namespace

Result<Text> parse_country_text(std::string_view text) { return parse_code_text(kCountryCodeMaxBytes, text); }

Result<Text> parse_country_text(Text&& text) {
  // The move takes the caller's text even when the check then fails; the local outlives the view,
  // and the result is copied from it.
  const Text consumed = std::move(text);
  return parse_code_text(kCountryCodeMaxBytes, consumed.view());
}

Result<Text> parse_timeinforce_text(std::string_view text) {
  return parse_code_text(kTimeInForceCodeMaxBytes, text);
}

Result<Text> parse_timeinforce_text(Text&& text) {
  const Text consumed = std::move(text);
  return parse_code_text(kTimeInForceCodeMaxBytes, consumed.view());
}

}  // namespace kestrum::enums
