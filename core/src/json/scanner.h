#pragma once
// The JSON tokenizer shared by the two readers of the system: the document
// tree reader (json/parser.h) and the typed pull reader of wire documents
// (json/wire.h). It knows the token grammar of RFC 8259 and where each token
// ends; it does not know what a reader makes of a fault, so every fault comes
// back as a kind and a byte offset for the front end to word and place.
//
// Thread-safety: a Scanner is one cursor over borrowed bytes, used by one
// thread; the free functions are pure.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrum::json {

// A place in a JSON text as lines and columns: the line counts from 1; the
// column is the number of bytes between the start of the line and the offset
// (so the byte at the offset itself has column + 1).
struct LineColumn {
  uint64_t line = 1;
  uint64_t column = 0;
};

// The line and column of `offset` (at most input.size()) in `input`.
LineColumn line_column_of(std::string_view input, std::size_t offset) noexcept;

// Whitespace is exactly space, tab, line feed and carriage return; a
// byte-order mark is not whitespace.
constexpr bool is_json_whitespace(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// A number token that broke the grammar.
enum class NumberFault : uint8_t {
  // No digit after the optional minus; `offset` is just after the minus.
  MissingDigit,
  // A leading 0 followed by a digit; `offset` is that digit.
  LeadingZero,
  // A '.' without a digit after it; `offset` is just after the '.'.
  FractionDigit,
  // An exponent without a digit; `offset` is where the first digit was due.
  ExponentDigit,
};

struct NumberToken {
  std::size_t start = 0;
  std::size_t end = 0;
  bool negative = false;
  // A fraction or an exponent was written: the token is no integer.
  bool fractional = false;
};

struct NumberError {
  NumberFault fault;
  std::size_t offset;
};

// A fault found while decoding the bytes of one string: the reader's message
// and the failure point, the number of string bytes consumed (counted from
// the opening quote) when the decoder stopped.
struct StringError {
  const char* message;
  std::size_t point;
};

// The messages of the string decoder.
inline constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kEofInString = "EOF while parsing a string";
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kInvalidCodePoint = "invalid unicode code point";

// What a decoded string must satisfy.
enum class StringCheck : uint8_t {
  // Escapes paired into code points, the result valid UTF-8: the text of a
  // value or key.
  Full,
  // Escape letters and hexadecimal digits only: a string that is skipped.
  Syntax,
};

// Decodes one JSON string. `bytes` begins at its opening quote and may run
// past the closing quote (the decoder stops there); without a closing quote
// the decoder fails "EOF while parsing a string" with all bytes consumed. On
// success `consumed` is the length of the string token, quotes included.
std::expected<std::string, StringError> decode_json_string(std::string_view bytes, StringCheck check,
                                                           std::size_t& consumed);

// A cursor over borrowed bytes with the token scanners.
class Scanner {
 public:
  explicit Scanner(std::string_view input, std::size_t position = 0) noexcept
      : input_(input), pos_(position) {}

  std::string_view input() const noexcept { return input_; }
  std::size_t position() const noexcept { return pos_; }
  void set_position(std::size_t position) noexcept { pos_ = position; }
  bool at_end() const noexcept { return pos_ >= input_.size(); }
  // The byte at the cursor; the cursor must not be at the end.
  unsigned char peek() const noexcept { return static_cast<unsigned char>(input_[pos_]); }
  void advance(std::size_t n = 1) noexcept { pos_ += n; }

  void skip_whitespace() noexcept {
    while (pos_ < input_.size() && is_json_whitespace(static_cast<unsigned char>(input_[pos_]))) ++pos_;
  }

  // Scans the number token at the cursor (a '-' or a digit). On success the
  // cursor is at the first byte that cannot continue the token; on a fault
  // it is left where scanning stopped.
  std::expected<NumberToken, NumberError> scan_number() noexcept;

  // Compares the bytes at the cursor with `word`; answers the offset of the
  // first byte that differs or is missing (the input length when the input
  // ends early), or npos when the whole word matches. The cursor is not
  // moved.
  std::size_t literal_mismatch(std::string_view word) const noexcept;

  // The offset of the quote that closes the string opening at the cursor,
  // a backslash escaping whatever byte follows it; npos when the input ends
  // first.
  std::size_t find_string_end() const noexcept;

 private:
  std::string_view input_;
  std::size_t pos_;
};

// The nearest double to a number token's text (correct rounding, ties to
// even); infinity when it overflows.
double number_to_double(std::string_view token) noexcept;

// The integer value of an integer token (no fraction or exponent) when it
// fits the type; false otherwise.
bool integer_to_u64(std::string_view digits, uint64_t& out) noexcept;
bool integer_to_i64(std::string_view token, int64_t& out) noexcept;
bool integer_to_u128(std::string_view digits, unsigned __int128& out) noexcept;
bool integer_to_i128(std::string_view token, __int128& out) noexcept;

}  // namespace kestrum::json
