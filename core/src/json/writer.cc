/*
 * Turns strings, floats, 128-bit integers and whole document trees into JSON text, appended to a
 * string the caller owns. The tree writer first measures nesting, then recurses through the nodes,
 * handing strings, floats and wide integers to the same leaf writers that callers can use
 * directly. Both float writers share one digit extraction and one positional layout, and differ in
 * when they use an exponent. Nothing is rolled back, so after a failure the output may hold a
 * partial document.
 */
#include "kestrum/json/writer.h"

#include <charconv>
#include <cmath>

#include "kestrum/error/try.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/view_strings.h"

namespace kestrum::json {

namespace {

// The one string escaper: `c1` adds \u00xx for U+007F (the byte 0x7F) and
// for U+0080 to U+009F (the UTF-8 pairs C2 80 to C2 9F).
void append_json_string(std::string& out, std::string_view text, bool c1) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet copied. Plain bytes only advance k; an escape first flushes the
  // stretch from run to k, then moves run past the bytes it replaced.
  std::size_t run = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    // The length test comes before the look at the following byte, so a C2 that ends the text is
    // copied as it stands. C2 A0 (U+00A0) is outside the range and also passes through.
    if (c1 && (c == 0x7F || (c == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
                     static_cast<unsigned char>(text[k + 1]) < 0xA0))) {
      const auto code = c == 0x7F ? c : static_cast<unsigned char>(text[k + 1]);
      out.append(text.substr(run, k - run));
      out.append("\\u00");
      out.push_back(kHex[code >> 4]);
      out.push_back(kHex[code & 0xF]);
      if (c == 0xC2) ++k;
      run = k + 1;
      continue;
    }
    // Bytes from 0x80 up are copied unchanged, with no check that they form valid UTF-8.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) { append_json_string(out, text, false); }

void write_json_string_escaping_c1(std::string& out, std::string_view text) { append_json_string(out, text, true); }

namespace {

// The shortest digits d1...dn that read back as |value| (value finite and
// not zero) and the decimal exponent of d1.
struct ShortestDigits {
  // Not null-terminated: only the first count characters are set. A double needs at most 17
  // shortest digits.
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// Splits the scientific form: 0.00123 prints as 1.23e-03, giving digits 123, count 3, exponent -3.
// The sign is dropped here, so callers write it themselves.
ShortestDigits shortest_digits(double value) {
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // The exponent: "e+XX" or "e-XX".
  int exponent = 0;
  // The sign is consumed by hand because from_chars does not accept a leading plus.
  bool negative = false;
  ++p;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  std::from_chars(p, end, exponent);
  d.exponent = negative ? -exponent : exponent;
  return d;
}

void append_zeros(std::string& out, int count) {
  if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

// Places the point from the exponent e and the digit count n. Digits 123 with e = -3 give 0.00123;
// 15 with e = 3 gives 1500.0, two zeros being added; 12345 with e = 2 gives 123.45. A point is
// written in each case, so the number still reads as a float.
void append_positional(std::string& out, const ShortestDigits& d) {
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  const int e = d.exponent;
  const int n = d.count;
  if (e < 0) {
    out.append("0.");
    append_zeros(out, -e - 1);
    out.append(digits);
  } else if (e >= n - 1) {
    out.append(digits);
    append_zeros(out, e - n + 1);
    out.append(".0");
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(e) + 1));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(e) + 1));
  }
}

}  // namespace

// Answers false for NaN and infinities before appending anything.
bool write_json_f64(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  if (std::signbit(value)) out.push_back('-');
  // Zero is handled apart from the digit extraction; the sign is already out, so negative zero
  // gives -0.0.
  if (value == 0) {
    out.append("0.0");
    return true;
  }
  const ShortestDigits d = shortest_digits(value);
  // Inside this range the layout is positional: 1e15 gives 1000000000000000.0 and 1e-5 gives
  // 0.00001. Just outside it, 1e16 gives 1e+16 and 1e-6 gives 1e-6.
  if (d.exponent >= -5 && d.exponent <= 15) {
    append_positional(out, d);
    return true;
  }
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  out.append(std::to_string(d.exponent < 0 ? -d.exponent : d.exponent));
  return true;
}

// Never uses an exponent, so 1e300 takes 301 digits before its point. The value must be finite, as
// there is no result to report a refusal.
void write_plain_f64(std::string& out, double value) {
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.append("0.0");
    return;
  }
  append_positional(out, shortest_digits(value));
}

void write_u128(std::string& out, unsigned __int128 value) {
  // The largest value has 39 digits. They are filled in from the end, lowest first, and the
  // do-while gives zero its single digit.
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

void write_i128(std::string& out, __int128 value) {
  if (value < 0) {
    out.push_back('-');
    // Negating as unsigned also works for the minimum, -2^127, whose magnitude does not fit the
    // signed type.
    write_u128(out, static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value));
  } else {
    write_u128(out, static_cast<unsigned __int128>(value));
  }
}

namespace {

// The deepest nesting of arrays and objects in the tree, found without
// recursion so that a hand-built tree of any depth is measured safely.
uint64_t nesting_of(const DocumentNode& root) {
  struct Frame {
    const DocumentNode* node;
    uint64_t level;
  };
  // The level is the number of containers around a node. A lone scalar measures 0, an empty array
  // 1 and [[1]] 2.
  std::vector<Frame> stack{{&root, 0}};
  uint64_t deepest = 0;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.node->kind() == NodeKind::Array) {
      deepest = std::max(deepest, f.level + 1);
      for (const DocumentNode& child : f.node->as_array()) stack.push_back({&child, f.level + 1});
    } else if (f.node->kind() == NodeKind::Object) {
      deepest = std::max(deepest, f.level + 1);
      for (const DocumentMember& m : f.node->as_object()) stack.push_back({&m.value, f.level + 1});
    }
  }
  return deepest;
}

// Recurses once per container level, relying on the caller to have bounded the depth.
Status write_node(std::string& out, const DocumentNode& node) {
  switch (node.kind()) {
    case NodeKind::Null: out.append("null"); break;
    case NodeKind::Bool: out.append(node.as_bool() ? "true" : "false"); break;
    case NodeKind::I64: out.append(std::to_string(node.as_i64())); break;
    case NodeKind::U64: out.append(std::to_string(node.as_u64())); break;
    case NodeKind::I128: write_i128(out, node.as_i128()); break;
    case NodeKind::U128: write_u128(out, node.as_u128()); break;
    case NodeKind::F64:
      if (!write_json_f64(out, node.as_f64())) {
        return Error::codec("json", 0, Text::from_static("JSON cannot represent a non-finite float"));
      }
      break;
    case NodeKind::String: write_json_string(out, node.as_string()); break;
    case NodeKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const DocumentNode& child : node.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        KS_TRY(write_node(out, child));
      }
      out.push_back(']');
      break;
    }
    case NodeKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const DocumentMember& m : node.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        // Members go out in stored order, with repeated keys kept.
        write_json_string(out, m.key);
        out.push_back(':');
        KS_TRY(write_node(out, m.value));
      }
      out.push_back('}');
      break;
    }
  }
  return ok();
}

}  // namespace

// Measuring comes first, so a tree that is too deep is refused with the output untouched and the
// recursion stays bounded. A depth equal to the limit is accepted.
Status write_document_json(std::string& out, const DocumentNode& node) {
  if (nesting_of(node) > kWriterNestingLimit) {
    return Error::codec("json", 0, Text::from_static("nesting depth limit exceeded while encoding"));
  }
  return write_node(out, node);
}

}  // namespace kestrum::json
