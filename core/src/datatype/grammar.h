#pragma once
// The data type text grammar: reads the spelling of a data type ("int8",
// "decimal(10, 2)", "timestamp(6) with time zone", "int8[]") back into a
// DataType. Failures are Parse errors with the target "datatype", the byte
// offset where the problem was found and a reason that ends in "; near " and
// a quoted excerpt of the text. Text nests at most 64 levels; the depth is
// checked before each production recurses.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::datatype {

inline constexpr uint32_t kDatatypeNestingLimit = 64;

struct DatatypeToken {
  enum class Kind : uint8_t { Word, Quoted, Integer, Punct };
  Kind kind = Kind::Word;
  Text text = {};            // Word and Quoted: the text (escapes resolved)
  int64_t integer = 0;  // Integer: the value
  char punct = 0;       // Punct: the character
  std::size_t start = 0;  // offset of the first byte (the opening quote of a Quoted)
  std::size_t end = 0;    // offset just past the last byte
};

// The state every production reads from: the tokens, the source text and the
// index of the current token.
struct DatatypeParser {
  std::vector<DatatypeToken> tokens;
  std::string_view text;
  std::size_t position = 0;

  const DatatypeToken* current() const noexcept {
    return position < tokens.size() ? &tokens[position] : nullptr;
  }
  const DatatypeToken* peek(std::size_t ahead) const noexcept {
    return position + ahead < tokens.size() ? &tokens[position + ahead] : nullptr;
  }
  // Where an error at the current token is reported: its start, or the end
  // of the text when no token is left.
  std::size_t here() const noexcept { return current() ? current()->start : text.size(); }
};

// The entry: reads one data type from the whole text.
Result<DataType> parse_datatype(std::string_view text);

Result<std::vector<DatatypeToken>> lex_datatype(std::string_view text);
Result<DataType> parse_datatype_at(DatatypeParser& p, uint32_t depth);
Status check_datatype_depth(const DatatypeParser& p, uint32_t depth);

// The positioned Parse error: the message, "; near " and the excerpt of the
// text from 16 bytes before to 24 bytes after the offset.
Error error_near(std::string_view text, std::size_t offset, std::string_view message);

// Token operations.
Status error_expected(DatatypeParser& p, char c);
Status expect_word(DatatypeParser& p, std::string_view keyword);
bool peek_word_is(const DatatypeParser& p, std::string_view keyword);
bool take_named_key(DatatypeParser& p, std::string_view keyword);
std::optional<char> peek_open_bracket(const DatatypeParser& p);
std::optional<char> take_open_bracket(DatatypeParser& p);
bool take_separator(DatatypeParser& p);
Result<Text> read_name(DatatypeParser& p, std::string_view label);
Result<int64_t> read_integer(DatatypeParser& p, std::string_view label);
Result<bool> read_boolean(DatatypeParser& p, std::string_view label);
Result<DataType> parse_serie_suffix(DatatypeParser& p, DataType t, uint32_t depth);

// Whether the current token ends a data type: with no closer the punctuation
// "!", ")", ",", ";", ">", "?", "]", "}", a "[" right before "]", or the words
// not, required, null, nullable; with a closer that closer, "," and ";".
bool at_type_end(const DatatypeParser& p, std::optional<char> closer);

// A unit word (day to nanosecond, the interval layouts) and its token start.
struct UnitAt {
  TimeUnit unit;
  std::size_t start;
};
Result<UnitAt> read_temporal_unit(DatatypeParser& p, std::optional<char> closer, std::string_view label);

// The timestamp and interval productions.
Result<DataType> parse_timestamp_type(DatatypeParser& p, std::string_view folded_name, uint32_t depth);
Result<TimeUnit> parse_interval_layout(DatatypeParser& p, uint32_t depth);
Result<uint32_t> parse_timezone_param(DatatypeParser& p);

}  // namespace kestrum::datatype
