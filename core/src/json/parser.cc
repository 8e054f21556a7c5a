/*
 * Reads one JSON document into a tree of DocumentNode values by recursive descent.
 * parse_json_document checks the limits on the whole input and calls parse_json_value, which picks
 * a reader by the first byte; arrays and objects call it again for their members, one level
 * deeper. They share one JsonParser, which holds the position and a node count that only grows.
 * Scanner objects are short-lived helpers made at the current position, so progress they make has
 * to be copied back. A failure ends the parse and carries a byte offset into the input.
 */
#include "kestrum/json/parser.h"

#include <limits>
#include <string>

#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/json/scanner.h"
#include "kestrum/string/repeats.h"

namespace kestrum::json {

void DocumentNode::check_kind(NodeKind wanted) const {
  KS_ASSERT(kind() == wanted, "a document node is read only as the kind it holds");
}

// Tries the members in order. Null stands both for an absent key and for a node that is no object,
// so the caller cannot tell these apart from the result.
const DocumentNode* DocumentNode::find(std::string_view key) const {
  if (kind() != NodeKind::Object) return nullptr;
  for (const DocumentMember& member : as_object()) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

bool operator==(const DocumentNode& a, const DocumentNode& b) { return a.value_ == b.value_; }

namespace {

// Counts and depths stop at the maximum instead of wrapping to 0, where they would pass a limit
// test again.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

[[gnu::cold]] Error fail(uint64_t offset, Text reason) {
  return Error::codec("json", offset, std::move(reason));
}

template <std::size_t N>
[[gnu::cold]] Error fail(uint64_t offset, const char (&reason)[N]) {
  return fail(offset, Text::from_static(reason));
}

Scanner scanner_at(const JsonParser& parser) {
  return Scanner(parser.input, static_cast<std::size_t>(parser.position));
}

void skip_whitespace(JsonParser& parser) {
  Scanner s = scanner_at(parser);
  s.skip_whitespace();
  parser.position = s.position();
}

bool at_end(const JsonParser& parser) { return parser.position >= parser.input.size(); }
char byte_at(const JsonParser& parser) { return parser.input[parser.position]; }

// The nesting test of arrays and objects: the hard limit, whatever the
// caller's limit says.
Status check_nesting(const JsonParser& parser, uint64_t depth) {
  // Arrays and objects recurse on the call stack, so this bound holds even when the caller's limit
  // is larger. The root is at depth 0, so with a limit of 384 a container at depth 383 is the last
  // to pass.
  if (saturating_add(depth, 1) > kJsonHardNestingLimit) {
    return fail(parser.position, "JSON nesting exceeds the parser hard limit of 384");
  }
  return ok();
}

// The caller's limit bounds the nodes: a container at `depth` that holds a
// first member places it one level down, refused at the container's `open`
// offset. An empty one places none.
Status check_member_depth(const JsonParser& parser, uint64_t depth, uint64_t open) {
  // With max_depth 1, `[[]]` is accepted and `[[1]]` is refused at offset 1, the inner bracket,
  // because the number would stand at depth 2.
  if (saturating_add(depth, 1) > parser.limits.max_depth) return fail(open, "nesting depth limit exceeded");
  return ok();
}

Result<DocumentNode> parse_json_number(JsonParser& parser) {
  Scanner s = scanner_at(parser);
  const uint64_t start = parser.position;
  auto token = s.scan_number();
  parser.position = s.position();
  if (!token) {
    const uint64_t at = token.error().offset;
    switch (token.error().fault) {
      case NumberFault::MissingDigit: return fail(at, "invalid JSON number");
      case NumberFault::LeadingZero: return fail(at, "leading zero in JSON number");
      case NumberFault::FractionDigit: return fail(at, "JSON fraction requires a digit");
      case NumberFault::ExponentDigit: return fail(at, "JSON exponent requires a digit");
    }
  }
  std::string_view text = parser.input.substr(token->start, token->end - token->start);
  if (token->fractional) {
    double value = number_to_double(text);
    if (value == std::numeric_limits<double>::infinity() || value == -std::numeric_limits<double>::infinity()) {
      return fail(start, "JSON number is outside the finite f64 range");
    }
    return DocumentNode::f64(value);
  }
  // Integers have no negative zero, so this one spelling becomes a double to keep its sign.
  if (text == "-0") return DocumentNode::f64(-0.0);
  // The sign picks the family and the size picks the width: 5 is a u64, 18446744073709551616 is
  // one past that range and becomes a u128, -5 is an i64 and -9223372036854775809 an i128.
  if (token->negative) {
    int64_t small;
    if (integer_to_i64(text, small)) return DocumentNode::i64(small);
    __int128 wide;
    if (integer_to_i128(text, wide)) return DocumentNode::i128(wide);
    return fail(start, "JSON integer is outside the signed 128-bit range");
  }
  uint64_t small;
  if (integer_to_u64(text, small)) return DocumentNode::u64(small);
  unsigned __int128 wide;
  if (integer_to_u128(text, wide)) return DocumentNode::u128(wide);
  return fail(start, "JSON integer is outside the unsigned 128-bit range");
}

Result<DocumentNode> parse_json_array(JsonParser& parser, uint64_t depth) {
  KS_TRY(check_nesting(parser, depth));
  const uint64_t level = saturating_add(depth, 1);
  const uint64_t open = parser.position;
  ++parser.position;
  skip_whitespace(parser);
  DocumentNode::Array members;
  if (!at_end(parser) && byte_at(parser) == ']') {
    ++parser.position;
    return DocumentNode::array(std::move(members));
  }
  KS_TRY(check_member_depth(parser, depth, open));
  while (true) {
    KS_ASSIGN_OR_RETURN(DocumentNode member, parse_json_value(parser, level));
    members.push_back(std::move(member));
    skip_whitespace(parser);
    if (at_end(parser)) return fail(parser.position, "expected ',' or ']' after JSON array value");
    const char c = byte_at(parser);
    if (c == ']') {
      ++parser.position;
      return DocumentNode::array(std::move(members));
    }
    if (c != ',') return fail(parser.position, "expected ',' or ']' after JSON array value");
    ++parser.position;
    skip_whitespace(parser);
    // Only a bracket after the comma is caught here. `[1,` and `[1,,2]` go round the loop and fail
    // in parse_json_value, as an end of input and as a missing value.
    if (!at_end(parser) && byte_at(parser) == ']') return fail(parser.position, "trailing comma in JSON array");
  }
}

}  // namespace

Result<DocumentNode> parse_json_value(JsonParser& parser, uint64_t depth) {
  skip_whitespace(parser);
  // The node is counted before the end of input is tested, so an exhausted node limit is the error
  // reported when both apply. The whitespace is skipped first to make the offset that of the
  // value.
  parser.nodes = saturating_add(parser.nodes, 1);
  if (parser.nodes > parser.limits.node_limit_at(parser.position)) {
    return fail(parser.position, "decoded node limit exceeded");
  }
  if (at_end(parser)) return fail(parser.input.size(), "unexpected end of JSON input");
  const char c = byte_at(parser);
  switch (c) {
    case '"': {
      KS_ASSIGN_OR_RETURN(Text text, read_json_string(parser));
      return DocumentNode::string(std::move(text));
    }
    case '[': return parse_json_array(parser, depth);
    case '{': return parse_json_object(parser, depth, parser.position);
    case 't': return read_json_literal(parser, "true", DocumentNode::boolean(true));
    case 'f': return read_json_literal(parser, "false", DocumentNode::boolean(false));
    case 'n': return read_json_literal(parser, "null", DocumentNode::null());
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) return parse_json_number(parser);
      return fail(parser.position, "expected a JSON value");
  }
}

Result<DocumentNode> parse_json_object(JsonParser& parser, uint64_t depth, uint64_t open) {
  parser.position = open;
  KS_TRY(check_nesting(parser, depth));
  const uint64_t level = saturating_add(depth, 1);
  ++parser.position;
  skip_whitespace(parser);
  DocumentNode::Object members;
  // Runs parallel to members, one entry per key, so that a repeated key can be reported by its
  // place in the input.
  std::vector<uint64_t> key_offsets;
  if (!at_end(parser) && byte_at(parser) == '}') {
    ++parser.position;
    return DocumentNode::object(std::move(members));
  }
  KS_TRY(check_member_depth(parser, depth, open));
  while (true) {
    if (at_end(parser) || byte_at(parser) != '"') {
      return fail(parser.position, "JSON object key must be a string");
    }
    const uint64_t key_offset = parser.position;
    // A key counts as a node of its own: the document `{"a":1}` uses three, for the object, the
    // key and the value.
    parser.nodes = saturating_add(parser.nodes, 1);
    if (parser.nodes > parser.limits.node_limit_at(key_offset)) return fail(key_offset, "decoded node limit exceeded");
    KS_ASSIGN_OR_RETURN(Text key, read_json_string(parser));
    skip_whitespace(parser);
    if (at_end(parser) || byte_at(parser) != ':') return fail(parser.position, "expected ':' after JSON object key");
    ++parser.position;
    KS_ASSIGN_OR_RETURN(DocumentNode value, parse_json_value(parser, level));
    members.push_back(DocumentMember{std::move(key), std::move(value)});
    key_offsets.push_back(key_offset);
    skip_whitespace(parser);
    if (at_end(parser)) return fail(parser.position, "expected ',' or '}' after JSON object value");
    const char c = byte_at(parser);
    if (c == '}') {
      ++parser.position;
      break;
    }
    if (c != ',') return fail(parser.position, "expected ',' or '}' after JSON object value");
    ++parser.position;
    skip_whitespace(parser);
    if (!at_end(parser) && byte_at(parser) == '}') return fail(parser.position, "trailing comma in JSON object");
  }
  KS_TRY(check_json_object_keys(members, key_offsets));
  return DocumentNode::object(std::move(members));
}

Result<Text> read_json_string(JsonParser& parser) {
  const uint64_t quote = parser.position;
  Scanner s = scanner_at(parser);
  const std::size_t close = s.find_string_end();
  if (close == std::string_view::npos) {
    parser.position = parser.input.size();
    return fail(quote, "unterminated JSON string");
  }
  std::string_view bytes = parser.input.substr(quote, close + 1 - quote);
  std::size_t consumed = 0;
  auto decoded = decode_json_string(bytes, StringCheck::Full, consumed);
  if (!decoded) {
    // The decoder sees the string's bytes alone: its line and column count
    // within the string, while the offset counts in the whole input.
    const std::size_t point = decoded.error().point;
    const LineColumn place = line_column_of(bytes, point);
    std::string reason = decoded.error().message;
    reason.append(" at line ");
    write_decimal(reason, place.line);
    reason.append(" column ");
    write_decimal(reason, place.column);
    parser.position = quote + point;
    // The error names the byte before the point the decoder gave, while the position is left on
    // the point itself: for a string at 10 and a point of 4, these are 13 and 14.
    return fail(quote + point - 1, Text::copy_unchecked(reason));
  }
  parser.position = close + 1;
  return Text::copy_unchecked(*decoded);
}

Result<DocumentNode> read_json_literal(JsonParser& parser, Word word, DocumentNode node) {
  Scanner s = scanner_at(parser);
  // A misspelt word is reported at its first byte. The byte after the word is not examined here:
  // the document `truex` yields true, and the x is then refused as trailing characters.
  if (s.literal_mismatch(word.view()) != std::string_view::npos) return fail(parser.position, "invalid JSON literal");
  parser.position += word.size();
  return node;
}

Status check_json_object_keys(std::span<const DocumentMember> members, std::span<const uint64_t> key_offsets) {
  KS_ASSERT(members.size() == key_offsets.size(), "every object member has the offset of its key");
  auto repeat = first_repeated_name(members.size(), [&](std::size_t i) { return members[i].key.view(); });
  if (repeat) return fail(key_offsets[*repeat], "JSON object contains a duplicate key");
  return ok();
}

Result<DocumentNode> parse_json_document(std::string_view bytes, const DocumentLimits& limits) {
  // Tested before any byte is read; the offset reported is that of the first byte beyond the
  // limit.
  if (bytes.size() > limits.max_input_bytes) return fail(limits.max_input_bytes, "input byte limit exceeded");
  if (limits.max_documents == 0) return fail(0, "document limit exceeded");
  JsonParser parser{bytes, 0, limits, 0};
  skip_whitespace(parser);
  // Blank input is caught here to give it its own message; parse_json_value would call it an
  // unexpected end.
  if (at_end(parser)) return fail(bytes.size(), "expected one JSON value");
  KS_ASSIGN_OR_RETURN(DocumentNode root, parse_json_value(parser, 0));
  skip_whitespace(parser);
  if (!at_end(parser)) return fail(parser.position, "trailing characters after JSON value");
  return root;
}

// Rebases an error from a text that begins at `base` in a longer one: position 7 with base 100
// becomes 107. An error that is no codec error is returned unchanged.
Error shift_codec_error(Error error, uint64_t base) {
  if (auto* codec = error_as<errors::Codec>(error)) {
    return Error::codec(codec->format, saturating_add(codec->position, base), codec->reason);
  }
  return error;
}

}  // namespace kestrum::json
