#include "kestrum/toml/document.h"

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
// TOML 1.1: times without seconds, "\e" and "\xHH" escapes, inline tables
// over several lines. The parser's other unreleased form, hexadecimal
// floats, is refused after parsing.
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/json/writer.h"
#include "kestrum/once/tables.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/timezone/calendar.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/value/value_tree.h"
#include "kestrum/yaml/leaf.h"

namespace kestrum::toml {
namespace {

using scalar::ScalarKind;
using Pair = std::pair<Scalar, Scalar>;
using scalar::TimeUnit;

// Tables and arrays nested deeper than this are refused by every reader.
constexpr uint64_t kNestingLimit = 64;
constexpr std::string_view kNestingMessage = "TOML nesting exceeds the parser hard limit of 64";

Error fail(uint64_t position, std::string_view reason) {
  return Error::codec(Word::from_static("toml"), position, Text::copy_unchecked(reason));
}

// The byte offset of a 1-based line and column (columns count code points).
uint64_t offset_of(std::string_view text, uint32_t line, uint32_t column) {
  uint64_t at = 0;
  for (uint32_t l = 1; l < line && at < text.size(); ++at)
    if (text[at] == '\n') ++l;
  for (uint32_t c = 1; c < column && at < text.size(); ++at)
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++c;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// Byte offsets of 1-based lines and columns in one text, each found from its
// line's start (indexed once) or from the last position found when that lies
// before it on the same line, as the items of an array do: a document's
// nodes cost time in proportion to the text, not to the text per node.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t at = 0; at < text.size(); ++at)
      if (text[at] == '\n') starts_.push_back(at + 1);
  }

  uint64_t offset(uint32_t line, uint32_t column) {
    if (line == 0) line = 1;
    if (line > starts_.size()) return text_.size();
    uint64_t at = starts_[line - 1];
    uint32_t c = 1;
    if (line == last_line_ && column >= last_column_) {
      at = last_at_;
      c = last_column_;
    }
    for (; c < column && at < text_.size() && text_[at] != '\n'; ++at)
      if ((static_cast<unsigned char>(text_[at]) & 0xC0) != 0x80) ++c;
    // A column past the line's end goes on into the next lines, as a walk
    // from the text's start would.
    for (; c < column && at < text_.size(); ++at)
      if ((static_cast<unsigned char>(text_[at]) & 0xC0) != 0x80) ++c;
    while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    last_line_ = line;
    last_column_ = column;
    last_at_ = at;
    return at;
  }

 private:
  std::string_view text_;
  std::vector<uint64_t> starts_;
  uint32_t last_line_ = 0;
  uint32_t last_column_ = 0;
  uint64_t last_at_ = 0;
};

struct Converter {
  std::string_view text;
  json::DocumentLimits limits;
  Positions positions{text};
  uint64_t nodes = 0;

  uint64_t where(const ::toml::node& node) {
    const ::toml::source_position begin = node.source().begin;
    return positions.offset(begin.line, begin.column);
  }

  // The fixed limit holds whatever the caller's depth allows, so a document
  // is read the same under every limit the callers pass. The caller's limit
  // bounds the nodes: a container places its members one level down, and an
  // empty one places none.
  Status check_level(const ::toml::node& node, uint64_t level, bool holds_members) {
    if (level > kNestingLimit) return fail(where(node), kNestingMessage);
    if (holds_members && level > limits.max_depth) return fail(where(node), "nesting depth limit exceeded");
    return {};
  }

  Result<Scalar> convert(const ::toml::node& node, uint64_t depth) {
    if (++nodes > limits.node_limit_at(where(node))) return fail(where(node), "decoded node limit exceeded");
    if (const ::toml::table* table = node.as_table()) {
      KS_TRY(check_level(node, depth + 1, !table->empty()));
      std::vector<Pair> pairs;
      pairs.reserve(table->size());
      for (const auto& [key, value] : *table) {
        // A key is a node of its own, counted before its value.
        const uint64_t key_at = positions.offset(key.source().begin.line, key.source().begin.column);
        if (++nodes > limits.node_limit_at(key_at)) {
          return fail(key_at, "decoded node limit exceeded");
        }
        KS_ASSIGN_OR_RETURN(Scalar item, convert(value, depth + 1));
        pairs.emplace_back(Scalar::string(Text::copy_unchecked(key.str())), std::move(item));
      }
      Result<Scalar> built = scalar::mapping_scalar_from_pairs(std::move(pairs));
      if (!built) return fail(where(node), "record contains a duplicate field name");
      return std::move(*built);
    }
    if (const ::toml::array* array = node.as_array()) {
      KS_TRY(check_level(node, depth + 1, !array->empty()));
      std::vector<Scalar> items;
      items.reserve(array->size());
      for (const ::toml::node& item : *array) {
        KS_ASSIGN_OR_RETURN(Scalar converted, convert(item, depth + 1));
        items.push_back(std::move(converted));
      }
      return scalar::serie_scalar_from_values(std::move(items));
    }
    if (const auto* s = node.as_string()) return Scalar::string(Text::copy_unchecked(s->get()));
    if (const auto* i = node.as_integer()) return Scalar::i64(i->get());
    if (const auto* f = node.as_floating_point()) {
      const uint64_t at = where(node);
      std::string_view written = text.substr(std::min<std::size_t>(at, text.size()));
      if (!written.empty() && (written.front() == '+' || written.front() == '-')) written.remove_prefix(1);
      if (written.starts_with("0x") || written.starts_with("0X")) return fail(at, "TOML has no hexadecimal floats");
      const double v = f->get();
      return Scalar::f64(std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v);
    }
    if (const auto* b = node.as_boolean()) return Scalar::boolean(b->get());
    if (const auto* d = node.as_date()) return Scalar::temporal(ScalarKind::Date32, days(d->get()), TimeUnit::Day);
    if (const auto* t = node.as_time()) {
      const ::toml::time& v = t->get();
      const auto [unit, per_second] = unit_of(v.nanosecond);
      const int64_t count = seconds_of_day(v) * per_second + v.nanosecond / (1'000'000'000 / per_second);
      const bool wide = unit == TimeUnit::Microsecond || unit == TimeUnit::Nanosecond;
      return Scalar::temporal(wide ? ScalarKind::Time64 : ScalarKind::Time32, count, unit);
    }
    if (const auto* dt = node.as_date_time()) {
      const ::toml::date_time& v = dt->get();
      const auto [unit, per_second] = unit_of(v.time.nanosecond);
      int64_t offset_seconds = 0;
      uint32_t zone = once::kNaiveZoneId;
      if (v.offset) {
        offset_seconds = int64_t{v.offset->minutes} * 60;
        if (offset_seconds > 86'399 || offset_seconds < -86'399) return fail(where(node), "TOML offset is not a timezone");
        zone = offset_seconds == 0 ? once::kUtcZoneId
                                   : static_cast<uint32_t>(int64_t{timezone::kFixedOffsetZeroHandle} + v.offset->minutes);
      }
      // The instant in UTC, in the unit the fraction needs.
      const int64_t seconds = days(v.date) * 86'400 + seconds_of_day(v.time) - offset_seconds;
      int64_t count = 0;
      if (__builtin_mul_overflow(seconds, per_second, &count) ||
          __builtin_add_overflow(count, int64_t{v.time.nanosecond} / (1'000'000'000 / per_second), &count)) {
        return fail(where(node), "TOML datetime exceeds its selected precision");
      }
      return Scalar::temporal(ScalarKind::DateTime64, count, unit, zone);
    }
    return fail(where(node), "TOML date-time is not one of the four forms");
  }

  static int64_t days(const ::toml::date& d) { return temporal::days_from_civil(d.year, d.month, d.day); }
  static int64_t seconds_of_day(const ::toml::time& t) {
    return (int64_t{t.hour} * 60 + t.minute) * 60 + t.second;
  }
  // The coarsest unit that holds the fraction exactly, with its counts per
  // second.
  static std::pair<TimeUnit, int64_t> unit_of(uint32_t nanosecond) {
    if (nanosecond == 0) return {TimeUnit::Second, 1};
    if (nanosecond % 1'000'000 == 0) return {TimeUnit::Millisecond, 1'000};
    if (nanosecond % 1'000 == 0) return {TimeUnit::Microsecond, 1'000'000};
    return {TimeUnit::Nanosecond, 1'000'000'000};
  }
};

constexpr std::string_view kIntegerRange = "TOML integer is outside the signed 64-bit range";
constexpr std::string_view kFloatRange = "TOML float is outside the f64 range";

bool number_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '+' ||
         c == '-' || c == '.';
}

// The number literal that ends where the parser stopped: [start, end).
std::pair<std::size_t, std::size_t> literal_before(std::string_view text, uint64_t stop) {
  std::size_t end = std::min<std::size_t>(stop, text.size());
  while (end > 0 && !number_byte(text[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && number_byte(text[start - 1])) --start;
  return {start, end};
}

enum class Refusal : uint8_t { Other, Integer, Float };

// The parser refuses integers it cannot hold in 64 bits, and float literals
// whose value its conversion cannot hold (overflow and underflow alike).
Refusal classify(std::string_view description) {
  const bool unrepresentable = description.find("is not representable in 64 bits") != std::string_view::npos;
  if (description.find("integer:") != std::string_view::npos &&
      (unrepresentable || description.find("exceeds length limit") != std::string_view::npos)) {
    return Refusal::Integer;
  }
  if (description.find("floating-point:") != std::string_view::npos &&
      (unrepresentable || description.find("could not be interpreted as a value") != std::string_view::npos)) {
    return Refusal::Float;
  }
  return Refusal::Other;
}

// The correctly rounded value of a decimal float literal with its
// underscores removed; nothing when the text is not one whole number.
std::optional<double> decimal_value(std::string_view literal) {
  std::string digits;
  for (char c : literal)
    if (c != '_') digits.push_back(c);
  if (digits.empty()) return std::nullopt;
  char* stop = nullptr;
  const double v = std::strtod(digits.c_str(), &stop);
  if (stop != digits.c_str() + digits.size()) return std::nullopt;
  return v;
}

// A float literal too small for a double reads as a zero of its sign; the
// literal is replaced in place, padded with spaces so that every later
// offset stays where it was. Only a literal with an exponent can underflow
// and the zero written has none, so each literal is replaced at most once.
bool zero_underflow(std::string& text, std::size_t start, std::size_t end, double value) {
  const std::string_view literal = std::string_view(text).substr(start, end - start);
  if (value != 0.0 || literal.find_first_of("eE") == std::string_view::npos) return false;
  std::string zero = std::signbit(value) ? "-0.0" : "0.0";
  if (zero.size() > literal.size()) return false;
  zero.append(literal.size() - zero.size(), ' ');
  text.replace(start, end - start, zero);
  return true;
}

}  // namespace

Result<Scalar> parse_toml_document(std::string_view text, const json::DocumentLimits& limits) {
  if (limits.max_documents == 0) return fail(0, "document limit exceeded");
  if (text.size() > limits.max_input_bytes) return fail(limits.max_input_bytes, "input byte limit exceeded");
  std::string mended;  // the text with underflowing floats replaced by zeros
  for (;;) {
    const std::string_view source = mended.empty() ? text : std::string_view(mended);
    ::toml::parse_result parsed = ::toml::parse(source);
    if (parsed) {
      Converter converter{text, limits};
      return converter.convert(parsed.table(), 0);
    }
    const ::toml::parse_error& error = parsed.error();
    const uint64_t position = offset_of(source, error.source().begin.line, error.source().begin.column);
    const std::string_view description = error.description();
    if (description.find("nested") != std::string_view::npos) return fail(position, kNestingMessage);
    const Refusal refusal = classify(description);
    if (refusal == Refusal::Other) return fail(position, description);
    const auto [start, end] = literal_before(source, position);
    if (refusal == Refusal::Integer) return fail(start, kIntegerRange);
    const std::optional<double> value = decimal_value(source.substr(start, end - start));
    if (!value) return fail(position, description);
    if (std::isinf(*value)) return fail(start, kFloatRange);
    if (mended.empty()) mended.assign(text);
    if (!zero_underflow(mended, start, end, *value)) return fail(position, description);
  }
}

// ---- Writing --------------------------------------------------------------------------

namespace {

Error write_fail(std::string_view reason) {
  return Error::codec(Word::from_static("toml"), 0, Text::copy_unchecked(reason));
}

bool is_table(const Scalar& v) { return yaml::is_table_value(v); }
bool is_array(const Scalar& v) { return yaml::is_sequence_value(v); }

void write_basic_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\b': out.append("\\b"); continue;
      case '\t': out.append("\\t"); continue;
      case '\n': out.append("\\n"); continue;
      case '\f': out.append("\\f"); continue;
      case '\r': out.append("\\r"); continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      out.append("\\u00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
}

// The entries of a map or record as (key text, value); a key that is not
// text is refused.
Result<std::vector<std::pair<std::string_view, const Scalar*>>> entries_of(const Scalar& table) {
  std::vector<std::pair<std::string_view, const Scalar*>> entries;
  if (table.kind() == ScalarKind::Struct) {
    for (const auto& [name, v] : table.record_entries()) entries.emplace_back(name.view(), &v);
    return entries;
  }
  for (const auto& [k, v] : table.mapping_pairs()) {
    std::optional<std::string_view> name = scalar::scalar_text(k);
    if (!name) return write_fail("TOML table keys must be strings");
    entries.emplace_back(*name, &v);
  }
  return entries;
}

bool toml_digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The length of "HH:MM:SS" with an optional fraction at the front of
// `text`, the fraction's trailing zeros (and a fraction of zeros) left out
// of `kept`; 0 when the text does not start so.
std::size_t toml_time_text(std::string_view text, std::string& kept) {
  if (!toml_digits_at(text, 0, 2) || text.size() < 8 || text[2] != ':' || !toml_digits_at(text, 3, 2) || text[5] != ':' ||
      !toml_digits_at(text, 6, 2)) {
    return 0;
  }
  std::size_t end = 8;
  if (end < text.size() && text[end] == '.') {
    std::size_t digits = end + 1;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == end + 1) return 0;
    std::size_t last = digits;
    while (last > end + 1 && text[last - 1] == '0') --last;
    kept.append(text.substr(0, 8));
    if (last > end + 1) kept.append(text.substr(end, last - end));
    return digits;
  }
  kept.append(text.substr(0, 8));
  return end;
}

// The TOML date, time or date-time value a temporal leaf's text stands for,
// written bare so that it reads back as that type: a date, a local time, a
// local date-time, or a date-time with "Z" or an offset. Any other text (a
// named zone's) stays a string.
std::optional<std::string> toml_date_time_text(ScalarKind kind, std::string_view text) {
  const bool date = toml_digits_at(text, 0, 4) && text.size() >= 10 && text[4] == '-' && toml_digits_at(text, 5, 2) &&
                    text[7] == '-' && toml_digits_at(text, 8, 2);
  if (kind == ScalarKind::Date32 || kind == ScalarKind::Date64) {
    if (date && text.size() == 10) return std::string(text);
    return std::nullopt;
  }
  std::string out;
  if (kind == ScalarKind::Time32 || kind == ScalarKind::Time64) {
    if (toml_time_text(text, out) == text.size()) return out;
    return std::nullopt;
  }
  if (kind != ScalarKind::DateTime64 || !date || text.size() < 11 || text[10] != 'T') return std::nullopt;
  out.append(text.substr(0, 11));
  const std::size_t used = toml_time_text(text.substr(11), out);
  if (used == 0) return std::nullopt;
  std::string_view zone = text.substr(11 + used);
  if (zone.empty() || zone == "Z" ||
      (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && toml_digits_at(zone, 1, 2) && zone[3] == ':' &&
       toml_digits_at(zone, 4, 2))) {
    out.append(zone);
    return out;
  }
  return std::nullopt;
}

// Containers past the readers' fixed nesting limit are refused, so that no
// document is written that cannot be read back.
Error write_nesting_fail() { return write_fail("TOML nesting exceeds the parser limit"); }

constexpr uint64_t kEncodingDepthBudget = 128;

bool fits_i64(const Scalar& value) {
  return value.is_negative_integer()
             ? value.as_i128() >= std::numeric_limits<int64_t>::min()
             : value.as_u128() <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
}

// The whole value is checked before a byte is written. `depth` counts
// containers: the root is 0, its entries' values 1; a container whose
// entries would lie past the readers' limit is refused even when empty.
Status check_value(const Scalar& value, uint64_t depth) {
  const ScalarKind kind = value.kind();
  if (kind == ScalarKind::Variant) {
    std::optional<Scalar> decoded;
    KS_ASSIGN_OR_RETURN(const Scalar* inner, yaml::unwrap_variant(value, decoded));
    return check_value(*inner, depth);
  }
  if (kind == ScalarKind::Null) return write_fail("TOML cannot represent null");
  if (scalar::is_integer_kind(kind)) {
    if (!fits_i64(value)) return write_fail("TOML integer exceeds i64");
    return {};
  }
  if (!is_array(value) && !is_table(value)) return {};
  if (scalar::is_mapping_kind(kind)) {
    for (const auto& [k, v] : value.mapping_pairs())
      if (!scalar::scalar_text(k)) return write_fail("TOML table keys must be strings");
  }
  const uint64_t inner = depth + 1;
  if (inner > kNestingLimit) return write_nesting_fail();
  if (inner > kEncodingDepthBudget) return write_fail("nesting depth limit exceeded while encoding");
  if (is_array(value)) {
    for (const Scalar& item : value.serie_items()) KS_TRY(check_value(item, inner));
    return {};
  }
  if (kind == ScalarKind::Struct) {
    for (const auto& [name, v] : value.record_entries()) KS_TRY(check_value(v, inner));
    return {};
  }
  for (const auto& [k, v] : value.mapping_pairs()) KS_TRY(check_value(v, inner));
  return {};
}

Status check_document(const Scalar& root) {
  if (!is_table(root)) return write_fail("TOML document root must be a record");
  if (scalar::is_mapping_kind(root.kind())) {
    // A root map is a record only when every key has a text; below the root
    // such a key is refused as a table key.
    for (const auto& [k, v] : root.mapping_pairs())
      if (!scalar::scalar_text(k)) return write_fail("TOML document root must be a record");
    for (const auto& [k, v] : root.mapping_pairs()) KS_TRY(check_value(v, 1));
    return {};
  }
  for (const auto& [name, v] : root.record_entries()) KS_TRY(check_value(v, 1));
  return {};
}

void repeat(std::string& out, const std::string& unit, uint64_t times) {
  for (uint64_t i = 0; i < times; ++i) out.append(unit);
}

// One value inline. Arrays are one line, or with an indent text one item
// per line, each item indented once per enclosing array and ended by ",";
// tables are inline tables with quoted keys and pass their own depth on.
Status write_inline(std::string& out, const Scalar& value, uint64_t depth, const std::string* unit) {
  const ScalarKind kind = value.kind();
  if (kind == ScalarKind::Variant) {
    std::optional<Scalar> decoded;
    KS_ASSIGN_OR_RETURN(const Scalar* inner, yaml::unwrap_variant(value, decoded));
    return write_inline(out, *inner, depth, unit);
  }
  if (is_array(value)) {
    const bool lines = unit != nullptr && yaml::container_size(value) > 0;
    out.push_back('[');
    if (lines) out.push_back('\n');
    bool first = true;
    for (const Scalar& item : value.serie_items()) {
      if (lines) {
        repeat(out, *unit, depth + 1);
      } else if (!first) {
        out.append(", ");
      }
      first = false;
      KS_TRY(write_inline(out, item, depth + 1, unit));
      if (lines) out.append(",\n");
    }
    if (lines) repeat(out, *unit, depth);
    out.push_back(']');
    return {};
  }
  if (is_table(value)) {
    KS_ASSIGN_OR_RETURN(auto entries, entries_of(value));
    out.push_back('{');
    bool first = true;
    for (const auto& [key, v] : entries) {
      if (!first) out.append(", ");
      first = false;
      write_basic_string(out, key);
      out.append(" = ");
      KS_TRY(write_inline(out, *v, depth, unit));
    }
    out.push_back('}');
    return {};
  }
  if (kind == ScalarKind::Null) return write_fail("TOML cannot represent null");
  if (kind == ScalarKind::Boolean) {
    out.append(value.as_bool() ? "true" : "false");
    return {};
  }
  if (scalar::is_integer_kind(kind)) {
    if (!fits_i64(value)) return write_fail("TOML integer exceeds i64");
    json::write_i128(out, value.as_i128());
    return {};
  }
  if (scalar::is_float_kind(kind)) {
    const double v = value.float_value();
    if (std::isnan(v)) out.append("nan");
    else if (std::isinf(v)) out.append(v < 0 ? "-inf" : "inf");
    else (void)json::write_json_f64(out, v);
    return {};
  }
  KS_ASSIGN_OR_RETURN(yaml::LeafText leaf, yaml::leaf_text(value, "toml"));
  if (leaf.is_string) {
    if (std::optional<std::string> bare = toml_date_time_text(kind, leaf.text)) {
      out.append(*bare);
      return {};
    }
    write_basic_string(out, leaf.text);
  } else {
    out.append(leaf.text);
  }
  return {};
}

}  // namespace

Result<std::string> write_toml(const Scalar& root, std::optional<uint8_t> indent,
                               std::optional<std::string> array_unit) {
  // A variant root is the value it decodes to, for the check and the writing.
  std::optional<Scalar> decoded;
  KS_ASSIGN_OR_RETURN(const Scalar* resolved, yaml::unwrap_variant(root, decoded));
  const Scalar& tree = *resolved;
  KS_TRY(check_document(tree));
  // The indent text: the caller's unit, else that many spaces (at most 16;
  // 0 still writes one item per line).
  if (!array_unit && indent) array_unit = std::string(std::min<std::size_t>(*indent, 16), ' ');
  const std::string* unit = array_unit ? &*array_unit : nullptr;
  KS_ASSIGN_OR_RETURN(auto entries, entries_of(tree));
  std::string out;
  for (const auto& [key, v] : entries) {
    write_basic_string(out, key);
    out.append(" = ");
    KS_TRY(write_inline(out, *v, 0, unit));
    out.push_back('\n');
  }
  return out;
}

Result<std::string> field_into_toml(const Field& field, std::optional<uint8_t> indent) {
  return write_toml(value::field_value_tree(field), indent);
}

}  // namespace kestrum::toml
