#include "kestrum/yaml/document.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/auth/digest.h"
#include "kestrum/error/try.h"
#include "kestrum/json/writer.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/value/value_tree.h"
#include "kestrum/yaml/leaf.h"

namespace kestrum::yaml {
namespace {

using scalar::ScalarKind;
using Pair = std::pair<Scalar, Scalar>;

constexpr std::size_t kYamlHardNestingLimit = 384;

Error fail(uint64_t position, std::string_view reason) {
  return Error::codec(Word::from_static("yaml"), position, Text::copy_unchecked(reason));
}

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// ---- Scalars by the core schema ---------------------------------------------------

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text == w) return true;
  return false;
}

bool is_null_text(std::string_view s) { return s.empty() || is_one_of(s, {"~", "null", "Null", "NULL"}); }

std::optional<bool> bool_text(std::string_view s) {
  if (is_one_of(s, {"true", "True", "TRUE"})) return true;
  if (is_one_of(s, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

bool digits_of(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return false;
  }
  return true;
}

// The narrowest of i64, u64, i128 and u128 that holds the integer; none past
// 128 bits.
std::optional<Scalar> integer_scalar(bool negative, std::string_view digits, int base) {
  unsigned __int128 magnitude = 0;
  const unsigned __int128 top = ~static_cast<unsigned __int128>(0);
  for (char c : digits) {
    unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    if (magnitude > (top - d) / unsigned(base)) return std::nullopt;
    magnitude = magnitude * unsigned(base) + d;
  }
  const auto i128_max = static_cast<unsigned __int128>(std::numeric_limits<__int128>::max());
  if (negative) {
    if (magnitude <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1)
      return Scalar::i64(static_cast<int64_t>(-static_cast<__int128>(magnitude)));
    if (magnitude > i128_max + 1) return std::nullopt;
    return Scalar::i128(magnitude == i128_max + 1 ? std::numeric_limits<__int128>::min()
                                                  : -static_cast<__int128>(magnitude));
  }
  if (magnitude <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
    return Scalar::i64(static_cast<int64_t>(magnitude));
  if (magnitude <= std::numeric_limits<uint64_t>::max()) return Scalar::u64(static_cast<uint64_t>(magnitude));
  return Scalar::u128(magnitude);
}

std::optional<Scalar> int_text(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'x') && body.data() == s.data()) {
    const int base = body[1] == 'o' ? 8 : 16;
    body.remove_prefix(2);
    if (!digits_of(body, base)) return std::nullopt;
    return integer_scalar(false, body, base);
  }
  if (!digits_of(body, 10)) return std::nullopt;
  return integer_scalar(negative, body, 10);
}

// [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool float_shape(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t whole = 0, fraction = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++whole;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

std::optional<double> float_text(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  std::string_view body = s;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  if (is_one_of(body, {".inf", ".Inf", ".INF"})) return negative ? -HUGE_VAL : HUGE_VAL;
  if (body.size() == s.size() && is_one_of(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (!float_shape(s)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::nullopt;
  if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(body).c_str(), nullptr);
  return negative ? -value : value;
}

Scalar text_scalar(std::string_view s) { return Scalar::string(Text::copy_unchecked(s)); }

Scalar plain_scalar(std::string_view s) {
  if (is_null_text(s)) return Scalar::null();
  if (std::optional<bool> b = bool_text(s)) return Scalar::boolean(*b);
  if (std::optional<Scalar> i = int_text(s)) return std::move(*i);
  if (std::optional<double> f = float_text(s)) return Scalar::f64(*f);
  return text_scalar(s);
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

Result<Scalar> tagged_scalar(std::string_view tag, std::string_view s, uint64_t position) {
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return text_scalar(s);
  std::string_view name = tag.starts_with(kTagPrefix) ? tag.substr(kTagPrefix.size()) : std::string_view();
  if (name == "null" && is_null_text(s)) return Scalar::null();
  if (name == "bool")
    if (std::optional<bool> b = bool_text(s)) return Scalar::boolean(*b);
  if (name == "int")
    if (std::optional<Scalar> i = int_text(s)) return std::move(*i);
  if (name == "float") {
    if (std::optional<double> f = float_text(s)) return Scalar::f64(*f);
    if (std::optional<Scalar> i = int_text(s); i && i->kind() == ScalarKind::Int64)
      return Scalar::f64(static_cast<double>(i->as_i128()));
  }
  if (name == "binary") {
    std::string compact;
    for (char c : s)
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact.push_back(c);
    if (std::optional<std::string> bytes = auth::base64_decode(compact)) return Scalar::bytes(*bytes);
    return fail(position, "expected base64 text for a !!binary scalar");
  }
  if (name == "null" || name == "bool" || name == "int" || name == "float")
    return fail(position, "scalar does not match its tag " + std::string(tag));
  return fail(position, "unsupported YAML tag " + std::string(tag));
}

// ---- The event reader ---------------------------------------------------------------

class Parser {
 public:
  Parser() { yaml_parser_initialize(&parser_); }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
};

class Event {
 public:
  Event() = default;
  ~Event() {
    if (live_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // Reads the next event; false when the parser failed.
  bool next(yaml_parser_t* parser) {
    if (live_) yaml_event_delete(&event_);
    live_ = yaml_parser_parse(parser, &event_) != 0;
    return live_;
  }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
  bool live_ = false;
};

std::string_view c_text(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

struct Frame {
  bool mapping = false;
  bool tagged = false;  // under an application tag, which counts one level more
  bool flow = false;
  std::vector<Scalar> items;
  std::vector<Pair> pairs;
  std::optional<Scalar> key;
  std::string anchor;
  uint64_t nodes_before = 0;
  uint64_t position = 0;
};

struct Anchored {
  Scalar value;
  uint64_t nodes = 1;
  uint64_t depth = 0;  // levels an expansion opens below where it lands
};

// The levels a finished value spans: 0 for a leaf, one more for each
// container level. Bounded by the reader's hard nesting limit.
uint64_t value_depth(const Scalar& value) {
  uint64_t deepest = 0;
  if (is_sequence_value(value)) {
    for (const Scalar& item : value.serie_items()) deepest = std::max(deepest, value_depth(item));
  } else if (scalar::is_mapping_kind(value.kind())) {
    for (const auto& [k, v] : value.mapping_pairs()) deepest = std::max({deepest, value_depth(k), value_depth(v)});
  } else if (value.kind() == ScalarKind::Struct) {
    for (const auto& [k, v] : value.record_entries()) deepest = std::max(deepest, value_depth(v));
  } else {
    return 0;
  }
  return deepest + 1;
}

constexpr std::size_t kYamlFlowNestingLimit = 255;

class TreeBuilder {
 public:
  explicit TreeBuilder(const json::DocumentLimits& limits) : limits_(limits) {}

  Status count(uint64_t added, uint64_t position) {
    nodes_ = saturating_add(nodes_, added);
    if (nodes_ > limits_.max_nodes) return fail(position, "decoded node limit exceeded");
    return {};
  }

  // The open levels: every open container, and one more for each open
  // container under an application tag.
  uint64_t depth() const noexcept { return saturating_add(stack_.size(), tagged_open_); }

  Status check_depth(uint64_t depth, uint64_t position) const {
    // The hard bound keeps every later walk of the tree (conversions,
    // writers) shallow whatever max_depth allows.
    if (depth > kYamlHardNestingLimit) return fail(position, "YAML nesting exceeds the parser hard limit of 384");
    if (depth > limits_.max_depth) return fail(position, "nesting depth limit exceeded");
    return {};
  }

  Status open(bool mapping, bool tagged, bool flow, std::string_view anchor, uint64_t position) {
    // Flow collections nest only flow collections: their run on top of the
    // stack is the flow nesting, held to the parser's own bound.
    if (flow && limits_.max_depth > kYamlFlowNestingLimit) {
      std::size_t run = 1;
      for (auto it = stack_.rbegin(); it != stack_.rend() && it->flow; ++it) ++run;
      if (run > kYamlFlowNestingLimit) return fail(position, "YAML flow nesting exceeds the parser hard limit of 255");
    }
    KS_TRY(check_depth(saturating_add(depth(), tagged ? 2 : 1), position));
    KS_TRY(count(tagged ? 2 : 1, position));
    Frame frame;
    frame.mapping = mapping;
    frame.tagged = tagged;
    frame.flow = flow;
    frame.anchor = std::string(anchor);
    frame.nodes_before = nodes_ - (tagged ? 2 : 1);
    frame.position = position;
    if (tagged) ++tagged_open_;
    stack_.push_back(std::move(frame));
    return {};
  }

  Status close(bool mapping, uint64_t position) {
    if (stack_.empty() || stack_.back().mapping != mapping) {
      return fail(position, mapping ? "unexpected YAML mapping end" : "unexpected YAML sequence end");
    }
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.tagged) --tagged_open_;
    if (frame.mapping && frame.key) return fail(position, "YAML mapping is missing a value");
    Scalar value;
    if (frame.mapping) {
      Result<Scalar> built = scalar::mapping_scalar_from_pairs(std::move(frame.pairs));
      if (!built) return fail(frame.position, "mapping contains a duplicate key");
      value = std::move(*built);
    } else {
      value = scalar::serie_scalar_from_values(std::move(frame.items));
    }
    if (!frame.anchor.empty()) {
      anchors_[frame.anchor] = Anchored{value, nodes_ - frame.nodes_before, value_depth(value)};
    }
    return add(std::move(value));
  }

  Status leaf(Scalar value, bool tagged, std::string_view anchor, uint64_t position) {
    if (tagged) KS_TRY(check_depth(saturating_add(depth(), 1), position));
    KS_TRY(count(tagged ? 2 : 1, position));
    if (!anchor.empty()) anchors_[std::string(anchor)] = Anchored{value, tagged ? uint64_t{2} : uint64_t{1}, 0};
    return add(std::move(value));
  }

  // An expansion counts every node it copies and the levels it opens, so
  // nested aliases that multiply a tree stop at the node limit.
  Status alias(std::string_view anchor, uint64_t position) {
    auto found = anchors_.find(std::string(anchor));
    if (found == anchors_.end()) return fail(position, "unknown YAML anchor");
    KS_TRY(check_depth(saturating_add(depth(), found->second.depth), position));
    KS_TRY(count(found->second.nodes, position));
    return add(found->second.value);
  }

  bool has_root() const { return root_.has_value(); }
  Scalar take_root() { return std::move(*root_); }

 private:
  Status add(Scalar value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return {};
    }
    Frame& top = stack_.back();
    if (!top.mapping) {
      top.items.push_back(std::move(value));
    } else if (!top.key) {
      top.key = std::move(value);
    } else {
      top.pairs.emplace_back(std::move(*top.key), std::move(value));
      top.key.reset();
    }
    return {};
  }

  json::DocumentLimits limits_;
  uint64_t nodes_ = 0;
  uint64_t tagged_open_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::optional<Scalar> root_;
};

Error parser_error(yaml_parser_t* parser) {
  std::string reason = parser->problem != nullptr ? parser->problem : "invalid YAML";
  if (parser->context != nullptr) reason = std::string(parser->context) + ": " + reason;
  return fail(parser->problem_mark.index, reason);
}

// A tag outside the standard prefix (a local "!point", another prefix)
// belongs to the application: its node is read as if untagged, and counts
// one node more.
bool is_application_tag(std::string_view tag) {
  return !tag.empty() && tag != "!" && !tag.starts_with(kTagPrefix);
}

Status container_tag(std::string_view tag, std::string_view expected, uint64_t position) {
  if (tag.empty() || tag == "!" || tag == expected || is_application_tag(tag)) return {};
  return fail(position, "YAML core tag does not match container");
}

}  // namespace

namespace {

// Reads the documents of `text` in order, each on a fresh tree builder (its
// own node count and anchors). `single` wants exactly one document.
Result<std::vector<Scalar>> read_yaml_stream(std::string_view text, const json::DocumentLimits& limits,
                                             bool single) {
  if (text.size() > limits.max_input_bytes) return fail(limits.max_input_bytes, "input byte limit exceeded");
  Parser parser;
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
  std::vector<Scalar> documents;
  std::optional<TreeBuilder> builder;
  Event event;
  for (;;) {
    if (!event.next(parser.get())) return parser_error(parser.get());
    const yaml_event_t& e = event.get();
    const uint64_t position = e.start_mark.index;
    switch (e.type) {
      case YAML_STREAM_START_EVENT: break;
      case YAML_STREAM_END_EVENT:
        if (single && documents.empty()) return fail(position, "expected one YAML document");
        return documents;
      case YAML_DOCUMENT_START_EVENT:
        if (single && !documents.empty()) return fail(position, "expected one YAML document but found trailing data");
        if (documents.size() >= limits.max_documents) return fail(position, "document limit exceeded");
        builder.emplace(limits);
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (builder && builder->has_root()) documents.push_back(builder->take_root());
        builder.reset();
        break;
      case YAML_ALIAS_EVENT: KS_TRY(builder->alias(c_text(e.data.alias.anchor), position)); break;
      case YAML_SCALAR_EVENT: {
        std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        std::string_view tag = c_text(e.data.scalar.tag);
        const bool tagged = is_application_tag(tag);
        if (tagged) tag = {};
        Scalar leaf;
        if (!tag.empty()) {
          KS_ASSIGN_OR_RETURN(leaf, tagged_scalar(tag, value, position));
        } else if (e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
          leaf = plain_scalar(value);
        } else {
          leaf = text_scalar(value);
        }
        KS_TRY(builder->leaf(std::move(leaf), tagged, c_text(e.data.scalar.anchor), position));
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        std::string_view tag = c_text(e.data.sequence_start.tag);
        KS_TRY(container_tag(tag, "tag:yaml.org,2002:seq", position));
        KS_TRY(builder->open(false, is_application_tag(tag), e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE,
                             c_text(e.data.sequence_start.anchor), position));
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        std::string_view tag = c_text(e.data.mapping_start.tag);
        KS_TRY(container_tag(tag, "tag:yaml.org,2002:map", position));
        KS_TRY(builder->open(true, is_application_tag(tag), e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE,
                             c_text(e.data.mapping_start.anchor), position));
        break;
      }
      case YAML_SEQUENCE_END_EVENT: KS_TRY(builder->close(false, position)); break;
      case YAML_MAPPING_END_EVENT: KS_TRY(builder->close(true, position)); break;
      default: break;
    }
  }
}

}  // namespace

Result<Scalar> parse_yaml_document(std::string_view text, const json::DocumentLimits& limits) {
  KS_ASSIGN_OR_RETURN(std::vector<Scalar> documents, read_yaml_stream(text, limits, true));
  return std::move(documents.front());
}

Result<std::vector<Scalar>> parse_yaml_documents(std::string_view text, const json::DocumentLimits& limits) {
  return read_yaml_stream(text, limits, false);
}

// ---- Writing --------------------------------------------------------------------------

namespace {

Error write_fail(std::string_view reason) {
  return Error::codec(Word::from_static("yaml"), 0, Text::copy_unchecked(reason));
}

// Readers take a key without "? " only when it spans at most 1,024
// characters; longer keys are written as explicit keys.
constexpr std::size_t kLongestImplicitKey = 1000;

uint64_t nesting(const Scalar& value) {
  uint64_t deepest = 0;
  if (is_sequence_value(value)) {
    for (const Scalar& item : value.serie_items()) deepest = std::max(deepest, nesting(item));
  } else if (scalar::is_mapping_kind(value.kind())) {
    for (const auto& [k, v] : value.mapping_pairs()) deepest = std::max({deepest, nesting(k), nesting(v)});
  } else if (value.kind() == ScalarKind::Struct) {
    for (const auto& [k, v] : value.record_entries()) deepest = std::max(deepest, nesting(v));
  } else {
    return 0;
  }
  return deepest + 1;
}

bool is_reserved_word(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return is_one_of(lower, {"true", "false", "yes", "no", "on", "off", "y", "n", "null"});
}

// Plain only when no reader could resolve the text to anything but itself.
bool plain_safe(std::string_view s) {
  if (s.empty() || s.back() == ' ') return false;
  const char first = s.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '/' || c == ' ';
    if (!ok) return false;
  }
  return !is_reserved_word(s);
}

void hex_escape(std::string& out, char letter, uint32_t code, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('\\');
  out.push_back(letter);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

void write_string(std::string& out, std::string_view s) {
  if (plain_safe(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    switch (byte) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      hex_escape(out, 'x', byte, 2);
      continue;
    }
    // C1 controls (U+0080..U+009F), U+2028, U+2029 and U+FEFF are escaped:
    // YAML readers refuse the first raw and treat the others as breaks.
    if (byte == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      hex_escape(out, 'x', static_cast<unsigned char>(s[i + 1]), 2);
      ++i;
      continue;
    }
    if (byte == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      hex_escape(out, 'u', static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029, 4);
      i += 2;
      continue;
    }
    if (byte == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF) {
      hex_escape(out, 'u', 0xFEFF, 4);
      i += 2;
      continue;
    }
    out.push_back(s[i]);
  }
  out.push_back('"');
}

// Floats keep a decimal point before any exponent, so that YAML 1.1 readers
// take them for floats too.
void write_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append(".nan");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-.inf" : ".inf");
    return;
  }
  std::string text;
  (void)json::write_json_f64(text, value);
  const std::size_t e = text.find('e');
  if (e != std::string::npos && text.find('.') == std::string::npos) text.insert(e, ".0");
  out.append(text);
}

// A date value's text: four digits of the year, "-", two of the month,
// "-", two of the day.
bool is_date_leaf(ScalarKind kind, std::string_view text) {
  if (kind != ScalarKind::Date32 && kind != ScalarKind::Date64) return false;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

Status write_leaf(std::string& out, const Scalar& value) {
  const ScalarKind kind = value.kind();
  if (kind == ScalarKind::Null) {
    out.append("null");
  } else if (kind == ScalarKind::Boolean) {
    out.append(value.as_bool() ? "true" : "false");
  } else if (scalar::is_integer_kind(kind)) {
    if (value.is_negative_integer()) json::write_i128(out, value.as_i128());
    else json::write_u128(out, value.as_u128());
  } else if (scalar::is_float_kind(kind)) {
    write_float(out, value.float_value());
  } else {
    KS_ASSIGN_OR_RETURN(LeafText leaf, leaf_text(value));
    // A date is written plain, so that it reads back as a date.
    if (leaf.is_string && !is_date_leaf(kind, leaf.text)) write_string(out, leaf.text);
    else out.append(leaf.text);
  }
  return {};
}

Status write_key(std::string& out, const Scalar& key) {
  if (is_sequence_value(key) || is_table_value(key)) return write_fail("YAML mapping keys must be scalars");
  return write_leaf(out, key);
}

// Calls `each(key_writer, value)` for every entry of a map or record.
template <class Each>
Status for_entries(const Scalar& table, Each&& each) {
  if (table.kind() == ScalarKind::Struct) {
    for (const auto& [name, v] : table.record_entries()) {
      KS_TRY(each([&](std::string& out) -> Status { write_string(out, name.view()); return {}; }, v));
    }
    return {};
  }
  for (const auto& [k, v] : table.mapping_pairs()) {
    KS_TRY(each([&](std::string& out) { return write_key(out, k); }, v));
  }
  return {};
}

Status write_flow(std::string& out, const Scalar& value) {
  if (is_sequence_value(value)) {
    out.push_back('[');
    bool first = true;
    for (const Scalar& item : value.serie_items()) {
      if (!first) out.append(", ");
      first = false;
      KS_TRY(write_flow(out, item));
    }
    out.push_back(']');
    return {};
  }
  if (is_table_value(value)) {
    out.push_back('{');
    bool first = true;
    KS_TRY(for_entries(value, [&](auto&& key, const Scalar& v) -> Status {
      if (!first) out.append(", ");
      first = false;
      std::string key_text;
      KS_TRY(key(key_text));
      if (key_text.size() > kLongestImplicitKey) out.append("? ");
      out.append(key_text);
      out.append(key_text.size() > kLongestImplicitKey ? " : " : ": ");
      return write_flow(out, v);
    }));
    out.push_back('}');
    return {};
  }
  return write_leaf(out, value);
}

bool is_block(const Scalar& value) {
  return (is_sequence_value(value) || is_table_value(value)) && container_size(value) > 0;
}

// A non-empty container whose first line starts where the caller left off
// (after "- " or at the indentation already written); its other lines start
// at `column`.
Status write_block(std::string& out, const Scalar& value, std::size_t column, std::size_t width) {
  bool first = true;
  auto line_start = [&]() {
    if (!first) out.append(column, ' ');
    first = false;
  };
  if (is_sequence_value(value)) {
    for (const Scalar& item : value.serie_items()) {
      line_start();
      out.append("- ");
      if (is_block(item)) {
        KS_TRY(write_block(out, item, column + 2, width));
      } else {
        KS_TRY(write_flow(out, item));
        out.push_back('\n');
      }
    }
    return {};
  }
  return for_entries(value, [&](auto&& key, const Scalar& v) -> Status {
    line_start();
    std::string key_text;
    KS_TRY(key(key_text));
    if (key_text.size() > kLongestImplicitKey) {
      out.append("? ");
      out.append(key_text);
      out.push_back('\n');
      out.append(column, ' ');
    } else {
      out.append(key_text);
    }
    out.push_back(':');
    if (is_block(v)) {
      out.push_back('\n');
      out.append(column + width, ' ');
      return write_block(out, v, column + width, width);
    }
    out.push_back(' ');
    KS_TRY(write_flow(out, v));
    out.push_back('\n');
    return {};
  });
}

}  // namespace

Result<std::string> write_yaml(const Scalar& tree, std::optional<uint8_t> indent) {
  if (nesting(tree) > json::kWriterNestingLimit) return write_fail("nesting depth limit exceeded while encoding");
  std::string out;
  if (!indent || !is_block(tree)) {
    KS_TRY(write_flow(out, tree));
    out.push_back('\n');
    return out;
  }
  const std::size_t width = *indent == 0 ? 2 : std::min<std::size_t>(*indent, 16);
  KS_TRY(write_block(out, tree, 0, width));
  return out;
}

Result<std::string> field_into_yaml(const Field& field, std::optional<uint8_t> indent) {
  return write_yaml(value::field_value_tree(field), indent);
}

}  // namespace kestrum::yaml
