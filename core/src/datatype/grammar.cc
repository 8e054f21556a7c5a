/*
 * Turns the text of a data type, such as "decimal(10, 2)[]", into a DataType by recursive descent
 * over tokens lexed on demand. parse_datatype starts a DatatypeParser and calls parse_datatype_at,
 * which unwraps brackets and quotes or hands a word to resolve_word; that folds the name,
 * classifies it and runs the production for its parameters, after which "[]" suffixes wrap the
 * result. The productions share the parser's `position`: a peek leaves it alone, and a successful
 * read moves it past what was read. Nesting is carried as an explicit depth and checked against
 * one limit. Since a lexing failure merely looks like the end of the tokens, lexing_failure has to
 * be asked before a parse result is trusted.
 */
#include "kestrum/datatype/words.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/grammar_nested.h"
#include "kestrum/datatype/errors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "kestrum/bytes/bytes_leaf.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/geospatial.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/fold.h"
#include "kestrum/datatype/logical_datatype.h"
#include "kestrum/leaf/string_leaf.h"
#include "kestrum/string/unicode.h"

namespace kestrum::datatype {

namespace {

using Tok = DatatypeToken::Kind;
using Tag = DataTypeKindTag;

// A character listed here is a token of its own wherever it stands outside quotes, and it also
// ends a word, because kWordStopTable starts from the same table.
constexpr std::string_view kPunct = "!(),:;<=>?[]{}";

constexpr std::array<bool, 128> kPunctTable = [] {
  std::array<bool, 128> table{};
  for (char c : kPunct) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The ASCII bytes that end a word: white space, punctuation and quotes.
constexpr std::array<bool, 128> kWordStopTable = [] {
  std::array<bool, 128> table = kPunctTable;
  for (char c : std::string_view("\t\n\v\f\r \"'`")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The range test must come first, as the table has 128 entries and c may be any Unicode character.
bool is_punct(char32_t c) noexcept { return c < 0x80 && kPunctTable[c]; }
bool is_quote(char32_t c) noexcept { return c == '"' || c == '\'' || c == '`'; }

// An empty answer doubles as the test for "not an opening bracket", which peek_open_bracket and
// parse_datatype_at rely on. All four bracket styles are interchangeable in the grammar, provided
// the closer matches the opener.
std::optional<char> closer_of(char opener) noexcept {
  switch (opener) {
    case '(': return ')';
    case '<': return '>';
    case '[': return ']';
    case '{': return '}';
    default: return std::nullopt;
  }
}

// Whether two names are the same: the lengths, then the first byte, before
// the bytes are compared, as most names in a table differ there already.
inline bool same(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || a[0] == b[0]) && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character. The end
// of the text, and an index beyond it, count as boundaries, which spares callers a range test.
bool is_char_boundary(std::string_view text, std::size_t i) noexcept {
  return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}


// A Parse error whose reason is exactly the message, without an excerpt.
Error bare_parse(std::size_t offset, std::string_view message) {
  return Error::parse("datatype", offset, Text::copy_unchecked(message));
}

// Decimal signed 64-bit integer: optional sign and digits only.
std::optional<int64_t> read_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A lone sign has no digits and is refused by the next test.
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // std::from_chars accepts a leading minus but no plus, so "+5" is passed on as "5" and "-5" goes
  // through whole.
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The characters were checked above, so what is left to fail here is the range:
  // 9223372036854775808 is one too large and gives no value.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Encodes one character in one to four bytes. For U+20AC the third branch gives 0xE0|2, 0x80|2 and
// 0x80|0x2C, that is E2 82 AC. The caller must have ruled out surrogates; lex_quoted does so
// before it calls.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads a quoted value starting at the opening quote `start`; its text
// (escapes resolved) replaces what `payload` held.
Result<DatatypeToken> lex_quoted(std::string_view text, std::size_t start, std::string& payload) {
  char quote = text[start];
  payload.clear();
  std::size_t i = start + 1;
  while (true) {
    // The position reported is that of the opening quote, not the end of the text, so the excerpt
    // shows which value was left open.
    if (i >= text.size()) return error_near(text, start, "unterminated quoted value");
    char c = text[i];
    if (c == quote) {
      // A doubled quote stands for one quote inside the value: 'it''s' yields it's. Only the kind
      // of quote that opened the value needs this; the other two are ordinary characters here.
      if (i + 1 < text.size() && text[i + 1] == quote) {
        payload += quote;
        i += 2;
        continue;
      }
      ++i;
      break;
    }
    if (c != '\\') {
      std::size_t from = i;
      // Advancing by a whole character keeps `i` off continuation bytes, and the bytes are then
      // copied to the payload as they are.
      unicode::next_char(text, i);
      payload.append(text.substr(from, i - from));
      continue;
    }
    std::size_t at = i + 1;  // the character after the backslash
    if (at >= text.size()) return error_near(text, text.size(), "unterminated escape sequence");
    char e = text[at];
    switch (e) {
      case '"': case '\'': case '`': case '\\': payload += e; i = at + 1; continue;
      case 'b': payload += '\b'; i = at + 1; continue;
      case 'f': payload += '\f'; i = at + 1; continue;
      case 'n': payload += '\n'; i = at + 1; continue;
      case 'r': payload += '\r'; i = at + 1; continue;
      case 't': payload += '\t'; i = at + 1; continue;
      case 'u': {
        // `at` is on the u, so the four digits are at+1 to at+4 and at+5 is the next character.
        // The boundary test refuses a window that would end inside a multi-byte character.
        if (at + 5 > text.size() || !is_char_boundary(text, at + 5))
          return error_near(text, at, "incomplete Unicode escape");
        char32_t code = 0;
        for (std::size_t k = at + 1; k < at + 5; ++k) {
          int h = string::hex_digit_value(text[k]);
          if (h < 0) return error_near(text, at, "invalid Unicode escape");
          // Each digit shifts the earlier ones by four bits: 0041 goes 0, 0, 4, 65, which is "A".
          // Four digits reach 0xFFFF at most, so characters above that have to be written
          // directly.
          code = code * 16 + static_cast<char32_t>(h);
        }
        // Surrogates are not characters and have no UTF-8 form. A pair of such escapes is not
        // joined into one character; the first half is already refused.
        if (code >= 0xD800 && code <= 0xDFFF) return error_near(text, at, "invalid Unicode scalar");
        append_utf8(payload, code);
        i = at + 5;
        continue;
      }
      default: {
        // The whole character after the backslash is taken into the message, so that a multi-byte
        // one is not cut in the middle.
        std::size_t end = at;
        unicode::next_char(text, end);
        std::string message = "unsupported escape \\";
        message.append(text.substr(at, end - at));
        return error_near(text, at, message);
      }
    }
  }
  DatatypeToken t{Tok::Quoted};
  t.start = start;
  // The token's span includes both quotes, and `end` is the byte after the closing one, where
  // lexing resumes.
  t.end = i;
  return t;
}

}  // namespace

// ---- Errors -----------------------------------------------------------------

Error error_near(std::string_view text, std::size_t offset, std::string_view message) {
  // An offset past the end is clamped, and the clamped value is also the one the error carries.
  // The excerpt reaches 16 bytes back and 24 forward: offset 20 in a long text shows bytes 4 to
  // 43. Both ends are then moved outward to character boundaries so that the excerpt stays whole
  // UTF-8.
  std::size_t p = std::min(offset, text.size());
  std::size_t from = p < 16 ? 0 : p - 16;
  while (from > 0 && !is_char_boundary(text, from)) --from;
  std::size_t to = std::min(p + 24, text.size());
  while (to < text.size() && !is_char_boundary(text, to)) ++to;
  std::string reason(message);
  reason += "; near ";
  write_quoted(reason, text.substr(from, to - from));
  return Error::parse("datatype", p, Text::copy_unchecked(reason));
}

// ---- Lexing -----------------------------------------------------------------

namespace {

// The character at `at`, moving `at` past it: one byte for ASCII.
char32_t read_char(std::string_view text, std::size_t& at) noexcept {
  // The cast to unsigned char matters: with a signed char, bytes of 0x80 and above would be
  // negative and pass for ASCII. `at` must be inside the text.
  auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) {
    ++at;
    return b;
  }
  return unicode::next_char(text, at);
}

// The ASCII white space, as the Unicode test answers it.
const std::array<bool, 128> kAsciiSpace = [] {
  std::array<bool, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = unicode::is_whitespace(c);
  return table;
}();

bool is_space(char32_t c) noexcept { return c < 0x80 ? kAsciiSpace[c] : unicode::is_whitespace(c); }

enum class Lexed : uint8_t { Token, End, Failed };

// Lexes the token that starts at or after `from` once white space is
// skipped into `out`: End at the end of the text, Failed with the reason in
// `failure`. A Quoted token's text is left in `payload`.
Lexed lex_next(std::string_view text, std::size_t from, std::string& payload, DatatypeToken& out,
               std::optional<Error>& failure) {
  // One token is lexed per call and nothing is kept between calls, so the caller decides where to
  // go on by passing the previous token's end.
  std::size_t i = from;
  while (i < text.size()) {
    std::size_t start = i;
    std::size_t next = i;
    char32_t c = read_char(text, next);
    if (is_space(c)) {
      i = next;
      continue;
    }
    if (is_punct(c)) {
      out = DatatypeToken{Tok::Punct, static_cast<char>(c), 0, start, next};
      return Lexed::Token;
    }
    if (is_quote(c)) {
      Result<DatatypeToken> t = lex_quoted(text, start, payload);
      if (!t) {
        failure.emplace(std::move(t).error());
        return Lexed::Failed;
      }
      out = *t;
      return Lexed::Token;
    }
    bool digit = c >= '0' && c <= '9';
    // A sign belongs to a number only if a digit follows directly. "-5" is one integer, while "-
    // 5" is the word "-" and the integer 5. A dash inside a word is not looked at here, so
    // "month-day" stays one word.
    bool signed_digit = (c == '-' || c == '+') && next < text.size() && text[next] >= '0' && text[next] <= '9';
    if (digit || signed_digit) {
      // The number ends at the first byte that is no digit, with no separator required: "12ab"
      // gives the integer 12 and then the word "ab".
      std::size_t end = next;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      auto value = read_i64(text.substr(start, end - start));
      if (!value) {
        failure.emplace(error_near(text, start, "integer parameter is outside the i64 range"));
        return Lexed::Failed;
      }
      out = DatatypeToken{Tok::Integer, 0, *value, start, end};
      return Lexed::Token;
    }
    std::size_t end = next;
    // ASCII bytes are settled by one table look-up; anything else is decoded, since a Unicode
    // space also ends a word. The first character is not tested again, so the word has at least
    // one character and lexing moves forward.
    while (end < text.size()) {
      if (const auto b = static_cast<unsigned char>(text[end]); b < 0x80) {
        if (kWordStopTable[b]) break;
        ++end;
        continue;
      }
      std::size_t after = end;
      char32_t d = read_char(text, after);
      if (is_space(d) || is_punct(d) || is_quote(d)) break;
      end = after;
    }
    out = DatatypeToken{Tok::Word, 0, 0, start, end};
    return Lexed::Token;
  }
  return Lexed::End;
}

}  // namespace

// Lexes the whole text at once into tokens that own their text, unlike DatatypeParser, which lexes
// as it goes and keeps a window. The first failure discards the tokens read so far. Empty or blank
// text gives an empty list.
Result<std::vector<LexedDatatypeToken>> lex_datatype(std::string_view text) {
  std::vector<LexedDatatypeToken> tokens;
  std::string payload;
  std::optional<Error> failure;
  std::size_t at = 0;
  while (true) {
    MaybeToken t(std::in_place);
    const Lexed lexed_as = lex_next(text, at, payload, *t, failure);
    if (lexed_as == Lexed::Failed) return std::move(*failure);
    if (lexed_as == Lexed::End) return tokens;
    at = t->end;
    LexedDatatypeToken lexed{t->kind, {}, t->integer, t->punct, t->start, t->end};
    // `payload` is reused by the next quoted token, so its text is copied out here. Integer and
    // punctuation tokens keep an empty text and carry their value in `integer` or `punct`.
    if (t->kind == Tok::Quoted) lexed.text = Text::copy_unchecked(payload);
    if (t->kind == Tok::Word) lexed.text = Text::copy_unchecked(text.substr(t->start, t->end - t->start));
    tokens.push_back(std::move(lexed));
  }
}

// Tokens before the current one are dropped once make_room slides the window past them, so their
// slots may already hold later tokens. A production that needs an earlier token has to keep its
// own copy.
void DatatypeParser::behind_the_current_token() {
  panic("the datatype parser reads no token behind the current one");
}

// Frees slots by moving first_ up to the current position, and doubles the window only if that
// frees none. The min keeps first_ from passing count_, which would make the unsigned difference
// below wrap around.
void DatatypeParser::make_room() const {
  first_ = std::max(first_, std::min(position, count_));
  if (count_ - first_ < capacity_) return;
  // Look-ahead fills the window: widen it, each token to its slot in the
  // wider one.
  const std::size_t wider = capacity_ * 2;
  auto tokens = std::make_unique<DatatypeToken[]>(wider);
  // A token's slot is its index masked by the capacity, so the capacity must be a power of two;
  // doubling preserves that. With capacity 4 and tokens 3 to 6 live, they sit in slots 3, 0, 1, 2
  // and move to slots 3, 4, 5, 6 of 8.
  for (std::size_t i = first_; i < count_; ++i) tokens[i & (wider - 1)] = window_[i & (capacity_ - 1)];
  // The copy has to be finished before this line: window_ may point into the array wide_ owned
  // until now, which the assignment frees.
  wide_ = std::move(tokens);
  window_ = wide_.get();
  capacity_ = wider;
}

// Lexes forward until the token at `index` is in the window. No token comes back either at the end
// of the text or after a failure; failure_ tells the two apart. `index` must not lie before
// first_, as that slot may have been reused.
MaybeToken DatatypeParser::lex_to(std::size_t index) const {
  while (count_ <= index) {
    if (failure_ || lexed_to_ >= text.size()) return std::nullopt;
    // The token is lexed straight into the slot past the last one: nothing
    // reads that slot until count_ covers it.
    if (count_ - first_ == capacity_) make_room();
    DatatypeToken& token = window_[count_ & (capacity_ - 1)];
    const Lexed lexed_as = lex_next(text, lexed_to_, scratch_, token, failure_);
    if (lexed_as == Lexed::Failed) return std::nullopt;
    if (lexed_as == Lexed::End) {
      // Trailing white space yields no token, so the mark is moved to the end to let later calls
      // stop at the test above without scanning it again.
      lexed_to_ = text.size();
      return std::nullopt;
    }
    lexed_to_ = token.end;
    if (token.kind == Tok::Quoted) {
      // A quoted token carries the index of its text in quoted_ in its `integer` field: 0 for the
      // first one, 1 for the second. Each string has an allocation of its own, so it does not move
      // when the vector grows, and a view of it stays valid.
      token.integer = static_cast<int64_t>(quoted_.size());
      quoted_.push_back(std::make_unique<std::string>(std::move(scratch_)));
      scratch_.clear();
    }
    ++count_;
  }
  return slot(index);
}

// Reports a lexing failure anywhere in the text, including the part no production has asked for
// yet. The rest is scanned from lexed_to_ into local variables, so the window, the position and
// quoted_ stay as they are.
Status DatatypeParser::lexing_failure() const {
  if (failure_) {
    // Lexing stopped where it failed, so a later call finds the failure again.
    Status failure(std::move(*failure_));
    // The error was moved out, so the holder is emptied. lexed_to_ still stands before the failing
    // token, which is why lexing from there meets the same failure again.
    failure_.reset();
    return failure;
  }
  std::string payload;
  std::optional<Error> failure;
  DatatypeToken t;
  for (std::size_t at = lexed_to_; at < text.size(); at = t.end) {
    const Lexed lexed_as = lex_next(text, at, payload, t, failure);
    if (lexed_as == Lexed::Failed) return std::move(*failure);
    if (lexed_as == Lexed::End) break;
  }
  return ok();
}

// ---- Token operations -------------------------------------------------------

Status check_datatype_depth(const DatatypeParser& p, uint32_t depth) {
  // Depth 0 is the outermost type, and a depth equal to the limit is already refused. Callers
  // check before they read or recurse, which also bounds the depth of the call stack.
  if (depth < kDatatypeNestingLimit) return ok();
  return error_near(p.text, p.here(),
                    fmt::format("datatype nesting exceeds the limit of {}", kDatatypeNestingLimit));
}

// Consumes the punctuation `c` if it is the current token and succeeds; the error is built only
// otherwise, and then the position stays put.
Status error_expected(DatatypeParser& p, char c) {
  const MaybeToken t = p.current();
  if (t && t->kind == Tok::Punct && t->punct == c) {
    ++p.position;
    return ok();
  }
  return error_near(p.text, p.here(), fmt::format("expected '{}'", c));
}

// Only an unquoted word can match, so a quoted 'none' is a value and not the keyword. Nothing is
// consumed. "Time_Zone" matches "timezone", and "no" does not match "none", as the keyword still
// has letters left.
bool peek_word_is(const DatatypeParser& p, std::string_view keyword) {
  const MaybeToken t = p.current();
  if (!t || t->kind != Tok::Word) return false;
  const std::string_view word = p.text_of(*t);
  // The loose comparison of ASCII text, stopping at the first difference:
  // separators skipped, letters compared without case. From the first
  // non-ASCII byte of the word on (which may fold into several characters or
  // join the one before it) the Unicode comparison decides. The keyword is
  // ASCII, so an ASCII byte that differs from it differs in that comparison
  // too.
  constexpr auto separator = [](char c) { return c == ' ' || c == '-' || c == '_'; };
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    while (i < word.size() && separator(word[i])) ++i;
    while (j < keyword.size() && separator(keyword[j])) ++j;
    if (i == word.size()) return j == keyword.size();
    if (static_cast<unsigned char>(word[i]) >= 0x80) return string::compare_names_loosely(word, keyword);
    // The keyword is used up but the word is not. Plain ASCII letters left over mean a mismatch,
    // as in "nonex" against "none"; a non-ASCII character anywhere in the rest leaves the answer
    // to the Unicode comparison.
    if (j == keyword.size()) {
      for (std::size_t k = i; k < word.size(); ++k)
        if (static_cast<unsigned char>(word[k]) >= 0x80) return string::compare_names_loosely(word, keyword);
      return false;
    }
    if (lower(word[i]) != lower(keyword[j])) return false;
    ++i;
    ++j;
  }
}

Status expect_word(DatatypeParser& p, std::string_view keyword) {
  if (peek_word_is(p, keyword)) {
    ++p.position;
    return ok();
  }
  return error_near(p.text, p.here(), fmt::format("expected \"{}\"", keyword));
}

// Consumes an optional "key=" or "key:" in front of a parameter. Both tokens must be there,
// otherwise nothing moves and the word is left to be read as the value itself. Callers may ignore
// the answer, since the key adds nothing to a parameter known by its place.
bool take_named_key(DatatypeParser& p, std::string_view keyword) {
  const MaybeToken next = p.peek(1);
  if (peek_word_is(p, keyword) && next && next->kind == Tok::Punct && (next->punct == '=' || next->punct == ':')) {
    p.position += 2;
    return true;
  }
  return false;
}

// Gives the closer that belongs to the bracket, so that the caller can later demand exactly that
// one: "decimal<10>" is read, "decimal<10)" is not.
std::optional<char> peek_open_bracket(const DatatypeParser& p) {
  const MaybeToken t = p.current();
  if (!t || t->kind != Tok::Punct) return std::nullopt;
  return closer_of(t->punct);
}

std::optional<char> take_open_bracket(DatatypeParser& p) {
  auto closer = peek_open_bracket(p);
  if (closer) ++p.position;
  return closer;
}

// Comma and semicolon mean the same between parameters. A true answer commits the caller to read
// another parameter.
bool take_separator(DatatypeParser& p) {
  const MaybeToken t = p.current();
  if (t && t->kind == Tok::Punct && (t->punct == ',' || t->punct == ';')) {
    ++p.position;
    return true;
  }
  return false;
}

// Takes a word, a quoted value or an integer as a name. Text holding punctuation has to be quoted
// to arrive whole: EPSG:4326 without quotes is three tokens, and only "EPSG" would be read.
Result<Text> read_name(DatatypeParser& p, std::string_view label) {
  const MaybeToken t = p.current();
  if (!t || t->kind == Tok::Punct) return error_near(p.text, p.here(), fmt::format("expected {}", label));
  ++p.position;
  // The name is rebuilt from the value and not from the source text, so 007 reads as "7" and +5 as
  // "5".
  if (t->kind == Tok::Integer) return Text::copy_unchecked(fmt::format("{}", t->integer));
  return Text::copy_unchecked(p.text_of(*t));
}

Result<int64_t> read_integer(DatatypeParser& p, std::string_view label) {
  const MaybeToken t = p.current();
  if (!t) return error_near(p.text, p.here(), fmt::format("expected {}", label));
  if (t->kind == Tok::Integer) {
    ++p.position;
    return t->integer;
  }
  if (t->kind != Tok::Punct) {
    // This lets a quoted number such as '10' serve as an integer. A quoted number outside the
    // 64-bit range is reported as not being an integer, while an unquoted one has already failed
    // in the lexer.
    if (auto v = read_i64(p.text_of(*t))) {
      ++p.position;
      return *v;
    }
  }
  return error_near(p.text, t->start, fmt::format("expected integer {}", label));
}

// Takes 1 and 0, and true and false in any case, quoted or not. Any other integer, such as 2, is
// refused and the position is left where it was.
Result<bool> read_boolean(DatatypeParser& p, std::string_view label) {
  const MaybeToken t = p.current();
  if (!t) return error_near(p.text, p.here(), fmt::format("expected {}", label));
  std::optional<bool> value;
  if (t->kind == Tok::Integer) {
    if (t->integer == 1) value = true;
    if (t->integer == 0) value = false;
  } else if (t->kind != Tok::Punct) {
    std::string_view s = p.text_of(*t);
    if (kestrum::string::equal_ignoring_ascii_case(s, "true") || s == "1") value = true;
    if (kestrum::string::equal_ignoring_ascii_case(s, "false") || s == "0") value = false;
  }
  if (!value) return error_near(p.text, t->start, fmt::format("expected {} boolean", label));
  ++p.position;
  return *value;
}

namespace {

// Whether the token at `index` (at or after the current one) ends a data type.
bool at_type_end_at(const DatatypeParser& p, std::size_t index, std::optional<char> closer) {
  const MaybeToken t = p.token_at(index);
  // The end of the text does not count as an end here, so callers that loop or branch on this test
  // p.current() as well.
  if (!t) return false;
  // Inside brackets only the matching closer or a separator ends the type, so words such as "not"
  // are then part of what is being read.
  if (closer) return t->kind == Tok::Punct && (t->punct == *closer || t->punct == ',' || t->punct == ';');
  if (t->kind == Tok::Punct) {
    // An opening "[" ends the type only as part of the "[]" suffix, which parse_serie_suffix reads
    // later. This needs one token of look-ahead beyond `index`.
    if (t->punct == '[') {
      const MaybeToken n = p.token_at(index + 1);
      return n && n->kind == Tok::Punct && n->punct == ']';
    }
    return std::string_view("!),;>?]}").find(t->punct) != std::string_view::npos;
  }
  if (t->kind == Tok::Word) {
    // These words begin the nullability note that may follow a type, as in "interval not null";
    // without this test they would be taken for part of the unit.
    std::string_view w = p.text_of(*t);
    return kestrum::string::equal_ignoring_ascii_case(w, "not") || kestrum::string::equal_ignoring_ascii_case(w, "required") || kestrum::string::equal_ignoring_ascii_case(w, "null") ||
           kestrum::string::equal_ignoring_ascii_case(w, "nullable");
  }
  return false;
}

}  // namespace

bool at_type_end(const DatatypeParser& p, std::optional<char> closer) {
  return at_type_end_at(p, p.position, closer);
}

// ---- Units ------------------------------------------------------------------

Result<UnitAt> read_temporal_unit(DatatypeParser& p, std::optional<char> closer, std::string_view label) {
  // The unit is every token up to the end of the type: one word as it is,
  // several as the source text they span. Each is consumed as it is passed,
  // so a long run of words holds no more tokens than a short one; a failure
  // is reported at the first of them.
  const MaybeToken head = p.current();
  if (!head || at_type_end(p, closer)) return error_near(p.text, p.here(), fmt::format("expected {}", label));
  std::size_t end = head->end;
  std::size_t taken = 1;
  ++p.position;
  while (p.current() && !at_type_end(p, closer)) {
    // `end` is remembered as tokens go by, because once the position has moved on, the tokens
    // behind it can no longer be read from the parser.
    end = p.current()->end;
    ++taken;
    ++p.position;
  }
  // A unit of several tokens is cut from the source from the first token's start to the last one's
  // end, with the white space between them as written.
  std::string_view unit_text = (taken == 1 && head->kind == Tok::Word)
                                   ? p.text_of(*head)
                                   : p.text.substr(head->start, end - head->start);
  auto unit = time_unit_by_name(unit_text);
  if (!unit) return error_near(p.text, head->start, "unknown temporal resolution or interval layout");
  // The start of the unit is returned along with it, so that a caller that refuses the unit can
  // point at it after the tokens are consumed.
  return UnitAt{*unit, head->start};
}

namespace {

// A bracketed resolution after time32, time64, duration32, duration64. The
// durations also take the day, which they can hold and the compact writer
// writes ("duration32(d)"); the times take only the four resolutions.
enum class DayUnit : bool { Refused, Taken };
// Unlike time, these kinds have no default: a missing bracket is an error. The unit is judged
// before the closer is demanded, so an unsuitable unit is reported ahead of a missing bracket.
Result<UnitAt> parse_temporal_unit_param(DatatypeParser& p, uint32_t depth, DayUnit day = DayUnit::Refused) {
  KS_TRY(check_datatype_depth(p, depth));
  auto closer = peek_open_bracket(p);
  if (!closer) return error_near(p.text, p.here(), "expected a temporal unit parameter");
  ++p.position;
  KS_ASSIGN_OR_RETURN(UnitAt unit, read_temporal_unit(p, closer, "temporal unit"));
  const bool day_taken = day == DayUnit::Taken && unit.unit == TimeUnit::Day;
  if (!is_resolution(unit.unit) && !day_taken)
    return error_near(p.text, unit.start, "expected a temporal resolution");
  KS_TRY(error_expected(p, *closer));
  return unit;
}

// Gives the coarsest unit that holds the asked number of fractional digits: 3 is milliseconds, 4
// already needs microseconds, 7 nanoseconds. Negative numbers and those above 9 have no unit.
std::optional<TimeUnit> unit_of_precision(int64_t digits) {
  if (digits == 0) return TimeUnit::Second;
  if (digits >= 1 && digits <= 3) return TimeUnit::Millisecond;
  if (digits >= 4 && digits <= 6) return TimeUnit::Microsecond;
  if (digits >= 7 && digits <= 9) return TimeUnit::Nanosecond;
  return std::nullopt;
}

// time, time(3), time(ms): a time of day.
Result<DataType> parse_time_type(DatatypeParser& p, uint32_t depth) {
  KS_TRY(check_datatype_depth(p, depth));
  auto closer = take_open_bracket(p);
  // A bare "time" is a 64-bit time in microseconds, the same as time(6).
  if (!closer) return time64_datatype(TimeUnit::Microsecond);
  TimeUnit unit;
  std::size_t at = p.here();
  const MaybeToken t = p.current();
  if (t && t->kind == Tok::Integer) {
    auto u = unit_of_precision(t->integer);
    if (!u) return bare_parse(t->start, "temporal precision must be between 0 and 9");
    unit = *u;
    ++p.position;
  } else {
    KS_ASSIGN_OR_RETURN(UnitAt read, read_temporal_unit(p, closer, "time unit"));
    unit = read.unit;
    at = read.start;
  }
  KS_TRY(error_expected(p, *closer));
  // Matters for units given by name, since unit_of_precision yields nothing but resolutions. `at`
  // was moved to the unit's start for this message.
  if (!is_resolution(unit)) {
    return error_near(p.text, at,
                      Error::invalid_data_type("Time", Text::from_static("unit must be a temporal resolution")).message());
  }
  // The unit decides the width. A day has 86,400,000 milliseconds, which fits in 32 bits, but
  // 86,400,000,000 microseconds, which does not. So time(3) is a time32 and time(4) a time64.
  if (unit == TimeUnit::Second || unit == TimeUnit::Millisecond) return time32_datatype(unit);
  return time64_datatype(unit);
}

// ---- Decimals ---------------------------------------------------------------

struct DecimalParams {
  uint8_t precision;
  int8_t scale;
};

// Reads "(10, 2)" or "(precision=10, scale=2)"; the scale may be left out and is then 0. Without
// brackets the default precision of the named kind is used. Empty brackets are an error, as a
// precision is demanded once they open.
Result<DecimalParams> parse_decimal_params(DatatypeParser& p, uint8_t default_precision) {
  auto closer = take_open_bracket(p);
  if (!closer) return DecimalParams{default_precision, 0};
  take_named_key(p, "precision");
  // Taken after the optional key, so that a range error points at the number and not at the key.
  std::size_t at = p.here();
  KS_ASSIGN_OR_RETURN(int64_t precision, read_integer(p, "decimal precision"));
  // The range is checked before the cast below, where 256 would silently become 0. This covers
  // just what the field can hold; the digits a decimal width allows are a matter for the builder
  // that receives the pair.
  if (precision < 0 || precision > 255) return error_near(p.text, at, "decimal precision must fit in u8");
  int64_t scale = 0;
  if (take_separator(p)) {
    take_named_key(p, "scale");
    at = p.here();
    KS_ASSIGN_OR_RETURN(scale, read_integer(p, "decimal scale"));
    // A negative scale is accepted, down to what a signed byte holds.
    if (scale < -128 || scale > 127) return error_near(p.text, at, "decimal scale must fit in i8");
  }
  KS_TRY(error_expected(p, *closer));
  return DecimalParams{static_cast<uint8_t>(precision), static_cast<int8_t>(scale)};
}

// ---- Binary and string kinds ------------------------------------------------

std::optional<Layout> binary_layout_by_name(std::string_view folded) {
  // The name must arrive folded, as the comparison is byte for byte: "var_binary" is found only as
  // "varbinary".
  if (same(folded, "blob") || same(folded, "bytes") || same(folded, "bytea") || same(folded, "binary") || same(folded, "varbinary"))
    return Layout::Plain;
  if (same(folded, "binaryview")) return Layout::View;
  if (same(folded, "largebinary")) return Layout::Large;
  if (same(folded, "largebinaryview")) return Layout::LargeView;
  if (same(folded, "fixedbinary") || same(folded, "fixedsizebinary")) return Layout::Fixed;
  if (same(folded, "sizedbinary") || same(folded, "varbinarybounded")) return Layout::Sized;
  return std::nullopt;
}

// The two halves of a string leaf, kept apart so that "char" can combine a charset with a layout
// chosen from the words around it.
struct StringCode {
  Charset charset;
  Layout layout;
};

// A leaf named by a folded spelling, looked up in the leaves' own closed
// table of spellings.
std::optional<StringCode> string_code_by_name(std::string_view folded) {
  const auto leaf = string::string_layout_of_spelling(folded);
  if (!leaf) return std::nullopt;
  // The enums are converted by value, here and back again in parse_string_params, so the
  // enumerators on both sides must keep the same numbers.
  return StringCode{static_cast<Charset>(string::string_family(*leaf)),
                    static_cast<Layout>(string::string_shape(*leaf))};
}

// Reads the number inside a string or byte leaf's brackets; the leaf's own
// rules check it against 32 bits. `at` is left at the number's position.
Result<uint64_t> read_leaf_number(DatatypeParser& p, bool fixed, std::size_t& at) {
  std::string_view label = fixed ? "a byte width" : "a maximum byte length";
  at = p.here();
  KS_ASSIGN_OR_RETURN(int64_t v, read_integer(p, label));
  // A negative number has to be refused before the cast, which would turn -1 into the largest
  // 64-bit value.
  if (v < 0) return error_near(p.text, at, fmt::format("expected {} inside u32, got {}", label, v));
  return static_cast<uint64_t>(v);
}

bool at_closer(const DatatypeParser& p, char closer) {
  const MaybeToken t = p.current();
  return t && t->kind == Tok::Punct && t->punct == closer;
}

// Reads an optional number and lets the leaf's rules decide whether it is needed, allowed or in
// range. Both "binary" and "binary()" arrive there with no number, which is different from the
// number 0.
Result<DataType> parse_binary_params(DatatypeParser& p, Layout layout) {
  const auto leaf = static_cast<bytes::BytesLayout>(static_cast<uint8_t>(layout));
  std::optional<uint64_t> number;
  std::size_t at = p.here();
  if (auto closer = take_open_bracket(p)) {
    at = p.here();
    if (!at_closer(p, *closer)) {
      KS_ASSIGN_OR_RETURN(number, read_leaf_number(p, layout == Layout::Fixed, at));
    }
    KS_TRY(error_expected(p, *closer));
  }
  auto parameters = bytes::bytes_type_parameters(leaf, number);
  if (!parameters) return error_near(p.text, at, parameters.error().message());
  // The test looks at the layout the rules returned, not the one asked for. For layouts without a
  // bound, 0 is passed in its place.
  const bool bounded = parameters->layout == bytes::BytesLayout::FixedBinary ||
                       parameters->layout == bytes::BytesLayout::SizedBinary;
  auto r = binary_datatype(static_cast<Layout>(parameters->layout), bounded ? parameters->bound : 0);
  if (!r) return error_near(p.text, at, r.error().message());
  return r;
}

// Reads brackets holding a charset, a length, or a charset and then a length, as in (ascii, 20).
// `charset_free` tells the leaf's rules whether the type's name left the charset open. The result
// is built from the layout those rules return.
Result<DataType> parse_string_params(DatatypeParser& p, StringCode code, bool charset_free) {
  const string::StringLayout leaf = string::string_layout_of(static_cast<string::StringFamily>(code.charset),
                                                            static_cast<string::StringShape>(code.layout));
  std::optional<std::string_view> charset;
  std::optional<uint64_t> number;
  std::size_t at = p.here();
  if (auto closer = take_open_bracket(p)) {
    at = p.here();
    const MaybeToken t = p.current();
    bool number_follows = !at_closer(p, *closer);
    // A quoted value counts as a charset here even when it contains digits, so a length has to be
    // written as a plain integer.
    if (t && (t->kind == Tok::Word || t->kind == Tok::Quoted)) {
      charset = p.text_of(*t);
      ++p.position;
      // After a charset a length is read only if a separator follows; after the separator it is
      // required.
      number_follows = take_separator(p);
    }
    if (number_follows) {
      std::size_t number_at = at;
      KS_ASSIGN_OR_RETURN(number, read_leaf_number(p, code.layout == Layout::Fixed, number_at));
      // Errors raised after the brackets point at the charset if one was given, and at the number
      // otherwise.
      if (!charset) at = number_at;
    }
    KS_TRY(error_expected(p, *closer));
  }
  auto parameters = string::string_type_parameters(leaf, charset_free, charset, number);
  if (!parameters) return error_near(p.text, at, parameters.error().message());
  auto r = string_datatype_by_leaf(static_cast<uint8_t>(parameters->layout),
                                   string::is_bounded_shape(string::string_shape(parameters->layout))
                                       ? parameters->bound
                                       : 0);
  if (!r) return error_near(p.text, at, r.error().message());
  return r;
}

// ---- FIX and security code types -------------------------------------------

std::optional<DataType> fix_type_by_name(std::string_view folded) {
  // The registered logical names are the one table of these names.
  for (const enums::LogicalDatatype& row : enums::logical_datatypes()) {
    // The names are compared as they stand, so a row can be found only if its name is already in
    // folded form.
    if (!same(row.name, folded)) continue;
    Result<DataType> made = row.make();
    // A row whose type cannot be built counts as not found, and the name then ends up as an
    // unknown datatype.
    if (!made) return std::nullopt;
    return std::move(*made);
  }
  return std::nullopt;
}

// ---- Geospatial -------------------------------------------------------------

Result<DataType> parse_geospatial_params(DatatypeParser& p, bool geography) {
  // Both branches of the grammar end here, so that "geometry", "geometry()" and "geometry(crs)"
  // are built the same way. The algorithm is dropped for geometry, which is harmless since one is
  // refused below before it gets this far.
  auto build = [&](std::optional<Text> crs, std::optional<EdgeAlgorithm> algorithm) -> Result<DataType> {
    if (geography) return new_geography_type(std::move(crs), algorithm);
    return new_geometry_type(std::move(crs));
  };
  auto closer = take_open_bracket(p);
  if (!closer) return build(std::nullopt, std::nullopt);
  const MaybeToken t = p.current();
  if (t && t->kind == Tok::Punct && t->punct == *closer) {
    ++p.position;
    return build(std::nullopt, std::nullopt);
  }
  // The position is kept because the reference system is checked only when the type is built,
  // after all its tokens have been consumed.
  std::size_t crs_at = p.here();
  KS_ASSIGN_OR_RETURN(Text crs, read_name(p, "a coordinate reference system"));
  std::optional<EdgeAlgorithm> algorithm;
  if (take_separator(p)) {
    std::size_t at = p.here();
    KS_ASSIGN_OR_RETURN(Text name, read_name(p, "an edge algorithm"));
    // The name is read first, even though geometry takes none, so that the message can quote it
    // and point at it.
    if (!geography) {
      std::string message = "expected no edge algorithm for geometry, got ";
      write_quoted(message, name.view());
      message += "; geography is the type whose edges take one";
      return error_near(p.text, at, message);
    }
    Result<EdgeAlgorithm> read = parse_edge_algorithm(name.view());
    if (!read) return error_near(p.text, at, edge_algorithm_refusal(name.view()));
    algorithm = *read;
  }
  KS_TRY(error_expected(p, *closer));
  auto r = build(std::move(crs), algorithm);
  if (!r) return error_near_wrapped(p.text, crs_at, std::move(r).error());
  return r;
}

// ---- The kind table ---------------------------------------------------------

std::optional<Tag> simple_kind(std::string_view f) {
  // Kinds that take no parameters, under all their folded spellings. "doubleprecision" covers the
  // name joined by a separator, such as "double_precision"; resolve_word handles the two separate
  // words.
  struct Row {
    std::string_view name;
    Tag tag;
  };
  static constexpr Row kRows[] = {
      {"null", Tag::Null},           {"void", Tag::Null},
      {"bool", Tag::Boolean},        {"boolean", Tag::Boolean},
      {"int8", Tag::Int8},           {"byte", Tag::Int8},              {"tinyint", Tag::Int8},
      {"int16", Tag::Int16},         {"short", Tag::Int16},            {"smallint", Tag::Int16},
      {"int", Tag::Int32},           {"int32", Tag::Int32},            {"integer", Tag::Int32},
      {"int64", Tag::Int64},         {"long", Tag::Int64},             {"bigint", Tag::Int64},
      {"uint8", Tag::UInt8},         {"utinyint", Tag::UInt8},         {"unsignedtinyint", Tag::UInt8},
      {"uint16", Tag::UInt16},       {"usmallint", Tag::UInt16},       {"unsignedsmallint", Tag::UInt16},
      {"uint", Tag::UInt32},         {"uint32", Tag::UInt32},          {"unsignedint", Tag::UInt32},
      {"unsignedinteger", Tag::UInt32},
      {"uint64", Tag::UInt64},       {"ubigint", Tag::UInt64},         {"unsignedbigint", Tag::UInt64},
      {"half", Tag::Float16},        {"float16", Tag::Float16},        {"halffloat", Tag::Float16},
      {"real", Tag::Float32},        {"float", Tag::Float32},          {"float32", Tag::Float32},
      {"double", Tag::Float64},      {"float64", Tag::Float64},        {"doubleprecision", Tag::Float64},
      {"date", Tag::Date32},         {"date32", Tag::Date32},
      {"date64", Tag::Date64},       {"datemillisecond", Tag::Date64},
  };
  for (const Row& r : kRows)
    if (same(r.name, f)) return r.tag;
  return std::nullopt;
}

// Kept apart from simple_kind because classify_word asks it later, after the binary and string
// names have had their turn.
std::optional<Tag> other_simple_kind(std::string_view f) {
  if (same(f, "tz") || same(f, "timezone") || same(f, "timezonename")) return Tag::Timezone;
  if (same(f, "url")) return Tag::Url;
  if (same(f, "urn")) return Tag::Urn;
  if (same(f, "uuid")) return Tag::Uuid;
  if (same(f, "version")) return Tag::Version;
  if (same(f, "mime") || same(f, "mimetype")) return Tag::MimeType;
  if (same(f, "mediatype") || same(f, "contenttype")) return Tag::MediaType;
  return std::nullopt;
}

// The nested kinds and the production that reads each one's parameter list.
enum class Nested : uint8_t { Serie, SerieView, LargeSerie, LargeSerieView, Union, Struct, RunEnd, Dictionary, FixedSize, Map };

// The three union spellings give the same kind, so the difference between them survives only in
// the folded name, which parse_nested hands on to parse_union_members.
std::optional<Nested> nested_kind(std::string_view f) {
  struct Row {
    std::string_view name;
    Nested nested;
  };
  static constexpr Row kRows[] = {
      {"list", Nested::Serie},                  {"serie", Nested::Serie},
      {"array", Nested::Serie},                 {"listview", Nested::SerieView},
      {"serieview", Nested::SerieView},         {"arrayview", Nested::SerieView},
      {"largelist", Nested::LargeSerie},        {"largeserie", Nested::LargeSerie},
      {"largearray", Nested::LargeSerie},       {"largelistview", Nested::LargeSerieView},
      {"largeserieview", Nested::LargeSerieView}, {"largearrayview", Nested::LargeSerieView},
      {"union", Nested::Union},                 {"sparseunion", Nested::Union},
      {"denseunion", Nested::Union},            {"struct", Nested::Struct},
      {"row", Nested::Struct},                  {"ree", Nested::RunEnd},
      {"runend", Nested::RunEnd},               {"runendencoded", Nested::RunEnd},
      {"dict", Nested::Dictionary},             {"dictionary", Nested::Dictionary},
      {"fixedarray", Nested::FixedSize},        {"fixedsizelist", Nested::FixedSize},
      {"fixedsizeserie", Nested::FixedSize},    {"map", Nested::Map},
  };
  for (const Row& r : kRows)
    if (same(r.name, f)) return r.nested;
  return std::nullopt;
}

// Reads the parameter list of a nested kind; its children sit one level
// below the kind's own depth.
Result<DataType> parse_nested(DatatypeParser& p, Nested nested, std::string_view f, uint32_t depth) {
  const uint32_t child = depth + 1;
  switch (nested) {
    // The second argument tells parse_serie_item which of the four serie kinds it builds: 0 plain,
    // 1 view, 2 large, 3 large view.
    case Nested::Serie: return parse_serie_item(p, 0, child);
    case Nested::SerieView: return parse_serie_item(p, 1, child);
    case Nested::LargeSerie: return parse_serie_item(p, 2, child);
    case Nested::LargeSerieView: return parse_serie_item(p, 3, child);
    case Nested::Union: return parse_union_members(p, f, child);
    case Nested::Struct: return parse_struct_fields(p, child);
    case Nested::RunEnd: return parse_run_end_fields(p, child);
    case Nested::Dictionary: return parse_dictionary_types(p, child);
    case Nested::FixedSize: return parse_fixed_size_serie(p, child);
    case Nested::Map: return parse_map_params(p, child);
  }
  // The switch covers all the enumerators, so this is reached only if a value outside the enum was
  // cast to Nested from WordClass::arg.
  panic("a nested kind is one of the ten listed");
}

// Whether folding leaves the word as it is: ASCII without capitals or
// separators.
bool folds_to_itself(std::string_view word) noexcept {
  // Saves the allocation that folding needs. A false answer costs only that; a true answer for a
  // word that folding would change would send the raw spelling to tables that compare byte for
  // byte.
  for (const char c : word) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-' || c == '_') return false;
  }
  return true;
}

// WordClass::arg holds a row's index in one byte. classify_word finds the index by searching, so
// rows may be reordered freely.
struct DecimalRow {
  std::string_view name;
  uint8_t default_precision;
  Result<DataType> (*build)(uint8_t, int8_t);
};
// The default precision applies when the name stands without brackets: "decimal32" is read as
// decimal32(9), "bignumeric" as decimal256(76).
constexpr DecimalRow kDecimals[] = {
    {"decimal", 38, decimal_datatype_by_width},     {"numeric", 38, decimal_datatype_by_width},
    {"decimal32", 9, decimal32_datatype},           {"decimal64", 18, decimal64_datatype},
    {"decimal128", 38, decimal128_datatype},        {"decimal256", 76, decimal256_datatype},
    {"bignumeric", 76, decimal256_datatype},
};

// What a folded kind name reads as: the production that takes it, and what
// that production needs to know of the name.
enum class WordBranch : uint8_t {
  Unknown, Simple, Time, Time32, Time64, Duration32, Duration64, Interval, Timestamp, Binary, Char, String,
  Other, Variant, Nested, Decimal, Geometry, Geography, Fix,
};
// Holds plain values and no view of the name, so it can be stored in the index and copied out for
// any later spelling.
struct WordClass {
  WordBranch branch = WordBranch::Unknown;
  uint8_t arg = 0;  // Simple, Other: the kind tag; Binary: the layout; Nested: the kind; Decimal: the row
  StringCode code = {};
  bool generic = false;  // String: a charset-free name
};

// The names in the order the kinds claim them: the first kind that knows a
// name takes it.
WordClass classify_word(std::string_view f) {
  using B = WordBranch;
  if (auto tag = simple_kind(f)) return {B::Simple, static_cast<uint8_t>(*tag)};
  if (same(f, "time")) return {B::Time};
  if (same(f, "time32")) return {B::Time32};
  if (same(f, "time64")) return {B::Time64};
  if (same(f, "duration32")) return {B::Duration32};
  if (same(f, "duration64")) return {B::Duration64};
  if (same(f, "interval")) return {B::Interval};
  if (same(f, "timestamp") || same(f, "datetime64") || same(f, "timestampntz") || same(f, "timestampltz") ||
      same(f, "timestampwithtimezone")) {
    return {B::Timestamp};
  }
  if (auto layout = binary_layout_by_name(f)) return {B::Binary, static_cast<uint8_t>(*layout)};
  if (same(f, "char") || same(f, "nchar") || same(f, "character")) return {B::Char};
  if (auto code = string_code_by_name(f)) {
    // Beside the charset and layout, it notes whether the name itself leaves the charset open,
    // which parse_string_params needs when the brackets name one.
    return {B::String, 0, *code, string::charset_free_string_layout(f).has_value()};
  }
  if (auto tag = other_simple_kind(f)) return {B::Other, static_cast<uint8_t>(*tag)};
  if (same(f, "variant")) return {B::Variant};
  if (auto nested = nested_kind(f)) return {B::Nested, static_cast<uint8_t>(*nested)};
  for (std::size_t i = 0; i < std::size(kDecimals); ++i)
    if (same(kDecimals[i].name, f)) return {B::Decimal, static_cast<uint8_t>(i)};
  if (same(f, "geometry")) return {B::Geometry};
  if (same(f, "geography")) return {B::Geography};
  // Asked last, since it walks the logical names and builds the type just to learn whether it can.
  // A name claimed by any kind above does not get here.
  if (fix_type_by_name(f)) return {B::Fix};
  return {};
}

// An open-addressing table of names, at most a third full; a name's slot
// comes from its length and three of its bytes, which is cheaper than
// hashing every byte and spreads the names of the index well enough.
struct NameIndex {
  // Must stay a power of two, because slots are found by masking with kSlots - 1.
  static constexpr std::size_t kSlots = 512;
  // An empty name marks a free slot and ends a search, so an empty name must not be stored.
  struct Slot {
    std::string_view name;
    WordClass word;
  };
  std::array<Slot, kSlots> slots{};
};

std::size_t name_slot(std::string_view f) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(f[i])); };
  const std::size_t n = f.size();
  // Mixes the length with the first, last, middle and three-quarter bytes; the name must not be
  // empty. For "int8" this is 524 + 3255 + 392 + 348 + 56 = 4575, and masked with 511 it gives
  // slot 479.
  return (n * 131 + byte(0) * 31 + byte(n - 1) * 7 + byte(n / 2) * 3 + byte(n * 3 / 4)) & (NameIndex::kSlots - 1);
}

// classify_word through an index of the names that come up most (kind and
// alias names of every table, the charset names): one look-up in place of a
// walk through the tables. A name outside the index is classified directly,
// so the index changes only the cost, never the answer.
WordClass word_class(std::string_view f) {
  // Built once on the first call, with concurrent first calls waiting for it. The table is not
  // deleted, so it remains usable while static objects are being destroyed at exit.
  static const auto* const index = [] {
    static constexpr std::string_view kNames[] = {
        "null", "void", "bool", "boolean", "int8", "byte", "tinyint", "int16", "short", "smallint", "int",
        "int32", "integer", "int64", "long", "bigint", "uint8", "utinyint", "unsignedtinyint", "uint16",
        "usmallint", "unsignedsmallint", "uint", "uint32", "unsignedint", "unsignedinteger", "uint64", "ubigint",
        "unsignedbigint", "half", "float16", "halffloat", "real", "float", "float32", "double", "float64",
        "doubleprecision", "date", "date32", "date64", "datemillisecond", "time", "time32", "time64",
        "duration32", "duration64", "interval", "timestamp", "datetime64", "timestampntz", "timestampltz",
        "timestampwithtimezone", "blob", "bytes", "bytea", "binary", "varbinary", "binaryview", "largebinary",
        "largebinaryview", "fixedbinary", "fixedsizebinary", "sizedbinary", "varbinarybounded", "char", "nchar",
        "character", "str", "text", "string", "varchar", "nvarchar", "charactervarying", "stringview",
        "largestring", "largestringview", "fixedstring", "sizedstring", "utf8", "largeutf8", "utf8view",
        "largeutf8view", "fixedutf8", "sizedutf8", "ascii", "largeascii", "asciiview", "fixedascii",
        "sizedascii", "tz", "timezone", "timezonename", "url", "urn", "uuid", "version", "mime", "mimetype",
        "mediatype", "contenttype", "variant", "list", "serie", "array", "listview", "serieview", "arrayview",
        "largelist", "largeserie", "largearray", "largelistview", "largeserieview", "largearrayview", "union",
        "sparseunion", "denseunion", "struct", "row", "ree", "runend", "runendencoded", "dict", "dictionary",
        "fixedarray", "fixedsizelist", "fixedsizeserie", "map", "decimal", "numeric", "decimal32", "decimal64",
        "decimal128", "decimal256", "bignumeric", "geometry", "geography",
    };
    auto* table = new NameIndex();
    for (std::string_view name : kNames) {
      std::size_t at = name_slot(name);
      while (!table->slots[at].name.empty()) at = (at + 1) & (NameIndex::kSlots - 1);
      // The stored answer comes from classify_word itself, which is what keeps the index and the
      // tables in agreement. A name that collides goes to the next free slot, wrapping at the end.
      table->slots[at] = {name, classify_word(name)};
    }
    return table;
  }();
  // A word made of separators alone can fold to nothing, and name_slot would then read bytes that
  // do not exist.
  if (f.empty()) return classify_word(f);
  // Follows the same path as the insertion. The search ends because free slots remain, so the list
  // of names must stay well below kSlots.
  for (std::size_t at = name_slot(f);; at = (at + 1) & (NameIndex::kSlots - 1)) {
    const NameIndex::Slot& slot = index->slots[at];
    if (slot.name.empty()) return classify_word(f);
    if (same(slot.name, f)) return slot.word;
  }
}

// The caller has already consumed the word, so the current token is whatever follows it: a
// bracket, a second word of the name, or the end.
Result<DataType> resolve_word(DatatypeParser& p, const DatatypeToken& word, uint32_t depth) {
  using B = WordBranch;
  // Declared out here because `f` may point into it and is still passed to productions further
  // down.
  std::string folded;
  std::string_view f = p.text_of(word);
  if (!folds_to_itself(f)) {
    folded = string::fold_spelling(f).to_string();
    f = folded;
  }
  // "Duration" as written (no other spelling of it) is a 64-bit duration; no
  // kind before the durations takes its folded name.
  const WordClass c = p.text_of(word) == "Duration" ? WordClass{B::Duration64} : word_class(f);
  switch (c.branch) {
    case B::Simple: {
      const auto tag = static_cast<Tag>(c.arg);
      // Takes the second word of "double precision", which the lexer delivers as a token of its
      // own.
      if (tag == Tag::Float64 && peek_word_is(p, "precision")) ++p.position;
      return DataType::of(tag);
    }
    case B::Time: return parse_time_type(p, depth);
    case B::Time32:
    case B::Time64: {
      KS_ASSIGN_OR_RETURN(UnitAt unit, parse_temporal_unit_param(p, depth));
      // The builder may refuse a unit that is a resolution but does not suit the width; the error
      // then points at the unit.
      auto r = c.branch == B::Time32 ? time32_datatype(unit.unit) : time64_datatype(unit.unit);
      if (!r) return error_near_wrapped(p.text, unit.start, std::move(r).error());
      return r;
    }
    case B::Duration32:
    case B::Duration64: {
      KS_ASSIGN_OR_RETURN(UnitAt unit, parse_temporal_unit_param(p, depth, DayUnit::Taken));
      return c.branch == B::Duration32 ? duration32_datatype(unit.unit) : duration64_datatype(unit.unit);
    }
    case B::Interval: {
      KS_ASSIGN_OR_RETURN(TimeUnit layout, parse_interval_layout(p, depth));
      return interval_datatype(layout);
    }
    case B::Timestamp: return parse_timestamp_type(p, f, depth);
    case B::Binary: return parse_binary_params(p, static_cast<Layout>(c.arg));
    case B::Char: {
      // char, nchar, character [varying].
      Layout layout = peek_open_bracket(p) ? Layout::Fixed : Layout::Plain;
      // "character varying(20)" has its bracket after the second word, so that word is consumed
      // first and the layout is plain. Without it, char(5) is a fixed layout and a bare char a
      // plain one.
      if (same(f, "character") && peek_word_is(p, "varying")) {
        ++p.position;
        layout = Layout::Plain;
      }
      return parse_string_params(p, {Charset::Utf8, layout}, true);
    }
    case B::String: return parse_string_params(p, c.code, c.generic);
    case B::Other: return DataType::of(static_cast<Tag>(c.arg));
    case B::Variant:
      // "variant" by itself is a kind of its own; with a bracket it is another way to write a
      // union, whose members sit one level deeper.
      if (!peek_open_bracket(p)) return DataType::of(Tag::Variant);
      return parse_union_members(p, f, depth + 1);
    case B::Nested: return parse_nested(p, static_cast<Nested>(c.arg), f, depth);
    case B::Decimal: {
      const DecimalRow& row = kDecimals[c.arg];
      KS_ASSIGN_OR_RETURN(DecimalParams params, parse_decimal_params(p, row.default_precision));
      return row.build(params.precision, params.scale);
    }
    case B::Geometry: return parse_geospatial_params(p, false);
    case B::Geography: return parse_geospatial_params(p, true);
    // The look-up is repeated because the word class carries no type. It was classified as Fix
    // only after this same call had found one.
    case B::Fix: return *fix_type_by_name(f);
    case B::Unknown: break;
  }
  std::string message = "unknown datatype ";
  // The message quotes the word as it was written, not the folded form it was searched by.
  write_quoted(message, p.text_of(word));
  return error_near(p.text, word.start, message);
}

}  // namespace

// ---- Productions ------------------------------------------------------------

Result<DataType> parse_serie_suffix(DatatypeParser& p, DataType t, uint32_t depth) {
  uint32_t level = depth;
  while (true) {
    const MaybeToken open = p.current();
    const MaybeToken close = p.peek(1);
    if (!(open && open->kind == Tok::Punct && open->punct == '[' && close && close->kind == Tok::Punct &&
          close->punct == ']'))
      break;
    ++level;
    KS_TRY(check_datatype_depth(p, level));
    // Both tokens are consumed together after the checks. A "[" that is not followed directly by
    // "]" is left for the caller.
    p.position += 2;
    t = serie_datatype(Tag::Serie, Field(Text::from_static("item"), std::move(t), true));
  }
  return t;
}

// The recursive heart of the grammar, which reads one type and its suffixes and leaves whatever
// follows to the caller. Each bracket or quote around the type adds a level, so wrapping alone
// runs into the limit too.
Result<DataType> parse_datatype_at(DatatypeParser& p, uint32_t depth) {
  KS_TRY(check_datatype_depth(p, depth));
  const MaybeToken t = p.current();
  if (!t) return error_near(p.text, p.text.size(), "expected a datatype");
  DataType result;
  if (t->kind == Tok::Punct) {
    auto closer = closer_of(t->punct);
    if (!closer) return error_near(p.text, t->start, "expected a datatype name");
    // A bracket here only groups: "(int32)[]" reads int32 inside and applies the suffix to the
    // whole afterwards.
    ++p.position;
    KS_ASSIGN_OR_RETURN(result, parse_datatype_at(p, depth + 1));
    KS_TRY(error_expected(p, *closer));
  } else if (t->kind == Tok::Integer) {
    return error_near(p.text, t->start, "expected a datatype name");
  } else if (t->kind == Tok::Quoted) {
    // A copy of the token is kept, as its start is needed for errors long after the position has
    // moved on and its slot may have been reused.
    const DatatypeToken quoted = *t;
    ++p.position;
    std::string_view inner_text = p.text_of(quoted);
    // Failures inside the quoted text are moved into the outer text: the
    // inner reason keeps its own excerpt and gains the outer one.
    auto lift = [&](Error e) -> Error { return error_near_reanchored(p.text, quoted.start, std::move(e)); };
    // The quoted text gets a parser of its own, with positions counted from its own start. The
    // depth carries on from the outer one, so quoting does not begin a fresh count.
    DatatypeParser inner(inner_text);
    auto r = inner.current() ? parse_datatype_at(inner, depth + 1)
                             : Result<DataType>(error_near(inner_text, 0, "expected a datatype"));
    // Asked before `r` is looked at: after a lexing failure the inner tokens simply stop, and `r`
    // would then complain of something missing or even hold a type read before the failure.
    if (Status lexed = inner.lexing_failure(); !lexed) return lift(std::move(lexed).error());
    if (!r) return lift(std::move(r).error());
    if (inner.current()) return error_near(p.text, quoted.start, "quoted datatype has trailing tokens");
    result = std::move(*r);
  } else {
    const DatatypeToken word = *t;
    ++p.position;
    KS_ASSIGN_OR_RETURN(result, resolve_word(p, word, depth));
  }
  return parse_serie_suffix(p, std::move(result), depth);
}

// The entry point for a text that holds one type and nothing else. Empty text, and text whose
// first token does not lex, both start without a token; the latter is reported by the lexing check
// below.
Result<DataType> parse_datatype(std::string_view text) {
  DatatypeParser p(text);
  auto r = p.current() ? parse_datatype_at(p, 0) : Result<DataType>(error_near(text, 0, "expected a datatype"));
  // A lexing failure anywhere in the text is what the caller hears first.
  KS_TRY(p.lexing_failure());
  if (!r) {
    if (r.error().kind() == ErrorKind::Parse) return r;
    // Errors from the type builders carry no place in the text, so their message is given one: the
    // token at which reading stopped.
    return error_near(text, p.here(), r.error().message());
  }
  if (p.current()) return error_near(text, p.here(), "unexpected trailing token");
  return r;
}

// ---- Timestamps and intervals -----------------------------------------------

Result<uint32_t> parse_timezone_param(DatatypeParser& p) {
  // Saved before the name is consumed, so that an unknown zone is reported at its name.
  std::size_t at = p.here();
  KS_ASSIGN_OR_RETURN(Text name, read_name(p, "timezone"));
  auto zone = parse_timezone_id(name.view());
  if (!zone) return error_near(p.text, at, zone.error().message());
  return *zone;
}

namespace {
// Reads the bracketed zone after the word "some", as in Some('UTC'), which its callers have
// consumed.
Result<uint32_t> read_some_zone(DatatypeParser& p) {
  auto closer = take_open_bracket(p);
  if (!closer) return error_near(p.text, p.here(), "expected Some(timezone)");
  KS_ASSIGN_OR_RETURN(uint32_t zone, parse_timezone_param(p));
  KS_TRY(error_expected(p, *closer));
  return zone;
}
}  // namespace

// Reads the brackets and then the trailing words. "timestamp" alone is in microseconds without a
// zone, timestamp(3) is in milliseconds, and timestamp(3, 'UTC') adds a zone.
Result<DataType> parse_timestamp_type(DatatypeParser& p, std::string_view folded_name, uint32_t depth) {
  KS_TRY(check_datatype_depth(p, depth));
  TimeUnit unit = TimeUnit::Microsecond;
  // The folded name sets the starting zone; the brackets and the trailing words may each replace
  // it below.
  uint32_t zone = (same(folded_name, "timestampwithtimezone") || same(folded_name, "timestampltz")) ? kUtcZoneId : kNaiveZoneId;
  if (auto closer = take_open_bracket(p)) {
    const MaybeToken t = p.current();
    bool empty = false;
    if (t && t->kind == Tok::Integer) {
      auto u = unit_of_precision(t->integer);
      if (!u) return bare_parse(t->start, "temporal precision must be between 0 and 9");
      unit = *u;
      ++p.position;
    } else if (t && t->kind == Tok::Punct && t->punct == *closer) {
      // The closer is not consumed here, as it is demanded after the branches in every case. The
      // flag skips the search for a second parameter.
      empty = true;
    } else if (peek_word_is(p, "none")) {
      ++p.position;
      // The zone may stand alone in the brackets, with the unit left at microseconds. "none" and
      // "some" have to be tested before the unit, which would otherwise swallow them as its text.
      zone = kNaiveZoneId;
    } else if (peek_word_is(p, "some")) {
      ++p.position;
      KS_ASSIGN_OR_RETURN(zone, read_some_zone(p));
    } else {
      // Called with the closer, so the unit ends at a separator too and leaves the zone after it
      // unread.
      KS_ASSIGN_OR_RETURN(UnitAt read, read_temporal_unit(p, closer, "datetime64 unit"));
      if (!is_resolution(read.unit))
        return error_near(p.text, read.start, "datetime64 requires a temporal resolution unit");
      unit = read.unit;
    }
    if (!empty && take_separator(p)) {
      // The key is optional: (ms, timezone='UTC') and (ms, 'UTC') read alike.
      take_named_key(p, "timezone");
      if (peek_word_is(p, "none")) {
        ++p.position;
        zone = kNaiveZoneId;
      } else if (peek_word_is(p, "some")) {
        ++p.position;
        KS_ASSIGN_OR_RETURN(zone, read_some_zone(p));
      } else {
        KS_ASSIGN_OR_RETURN(zone, parse_timezone_param(p));
      }
    }
    KS_TRY(error_expected(p, *closer));
  }
  if (peek_word_is(p, "with")) {
    ++p.position;
    // The words are matched one token at a time, so after "with" both "time" and "zone" must
    // follow as separate words.
    KS_TRY(expect_word(p, "time"));
    KS_TRY(expect_word(p, "zone"));
    // The words come last and decide: a zone named inside the brackets
    // gives way to UTC, as "without time zone" gives way to none.
    zone = kUtcZoneId;
  } else if (peek_word_is(p, "without")) {
    ++p.position;
    KS_TRY(expect_word(p, "time"));
    KS_TRY(expect_word(p, "zone"));
    zone = kNaiveZoneId;
  }
  return datetime64_datatype(unit, zone);
}

Result<TimeUnit> parse_interval_layout(DatatypeParser& p, uint32_t depth) {
  KS_TRY(check_datatype_depth(p, depth));
  // A bare "interval" gets this default, also when something that ends a type follows, as in
  // "interval[]" or "interval not null".
  if (!p.current() || at_type_end(p, std::nullopt)) return TimeUnit::MonthDayNano;
  UnitAt read{};
  if (auto closer = take_open_bracket(p)) {
    KS_ASSIGN_OR_RETURN(read, read_temporal_unit(p, closer, "interval unit"));
    KS_TRY(error_expected(p, *closer));
  } else {
    // Without brackets the unit runs to the end of the type, so it may be several words.
    KS_ASSIGN_OR_RETURN(read, read_temporal_unit(p, std::nullopt, "interval unit"));
    // Applies only to the form without brackets, where "interval day" means the DayTime layout. A
    // unit in brackets goes straight to the layout test below.
    if (read.unit == TimeUnit::Day) return TimeUnit::DayTime;
  }
  if (!is_interval_layout(read.unit))
    return error_near(p.text, read.start, "interval requires an interval layout");
  return read.unit;
}

}  // namespace kestrum::datatype
