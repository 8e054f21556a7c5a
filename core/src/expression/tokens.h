#pragma once
// The tokens of expression text and the cursor the parsers walk them with.
//
// A token is its kind and where it stands in the text (offset and length):
// tokens reference the text instead of copying it, and a quoted token's
// content is cut out (doubled quotes undoubled) only when a parser asks for
// it. The whole text is lexed once up front, so the first bad character is
// reported before any grammar error; the parsers then walk tokens lexed
// again on demand into a small window that drops what they have passed, so
// the tokens held stay few whatever the text's size.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::expression {

// What the term parser keeps across one stream (parse.cc).
struct SpellingMemo;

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
  // A stream over a text that tokenize_expression has checked.
  explicit TokenStream(std::string_view text) : text_(text) {}

  std::string_view text() const noexcept { return text_; }
  // The index of the current token; set_position goes back to an index
  // taken while a Hold was alive.
  std::size_t position() const noexcept { return position_; }
  void set_position(std::size_t p) noexcept { position_ = p; }
  bool at_end() const noexcept { return peek() == nullptr; }
  // The token `ahead` places after the current one, or null.
  const Token* peek(std::size_t ahead = 0) const;
  void advance() noexcept;
  // The current token's offset, or the text's length at the end.
  uint64_t offset() const noexcept;
  // The raw text of a token (quotes included for quoted tokens).
  std::string_view raw(const Token& t) const noexcept { return text_.substr(t.offset, t.length); }
  // A word's, number's or symbol's text; a quoted token's content.
  Text payload(const Token& t) const;

  // Keeps the tokens from the current one on while it lives, so the parser
  // can come back to it.
  class Hold {
   public:
    explicit Hold(TokenStream& s) : s_(s), at_(s.position_) { ++s_.holds_; }
    ~Hold() { --s_.holds_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void restore() noexcept { s_.position_ = at_; }

   private:
    TokenStream& s_;
    std::size_t at_;
  };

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

  // The term parser's memo for this text, made on first use.
  std::shared_ptr<SpellingMemo>& spelling_memo() noexcept { return memo_; }

 private:
  std::shared_ptr<SpellingMemo> memo_;
  std::string_view text_;
  // Tokens [base_, base_ + window_.size()) of the text, lexed up to lexed_.
  mutable std::deque<Token> window_;
  mutable std::size_t base_ = 0;
  mutable std::size_t lexed_ = 0;
  std::size_t position_ = 0;
  uint32_t depth_ = 0;
  uint32_t holds_ = 0;
};

// The tokens of a whole text, or Parse at the first character that starts
// none.
Result<TokenStream> tokenize_expression(std::string_view text);

}  // namespace kestrum::expression
