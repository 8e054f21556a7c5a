/*
 * Classifies URI bytes, checks components against those classes, and converts between escaped and
 * plain text. scan_component is the shared checker behind the path, authority and query checks,
 * and the character classes also decide what the encoders leave literal. Decoding runs in one pass
 * over bytes, with UTF-8 validity tested afterwards on the whole result. Functions that find
 * nothing to change return the Text they were given.
 */
#include "kestrum/string/digits.h"
#include "kestrum/uri/escape.h"

#include "kestrum/charset/charset.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"

namespace kestrum::uri {
namespace {

constexpr std::string_view kEscapeReason = "percent escape must contain exactly two hexadecimal digits";
constexpr std::string_view kCharacterReason = "character is not permitted in this URI component";

bool is_alnum(uint8_t b) noexcept {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

bool is_path_punct(uint8_t b) noexcept {
  switch (b) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case '-': case '.': case ':': case ';': case '=': case '@': case '_': case '~':
      return true;
    default:
      return false;
  }
}

// Expects text[i] to be the "%". The bound covers both digits, so a cut-off "%4" at the end is no
// escape.
bool has_escape_at(std::string_view text, std::size_t i) noexcept {
  return i + 2 < text.size() && string::is_hex_digit(text[i + 1]) && string::is_hex_digit(text[i + 2]);
}

}  // namespace

bool is_uri_char(uint8_t b) noexcept { return is_alnum(b) || is_path_punct(b) || b == '/'; }
bool is_authority_char(uint8_t b) noexcept { return is_alnum(b) || is_path_punct(b) || b == '[' || b == ']'; }
bool is_query_char(uint8_t b) noexcept { return is_uri_char(b) || b == '?'; }
bool is_unreserved_char(uint8_t b) noexcept {
  return is_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~';
}

// Upper-case digits match what normalize_escapes produces, so escapes written here need no second
// pass.
void append_escape(std::string& out, uint8_t byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 15]);
}

Status scan_component(std::string_view text, bool (*allowed)(uint8_t), Word target, uint64_t base) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<uint8_t>(text[i]);
    // "%" belongs to none of the character classes, so it must be handled before `allowed` is
    // asked. With base 5, the text "a%4" fails at position 6.
    if (b == '%') {
      if (!has_escape_at(text, i)) return Error::parse(target, base + i, Text::from_static_unchecked(kEscapeReason));
      i += 2;
    } else if (b >= 0x80 || !allowed(b)) {
      return Error::parse(target, base + i, Text::from_static_unchecked(kCharacterReason));
    }
  }
  return ok();
}

Status check_uri_path_chars(std::string_view text, uint64_t offset) {
  return scan_component(text, is_uri_char, "uri", offset);
}

Status check_uri_authority_chars(std::string_view text, uint64_t offset) {
  return scan_component(text, is_authority_char, "uri", offset);
}

Result<std::optional<Text>> check_uri_query_chars(std::optional<std::string_view> text, Word target) {
  if (!text) return std::optional<Text>();
  // Scanning first guarantees ASCII, which makes the unchecked copy below valid.
  KS_TRY(scan_component(*text, is_query_char, target, 0));
  return std::optional<Text>(normalize_escapes(Text::copy_unchecked(*text)));
}

Text normalize_escapes(const Text& text) {
  std::string_view s = text.view();
  bool lower = false;
  // A first pass that only looks for a lower-case letter after a "%", so text already in normal
  // form is returned without allocating.
  for (std::size_t i = s.find('%'); i != std::string_view::npos && !lower; i = s.find('%', i + 1)) {
    for (std::size_t k = i + 1; k < s.size() && k <= i + 2; ++k) lower |= s[k] >= 'a' && s[k] <= 'z';
  }
  if (!lower) return text;
  std::string out(s);
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    if (out[i] != '%') continue;
    for (std::size_t k = i + 1; k <= i + 2; ++k) {
      // Changes letter case but decodes nothing: "%2f" becomes "%2F" and stays distinct from a
      // literal "/". Letters outside escapes keep their case.
      if (out[k] >= 'a' && out[k] <= 'z') out[k] = static_cast<char>(out[k] - 32);
    }
    i += 2;
  }
  return Text::copy_unchecked(out);
}

Result<std::string> decode_escape_bytes(std::string_view t, Word target, EscapedByteCheck check) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') {
      out.push_back(t[i]);
      continue;
    }
    if (!has_escape_at(t, i)) return Error::parse(target, i, Text::from_static_unchecked(kEscapeReason));
    char byte = static_cast<char>(string::hex_digit_value(t[i + 1]) * 16 + string::hex_digit_value(t[i + 2]));
    // The check runs before the byte is stored, so a refusal ends decoding with the error at the
    // "%" of that byte.
    if (check != nullptr) KS_TRY(check(byte, i, target));
    out.push_back(byte);
    // Jumping over the digits keeps decoding to one pass: in "%2541" the produced "%" is never
    // looked at again, and "41" is copied as it stands.
    i += 2;
  }
  return out;
}

// Each decoded byte came from three characters or one. In "a%C3%28" decoded byte 2 maps to offset
// 4. The text must already have passed decoding, since a "%" is assumed to have its digits.
std::size_t escaped_offset(std::string_view escaped, std::size_t index) noexcept {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < index && pos < escaped.size(); ++k) pos += escaped[pos] == '%' ? 3 : 1;
  return pos;
}

Result<Text> percent_decode(const Text& text, Word target) {
  std::string_view t = text.view();
  if (t.find('%') == std::string_view::npos) return text;
  KS_ASSIGN_OR_RETURN(std::string out, decode_escape_bytes(t, target));
  std::size_t valid = valid_utf8_prefix(out);
  // UTF-8 is judged on the joined bytes because one character may span several escapes. The first
  // bad byte is mapped back, so the error points into the escaped input.
  if (valid < out.size()) {
    return Error::parse(target, escaped_offset(t, valid), Text::from_static("percent escapes must decode to UTF-8"));
  }
  return Text::copy_unchecked(out);
}

Text percent_encode_component(const Text& text) {
  std::string_view t = text.view();
  std::size_t count = 0;
  for (char c : t) {
    auto b = static_cast<uint8_t>(c);
    // "/" needs its own test since is_uri_char accepts it. The count gives the exact final size:
    // "a/b%" has two such bytes, so 4 + 2 * 2 = 8 for "a%2Fb%25".
    count += b == '%' || b == '/' || !is_uri_char(b);
  }
  if (count == 0) return text;
  std::string out;
  out.reserve(t.size() + 2 * count);
  for (char c : t) {
    auto b = static_cast<uint8_t>(c);
    // A "%" is escaped even when it already starts an escape, so "%41" becomes "%2541"; pass plain
    // text, and only once.
    if (b == '%' || b == '/' || !is_uri_char(b)) {
      append_escape(out, b);
    } else {
      out.push_back(c);
    }
  }
  return Text::copy_unchecked(out);
}

std::string encode_path_bytes(std::string_view bytes, bool leading_slash, bool drive) {
  std::string out;
  out.reserve(bytes.size() + 1);
  if (leading_slash) out.push_back('/');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    // Index 0 is the first input byte, not the added slash: "c:\dir" with both flags set gives
    // "/C:/dir".
    if (i == 0 && drive && b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
    if (b == '%') {
      // Backslashes become separators and "/" stays literal, so unlike percent_encode_component
      // this keeps the path's segments apart.
      out.append("%25");
    } else if (b == '\\') {
      out.push_back('/');
    } else if (is_uri_char(b)) {
      out.push_back(static_cast<char>(b));
    } else {
      append_escape(out, b);
    }
  }
  return out;
}

}  // namespace kestrum::uri
