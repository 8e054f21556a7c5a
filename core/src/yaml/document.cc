#include "kestrum/yaml/document.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/auth/digest.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/json/writer.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/digits.h"
#include "kestrum/value/value_tree.h"
#include "kestrum/yaml/leaf.h"

namespace kestrum::yaml {
namespace {

using scalar::ScalarKind;
using Pair = std::pair<Scalar, Scalar>;

constexpr std::size_t kYamlHardNestingLimit = 384;
// The most a streamed document asks its source for in one read: the size of
// the read buffer every streamed document format shares.
constexpr std::size_t kYamlReadPiece = 8192;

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

bool yaml_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The six words of a boolean, in any ASCII letter case.
std::optional<bool> yaml_boolean(std::string_view s) {
  for (std::string_view w : {"true", "yes", "on"})
    if (yaml_iequals(s, w)) return true;
  for (std::string_view w : {"false", "no", "off"})
    if (yaml_iequals(s, w)) return false;
  return std::nullopt;
}

// A digit's hexadecimal value; 99 (above every base) for any other byte.
int yaml_digit_value(char c) noexcept {
  const int d = string::hex_digit_value(c);
  return d < 0 ? 99 : d;
}

// Digits of `base`, underscores allowed only between two digits; the
// digits without their underscores, or none.
std::optional<std::string> yaml_digits_of(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || yaml_digit_value(s[i - 1]) >= base || yaml_digit_value(s[i + 1]) >= base) {
        return std::nullopt;
      }
      continue;
    }
    if (yaml_digit_value(s[i]) >= base) return std::nullopt;
    digits.push_back(s[i]);
  }
  return digits;
}

// An integer: a value, not an integer (none), or a failure.
Result<std::optional<Scalar>> yaml_integer(std::string_view s, uint64_t position) {
  if (s.empty()) return std::optional<Scalar>();
  bool negative = false;
  std::string_view body = s;
  if (body.front() == '-' || body.front() == '+') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::optional<Scalar>();
  int base = 10;
  if (body.size() >= 2 && body[0] == '0') {
    const char p = static_cast<char>(body[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
  }
  std::optional<std::string> digits;
  if (base != 10) {
    digits = yaml_digits_of(body.substr(2), base);
    if (!digits) return fail(position, "invalid YAML integer");
  } else {
    if (yaml_digit_value(body.front()) >= 10) return std::optional<Scalar>();
    digits = yaml_digits_of(body, 10);
    if (!digits) return std::optional<Scalar>();
  }
  unsigned __int128 magnitude = 0;
  const unsigned __int128 top = ~static_cast<unsigned __int128>(0);
  for (char c : *digits) {
    const unsigned d = static_cast<unsigned>(yaml_digit_value(c));
    if (magnitude > (top - d) / static_cast<unsigned>(base)) {
      return fail(position, negative ? "YAML integer is outside the signed 128-bit range"
                                     : "YAML integer is outside the unsigned 128-bit range");
    }
    magnitude = magnitude * static_cast<unsigned>(base) + d;
  }
  const auto i128_max = static_cast<unsigned __int128>(std::numeric_limits<__int128>::max());
  if (negative) {
    if (magnitude <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1)
      return std::optional<Scalar>(Scalar::i64(static_cast<int64_t>(-static_cast<__int128>(magnitude))));
    if (magnitude > i128_max + 1) return fail(position, "YAML integer is outside the signed 128-bit range");
    return std::optional<Scalar>(Scalar::i128(magnitude == i128_max + 1 ? std::numeric_limits<__int128>::min()
                                                                        : -static_cast<__int128>(magnitude)));
  }
  if (magnitude <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
    return std::optional<Scalar>(Scalar::i64(static_cast<int64_t>(magnitude)));
  if (magnitude <= std::numeric_limits<uint64_t>::max())
    return std::optional<Scalar>(Scalar::u64(static_cast<uint64_t>(magnitude)));
  return std::optional<Scalar>(Scalar::u128(magnitude));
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

// A float: a value, not a float (none), or a failure.
Result<std::optional<double>> yaml_float(std::string_view s, uint64_t position) {
  for (std::string_view w : {".inf", "+.inf"})
    if (yaml_iequals(s, w)) return std::optional<double>(HUGE_VAL);
  if (yaml_iequals(s, "-.inf")) return std::optional<double>(-HUGE_VAL);
  for (std::string_view w : {".nan", "+.nan", "-.nan"})
    if (yaml_iequals(s, w)) return std::optional<double>(std::numeric_limits<double>::quiet_NaN());
  for (char c : s) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && c != 'e' && c != 'E') return std::optional<double>();
  }
  if (!s.empty() && s.front() == '_') return std::optional<double>();
  std::string plain;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i + 1 == s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return std::optional<double>();
      continue;
    }
    plain.push_back(s[i]);
  }
  if (!float_shape(plain)) return std::optional<double>();
  std::string_view body = plain;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Below the smallest double the number is zero; beyond the largest it is
    // no finite double.
    value = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::optional<double>();
  }
  if (std::isinf(value)) return fail(position, "YAML float is outside the finite f64 range");
  return std::optional<double>(negative ? -value : value);
}

Scalar text_scalar(std::string_view s) { return Scalar::string(Text::copy_unchecked(s)); }

// Unicode White_Space at both ends of a plain scalar is not its text.
std::string_view yaml_trim_white_space(std::string_view s) {
  auto space_at_front = [](std::string_view t) -> std::size_t {
    const auto c = static_cast<unsigned char>(t.front());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    const std::string_view spaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                       "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                       "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    for (std::string_view w : spaces)
      if (t.starts_with(w)) return w.size();
    return 0;
  };
  auto space_at_back = [](std::string_view t) -> std::size_t {
    const auto c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    const std::string_view spaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                       "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                       "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    for (std::string_view w : spaces)
      if (t.ends_with(w)) return w.size();
    return 0;
  };
  while (!s.empty())
    if (std::size_t n = space_at_front(s)) s.remove_prefix(n);
    else break;
  while (!s.empty())
    if (std::size_t n = space_at_back(s)) s.remove_suffix(n);
    else break;
  return s;
}

// A plain scalar resolved: null, boolean, integer, float, else its text.
Result<Scalar> plain_scalar(std::string_view raw, uint64_t position) {
  const std::string_view s = yaml_trim_white_space(raw);
  if (s.empty() || s == "~" || yaml_iequals(s, "null")) return Scalar::null();
  if (std::optional<bool> b = yaml_boolean(s)) return Scalar::boolean(*b);
  KS_ASSIGN_OR_RETURN(std::optional<Scalar> integer, yaml_integer(s, position));
  if (integer) return std::move(*integer);
  if (s.find_first_of(".eE") != std::string_view::npos) {
    KS_ASSIGN_OR_RETURN(std::optional<double> real, yaml_float(s, position));
    if (real) return Scalar::f64(*real);
  }
  return text_scalar(s);
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// A scalar under a standard tag: the tag alone says how its text is read.
Result<Scalar> tagged_scalar(std::string_view tag, std::string_view s, uint64_t position) {
  if (tag == "!") return text_scalar(s);
  const std::string_view name = tag.substr(kTagPrefix.size());
  if (name == "str" || name == "timestamp") return text_scalar(s);
  if (name == "null") return Scalar::null();
  if (name == "bool") {
    if (std::optional<bool> b = yaml_boolean(s)) return Scalar::boolean(*b);
    return fail(position, "invalid YAML boolean");
  }
  if (name == "int") {
    KS_ASSIGN_OR_RETURN(std::optional<Scalar> integer, yaml_integer(s, position));
    if (integer) return std::move(*integer);
    return fail(position, "invalid YAML integer");
  }
  if (name == "float") {
    KS_ASSIGN_OR_RETURN(std::optional<double> real, yaml_float(s, position));
    if (real) return Scalar::f64(*real);
    return fail(position, "invalid YAML float");
  }
  if (name == "binary") {
    std::string compact;
    for (char c : s)
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\f') compact.push_back(c);
    std::optional<std::string> bytes =
        compact.size() % 4 == 0 ? auth::base64_decode(compact) : std::optional<std::string>();
    if (bytes) return Scalar::bytes(*bytes);
    return fail(position, "invalid YAML binary scalar");
  }
  return fail(position, "unsupported YAML core scalar tag");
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
  std::vector<uint64_t> key_positions;  // where each entry's key was attached
  std::optional<Scalar> key;
  uint64_t key_position = 0;
  std::string anchor;
  uint64_t nodes_before = 0;
  uint64_t position = 0;
};

struct Anchored {
  Scalar value;
  uint64_t nodes = 1;
  uint64_t depth = 0;  // levels an expansion opens below where it lands
};

// The levels a value spans: 0 for a leaf, one more for each container
// level. The reader's values are bounded by its hard nesting limit; the
// writer checks a value's depth before it writes anything.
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

// The depth of the deepest node below a value, the value itself at 0: an
// empty container holds none.
uint64_t node_depth(const Scalar& value) {
  uint64_t deepest = 0;
  bool any = false;
  auto below = [&](const Scalar& child) {
    any = true;
    deepest = std::max(deepest, node_depth(child));
  };
  if (is_sequence_value(value)) {
    for (const Scalar& item : value.serie_items()) below(item);
  } else if (scalar::is_mapping_kind(value.kind())) {
    for (const auto& [k, v] : value.mapping_pairs()) {
      below(k);
      below(v);
    }
  } else if (value.kind() == ScalarKind::Struct) {
    // A record's names are nodes of their own, one level down.
    for (const auto& [k, v] : value.record_entries()) below(v);
  }
  return any ? deepest + 1 : 0;
}

constexpr std::size_t kYamlFlowNestingLimit = 255;

class TreeBuilder {
 public:
  explicit TreeBuilder(const json::DocumentLimits& limits) : limits_(limits) {}

  Status count(uint64_t added, uint64_t position) {
    nodes_ = saturating_add(nodes_, added);
    if (nodes_ > limits_.node_limit_at(position)) return fail(position, "decoded node limit exceeded");
    return {};
  }

  // The open levels: every open container, and one more for each open
  // container under an application tag.
  uint64_t depth() const noexcept { return saturating_add(stack_.size(), tagged_open_); }

  // `levels`: the open levels once a container opens; `deepest`: the depth
  // of the deepest node it places, the root at 0. The hard bound keeps every
  // later walk of the tree (conversions, writers) shallow whatever max_depth
  // allows; max_depth bounds the nodes, so an empty container is at the
  // depth of its own node.
  Status check_depth(uint64_t levels, uint64_t deepest, uint64_t position) const {
    if (levels > kYamlHardNestingLimit) return fail(position, "YAML nesting exceeds the parser hard limit of 384");
    if (deepest > limits_.max_depth) return fail(position, "nesting depth limit exceeded");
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
    KS_TRY(check_depth(saturating_add(depth(), tagged ? 2 : 1), saturating_add(depth(), tagged ? 1 : 0), position));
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
      bool text_keys = true;
      for (const Pair& pair : frame.pairs) text_keys = text_keys && pair.first.kind() == ScalarKind::Utf8String;
      Result<Scalar> built = scalar::mapping_scalar_from_pairs(std::move(frame.pairs));
      if (!built) {
        // A repeated key is named where it was written; keys that are all
        // text make a record, so the repeat is a field name.
        const errors::Codec* codec = error_as<errors::Codec>(built.error());
        const uint64_t index = codec == nullptr ? 0 : codec->position;
        const uint64_t at = index < frame.key_positions.size() ? frame.key_positions[index] : frame.position;
        return fail(at, text_keys ? "record contains a duplicate field name" : "mapping contains a duplicate key");
      }
      value = std::move(*built);
    } else {
      value = scalar::serie_scalar_from_values(std::move(frame.items));
    }
    if (!frame.anchor.empty()) {
      anchors_[frame.anchor] = Anchored{value, nodes_ - frame.nodes_before, value_depth(value)};
    }
    return add(std::move(value), position);
  }

  Status leaf(Scalar value, bool tagged, std::string_view anchor, uint64_t position) {
    KS_TRY(check_depth(saturating_add(depth(), tagged ? 1 : 0), saturating_add(depth(), tagged ? 1 : 0), position));
    KS_TRY(count(tagged ? 2 : 1, position));
    if (!anchor.empty()) anchors_[std::string(anchor)] = Anchored{value, tagged ? uint64_t{2} : uint64_t{1}, 0};
    return add(std::move(value), position);
  }

  // An expansion counts every node it copies and the levels it opens, so
  // nested aliases that multiply a tree stop at the node limit.
  Status alias(std::string_view anchor, uint64_t position) {
    auto found = anchors_.find(std::string(anchor));
    if (found == anchors_.end()) return fail(position, "unknown YAML anchor");
    KS_TRY(check_depth(saturating_add(depth(), found->second.depth),
                       saturating_add(depth(), node_depth(found->second.value)), position));
    KS_TRY(count(found->second.nodes, position));
    return add(found->second.value, position);
  }

  bool has_root() const { return root_.has_value(); }
  bool has_open_container() const { return !stack_.empty(); }
  Scalar take_root() { return std::move(*root_); }

 private:
  // A plain "<<" is its text, as a key too: no mapping is merged in.
  Status add(Scalar value, uint64_t position) {
    if (stack_.empty()) {
      if (root_) return fail(position, "document contains more than one root value");
      root_ = std::move(value);
      return {};
    }
    Frame& top = stack_.back();
    if (!top.mapping) {
      top.items.push_back(std::move(value));
    } else if (!top.key) {
      top.key = std::move(value);
      top.key_position = position;
    } else {
      top.pairs.emplace_back(std::move(*top.key), std::move(value));
      top.key_positions.push_back(top.key_position);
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

// The first byte sequence of the input that is no UTF-8 character, found
// before the parser sees it: the parser only ever reads well-formed text,
// and the refusal names the sequence's first byte.
struct InputFault {
  uint64_t offset = 0;
  std::string message;
};

// `bytes` continue the input at offset `base`. Answers how many leading
// bytes are whole, valid characters, and the fault that stops them. When
// the bytes do not end the input, a character cut at their end is left for
// the next call unless it could not end inside the byte limit.
std::pair<std::size_t, std::optional<InputFault>> check_utf8(std::string_view bytes, uint64_t base, uint64_t limit,
                                                             bool at_end) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t n = 1;
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
    else if (lead >= 0x80) return {i, InputFault{base + i, "invalid UTF-8 leading byte"}};
    if (n == 1) {
      ++i;
      continue;
    }
    if (saturating_add(base + i, n) > limit) return {i, InputFault{limit, "input byte limit exceeded"}};
    if (i + n > bytes.size()) {
      if (!at_end) return {i, std::nullopt};
      return {i, InputFault{base + i, "failed to fill whole buffer"}};
    }
    // The second byte's range depends on the lead (no overlong forms, no
    // surrogates, nothing above U+10FFFF); later ones are plain continuations.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    else if (lead == 0xED) high = 0x9F;
    else if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;
    for (std::size_t k = 1; k < n; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[i + k]);
      const bool ok = k == 1 ? byte >= low && byte <= high : byte >= 0x80 && byte <= 0xBF;
      if (!ok) {
        return {i, InputFault{base + i, "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index 0"}};
      }
    }
    i += n;
  }
  return {i, std::nullopt};
}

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
Result<std::vector<Scalar>> read_yaml_events(std::string_view text, const json::DocumentLimits& limits,
                                             bool single);

// The events that build nodes inside a document; any other event is
// nothing here.
Status node_event(TreeBuilder& builder, const yaml_event_t& e, uint64_t position) {
  switch (e.type) {
      case YAML_ALIAS_EVENT: KS_TRY(builder.alias(c_text(e.data.alias.anchor), position)); break;
      case YAML_SCALAR_EVENT: {
        std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        std::string_view tag = c_text(e.data.scalar.tag);
        const bool tagged = is_application_tag(tag);
        if (tagged) tag = {};
        Scalar leaf;
        if (!tag.empty()) {
          KS_ASSIGN_OR_RETURN(leaf, tagged_scalar(tag, value, position));
        } else if (e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
          KS_ASSIGN_OR_RETURN(leaf, plain_scalar(value, position));
        } else {
          leaf = text_scalar(value);
        }
        KS_TRY(builder.leaf(std::move(leaf), tagged, c_text(e.data.scalar.anchor), position));
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        std::string_view tag = c_text(e.data.sequence_start.tag);
        KS_TRY(container_tag(tag, "tag:yaml.org,2002:seq", position));
        KS_TRY(builder.open(false, is_application_tag(tag), e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE,
                             c_text(e.data.sequence_start.anchor), position));
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        std::string_view tag = c_text(e.data.mapping_start.tag);
        KS_TRY(container_tag(tag, "tag:yaml.org,2002:map", position));
        KS_TRY(builder.open(true, is_application_tag(tag), e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE,
                             c_text(e.data.mapping_start.anchor), position));
        break;
      }
      case YAML_SEQUENCE_END_EVENT: KS_TRY(builder.close(false, position)); break;
      case YAML_MAPPING_END_EVENT: KS_TRY(builder.close(true, position)); break;
    default: break;
  }
  return {};
}



// The byte offset of the character at `index` (the parser counts its marks
// in characters).
uint64_t byte_offset_of_character(std::string_view text, uint64_t index) {
  uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == index) return i;
    ++seen;
  }
  return text.size();
}

// Failures name the byte where they were found; the input limit names
// itself.
Result<std::vector<Scalar>> read_yaml_stream(std::string_view text, const json::DocumentLimits& limits,
                                             bool single) {
  if (text.size() <= limits.max_input_bytes) {
    // Offsets of the input's own faults are bytes already.
    if (auto [valid, fault] = check_utf8(text, 0, limits.max_input_bytes, true); fault) {
      return fail(fault->offset, fault->message);
    }
  }
  Result<std::vector<Scalar>> read = read_yaml_events(text, limits, single);
  if (read) return read;
  const errors::Codec* codec = error_as<errors::Codec>(read.error());
  if (codec == nullptr || codec->reason.view() == "input byte limit exceeded") return read;
  return Error::codec(codec->format, byte_offset_of_character(text, codec->position),
                      Text::copy_unchecked(codec->reason.view()));
}

Result<std::vector<Scalar>> read_yaml_events(std::string_view text, const json::DocumentLimits& limits,
                                             bool single) {
  if (text.size() > limits.max_input_bytes) return fail(limits.max_input_bytes, "input byte limit exceeded");
  Parser parser;
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
  std::vector<Scalar> documents;
  std::optional<TreeBuilder> builder;
  std::optional<uint64_t> trailing_at;  // where a second document began
  Event event;
  for (;;) {
    if (!event.next(parser.get())) return parser_error(parser.get());
    const yaml_event_t& e = event.get();
    const uint64_t position = e.start_mark.index;
    switch (e.type) {
      case YAML_STREAM_START_EVENT: break;
      case YAML_STREAM_END_EVENT:
        if (single && documents.empty()) return fail(0, "expected one YAML document");
        return documents;
      case YAML_DOCUMENT_START_EVENT:
        if (documents.size() >= limits.max_documents) return fail(position, "document limit exceeded");
        // A second document is read whole first: a failure inside it is
        // the one reported.
        if (single && !documents.empty()) trailing_at = position;
        builder.emplace(limits);
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (builder && builder->has_open_container()) return fail(position, "unterminated YAML container");
        if (trailing_at) return fail(*trailing_at, "expected one YAML document but found trailing data");
        if (builder && builder->has_root()) documents.push_back(builder->take_root());
        builder.reset();
        break;
      default: KS_TRY(node_event(*builder, e, position)); break;
    }
  }
}

// Documents read from a byte source as the parser asks for its bytes. The
// parser counts its marks in characters; where multi-byte characters began
// is kept, so that failures name byte offsets.
class StreamedYamlDocuments final : public YamlDocumentStream {
 public:
  StreamedYamlDocuments(std::unique_ptr<coding::ByteSource> source, const json::DocumentLimits& limits)
      : source_(std::move(source)), limits_(limits) {
    yaml_parser_set_input(parser_.get(), &StreamedYamlDocuments::fill, this);
    yaml_parser_set_encoding(parser_.get(), YAML_UTF8_ENCODING);
  }

  Result<std::optional<Scalar>> next() override {
    if (finished_) return std::optional<Scalar>();
    Result<std::optional<Scalar>> got = pull();
    if (!got) {
      finished_ = true;
      if (input_reported_) return std::move(got).error();  // its offset is a byte offset already
      return byte_positioned(std::move(got).error());
    }
    if (!*got) finished_ = true;
    return got;
  }

 private:
  static int fill(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
    auto* self = static_cast<StreamedYamlDocuments*>(data);
    *size_read = 0;
    // A character cut at the end of the last read waits at the front.
    std::memcpy(buffer, self->carry_.data(), self->carry_.size());
    std::size_t held = self->carry_.size();
    self->carry_.clear();
    for (;;) {
      const uint64_t read_so_far = self->delivered_ + held;
      const uint64_t left = self->limits_.max_input_bytes - std::min(read_so_far, self->limits_.max_input_bytes);
      // Past the budget one byte more is asked for, to tell an input at the
      // budget from a longer one.
      const std::size_t room = std::min(size, kYamlReadPiece) - held;
      const std::size_t want = left == 0 ? 1 : static_cast<std::size_t>(std::min<uint64_t>(left, room));
      Result<uint64_t> got = self->source_->read(std::span<char>(reinterpret_cast<char*>(buffer) + held, want));
      if (!got) {
        self->input_failure_ = std::move(got).error();
        return 0;
      }
      if (*got > 0 && left == 0) {
        self->input_failure_ = fail(self->limits_.max_input_bytes, "input byte limit exceeded");
        return 0;
      }
      const std::size_t total = held + static_cast<std::size_t>(*got);
      const std::string_view bytes(reinterpret_cast<const char*>(buffer), total);
      auto [valid, fault] = check_utf8(bytes, self->delivered_, self->limits_.max_input_bytes, *got == 0);
      if (fault) {
        self->input_failure_ = fail(fault->offset, fault->message);
        return 0;
      }
      self->carry_.assign(bytes.substr(valid));
      if (valid == 0 && *got > 0) {
        held = total;  // only part of a character so far: read on
        self->carry_.clear();
        continue;
      }
      self->note_characters(bytes.substr(0, valid));
      self->delivered_ += valid;
      *size_read = valid;
      return 1;
    }
  }

  void note_characters(std::string_view bytes) {
    for (char c : bytes) {
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
        ++continuations_;
        continue;
      }
      if (shifts_.empty() ? continuations_ != 0 : shifts_.back().second != continuations_) {
        shifts_.emplace_back(characters_, continuations_);
      }
      ++characters_;
    }
  }

  // The byte offset of the character at `index`.
  uint64_t byte_of(uint64_t index) const {
    auto after = std::upper_bound(shifts_.begin(), shifts_.end(), index,
                                  [](uint64_t i, const std::pair<uint64_t, uint64_t>& s) { return i < s.first; });
    return after == shifts_.begin() ? index : index + std::prev(after)->second;
  }

  Error byte_positioned(Error error) const {
    const errors::Codec* codec = error_as<errors::Codec>(error);
    if (codec == nullptr || codec->reason.view() == "input byte limit exceeded") return error;
    return Error::codec(codec->format, byte_of(codec->position), Text::copy_unchecked(codec->reason.view()));
  }

  Result<std::optional<Scalar>> pull() {
    for (;;) {
      const bool stepped = event_.next(parser_.get());
      // What the input refused stands before anything the parser made of
      // the bytes before it.
      if (input_failure_) {
        input_reported_ = true;
        return std::move(*input_failure_);
      }
      if (!stepped) return parser_error(parser_.get());
      const yaml_event_t& e = event_.get();
      const uint64_t position = e.start_mark.index;
      switch (e.type) {
        case YAML_STREAM_START_EVENT: break;
        case YAML_STREAM_END_EVENT: return std::optional<Scalar>();
        case YAML_DOCUMENT_START_EVENT:
          if (documents_ >= limits_.max_documents) return fail(position, "document limit exceeded");
          ++documents_;
          builder_.emplace(limits_);
          break;
        case YAML_DOCUMENT_END_EVENT: {
          std::optional<Scalar> root;
          if (builder_ && builder_->has_open_container()) return fail(position, "unterminated YAML container");
          if (builder_ && builder_->has_root()) root = builder_->take_root();
          builder_.reset();
          if (root) return root;
          break;
        }
        default: KS_TRY(node_event(*builder_, e, position)); break;
      }
    }
  }

  Parser parser_;
  Event event_;
  std::unique_ptr<coding::ByteSource> source_;
  json::DocumentLimits limits_;
  std::optional<TreeBuilder> builder_;
  std::optional<Error> input_failure_;
  std::vector<std::pair<uint64_t, uint64_t>> shifts_;  // (character, continuation bytes before it)
  uint64_t characters_ = 0;
  uint64_t continuations_ = 0;
  std::string carry_;  // the first bytes of a character cut by a read
  uint64_t delivered_ = 0;
  uint64_t documents_ = 0;
  bool finished_ = false;
  bool input_reported_ = false;
};

}  // namespace

Result<Scalar> parse_yaml_document(std::string_view text, const json::DocumentLimits& limits) {
  KS_ASSIGN_OR_RETURN(std::vector<Scalar> documents, read_yaml_stream(text, limits, true));
  return std::move(documents.front());
}

Result<std::vector<Scalar>> parse_yaml_documents(std::string_view text, const json::DocumentLimits& limits) {
  return read_yaml_stream(text, limits, false);
}

std::unique_ptr<YamlDocumentStream> open_yaml_document_stream(std::unique_ptr<coding::ByteSource> source,
                                                              const json::DocumentLimits& limits) {
  return std::make_unique<StreamedYamlDocuments>(std::move(source), limits);
}

// ---- Writing --------------------------------------------------------------------------

namespace {

Error write_fail(std::string_view reason) {
  return Error::codec(Word::from_static("yaml"), 0, Text::copy_unchecked(reason));
}

// Readers take a key without "? " only when it spans at most 1,024
// characters; longer keys are written as explicit keys.
constexpr std::size_t kLongestImplicitKey = 1000;

bool is_reserved_word(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return is_one_of(lower, {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "nan", "inf"});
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

// "\u" and four lower-case hexadecimal digits, as in JSON.
void unicode_escape(std::string& out, uint32_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

// Double-quoted with JSON's escapes. DEL and the C1 controls (U+0080 to
// U+009F) are escaped too: YAML readers refuse them raw, and read U+0085
// raw as a line break; so are the line and paragraph separators.
void write_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet written
  auto flush = [&](std::size_t end) {
    out.append(s.substr(run, end - run));
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    const char* replacement = nullptr;
    switch (byte) {
      case '"': replacement = "\\\""; break;
      case '\\': replacement = "\\\\"; break;
      case '\b': replacement = "\\b"; break;
      case '\t': replacement = "\\t"; break;
      case '\n': replacement = "\\n"; break;
      case '\f': replacement = "\\f"; break;
      case '\r': replacement = "\\r"; break;
      default: break;
    }
    if (replacement != nullptr) {
      flush(i);
      out.append(replacement);
      run = i + 1;
    } else if (byte < 0x20 || byte == 0x7F) {
      flush(i);
      unicode_escape(out, byte);
      run = i + 1;
    } else if (byte == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      flush(i);
      unicode_escape(out, static_cast<unsigned char>(s[i + 1]));
      run = i + 2;
      ++i;
    } else if (byte == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are line breaks to YAML 1.1 readers: raw, they
      // would fold the spaces around them away.
      flush(i);
      unicode_escape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      run = i + 3;
      i += 2;
    }
  }
  flush(s.size());
  out.push_back('"');
}

void write_string(std::string& out, std::string_view s) {
  if (plain_safe(s)) {
    out.append(s);
    return;
  }
  write_quoted(out, s);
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
    KS_ASSIGN_OR_RETURN(LeafText leaf, leaf_text(value, "yaml"));
    if (scalar::is_byte_kind(kind) || kind == ScalarKind::Geometry || kind == ScalarKind::Geography) {
      // Bytes (a geometry's are its WKB) are their base64 text under the
      // binary tag, so they read back as bytes.
      out.append("!!binary ");
      write_quoted(out, leaf.text);
    } else if (leaf.is_string && !is_date_leaf(kind, leaf.text)) {
      write_string(out, leaf.text);
    } else {
      // A date is written plain, so that it reads back as a date.
      out.append(leaf.text);
    }
  }
  return {};
}

// Keys written in place; any other key (decimals, temporals, bytes,
// geometries, containers, variants) is written after "? ".
bool is_simple_key(const Scalar& key) {
  const ScalarKind kind = key.kind();
  if (scalar::is_decimal_kind(kind) || scalar::is_temporal_count_kind(kind) || scalar::is_byte_kind(kind)) return false;
  switch (kind) {
    case ScalarKind::Interval:
    case ScalarKind::Geometry:
    case ScalarKind::Geography:
    case ScalarKind::Struct:
    case ScalarKind::Variant: return false;
    default: return !scalar::is_serie_kind(kind) && !scalar::is_mapping_kind(kind);
  }
}

// Calls `each(key_writer, value, key)` for every entry of a map or record;
// `key` is null for a record's field name.
template <class Each>
Status for_entries(const Scalar& table, Each&& each) {
  if (table.kind() == ScalarKind::Struct) {
    for (const auto& [name, v] : table.record_entries()) {
      KS_TRY(each([&](std::string& out) -> Status { write_string(out, name.view()); return {}; }, v,
                  static_cast<const Scalar*>(nullptr)));
    }
    return {};
  }
  for (const auto& [k, v] : table.mapping_pairs()) {
    KS_TRY(each([&](std::string& out) { return write_leaf(out, k); }, v, &k));
  }
  return {};
}

Status write_block(std::string& out, const Scalar& value, std::size_t column, std::size_t width);

Status write_flow(std::string& out, const Scalar& raw) {
  std::optional<Scalar> decoded;
  KS_ASSIGN_OR_RETURN(const Scalar* resolved, unwrap_variant(raw, decoded));
  const Scalar& value = *resolved;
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
    KS_TRY(for_entries(value, [&](auto&& key, const Scalar& v, const Scalar* key_value) -> Status {
      if (!first) out.append(", ");
      first = false;
      if (key_value != nullptr && !is_simple_key(*key_value)) {
        out.append("? ");
        KS_TRY(write_flow(out, *key_value));
        out.append(" : ");
        return write_flow(out, v);
      }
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
    for (const Scalar& raw : value.serie_items()) {
      std::optional<Scalar> decoded;
      KS_ASSIGN_OR_RETURN(const Scalar* resolved, unwrap_variant(raw, decoded));
      const Scalar& item = *resolved;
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
  return for_entries(value, [&](auto&& key, const Scalar& raw, const Scalar* key_value) -> Status {
    std::optional<Scalar> decoded;
    KS_ASSIGN_OR_RETURN(const Scalar* resolved, unwrap_variant(raw, decoded));
    const Scalar& v = *resolved;
    line_start();
    std::string key_text;
    if (key_value != nullptr && !is_simple_key(*key_value)) {
      // "? ", the key as a sequence item would be, then ":" on a line of
      // its own at the mapping's indentation. A variant key is such a key
      // whatever it decodes to.
      std::optional<Scalar> decoded_key;
      KS_ASSIGN_OR_RETURN(const Scalar* complex_key, unwrap_variant(*key_value, decoded_key));
      out.append("? ");
      if (is_block(*complex_key)) {
        KS_TRY(write_block(out, *complex_key, column + 2, width));
      } else {
        KS_TRY(write_flow(out, *complex_key));
        out.push_back('\n');
      }
      out.append(column, ' ');
    } else {
      KS_TRY(key(key_text));
      if (key_text.size() > kLongestImplicitKey) {
        out.append("? ");
        out.append(key_text);
        out.push_back('\n');
        out.append(column, ' ');
      } else {
        out.append(key_text);
      }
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

Result<std::string> write_yaml(const Scalar& root, std::optional<uint8_t> indent) {
  if (value_depth(root) > json::kWriterNestingLimit) return write_fail("nesting depth limit exceeded while encoding");
  std::optional<Scalar> decoded;
  KS_ASSIGN_OR_RETURN(const Scalar* resolved, unwrap_variant(root, decoded));
  const Scalar& tree = *resolved;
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
