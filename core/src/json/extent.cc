/*
 * Finds where one JSON value ends without building it, using a cursor over the whole text and a
 * stack of open brackets. scan_json_value_extent alternates between two states: a value is due, or
 * a value has just ended and the container around it decides what follows. The Scan methods move
 * the cursor past what they accept and leave it where they fail, which gives the fault its line
 * and column. extent_fault_offset turns such a pair back into a byte offset.
 */
#include "kestrum/json/extent.h"

#include <algorithm>
#include <vector>

#include "kestrum/json/scanner.h"
#include "kestrum/string/text.h"

namespace kestrum::json {
namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct Scan {
  std::string_view in;
  std::size_t pos;

  bool at_end() const { return pos >= in.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(in[pos]); }
  void skip_whitespace() {
    while (!at_end() && is_json_whitespace(peek())) ++pos;
  }
  // A fault on the byte at `pos` (its 1-based column), or after everything
  // read when the text has ended.
  std::unexpected<ExtentFault> fault(std::string_view reason) const {
    const std::size_t at = std::min(pos, in.size());
    LineColumn lc = line_column_of(in, at);
    return std::unexpected(ExtentFault{reason, lc.line, at < in.size() ? lc.column + 1 : lc.column});
  }

  std::expected<void, ExtentFault> literal(std::string_view word) {
    // Going byte by byte puts the fault on the first wrong byte: `nuxl` faults on the x, while
    // `nu` at the end of the text is a value cut short.
    for (char c : word) {
      if (at_end()) return fault(kEofValue);
      if (in[pos] != c) return fault("expected ident");
      ++pos;
    }
    return {};
  }

  std::expected<void, ExtentFault> digits_after(bool eof_is_value) {
    if (at_end()) return fault(eof_is_value ? kEofValue : "invalid number");
    if (!is_digit(peek())) return fault("invalid number");
    while (!at_end() && is_digit(peek())) ++pos;
    return {};
  }

  // The caller has seen a minus sign or a digit at `pos`, so the first peek needs no end test.
  // `01` is refused on the 1; `1.` at the end of the text is an unfinished value, where `1.x` is
  // an invalid number.
  std::expected<void, ExtentFault> number() {
    if (peek() == '-') {
      ++pos;
      if (at_end() || !is_digit(peek())) return fault("invalid number");
    }
    if (peek() == '0') {
      ++pos;
      if (!at_end() && is_digit(peek())) return fault("invalid number");
    } else {
      while (!at_end() && is_digit(peek())) ++pos;
    }
    if (!at_end() && peek() == '.') {
      ++pos;
      if (auto r = digits_after(true); !r) return r;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos;
      if (auto r = digits_after(true); !r) return r;
    }
    return {};
  }

  std::expected<void, ExtentFault> string() {
    ++pos;  // the opening quotation mark
    for (;;) {
      if (at_end()) return fault(kEofString);
      const unsigned char c = peek();
      if (c == '"') {
        ++pos;
        return {};
      }
      if (c < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos;
      if (c != '\\') continue;
      if (at_end()) return fault(kEofString);
      const unsigned char e = peek();
      if (e == 'u') {
        ++pos;
        for (int i = 0; i < 4; ++i) {
          if (at_end()) return fault(kEofString);
          if (!is_hex(peek())) return fault("invalid escape");
          ++pos;
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
        return fault("invalid escape");
      }
      ++pos;
    }
  }
};

}  // namespace

std::expected<std::size_t, ExtentFault> scan_json_value_extent(std::string_view input, std::size_t start) {
  Scan s{input, start};
  std::vector<char> open;  // '[' or '{' per open container
  const unsigned char first = s.at_end() ? 0 : s.peek();
  const bool delimited = first == '[' || first == '{' || first == '"';
  for (;;) {
    // A value is due at s.pos.
    if (s.at_end()) return s.fault(kEofValue);
    switch (s.peek()) {
      case 'n': if (auto r = s.literal("null"); !r) return std::unexpected(r.error()); break;
      case 't': if (auto r = s.literal("true"); !r) return std::unexpected(r.error()); break;
      case 'f': if (auto r = s.literal("false"); !r) return std::unexpected(r.error()); break;
      case '"': if (auto r = s.string(); !r) return std::unexpected(r.error()); break;
      case '[':
        ++s.pos;
        s.skip_whitespace();
        if (s.at_end()) return s.fault(kEofList);
        // An empty array ends as a value without entering the stack. Otherwise the cursor already
        // stands on the first member, and the outer loop starts again with a value due.
        if (s.peek() != ']') {
          open.push_back('[');
          continue;
        }
        ++s.pos;
        break;
      case '{':
        ++s.pos;
        s.skip_whitespace();
        if (s.at_end()) return s.fault(kEofObject);
        if (s.peek() != '}') {
          open.push_back('{');
          goto key;
        }
        ++s.pos;
        break;
      default:
        if (s.peek() == '-' || is_digit(s.peek())) {
          if (auto r = s.number(); !r) return std::unexpected(r.error());
          break;
        }
        return s.fault("expected value");
    }
    // A value has ended: close what it completes, or find the next member.
    for (;;) {
      if (open.empty()) {
        // A number or literal has no closing byte, so the byte after it is tested: `12,` from 0
        // ends at 2, and `12x` faults on the x.
        if (!delimited && !s.at_end() && !is_json_whitespace(s.peek()) &&
            std::string_view("[]{},:\"").find(static_cast<char>(s.peek())) == std::string_view::npos) {
          return s.fault("trailing characters");
        }
        if (!is_valid_utf8(input.substr(start, s.pos - start))) return s.fault("invalid unicode code point");
        return s.pos;
      }
      s.skip_whitespace();
      const bool array = open.back() == '[';
      if (s.at_end()) return s.fault(array ? kEofList : kEofObject);
      const unsigned char c = s.peek();
      // A closed container is itself a value of the one around it, so the inner loop runs again.
      // In `[1,[2]] x` from 0, the brackets at 5 and 6 empty the stack and the result is 7.
      if (c == (array ? ']' : '}')) {
        ++s.pos;
        open.pop_back();
        continue;
      }
      if (c != ',') return s.fault(array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++s.pos;
      s.skip_whitespace();
      if (array) goto value;
      if (s.at_end()) return s.fault(kEofObject);
      goto key;
    }
  key:
    // Both jumps to this label have already tested for the end of the text, so peek stays within
    // bounds.
    if (s.peek() != '"') return s.fault("key must be a string");
    if (auto r = s.string(); !r) return std::unexpected(r.error());
    s.skip_whitespace();
    if (s.at_end()) return s.fault(kEofObject);
    if (s.peek() != ':') return s.fault("expected `:`");
    ++s.pos;
    s.skip_whitespace();
  value:;
  }
}

uint64_t extent_fault_offset(std::string_view input, uint64_t line, uint64_t column) noexcept {
  const uint64_t length = input.size();
  if (line == 0) return 0;
  if (line == 1) return std::min<uint64_t>(column == 0 ? 0 : column - 1, length);
  uint64_t seen = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '\n') continue;
    if (++seen == line - 1) {
      const uint64_t at = i + column < i ? UINT64_MAX : i + column;
      return std::min(at, length);
    }
  }
  return length;
}

}  // namespace kestrum::json
