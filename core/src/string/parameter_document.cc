/*
 * Reads a small JSON text into a ParameterDocument, written either as an object with named members
 * or as an array with the members in a fixed order. One cursor moves forward through the text:
 * document() picks the form, object() or array() walks the members, and member() hands each one to
 * a string or number reader and stores the result. Object members the shape does not know are
 * still parsed in full, so malformed JSON inside them is refused too. The first error ends the
 * reading and travels up unchanged, carrying the line and column where the cursor stood.
 */
#include "kestrum/string/parameter_document.h"

#include <charconv>
#include <limits>

#include "kestrum/error/quoted.h"

namespace kestrum::string {

namespace {

// Nesting the skipped values may reach before the reader gives up.
constexpr int kMaxDepth = 127;

using Failure = std::unexpected<std::string>;

// The cursor i_ never passes s_.size(); the substr calls rely on this, as they throw beyond the
// end. Methods that read s_[i_] without a check of their own expect the caller to have ruled out
// the end of the text.
class Reader {
 public:
  Reader(std::string_view text, ParameterDocumentShape shape) : s_(text), shape_(shape) {}

  std::expected<ParameterDocument, std::string> document() {
    skip_space();
    if (at_end()) return fail("EOF while parsing a value");
    ParameterDocument doc;
    std::expected<void, std::string> read;
    if (s_[i_] == '{') {
      read = object(doc);
    } else if (s_[i_] == '[') {
      read = array(doc);
    } else {
      auto found = describe_value();
      // The error already ends in its position, so it is only wrapped again for the new value
      // type; a second fail() would append another position.
      if (!found) return Failure(std::move(found).error());
      return fail("invalid type: " + *found + ", expected struct Document");
    }
    if (!read) return Failure(std::move(read).error());
    skip_space();
    if (!at_end()) return fail("trailing characters");
    return doc;
  }

 private:
  // The first four values double as indexes into `seen` in object(), so Other must stay last and
  // never be used as an index.
  enum class Member : uint8_t { Layout, Charset, Max, Fixed, Other };

  bool at_end() const noexcept { return i_ >= s_.size(); }

  void skip_space() noexcept {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  // Cold, and kept out of line: it runs once per refused document.
  [[gnu::cold, gnu::noinline]] Failure fail(std::string message) const {
    // The position is worked out only here, by rescanning from the start, so the reading itself
    // keeps no line count. Columns count bytes, not characters.
    uint64_t line = 1, column = 0;
    std::size_t end = std::min(i_, s_.size());
    for (std::size_t k = 0; k < end; ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    // A byte under the cursor counts as the column, while at the end of the text the last byte
    // read does: `[x` fails at the x and `[1` fails after the 1, both at column 2.
    if (i_ < s_.size()) ++column;
    message.append(" at line ");
    write_decimal(message, line);
    message.append(" column ");
    write_decimal(message, column);
    return Failure(std::move(message));
  }

  // Skips spaces, then takes exactly `c`; `what` names the enclosing construct and is used only
  // when the text has ended.
  std::expected<void, std::string> expect(char c, const char* what) {
    skip_space();
    std::string message;
    if (at_end()) {
      message.append("EOF while parsing ").append(what);
      return fail(std::move(message));
    }
    if (s_[i_] != c) {
      message.append("expected `").push_back(c);
      message.push_back('`');
      return fail(std::move(message));
    }
    ++i_;
    return {};
  }

  // Matches the decoded key exactly, letter case included. Under a shape other than String,
  // "charset" is an unknown key, so its value may be of any type and is dropped.
  Member member_of(std::string_view key) const noexcept {
    if (key == "layout") return Member::Layout;
    if (key == "charset" && shape_ == ParameterDocumentShape::String) return Member::Charset;
    if (key == "max") return Member::Max;
    if (key == "fixed") return Member::Fixed;
    return Member::Other;
  }

  static std::string_view member_name(Member m) noexcept {
    switch (m) {
      case Member::Layout: return "layout";
      case Member::Charset: return "charset";
      case Member::Max: return "max";
      case Member::Fixed: return "fixed";
      case Member::Other: break;
    }
    return "";
  }

  // Starts on the opening brace and ends just past the closing one. Members may come in any order,
  // and unknown keys may repeat.
  std::expected<void, std::string> object(ParameterDocument& doc) {
    ++i_;
    bool seen[4] = {false, false, false, false};
    bool first = true;
    while (true) {
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (s_[i_] == '}') {
        ++i_;
        break;
      }
      if (!first) {
        if (s_[i_] != ',') return fail("expected `,` or `}`");
        ++i_;
        skip_space();
        if (at_end()) return fail("EOF while parsing an object");
        if (s_[i_] == '}') return fail("trailing comma");
      }
      first = false;
      if (s_[i_] != '"') return fail("key must be a string");
      auto key = string_token();
      if (!key) return Failure(std::move(key).error());
      auto colon = expect(':', "an object");
      if (!colon) return colon;
      skip_space();
      Member m = member_of(*key);
      if (m == Member::Other) {
        auto skipped = skip_value(1);
        if (!skipped) return skipped;
        continue;
      }
      auto index = static_cast<std::size_t>(m);
      // A null counts as an appearance: `{"max":null,"max":3}` is refused as a duplicate, not read
      // as 3.
      if (seen[index]) {
        return fail("duplicate field `" + std::string(member_name(m)) + "`");
      }
      seen[index] = true;
      auto read = member(doc, m);
      if (!read) return read;
    }
    if (!seen[static_cast<std::size_t>(Member::Layout)]) return fail("missing field `layout`");
    return {};
  }

  // The position in the list decides the member, so the order arrays below are part of the
  // accepted format. With the String shape `["a",null,8,null]` sets the layout and max and leaves
  // the other two unset.
  std::expected<void, std::string> array(ParameterDocument& doc) {
    ++i_;
    const bool strings = shape_ == ParameterDocumentShape::String;
    const Member order_string[4] = {Member::Layout, Member::Charset, Member::Max, Member::Fixed};
    const Member order_bytes[3] = {Member::Layout, Member::Max, Member::Fixed};
    const std::size_t width = strings ? 4 : 3;
    std::size_t count = 0;
    while (true) {
      skip_space();
      if (at_end()) return fail("EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        break;
      }
      if (count > 0) {
        if (s_[i_] != ',') return fail("expected `,` or `]`");
        ++i_;
        skip_space();
        if (at_end()) return fail("EOF while parsing a list");
        if (s_[i_] == ']') return fail("trailing comma");
      }
      // Checked before the extra element is read, hence the count plus one: a fifth element under
      // the String shape reports length 5 whatever it holds.
      if (count == width) {
        return fail("invalid length " + std::to_string(count + 1) +
                    ", expected fewer elements in array");
      }
      Member m = strings ? order_string[count] : order_bytes[count];
      auto read = member(doc, m);
      if (!read) return read;
      ++count;
    }
    // The String shape needs all four elements, with null standing for an absent one. The other
    // shape needs only the layout and may stop after one or two elements.
    if (count == 0 || (strings && count < width)) {
      return fail("invalid length " + std::to_string(count) + ", expected struct Document with " +
                  std::to_string(width) + " elements");
    }
    return {};
  }

  // Reads one value into its field. A null leaves charset, max or fixed untouched, but the layout
  // has no null case and must be a string.
  std::expected<void, std::string> member(ParameterDocument& doc, Member m) {
    skip_space();
    if (at_end()) return fail("EOF while parsing a value");
    switch (m) {
      case Member::Layout: {
        auto text = string_value();
        if (!text) return Failure(std::move(text).error());
        doc.layout = std::move(*text);
        return {};
      }
      case Member::Charset: {
        if (null_value()) return {};
        auto text = string_value();
        if (!text) return Failure(std::move(text).error());
        doc.charset = std::move(*text);
        return {};
      }
      case Member::Max:
      case Member::Fixed: {
        if (null_value()) return {};
        auto number = u32_value();
        if (!number) return Failure(std::move(number).error());
        (m == Member::Max ? doc.max : doc.fixed) = *number;
        return {};
      }
      case Member::Other:
        break;
    }
    return skip_value(1);
  }

  // Moves the cursor only on a match. It does not look at what follows: `nullx` passes here, and
  // the x is then refused where a comma or closing bracket is due.
  bool null_value() {
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
      return true;
    }
    return false;
  }

  // A value of another type is read to its end before the type error is made, so a syntax error
  // inside it is reported instead.
  std::expected<std::string, std::string> string_value() {
    if (s_[i_] == '"') return string_token();
    auto found = describe_value();
    if (!found) return Failure(std::move(found).error());
    return fail("invalid type: " + *found + ", expected a string");
  }

  std::expected<uint32_t, std::string> u32_value() {
    char c = s_[i_];
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = i_;
      auto token = number_token();
      if (!token) return Failure(std::move(token).error());
      std::string_view digits = s_.substr(start, i_ - start);
      // Judged by spelling, not by value: `8.0` and `8e0` are refused although they equal 8.
      if (!*token) return fail("invalid type: floating point `" + std::string(digits) + "`, expected u32");
      uint64_t value = 0;
      bool negative = digits.front() == '-';
      auto [end, ec] = std::from_chars(digits.data() + (negative ? 1 : 0),
                                       digits.data() + digits.size(), value);
      // Three separate refusals: any minus sign, `-0` included; digits that overflow 64 bits,
      // which from_chars reports through ec; and values that fit 64 bits but not 32, such as
      // 4294967296.
      if (negative || ec != std::errc() || value > std::numeric_limits<uint32_t>::max()) {
        return fail("invalid value: integer `" + std::string(digits) + "`, expected u32");
      }
      return static_cast<uint32_t>(value);
    }
    auto found = describe_value();
    if (!found) return Failure(std::move(found).error());
    return fail("invalid type: " + *found + ", expected u32");
  }

  // Reads a number token; answers whether it is an integer (no fraction, no
  // exponent).
  std::expected<bool, std::string> number_token() {
    bool integer = true;
    if (s_[i_] == '-') ++i_;
    if (at_end() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number");
    // A leading zero ends the integer part, so `012` reads as 0 and leaves `12` for the caller to
    // refuse.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (!at_end() && s_[i_] == '.') {
      integer = false;
      ++i_;
      if (at_end() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number");
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number");
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    return integer;
  }

  // Each branch puts the high bits in the lead byte and six bits in each continuation byte: U+00E9
  // gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. Surrogates must be paired or refused before
  // this point.
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  std::expected<uint16_t, std::string> hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    uint16_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return fail("invalid escape");
      v = static_cast<uint16_t>(v * 16 + d);
      ++i_;
    }
    return v;
  }

  // Reads a string token at a quotation mark, escapes decoded.
  std::expected<std::string, std::string> string_token() {
    ++i_;
    std::string out;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fall
      // under the control character test below. Those bytes are copied unchanged.
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (at_end()) return fail("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return Failure(std::move(unit).error());
          char32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return fail("unexpected end of hex escape");
            i_ += 2;
            auto low = hex4();
            if (!low) return Failure(std::move(low).error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // Names the value at the cursor as the framework's type errors show it;
  // reads past it.
  std::expected<std::string, std::string> describe_value() {
    std::size_t start = i_;
    char c = s_[i_];
    if (c == '"') {
      auto text = string_token();
      if (!text) return Failure(std::move(text).error());
      std::string out = "string ";
      write_quoted(out, *text);
      return out;
    }
    if (c == '{') {
      // Counting restarts at 1 here, which cannot defeat the depth limit: skip_value calls this
      // method only for values that are not objects or arrays.
      auto skipped = skip_value(1);
      if (!skipped) return Failure(std::move(skipped).error());
      return std::string("map");
    }
    if (c == '[') {
      auto skipped = skip_value(1);
      if (!skipped) return Failure(std::move(skipped).error());
      return std::string("sequence");
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto integer = number_token();
      if (!integer) return Failure(std::move(integer).error());
      std::string digits(s_.substr(start, i_ - start));
      return (*integer ? "integer `" : "floating point `") + digits + "`";
    }
    for (std::string_view word : {"null", "true", "false"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return word == "null" ? std::string("null") : "boolean `" + std::string(word) + "`";
      }
    }
    return fail("expected value");
  }

  // Checks and drops one value, calling itself for nested ones and describe_value for the rest.
  // Keys go through string_token, so a bad escape in an ignored key still fails; repeated keys are
  // accepted.
  std::expected<void, std::string> skip_value(int depth) {
    skip_space();
    if (at_end()) return fail("EOF while parsing a value");
    char open = s_[i_];
    if (open != '{' && open != '[') {
      auto found = describe_value();
      if (!found) return Failure(std::move(found).error());
      return {};
    }
    // Bounds the recursion and so the stack used by nested input. Only brackets count: 127 nested
    // arrays pass, the 128th is refused, and a number inside the 127th is still read.
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    const char close = open == '{' ? '}' : ']';
    ++i_;
    bool first = true;
    while (true) {
      skip_space();
      if (at_end()) return fail(open == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
      // An immediate close is accepted only before the first element. After a comma the loop
      // demands another one, so `[1,]` fails with "expected value" and `{"a":1,}` with "key must
      // be a string".
      if (s_[i_] == close && first) {
        ++i_;
        return {};
      }
      if (!first) {
        if (s_[i_] == close) {
          ++i_;
          return {};
        }
        if (s_[i_] != ',') return fail(std::string("expected `,` or `") + close + "`");
        ++i_;
        skip_space();
      }
      first = false;
      if (open == '{') {
        if (at_end() || s_[i_] != '"') return fail("key must be a string");
        auto key = string_token();
        if (!key) return Failure(std::move(key).error());
        auto colon = expect(':', "an object");
        if (!colon) return colon;
      }
      auto inner = skip_value(depth + 1);
      if (!inner) return inner;
    }
  }

  std::string_view s_;
  ParameterDocumentShape shape_;
  std::size_t i_ = 0;
};

}  // namespace

// A Reader serves one document, since its cursor is never set back; each call therefore makes a
// new one.
std::expected<ParameterDocument, std::string> read_parameter_document(
    std::string_view text, ParameterDocumentShape shape) {
  return Reader(text, shape).document();
}

}  // namespace kestrum::string
