/*
 * Splits an expression's text into tokens and gives the parsers a cursor over them. The text is
 * lexed twice: tokenize_expression runs through it once to report the first fault and keeps no
 * tokens, then the stream lexes again on demand as peek asks for more. Tokens hold only offsets
 * into the text, and those already passed are dropped in runs, so a long expression does not keep
 * its whole token list. The expect methods build on peek and advance: they move past a token that
 * fits and otherwise return an error at the current offset.
 */
#include "kestrum/error/try.h"
#include "kestrum/expression/tokens.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "kestrum/datatype/field_path.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/expression/errors.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/unicode.h"

namespace kestrum::expression {

namespace {

constexpr bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// Words are ASCII only, and a digit can continue one but not start one. A name with other
// characters has to be quoted.
constexpr bool word_start(char c) noexcept { return is_letter(c) || c == '_'; }
constexpr bool word_char(char c) noexcept { return word_start(c) || is_digit(c); }

// A lone "!" is not in this list, so it is a fault; it is accepted only as part of "!=".
constexpr std::string_view kOneCharSymbols = "%&()*+,-./:;<=>[]{}";

bool equal_folded(std::string_view word, std::string_view keyword) noexcept {
  return kestrum::string::equal_ignoring_ascii_case(word, keyword);
}

}  // namespace

bool is_reserved_word(std::string_view word) noexcept { return datatype::is_reserved_word(word); }

bool is_bare_name(std::string_view name) noexcept { return datatype::is_plain_identifier(name); }

void write_char_literal(std::string& out, char32_t c) {
  out += '\'';
  if (c == '\\' || c == '\'') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  } else {
    unicode::append_utf8(out, c);
  }
  out += '\'';
}

namespace {

enum class Lexed : uint8_t { Token, End, Fault };

// Lexes the token at or after `i`: the token, the end of the text, or a
// fault (its error in `fault`).
Lexed lex_one(std::string_view text, std::size_t& i, Token& out, std::optional<Error>* fault) {
  const std::size_t n = text.size();
  auto token = [&](std::size_t start, std::size_t end, TokenKind kind) {
    out = Token{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start), kind};
    i = end;
    return Lexed::Token;
  };
  while (i < n) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
      continue;
    }
    // Two dashes start a comment, and this is tested before the symbols. So "a--1" is the name a
    // and a comment, while "a - -1" has two minus signs.
    if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      std::size_t nl = text.find('\n', i);
      // The newline itself is left for the whitespace branch, and a comment without one runs to
      // the end of the text.
      i = nl == std::string_view::npos ? n : nl;
      continue;
    }
    if (c == '"' || c == '`' || c == '\'') {
      std::size_t start = i;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        std::size_t q = text.find(c, j);
        if (q == std::string_view::npos) break;
        // A doubled quote stands for one quote inside the text, so the search goes on after the
        // pair. In 'it''s' the pair at offset 3 is passed and the quote at offset 6 closes; 'a''
        // never closes, as its last two quotes form a pair.
        if (q + 1 < n && text[q + 1] == c) {
          j = q + 2;
          continue;
        }
        j = q + 1;
        closed = true;
        break;
      }
      if (!closed) {
        if (fault != nullptr) {
          std::string reason = "expected a closing ";
          write_char_literal(reason, static_cast<char32_t>(c));
          *fault = expression_error(start, std::move(reason));
        }
        return Lexed::Fault;
      }
      // Two quotes with nothing between them are a valid empty text but not a valid name.
      if (c != '\'' && j - start == 2) {
        if (fault != nullptr) *fault = expression_error(start, "expected a name inside the quotes");
        return Lexed::Fault;
      }
      return token(start, j, c == '\'' ? TokenKind::Text : TokenKind::QuotedName);
    }
    if (is_digit(c)) {
      std::size_t start = i;
      std::size_t j = i;
      while (j < n && is_digit(text[j])) ++j;
      // The point belongs to the number only when a digit follows. "1.5" is one token, while "1.x"
      // gives the number 1, a point and a name.
      if (j + 1 < n && text[j] == '.' && is_digit(text[j + 1])) {
        ++j;
        while (j < n && is_digit(text[j])) ++j;
      }
      // The exponent is looked at through k, and j moves only once a digit is found. So "1e-3" is
      // one number, but "1e" is the number 1 followed by the word e.
      if (j < n && (text[j] == 'e' || text[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < n && is_digit(text[k])) {
          while (k < n && is_digit(text[k])) ++k;
          j = k;
        }
      }
      return token(start, j, TokenKind::Number);
    }
    if (word_start(c)) {
      std::size_t j = i;
      while (j < n && word_char(text[j])) ++j;
      return token(i, j, TokenKind::Word);
    }
    // Two-character symbols are tried first; otherwise "<=" would come out as "<" and "=".
    if (i + 1 < n) {
      std::string_view two = text.substr(i, 2);
      if (two == "<>" || two == "<=" || two == ">=" || two == "!=") return token(i, i + 2, TokenKind::Symbol);
    }
    if (kOneCharSymbols.find(c) != std::string_view::npos) return token(i, i + 1, TokenKind::Symbol);
    if (fault != nullptr) {
      // The character is read through a copy of the position, so `i` still points at its first
      // byte when the error is made.
      std::size_t at = i;
      char32_t ch = unicode::next_char(text, at);
      std::string reason = "expected an operator or a name, got ";
      write_char_literal(reason, ch);
      *fault = expression_error(i, std::move(reason));
    }
    return Lexed::Fault;
  }
  return Lexed::End;
}

// Tokens the parsers have passed are dropped in runs of this many.
constexpr std::size_t kDropRun = 256;

}  // namespace

Result<TokenStream> tokenize_expression(std::string_view text) {
  // Token offsets and lengths are stored in 32 bits, so a longer text could not be addressed.
  if (text.size() > UINT32_MAX) {
    return expression_error(0, "expected an expression text of at most 4294967295 bytes");
  }
  std::size_t i = 0;
  Token t{};
  std::optional<Error> fault;
  // A pass over the whole text for its faults alone: each token overwrites the last, and the first
  // fault ends it.
  while (true) {
    Lexed r = lex_one(text, i, t, &fault);
    if (r == Lexed::End) break;
    if (r == Lexed::Fault) return std::move(*fault);
  }
  return TokenStream(text);
}

const Token* TokenStream::peek(std::size_t ahead) const {
  std::size_t want = position_ + ahead;
  // window_[k] is token number base_ + k, and lexed_ is the byte where lexing goes on after the
  // last of them. Tokens are added until the wanted one is there, so looking ahead lexes no
  // further than asked.
  while (want >= base_ + window_.size()) {
    Token t{};
    // The end of the text and a fault both answer null here. A fault needs no message, because
    // tokenize_expression has already gone through the same text with the same lexer.
    if (lex_one(text_, lexed_, t, nullptr) != Lexed::Token) return nullptr;
    window_.push_back(t);
  }
  if (want < base_) return nullptr;  // a broken invariant: a dropped token
  return &window_[want - base_];
}

void TokenStream::advance() noexcept {
  ++position_;
  // Nothing is dropped while holds_ is above zero. Otherwise a run goes once 512 passed tokens are
  // stored, and the latest 256 stay: at position 512 with base_ 0, the first 256 are erased and
  // base_ becomes 256.
  if (holds_ == 0 && position_ >= base_ + 2 * kDropRun) {
    // The window can be shorter than the run when tokens were advanced over without a peek, so the
    // drop stops at its size. Moving base_ by the same amount keeps the numbering true.
    std::size_t drop = std::min(position_ - base_ - kDropRun, window_.size());
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += drop;
  }
}

uint64_t TokenStream::offset() const noexcept {
  const Token* t = peek();
  // At the end of the text errors point just past its last byte.
  return t == nullptr ? text_.size() : t->offset;
}

Text TokenStream::payload(const Token& t) const {
  std::string_view raw = this->raw(t);
  if (t.kind != TokenKind::QuotedName && t.kind != TokenKind::Text) return Text::from_lossy(raw);
  char q = raw.front();
  // The lexer guarantees both quotes, so the size is at least 2 here.
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find(q) == std::string_view::npos) return Text::from_lossy(inner);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    // Inside a token the quote character occurs only in pairs, so skipping the one after it never
    // loses other text: it''s becomes it's.
    if (inner[i] == q) ++i;  // the second of a doubled quote
  }
  return Text::from_lossy(out);
}

// Matches bare words only, whatever their ASCII case. A quoted name never counts as a keyword,
// even when it is spelled like one.
bool TokenStream::is_word(std::string_view keyword, std::size_t ahead) const noexcept {
  const Token* t = peek(ahead);
  return t != nullptr && t->kind == TokenKind::Word && t->length == keyword.size() && equal_folded(raw(*t), keyword);
}

bool TokenStream::is_symbol(char symbol, std::size_t ahead) const noexcept {
  const Token* t = peek(ahead);
  // The length test keeps '<' from matching the first character of "<=" or "<>".
  return t != nullptr && t->kind == TokenKind::Symbol && t->length == 1 && text_[t->offset] == symbol;
}

// Names the current token for a "got ..." message without moving past it. Quoted names and texts
// are shown with their doubled quotes undone.
std::string TokenStream::describe() const {
  const Token* t = peek();
  if (t == nullptr) return "the end of the expression";
  std::string out;
  switch (t->kind) {
    case TokenKind::Word:
    case TokenKind::Symbol:
      write_quoted(out, raw(*t));
      break;
    case TokenKind::QuotedName:
      out = "the quoted name ";
      write_quoted(out, payload(*t).view());
      break;
    case TokenKind::Number:
      out = "the number ";
      out += raw(*t);
      break;
    case TokenKind::Text:
      out = "the text ";
      write_quoted(out, payload(*t).view());
      break;
  }
  return out;
}

Status TokenStream::expect_end() const {
  if (at_end()) return ok();
  return expression_error(offset(), "expected the end of the expression, got " + describe());
}

Status TokenStream::expect_keyword(std::string_view keyword) {
  if (is_word(keyword)) {
    advance();
    return ok();
  }
  std::string reason = "expected ";
  write_quoted(reason, keyword);
  reason += ", got ";
  reason += describe();
  // The position has not moved on this path, so the offset is that of the token just described.
  return expression_error(offset(), std::move(reason));
}

Status TokenStream::expect_symbol(char symbol) {
  if (is_symbol(symbol)) {
    advance();
    return ok();
  }
  std::string reason = "expected ";
  write_quoted(reason, std::string_view(&symbol, 1));
  reason += ", got ";
  reason += describe();
  return expression_error(offset(), std::move(reason));
}

Result<Text> TokenStream::expect_name() {
  const Token* t = peek();
  if (t != nullptr && t->kind == TokenKind::Word) {
    // A reserved word is refused only when bare; the same word in quotes goes through the branch
    // below and is a name.
    if (is_reserved_word(raw(*t))) {
      std::string reason = "expected a name, got the reserved word ";
      write_quoted(reason, raw(*t));
      return expression_error(t->offset, std::move(reason));
    }
    advance();
    return Text::from_lossy(raw(*t));
  }
  if (t != nullptr && t->kind == TokenKind::QuotedName) {
    advance();
    return payload(*t);
  }
  return expression_error(offset(), "expected a name, got " + describe());
}

Status TokenStream::enter_nesting() {
  ++depth_;
  if (depth_ > kMaxParseNesting) {
    // A refused level is taken back, so depth_ counts only the levels that were entered.
    --depth_;
    return expression_error(offset(), "expected nesting within the hard limit of 32");
  }
  return ok();
}

// Finds how far the type reaches by matching brackets over tokens, then hands that stretch of the
// text to the datatype grammar. What stands between the brackets is not checked here.
Result<DataType> TokenStream::parse_datatype() {
  const Token* word = peek();
  if (word == nullptr || word->kind != TokenKind::Word) {
    return expression_error(offset(), "expected a datatype, got " + describe());
  }
  uint32_t start = word->offset;
  advance();
  if (is_symbol('<') || is_symbol('(')) {
    const uint32_t open_offset = peek()->offset;
    char o = text_[open_offset];
    char close = o == '<' ? '>' : ')';
    // The opening bracket is read again inside the loop and brings the level to 1. In
    // list<list<int8>> it goes 1, 2, 1, 0, and the last ">" ends the type. Brackets of the other
    // kind are not counted.
    std::size_t level = 0;
    bool closed = false;
    while (!at_end()) {
      const Token* t = peek();
      if (t->kind == TokenKind::Symbol) {
        std::string_view s = raw(*t);
        // These symbols are single tokens, so a ">" inside one cannot close the type. The scan
        // stops and the error points at the opening bracket.
        if (o == '<' && (s == ">=" || s == "<>" || s == "<=")) break;
        if (s.size() == 1 && s[0] == o) ++level;
        if (s.size() == 1 && s[0] == close && --level == 0) {
          advance();
          closed = true;
          break;
        }
      }
      advance();
    }
    if (!closed) {
      return expression_error(open_offset, o == '<' ? "expected a closing \">\"" : "expected a closing \")\"");
    }
  }
  // The type is cut up to the next token, which takes in the blanks before it: in "int8 )" the cut
  // is "int8 " and the trim leaves "int8".
  std::size_t end = at_end() ? text_.size() : peek()->offset;
  std::string_view spelled = text_.substr(start, end - start);
  while (!spelled.empty() && (spelled.back() == ' ' || spelled.back() == '\t' || spelled.back() == '\n' ||
                              spelled.back() == '\r' || spelled.back() == '\f')) {
    spelled.remove_suffix(1);
  }
  auto parsed = datatype::parse_datatype(spelled);
  if (parsed) return parsed;
  const Error& e = parsed.error();
  // The grammar saw only the cut-out spelling, so its error is raised again at the type's place in
  // the expression. For a parse error just the reason is carried over.
  if (const auto* p = error_as<errors::Parse>(e)) return expression_error(start, p->reason.to_string());
  return expression_error(start, e.message());
}

}  // namespace kestrum::expression
