/*
 * Turns the tokens of a JSON text into values: strings are unescaped and checked, numbers are
 * delimited and converted, and byte offsets become lines and columns. Scanning and converting a
 * number are separate steps: scan_number finds where the token ends and whether it has a fraction
 * or exponent, and the conversion functions then work on that text alone. A string goes through a
 * StringDecoder made for one call, whose counter starts at the opening quote and doubles as the
 * failure point. Faults are returned as values, with an offset.
 */
#include "kestrum/string/unicode.h"
#include "kestrum/json/scanner.h"
#include "kestrum/string/digits.h"

#include <charconv>
#include <limits>

#include "kestrum/string/text.h"

namespace kestrum::json {

LineColumn line_column_of(std::string_view input, std::size_t offset) noexcept {
  if (offset > input.size()) offset = input.size();
  std::string_view before = input.substr(0, offset);
  std::size_t last = before.rfind('\n');
  std::size_t line_start = last == std::string_view::npos ? 0 : last + 1;
  uint64_t lines = 0;
  for (std::size_t k = 0; k < line_start; ++k) lines += before[k] == '\n';
  return LineColumn{1 + lines, offset - line_start};
}

namespace {

using unicode::append_utf8;

// Decodes the string byte by byte from the opening quote; `i` is the number
// of bytes consumed, so every failure point is `i` at the moment of failure.
class StringDecoder {
 public:
  StringDecoder(std::string_view bytes, StringCheck check) : b_(bytes), check_(check) {}

  std::expected<std::string, StringError> run(std::size_t& consumed) {
    std::string out;
    i_ = 1;
    while (true) {
      std::size_t run_start = i_;
      while (i_ < b_.size()) {
        // Without the cast, a byte of 0x80 or more would be negative where char is signed and
        // would pass for a control character.
        auto c = static_cast<unsigned char>(b_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      // Plain bytes are copied a run at a time. Under Syntax nothing is ever appended, so a
      // successful run returns an empty string.
      if (check_ == StringCheck::Full) out.append(b_.substr(run_start, i_ - run_start));
      if (i_ == b_.size()) return fail(kEofInString);
      auto c = static_cast<unsigned char>(b_[i_]);
      if (c == '"') {
        ++i_;
        // UTF-8 is judged once, over the whole decoded text and after the closing quote is
        // consumed, so the failure point is the end of the token and not the bad byte.
        if (check_ == StringCheck::Full && !is_valid_utf8(out)) return fail(kInvalidCodePoint);
        consumed = i_;
        return out;
      }
      if (c < 0x20) {
        ++i_;
        return fail(kControlCharacter);
      }
      ++i_;
      if (auto escape = this->escape(out); !escape) return std::unexpected(escape.error());
    }
  }

 private:
  std::unexpected<StringError> fail(const char* message) const {
    return std::unexpected(StringError{message, i_});
  }

  std::expected<void, StringError> escape(std::string& out) {
    if (i_ == b_.size()) return fail(kEofInString);
    char e = b_[i_++];
    char plain;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': return unicode(out);
      default: return fail(kInvalidEscape);
    }
    if (check_ == StringCheck::Full) out.push_back(plain);
    return {};
  }

  std::expected<uint16_t, StringError> hex4() {
    if (b_.size() - i_ < 4) {
      i_ = b_.size();
      return fail(kEofInString);
    }
    unsigned value = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int d = string::hex_digit_value(b_[i_ + k]);
      ok &= d >= 0;
      value = value * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
    }
    i_ += 4;
    // Refused only after all four bytes are consumed, so the failure point is the same whichever
    // digit was wrong.
    if (!ok) return fail(kInvalidEscape);
    return static_cast<uint16_t>(value);
  }

  std::expected<void, StringError> unicode(std::string& out) {
    auto first = hex4();
    if (!first) return std::unexpected(first.error());
    // A skipped string needs four good digits and no more; surrogates are not paired, so a lone
    // one passes here.
    if (check_ == StringCheck::Syntax) return {};
    char32_t unit = *first;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kLoneSurrogate);
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(out, unit);
      return {};
    }
    // A high surrogate: a \u escape of a low surrogate must follow at once.
    if (i_ == b_.size()) return fail(kEofInString);
    // The byte is consumed before it is judged, so the failure point lies just past it. A closing
    // quote right after a high surrogate ends up here too.
    if (b_[i_++] != '\\') return fail(kEndOfHexEscape);
    if (i_ == b_.size()) return fail(kEofInString);
    if (b_[i_++] != 'u') return fail(kEndOfHexEscape);
    auto second = hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) return fail(kLoneSurrogate);
    // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (*second - 0xDC00));
    return {};
  }

  std::string_view b_;
  StringCheck check_;
  std::size_t i_ = 0;
};

}  // namespace

std::expected<std::string, StringError> decode_json_string(std::string_view bytes, StringCheck check,
                                                           std::size_t& consumed) {
  return StringDecoder(bytes, check).run(consumed);
}

std::expected<NumberToken, NumberError> Scanner::scan_number() noexcept {
  NumberToken token;
  token.start = pos_;
  const std::size_t n = input_.size();
  auto digit_at = [&](std::size_t k) { return k < n && is_digit(static_cast<unsigned char>(input_[k])); };
  if (pos_ < n && input_[pos_] == '-') {
    token.negative = true;
    ++pos_;
  }
  if (!digit_at(pos_)) return std::unexpected(NumberError{NumberFault::MissingDigit, pos_});
  // A leading 0 must be the whole integer part: "0.5" goes on to the fraction, while "01" fails at
  // offset 1, on the second digit.
  if (input_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) return std::unexpected(NumberError{NumberFault::LeadingZero, pos_});
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < n && input_[pos_] == '.') {
    token.fractional = true;
    ++pos_;
    if (!digit_at(pos_)) return std::unexpected(NumberError{NumberFault::FractionDigit, pos_});
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < n && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    token.fractional = true;
    ++pos_;
    if (pos_ < n && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (!digit_at(pos_)) return std::unexpected(NumberError{NumberFault::ExponentDigit, pos_});
    while (digit_at(pos_)) ++pos_;
  }
  token.end = pos_;
  return token;
}

std::size_t Scanner::literal_mismatch(std::string_view word) const noexcept {
  for (std::size_t k = 0; k < word.size(); ++k) {
    // For the word "null", the input "nul" answers 3, its own length, while "nulx" answers 3 with
    // a length of 4. That is how a caller tells a cut-off word from a wrong one.
    if (pos_ + k >= input_.size()) return input_.size();
    if (input_[pos_ + k] != word[k]) return pos_ + k;
  }
  return std::string_view::npos;
}

std::size_t Scanner::find_string_end() const noexcept {
  std::size_t k = pos_ + 1;
  while (k < input_.size()) {
    char c = input_[k];
    if (c == '"') return k;
    // A backslash as the last byte carries k past the end, which stops the loop and yields npos.
    k += c == '\\' ? 2 : 1;
  }
  return std::string_view::npos;
}

double number_to_double(std::string_view token) noexcept {
  double value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value,
                                   std::chars_format::general);
  // from_chars leaves value unmodified when the result is out of range, so the sign and the
  // direction have to be worked out from the text below.
  if (ec == std::errc()) return value;
  // Out of range: decide between overflow and underflow from the decimal
  // exponent of the first significant digit.
  const bool negative = !token.empty() && token[0] == '-';
  std::size_t k = negative ? 1 : 0;
  int64_t point = 0;  // digits before the decimal point, counted from the first significant one
  bool seen_significant = false;
  bool after_point = false;
  int64_t leading_fraction_zeros = 0;
  for (; k < token.size(); ++k) {
    char c = token[k];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (!seen_significant && c == '0') {
      if (after_point) ++leading_fraction_zeros;
      continue;
    }
    seen_significant = true;
    if (!after_point) ++point;
  }
  int64_t exponent = 0;
  if (k < token.size()) {
    ++k;
    bool exponent_negative = false;
    if (k < token.size() && (token[k] == '+' || token[k] == '-')) exponent_negative = token[k++] == '-';
    for (; k < token.size(); ++k) {
      // Further digits are dropped once the exponent reaches 100000000, so it stays below
      // 1000000000 and cannot overflow however many digits are written.
      if (exponent < 100000000) exponent = exponent * 10 + (token[k] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  // "1e400" has one digit before the point, giving 1 + 400 = 401 and infinity; "0.001e-400" has
  // two leading fraction zeros, giving -2 - 400 = -402 and zero.
  int64_t magnitude = (point > 0 ? point : -leading_fraction_zeros) + exponent;
  double result = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

bool integer_to_u64(std::string_view digits, uint64_t& out) noexcept {
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // from_chars stops at the first byte it cannot use, so the end is compared too: "12x" is
  // refused, although out has been written by then.
  return ec == std::errc() && end == digits.data() + digits.size();
}

bool integer_to_i64(std::string_view token, int64_t& out) noexcept {
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  return ec == std::errc() && end == token.data() + token.size();
}

bool integer_to_u128(std::string_view digits, unsigned __int128& out) noexcept {
  using U = unsigned __int128;
  const U max = ~U(0);
  U value = 0;
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!is_digit(static_cast<unsigned char>(c))) return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests value * 10 + d <= max without computing the product, which could wrap. Unlike the
    // 64-bit conversions, out is written only on success.
    if (value > (max - d) / 10) return false;
    value = value * 10 + d;
  }
  out = value;
  return true;
}

bool integer_to_i128(std::string_view token, __int128& out) noexcept {
  using U = unsigned __int128;
  const bool negative = !token.empty() && token[0] == '-';
  U magnitude = 0;
  if (!integer_to_u128(token.substr(negative ? 1 : 0), magnitude)) return false;
  // The negative range reaches one further: a magnitude of 2^127 is accepted with a minus and
  // refused without one.
  const U limit = (U(1) << 127) - (negative ? 0 : 1);
  if (magnitude > limit) return false;
  // Negating in the unsigned type also works for 2^127, whose positive value __int128 cannot hold.
  out = negative ? static_cast<__int128>(U(0) - magnitude) : static_cast<__int128>(magnitude);
  return true;
}

}  // namespace kestrum::json
