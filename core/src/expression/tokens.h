#pragma once
// The tokens of expression text and the cursor the parsers walk them with.
//
// A token is its kind and where it stands in the text (offset and length):
// tokens reference the text instead of copying it, so the token vector of a
// text stays a small multiple of its size. A quoted token's content is cut
// out (doubled quotes undoubled) only when a parser asks for it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::expression {

enum class TokenKind : uint8_t { Word, QuotedName, Number, Text, Symbol };

struct Token {
  uint32_t offset;
  uint32_t length;
  TokenKind kind;
};

inline constexpr uint32_t kMaxParseNesting = 32;

// The 25 words a bare name may not be (ASCII case ignored).
bool is_reserved_word(std::string_view word) noexcept;
// Whether a name reads back bare: an ASCII letter or "_", then letters,
// digits or "_", and no reserved word.
bool is_bare_name(std::string_view name) noexcept;

// `c` as a character literal in messages: 'x', '\'', '\\', '\u{b}'.
void write_char_literal(std::string& out, char32_t c);

class TokenStream {
 public:
  TokenStream(std::string_view text, std::vector<Token> tokens) : text_(text), tokens_(std::move(tokens)) {}

  std::string_view text() const noexcept { return text_; }
  std::size_t position() const noexcept { return position_; }
  void set_position(std::size_t p) noexcept { position_ = p; }
  std::size_t size() const noexcept { return tokens_.size(); }
  bool at_end() const noexcept { return position_ >= tokens_.size(); }
  // The token `ahead` places after the current one, or null.
  const Token* peek(std::size_t ahead = 0) const noexcept {
    return position_ + ahead < tokens_.size() ? &tokens_[position_ + ahead] : nullptr;
  }
  void advance() noexcept { ++position_; }
  // The current token's offset, or the text's length at the end.
  uint64_t offset() const noexcept { return at_end() ? text_.size() : tokens_[position_].offset; }
  // The raw text of a token (quotes included for quoted tokens).
  std::string_view raw(const Token& t) const noexcept { return text_.substr(t.offset, t.length); }
  // A word's, number's or symbol's text; a quoted token's content.
  Text payload(const Token& t) const;

  // Whether the current token is the word `keyword` (lower case; ASCII case
  // of the word ignored), or the one-character symbol `symbol`.
  bool is_word(std::string_view keyword, std::size_t ahead = 0) const noexcept;
  bool is_symbol(char symbol, std::size_t ahead = 0) const noexcept;

  // The text messages use for the current token.
  std::string describe() const;
  Status expect_end() const;
  Status expect_keyword(std::string_view keyword);
  Status expect_symbol(char symbol);
  Result<Text> expect_name();
  Status enter_nesting();
  void leave_nesting() noexcept { --depth_; }
  uint32_t depth() const noexcept { return depth_; }

  // A data type spelled at the cursor: a word with an optional <...> or
  // (...) group, read by the type grammar.
  Result<DataType> parse_datatype();

 private:
  std::string_view text_;
  std::vector<Token> tokens_;
  std::size_t position_ = 0;
  uint32_t depth_ = 0;
};

// The tokens of a whole text, or Parse at the first character that starts
// none.
Result<TokenStream> tokenize_expression(std::string_view text);

}  // namespace kestrum::expression
