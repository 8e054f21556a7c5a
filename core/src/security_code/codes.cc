#include "kestrum/security_code/codes.h"

#include <array>
#include <string>

#include "kestrum/ascii/ascii.h"
#include "kestrum/enums/figi_text.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/security_code/order_codes.h"

namespace kestrum::security_code {
namespace {

using scalar::ScalarKind;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) noexcept { return is_digit(c) || is_upper(c) || is_lower(c); }

// A digit is worth 0 to 9, an upper-case letter 10 to 35; nothing else has a
// value.
std::optional<int> char_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  if (is_upper(c)) return c - 'A' + 10;
  return std::nullopt;
}

bool has_lower(std::string_view text) noexcept {
  for (char c : text) {
    if (is_lower(c)) return true;
  }
  return false;
}

// The sentences of the identifier checks that name a failed check digit.
constexpr std::string_view kDigitIdentifier = "the check digit does not close the identifier";
constexpr std::string_view kClosingDigit = "expected a closing check digit";

// The shared steps of the four checked identifiers: the ASCII check with the
// kind's width, upper-casing into a fixed buffer, then the kind's check,
// whose sentence is quoted with the text as given.
template <std::size_t N>
Result<Text> parse_checked(Word kind, std::string_view text, std::optional<std::string_view> (*check)(std::string_view) noexcept) {
  Result<std::string_view> accepted = ascii::check_ascii_text(N, text);
  if (!accepted) return std::move(accepted.error());
  std::array<char, N> buffer{};
  std::size_t n = accepted->size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = (*accepted)[i];
    buffer[i] = is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view upper(buffer.data(), n);
  if (std::optional<std::string_view> problem = check(upper)) {
    std::string reason(*problem);
    reason += ", got ";
    write_quoted(reason, *accepted);
    return Error::invalid_data_type(kind, Text::copy_unchecked(reason));
  }
  return Text::copy_unchecked(upper);
}

}  // namespace

std::optional<int> isin_check_digit(std::string_view body) noexcept {
  if (body.size() != 11) return std::nullopt;
  // The digits after expansion, at most 22, walked from the last backwards.
  std::array<int, 22> digits{};
  std::size_t n = 0;
  for (char c : body) {
    std::optional<int> v = char_value(c);
    if (!v) return std::nullopt;
    if (*v >= 10) digits[n++] = *v / 10;
    digits[n++] = *v % 10;
  }
  int sum = 0;
  bool doubled = true;
  for (std::size_t i = n; i-- > 0;) {
    int d = digits[i];
    if (doubled) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
    doubled = !doubled;
  }
  return (10 - sum % 10) % 10;
}

std::optional<std::string_view> check_isin(std::string_view text) noexcept {
  if (text.size() != 12) return "expected twelve characters";
  if (!is_upper(text[0]) || !is_upper(text[1])) return "expected a two-letter prefix";
  for (std::size_t i = 2; i < 11; ++i) {
    if (!is_alnum(text[i])) return "expected nine alphanumerics after the prefix";
  }
  if (!is_digit(text[11])) return kClosingDigit;
  std::optional<int> digit = isin_check_digit(text.substr(0, 11));
  if (!digit || *digit != text[11] - '0') return "the check digit does not close the number";
  return std::nullopt;
}

bool is_canonical_isin(std::string_view text) noexcept {
  return text.size() == 12 && !has_lower(text) && !check_isin(text);
}

std::optional<int> cusip_check_digit(std::string_view body) noexcept {
  if (body.size() != 8) return std::nullopt;
  int sum = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    std::optional<int> v = char_value(body[i]);
    if (!v) return std::nullopt;
    int value = i % 2 == 1 ? *v * 2 : *v;
    sum += value / 10 + value % 10;
  }
  return (10 - sum % 10) % 10;
}

std::optional<std::string_view> check_cusip(std::string_view text) noexcept {
  if (text.size() != 9) return "expected nine characters";
  for (std::size_t i = 0; i < 8; ++i) {
    if (!is_alnum(text[i])) return "expected eight alphanumerics before the check digit";
  }
  if (!is_digit(text[8])) return kClosingDigit;
  std::optional<int> digit = cusip_check_digit(text.substr(0, 8));
  if (!digit || *digit != text[8] - '0') return kDigitIdentifier;
  return std::nullopt;
}

std::optional<int> sedol_check_digit(std::string_view body) noexcept {
  static constexpr std::array<int, 6> kWeights = {1, 3, 1, 7, 3, 9};
  if (body.size() != 6) return std::nullopt;
  int sum = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    std::optional<int> v = char_value(body[i]);
    if (!v) return std::nullopt;
    sum += *v * kWeights[i];
  }
  return (10 - sum % 10) % 10;
}

std::optional<std::string_view> check_sedol(std::string_view text) noexcept {
  if (text.size() != 7) return "expected seven characters";
  for (std::size_t i = 0; i < 6; ++i) {
    if (!is_alnum(text[i])) return "expected six alphanumerics before the check digit";
  }
  if (!is_digit(text[6])) return kClosingDigit;
  std::optional<int> digit = sedol_check_digit(text.substr(0, 6));
  if (!digit || *digit != text[6] - '0') return kDigitIdentifier;
  return std::nullopt;
}

std::optional<std::string_view> check_figi(std::string_view text) noexcept { return enums::check_figi_text(text); }

bool is_canonical_figi(std::string_view text) noexcept {
  return text.size() == enums::kFigiLength && !has_lower(text) && !enums::check_figi_text(text);
}

Result<Text> parse_isin(std::string_view text) { return parse_checked<12>("isin", text, &check_isin); }
Result<Text> parse_cusip(std::string_view text) { return parse_checked<9>("cusip", text, &check_cusip); }
Result<Text> parse_sedol(std::string_view text) { return parse_checked<7>("sedol", text, &check_sedol); }
Result<Text> parse_figi(std::string_view text) { return parse_checked<12>("figi", text, &check_figi); }

Result<Text> parse_bloomberg(std::string_view text) {
  KS_ASSIGN_OR_RETURN(std::string_view accepted, ascii::check_ascii_text(32, text));
  if (accepted.empty()) {
    return Error::invalid_data_type("bloomberg", Text::from_static("expected a securities identifier, got \"\""));
  }
  return Text::copy_unchecked(accepted);
}

std::optional<std::size_t> code_kind_width(ScalarKind kind) noexcept {
  switch (kind) {
    case ScalarKind::Country: return 2;
    case ScalarKind::Ccy: return 3;
    case ScalarKind::MicCode: return 4;
    case ScalarKind::CfiCode: return 6;
    case ScalarKind::SedolCode: return 7;
    case ScalarKind::Side: case ScalarKind::TimeInForce: return 8;
    case ScalarKind::CusipCode: return 9;
    case ScalarKind::State: return 10;
    case ScalarKind::IsinCode: case ScalarKind::FIGICode: return 12;
    case ScalarKind::BloombergCode: case ScalarKind::Unit: return 32;
    default: return std::nullopt;
  }
}

Result<scalar::Scalar> code_from_text(ScalarKind kind, std::string_view text) {
  auto held = [&](Result<Text> parsed) -> Result<scalar::Scalar> {
    if (!parsed) return std::move(parsed.error());
    return scalar::Scalar::code(kind, std::move(*parsed));
  };
  switch (kind) {
    case ScalarKind::IsinCode: return held(parse_isin(text));
    case ScalarKind::CusipCode: return held(parse_cusip(text));
    case ScalarKind::SedolCode: return held(parse_sedol(text));
    case ScalarKind::FIGICode: return held(parse_figi(text));
    case ScalarKind::BloombergCode: return held(parse_bloomberg(text));
    case ScalarKind::Side: {
      KS_ASSIGN_OR_RETURN(uint8_t side, parse_side(text));
      return scalar::Scalar::side(side);
    }
    default: break;
  }
  std::optional<std::size_t> width = code_kind_width(kind);
  KS_ASSERT(width.has_value(), "a code is read only for a code kind");
  KS_ASSIGN_OR_RETURN(std::string_view accepted, ascii::check_ascii_text(*width, text));
  return scalar::Scalar::code(kind, Text::copy_unchecked(accepted));
}

Result<scalar::Scalar> typed_code_from_text(ScalarKind kind, std::string_view text) {
  if (kind != ScalarKind::State) return code_from_text(kind, text);
  // A name may run past the code's ten bytes ("partiallyfilled"): the state
  // reader answers every text, the code it names or its own refusal.
  KS_ASSIGN_OR_RETURN(std::string_view state, parse_state(text));
  return scalar::Scalar::code(kind, Text::copy_unchecked(state));
}

}  // namespace kestrum::security_code
