/*
 * Reads JSON as a sequence of typed requests, moving one cursor forward and turning faults into
 * worded JSON errors. Readers of a value start with value_start, which takes the ':' left pending
 * by next_key, and then judge the value by its first byte. Containers opened by the caller live in
 * frames_, so begin, next and end calls must pair up, and each announced key or element must be
 * read before the next is asked for. capture_value and skip_value instead pass a whole value
 * through pass_value, which keeps its own bracket stack. Captured containers are recorded by
 * address, so that capturing an inner one later costs a lookup and not another scan.
 */
#include "kestrum/json/wire.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/json/writer.h"

namespace kestrum::json {

namespace {

// Needs at least one name; the callers word the empty case themselves. Three names give "one of
// `a`, `b`, `c`".
void write_one_of(std::string& out, std::span<const std::string_view> names) {
  if (names.size() == 1) {
    out.append("`").append(names[0]).append("`");
  } else if (names.size() == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    out.append("one of ");
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k > 0) out.append(", ");
      out.append("`").append(names[k]).append("`");
    }
  }
}

}  // namespace

std::string missing_field_message(std::string_view field) {
  return std::string("missing field `").append(field).append("`");
}

std::string duplicate_field_message(std::string_view field) {
  return std::string("duplicate field `").append(field).append("`");
}

std::string unknown_field_message(std::string_view field, std::span<const std::string_view> expected) {
  std::string out = std::string("unknown field `").append(field).append("`, ");
  if (expected.empty()) return out.append("there are no fields");
  out.append("expected ");
  write_one_of(out, expected);
  return out;
}

std::string unknown_variant_message(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = std::string("unknown variant `").append(variant).append("`, ");
  if (expected.empty()) return out.append("there are no variants");
  out.append("expected ");
  write_one_of(out, expected);
  return out;
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return std::string("invalid type: ").append(found).append(", expected ").append(expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return std::string("invalid value: ").append(found).append(", expected ").append(expected);
}

std::string invalid_length_message(uint64_t length, std::string_view expected) {
  std::string out = "invalid length ";
  write_decimal(out, length);
  return out.append(", expected ").append(expected);
}

std::string untagged_enum_message(std::string_view enum_name) {
  return std::string("data did not match any variant of untagged enum ").append(enum_name);
}

Error json_error(std::string message) {
  // Line and column 0 mean that the error has no place in a text; real lines count from 1.
  return Error::json(JsonError{Text::from_lossy(message), 0, 0});
}

// ---- Positions and refusals -------------------------------------------------

Error WireReader::error_at(std::size_t offset, std::string message) const {
  JsonError e{Text::from_lossy(message), 0, 0};
  if (positions_ == WirePositions::On) {
    // Counts line feeds from the start of the input, a cost paid only when an error is built and
    // positions are on.
    const LineColumn place = line_column_of(s_.input(), offset);
    e.line = place.line;
    e.column = place.column;
  }
  return Error::json(std::move(e));
}

Error WireReader::error(std::string message) const { return error_at(s_.position(), std::move(message)); }

// Places the error just past the byte under the cursor, so that this byte is counted in the
// column; at the end of input there is none to count. In "[1 2]" the unexpected 2 is at offset 3
// and is reported as column 4.
Error WireReader::peek_error(std::string message) const {
  return error_at(std::min(s_.input().size(), s_.position() + 1), std::move(message));
}

namespace {

std::string integer_found(uint64_t magnitude, bool negative) {
  std::string out = "integer `";
  if (negative) out.push_back('-');
  write_decimal(out, magnitude);
  out.push_back('`');
  return out;
}

std::string float_found(double value) {
  std::string out = "floating point `";
  write_plain_f64(out, value);
  out.push_back('`');
  return out;
}

// Negating in uint64_t keeps INT64_MIN defined: it gives 2^63, which int64_t cannot hold.
uint64_t magnitude_of(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

}  // namespace

// ---- Syntax -----------------------------------------------------------------

Status WireReader::take_colon() {
  if (!colon_pending_) return ok();
  s_.skip_whitespace();
  if (s_.at_end()) return peek_error("EOF while parsing an object");
  if (s_.peek() != ':') return peek_error("expected `:`");
  s_.advance();
  colon_pending_ = false;
  return ok();
}

// On success the cursor is on a byte that exists, so callers may peek without testing for the end.
Status WireReader::value_start() {
  KS_TRY(take_colon());
  s_.skip_whitespace();
  if (s_.at_end()) return peek_error("EOF while parsing a value");
  return ok();
}

Status WireReader::enter(char open) {
  // Tested before the bracket is consumed, so the error points at it. With a limit of 2 the third
  // nested container is refused.
  if (frames_.size() + 1 > max_depth_) return peek_error("recursion limit exceeded");
  s_.advance();
  frames_.push_back(Frame{open, true});
  return ok();
}

Status WireReader::literal(std::string_view word) {
  const std::size_t mismatch = s_.literal_mismatch(word);
  if (mismatch == std::string_view::npos) {
    s_.advance(word.size());
    return ok();
  }
  if (mismatch >= s_.input().size()) return error_at(s_.input().size(), "EOF while parsing a value");
  // The mismatch offset is that of the wrong byte, and one more counts it in the column: "nulx"
  // fails at offset 4. The cursor stays at the start of the word.
  return error_at(mismatch + 1, "expected ident");
}

// Picks the narrowest reading: U64 without a minus, I64 with one, F64 for the rest. Thus
// 18446744073709551616, one above the u64 range, becomes a float, and I64 always holds a negative
// number.
Result<WireReader::Number> WireReader::number() {
  auto token = s_.scan_number();
  if (!token) {
    const std::size_t at = token.error().offset;
    if (at >= s_.input().size()) return error_at(s_.input().size(), "EOF while parsing a value");
    return error_at(at + 1, "invalid number");
  }
  std::string_view text = s_.input().substr(token->start, token->end - token->start);
  Number n{Number::F64};
  if (!token->fractional) {
    if (!token->negative && integer_to_u64(text, n.u)) {
      n.kind = Number::U64;
      return n;
    }
    // "-0" is the negative zero float; other negative integers that fit are
    // signed integers; what does not fit 64 bits is a float.
    if (token->negative && text != "-0" && integer_to_i64(text, n.i)) {
      n.kind = Number::I64;
      return n;
    }
  }
  n.f = number_to_double(text);
  // The token is already consumed, so the error is placed at its end.
  if (std::isinf(n.f)) return error("number out of range");
  return n;
}

Result<std::string> WireReader::string(StringCheck check) {
  const std::size_t quote = s_.position();
  std::size_t consumed = 0;
  auto decoded = decode_json_string(s_.input().substr(quote), check, consumed);
  if (!decoded) {
    // The decoder counts from the opening quote, so adding the quote's offset gives a place in the
    // input. The cursor moves there on failure too, because error reports the cursor's position.
    s_.set_position(quote + decoded.error().point);
    return error(decoded.error().message);
  }
  s_.set_position(quote + consumed);
  return std::move(*decoded);
}

// Words the next value for an error message. Scalars are consumed, whereas '[' and '{' are left
// unread, which decides where the resulting error is placed.
Result<std::string> WireReader::describe_next() {
  KS_TRY(value_start());
  switch (s_.peek()) {
    case 'n': KS_TRY(literal("null")); return std::string("null");
    case 't': KS_TRY(literal("true")); return std::string("boolean `true`");
    case 'f': KS_TRY(literal("false")); return std::string("boolean `false`");
    case '"': {
      KS_ASSIGN_OR_RETURN(std::string text, string(StringCheck::Full));
      std::string out = "string ";
      write_quoted(out, text);
      return out;
    }
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    default: break;
  }
  if (s_.peek() == '-' || is_digit(s_.peek())) {
    KS_ASSIGN_OR_RETURN(Number n, number());
    switch (n.kind) {
      case Number::U64: return integer_found(n.u, false);
      case Number::I64: return integer_found(magnitude_of(n.i), n.i < 0);
      case Number::F64: return float_found(n.f);
    }
  }
  return peek_error("expected value");
}

Error WireReader::invalid_type(std::string_view expected) {
  auto found = describe_next();
  // A value that is itself malformed reports its own syntax error, which takes precedence over the
  // wrong type.
  if (!found) return std::move(found).error();
  return error(invalid_type_message(*found, expected));
}

// Classifies by the first byte alone and leaves the value unread, though whitespace and a pending
// ':' are consumed. A misspelt "nope" is Null here and fails only when it is read.
Result<WireKind> WireReader::peek_kind() {
  KS_TRY(value_start());
  const unsigned char c = s_.peek();
  switch (c) {
    case 'n': return WireKind::Null;
    case 't':
    case 'f': return WireKind::Bool;
    case '"': return WireKind::String;
    case '[': return WireKind::Array;
    case '{': return WireKind::Object;
    default:
      if (c == '-' || is_digit(c)) return WireKind::Number;
      return peek_error("expected value");
  }
}

// ---- Containers -------------------------------------------------------------

Status WireReader::begin_object(std::string_view expected) {
  KS_TRY(value_start());
  if (s_.peek() != '{') return invalid_type(expected);
  return enter('{');
}

Result<std::optional<Text>> WireReader::next_key() {
  KS_ASSERT(!frames_.empty() && frames_.back().open == '{', "keys are read inside an object");
  KS_ASSERT(!colon_pending_, "the value of the previous key was read");
  Frame& frame = frames_.back();
  s_.skip_whitespace();
  if (s_.at_end()) return peek_error("EOF while parsing an object");
  unsigned char c = s_.peek();
  // The '}' is not consumed; end_object does that. An empty result therefore still has to be
  // followed by end_object.
  if (c == '}') return std::optional<Text>();
  // Only later members need a comma in front. In "{,", the comma falls through to the test for a
  // quote and is refused as a key.
  if (!frame.first) {
    if (c != ',') return peek_error("expected `,` or `}`");
    s_.advance();
    s_.skip_whitespace();
    if (s_.at_end()) return peek_error("EOF while parsing a value");
    c = s_.peek();
    if (c == '}') return peek_error("trailing comma");
  }
  frame.first = false;
  if (c != '"') return peek_error("key must be a string");
  KS_ASSIGN_OR_RETURN(std::string key, string(StringCheck::Full));
  colon_pending_ = true;
  // Full decoding has already refused text that is not valid UTF-8. Repeated keys are returned as
  // they come, since no earlier key is remembered here.
  return std::optional<Text>(Text::copy_unchecked(key));
}

Status WireReader::end_object() {
  KS_ASSERT(!frames_.empty() && frames_.back().open == '{', "an open object is closed");
  s_.skip_whitespace();
  if (s_.at_end()) return peek_error("EOF while parsing an object");
  const unsigned char c = s_.peek();
  // A comma is refused without looking at what follows it, unlike in end_array.
  if (c == ',') return peek_error("trailing comma");
  if (c != '}') return peek_error("trailing characters");
  s_.advance();
  frames_.pop_back();
  return ok();
}

Status WireReader::begin_array(std::string_view expected) {
  KS_TRY(value_start());
  if (s_.peek() != '[') return invalid_type(expected);
  return enter('[');
}

// True means that the cursor is where an element is due, not that the element is well formed: for
// "[,1]" this answers true and the read that follows fails. At ']' it answers false and leaves the
// bracket to end_array.
Result<bool> WireReader::next_element() {
  KS_ASSERT(!frames_.empty() && frames_.back().open == '[', "elements are read inside an array");
  Frame& frame = frames_.back();
  s_.skip_whitespace();
  if (s_.at_end()) return peek_error("EOF while parsing a list");
  unsigned char c = s_.peek();
  if (c == ']') return false;
  if (!frame.first) {
    if (c != ',') return peek_error("expected `,` or `]`");
    s_.advance();
    s_.skip_whitespace();
    if (s_.at_end()) return peek_error("EOF while parsing a value");
    if (s_.peek() == ']') return peek_error("trailing comma");
  }
  frame.first = false;
  return true;
}

Status WireReader::end_array() {
  KS_ASSERT(!frames_.empty() && frames_.back().open == '[', "an open array is closed");
  s_.skip_whitespace();
  if (s_.at_end()) return peek_error("EOF while parsing a list");
  const unsigned char c = s_.peek();
  // A caller that wants a fixed number of elements may close without asking for another. Looking
  // past the comma then tells "[1,]", a trailing comma, from "[1,2]", which has an element too
  // many.
  if (c == ',') {
    s_.advance();
    s_.skip_whitespace();
    if (!s_.at_end() && s_.peek() == ']') return peek_error("trailing comma");
    return peek_error("trailing characters");
  }
  if (c != ']') return peek_error("trailing characters");
  s_.advance();
  frames_.pop_back();
  return ok();
}

// ---- Leaves -----------------------------------------------------------------

Result<Text> WireReader::read_string(std::string_view expected) {
  KS_TRY(value_start());
  if (s_.peek() != '"') return invalid_type(expected);
  KS_ASSIGN_OR_RETURN(std::string text, string(StringCheck::Full));
  return Text::copy_unchecked(text);
}

Result<bool> WireReader::read_bool(std::string_view expected) {
  KS_TRY(value_start());
  if (s_.peek() == 't') {
    KS_TRY(literal("true"));
    return true;
  }
  if (s_.peek() == 'f') {
    KS_TRY(literal("false"));
    return false;
  }
  return invalid_type(expected);
}

// False means that another value is present and still unread, so the caller can go on to read it
// with the method for its type.
Result<bool> WireReader::read_null() {
  KS_TRY(value_start());
  if (s_.peek() != 'n') return false;
  KS_TRY(literal("null"));
  return true;
}

// Separates wrong values from wrong types. With a max of 255, 300 and -1 are invalid values, while
// 1.0, -0 and integers beyond 64 bits arrive as floats and are invalid types.
Result<uint64_t> WireReader::read_unsigned(std::string_view expected, uint64_t max) {
  KS_TRY(value_start());
  if (s_.peek() != '-' && !is_digit(s_.peek())) return invalid_type(expected);
  KS_ASSIGN_OR_RETURN(Number n, number());
  switch (n.kind) {
    case Number::U64:
      if (n.u <= max) return n.u;
      return error(invalid_value_message(integer_found(n.u, false), expected));
    case Number::I64:
      return error(invalid_value_message(integer_found(magnitude_of(n.i), true), expected));
    case Number::F64:
      break;
  }
  return error(invalid_type_message(float_found(n.f), expected));
}

Result<int64_t> WireReader::read_signed(std::string_view expected, int64_t min, int64_t max) {
  KS_TRY(value_start());
  if (s_.peek() != '-' && !is_digit(s_.peek())) return invalid_type(expected);
  KS_ASSIGN_OR_RETURN(Number n, number());
  switch (n.kind) {
    case Number::U64:
      // A number without a minus is compared with max alone, so the range is expected to include
      // zero: min at most 0 and max at least 0.
      if (n.u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(n.u);
      return error(invalid_value_message(integer_found(n.u, false), expected));
    case Number::I64:
      if (n.i >= min && n.i <= max) return n.i;
      return error(invalid_value_message(integer_found(magnitude_of(n.i), n.i < 0), expected));
    case Number::F64:
      break;
  }
  return error(invalid_type_message(float_found(n.f), expected));
}

Result<__int128> WireReader::read_i128() {
  KS_TRY(value_start());
  if (s_.peek() != '-' && !is_digit(s_.peek())) return invalid_type("i128");
  const std::size_t start = s_.position();
  // The copy looks ahead for a fraction or exponent while s_ stays on the first digit, so that
  // invalid_type can read the token again and describe it. If the probe fails, number() below
  // meets the same fault and words it.
  Scanner probe = s_;
  auto token = probe.scan_number();
  if (token && token->fractional) return invalid_type("i128");
  // Called for its syntax errors and to move the cursor. Its 64-bit or floating value is dropped,
  // and the digits are converted again exactly.
  KS_TRY(number());
  __int128 value;
  if (!integer_to_i128(s_.input().substr(start, s_.position() - start), value)) {
    return error("number out of range");
  }
  return value;
}

Result<unsigned __int128> WireReader::read_u128() {
  KS_TRY(value_start());
  if (s_.peek() != '-' && !is_digit(s_.peek())) return invalid_type("u128");
  const std::size_t start = s_.position();
  Scanner probe = s_;
  auto token = probe.scan_number();
  if (token && token->fractional) return invalid_type("u128");
  KS_TRY(number());
  unsigned __int128 value;
  std::string_view text = s_.input().substr(start, s_.position() - start);
  // Minus zero is accepted as 0 here, whereas read_unsigned sees it as a float and refuses it. Any
  // other negative integer is out of range.
  if (text == "-0") return static_cast<unsigned __int128>(0);
  if (text.front() == '-' || !integer_to_u128(text, value)) return error("number out of range");
  return value;
}

Result<double> WireReader::read_f64(std::string_view expected) {
  KS_TRY(value_start());
  if (s_.peek() != '-' && !is_digit(s_.peek())) return invalid_type(expected);
  KS_ASSIGN_OR_RETURN(Number n, number());
  switch (n.kind) {
    // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Number::U64: return static_cast<double>(n.u);
    case Number::I64: return static_cast<double>(n.i);
    case Number::F64: break;
  }
  return n.f;
}

// ---- Whole values -----------------------------------------------------------

// Reads one value of any shape without recursion: `open` holds the
// brackets of the containers entered here, on top of those the caller has
// open, so the nesting limit counts both.
Status WireReader::pass_value(StringCheck check, CapturedSpans* record) {
  // Kept apart from frames_, so after a failure inside the value the caller's own containers are
  // still listed as they were.
  std::string open;
  // The record's slots of the containers in `open`, when recording.
  std::vector<std::size_t> slots;
  const char* const base = s_.input().data();
  // While recording, slots and open grow and shrink together. The cursor must already be past the
  // closing bracket, because its address becomes the end of the span.
  auto close_top = [&]() {
    open.pop_back();
    if (record == nullptr) return;
    record->close(slots.back(), base + s_.position());
    slots.pop_back();
  };
  // Reads the key of an object member (the reader is on its first byte)
  // and the ':' after it.
  auto key_and_colon = [&]() -> Status {
    if (s_.peek() != '"') return peek_error("key must be a string");
    // Keys are decoded in full even when the value is only skipped, so a bad surrogate in a key
    // still fails. The text itself is dropped.
    KS_TRY(string(StringCheck::Full));
    colon_pending_ = true;
    return take_colon();
  };
  while (true) {
    // A value is due.
    KS_TRY(value_start());
    const unsigned char c = s_.peek();
    // True stands for a finished value, which includes an empty container; false means that a
    // first element or member value is due.
    bool scalar = true;
    switch (c) {
      case 'n': KS_TRY(literal("null")); break;
      case 't': KS_TRY(literal("true")); break;
      case 'f': KS_TRY(literal("false")); break;
      case '"': KS_TRY(string(check)); break;
      case '[':
      case '{': {
        if (frames_.size() + open.size() + 1 > max_depth_) return peek_error("recursion limit exceeded");
        // Recorded before the bracket is consumed, since capture_value later looks the container
        // up by the address of its opening bracket.
        if (record != nullptr) slots.push_back(record->open(base + s_.position()));
        s_.advance();
        open.push_back(static_cast<char>(c));
        s_.skip_whitespace();
        const char close = c == '[' ? ']' : '}';
        if (s_.at_end()) return peek_error(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        // Only here may a container close without a value before it; after a comma, the loop below
        // refuses the bracket as a trailing comma.
        if (s_.peek() == static_cast<unsigned char>(close)) {
          s_.advance();
          close_top();
          break;  // an empty container is a finished value
        }
        if (c == '{') KS_TRY(key_and_colon());
        scalar = false;
        break;
      }
      default:
        if (c == '-' || is_digit(c)) {
          KS_TRY(number());
          break;
        }
        return peek_error("expected value");
    }
    if (!scalar) continue;
    // A value is finished: close the containers it completes, then go on to
    // the next member of the innermost open one.
    bool more = false;
    // In "[[1],2]" the 1 is followed by ']', which closes the inner array; the ',' then sets more
    // and the 2 is read; the last ']' empties open and ends the walk. What follows the value is
    // not looked at, and a lone scalar never enters this loop.
    while (!open.empty() && !more) {
      const char top = open.back();
      const char close = top == '[' ? ']' : '}';
      s_.skip_whitespace();
      if (s_.at_end()) return peek_error(top == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      const unsigned char d = s_.peek();
      if (d == static_cast<unsigned char>(close)) {
        s_.advance();
        close_top();
        continue;
      }
      if (d != ',') return peek_error(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      s_.advance();
      s_.skip_whitespace();
      if (s_.at_end()) return peek_error("EOF while parsing a value");
      if (s_.peek() == static_cast<unsigned char>(close)) return peek_error("trailing comma");
      if (top == '{') KS_TRY(key_and_colon());
      more = true;
    }
    if (!more) return ok();
  }
}

// Appends only addresses above the last one, which keeps the spans sorted for the binary search in
// end_of. A container met again, or one lying before the last recorded, gets kNotRecorded, and
// close then ignores it.
std::size_t CapturedSpans::open(const char* begin) {
  if (spans_.empty()) {
    spans_.reserve(64);
  } else if (!std::less<const char*>()(spans_.back().begin, begin)) {
    return kNotRecorded;
  }
  // The end stays null until close, so a container whose reading failed halfway is answered by
  // end_of as if it had not been recorded.
  spans_.push_back(Span{begin, nullptr});
  return spans_.size() - 1;
}

void CapturedSpans::close(std::size_t slot, const char* end) noexcept {
  if (slot != kNotRecorded) spans_[slot].end = end;
}

const char* CapturedSpans::end_of(const char* begin) const noexcept {
  auto it = std::lower_bound(spans_.begin(), spans_.end(), begin, [](const Span& span, const char* at) {
    return std::less<const char*>()(span.begin, at);
  });
  return it != spans_.end() && it->begin == begin ? it->end : nullptr;
}

// Made on the first capture, so a reader that captures nothing allocates no record. A reader made
// by nested may already point to the record of another.
CapturedSpans& WireReader::spans() {
  if (spans_ == nullptr) {
    own_spans_ = std::make_unique<CapturedSpans>();
    spans_ = own_spans_.get();
  }
  return *spans_;
}

// The captured text must be a view into the same bytes, not a copy, because spans are matched by
// address. A shared record is borrowed and must outlive the new reader. Positions are off because
// offsets would count from the start of the captured part and give a wrong line and column.
WireReader WireReader::nested(std::string_view captured) const {
  WireReader r(captured, WirePositions::Off, max_depth_);
  r.spans_ = spans_;
  return r;
}

// Returns a view into the input, without the whitespace around the value; the bytes must outlive
// it.
Result<std::string_view> WireReader::capture_value() {
  KS_TRY(value_start());
  const std::size_t start = s_.position();
  CapturedSpans& record = spans();
  const unsigned char c = s_.peek();
  if (c == '{' || c == '[') {
    // Checked whole when an enclosing value was captured.
    if (const char* end = record.end_of(s_.input().data() + start)) {
      // The span holds addresses, so the end is turned back into an offset of this reader, whose
      // input may start elsewhere than that of the reader that recorded it.
      s_.set_position(static_cast<std::size_t>(end - s_.input().data()));
      return s_.input().substr(start, s_.position() - start);
    }
  }
  // Scalars have no span of their own and are read again at every capture; containers inside this
  // value are recorded on the way.
  KS_TRY(pass_value(StringCheck::Full, &record));
  return s_.input().substr(start, s_.position() - start);
}

// Checks structure, literals, numbers and escape syntax, but not the surrogates or UTF-8 of string
// values.
Status WireReader::skip_value() { return pass_value(StringCheck::Syntax); }

// Call last: reading a value stops right behind it, so content after the root value is noticed
// only here.
Status WireReader::finish() {
  KS_ASSERT(frames_.empty(), "every container is closed before the document ends");
  s_.skip_whitespace();
  if (!s_.at_end()) return peek_error("trailing characters");
  return ok();
}

}  // namespace kestrum::json
