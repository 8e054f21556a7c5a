/*
 * Moves a scalar toward the kind a target type asks for. coerce_value_kind picks the route from
 * the target type and the value's kind: variants are decoded by a visitor that builds scalars on a
 * stack, binary and string targets take the value's bytes or text, maps are made from structs, and
 * the remaining targets are parsed from trimmed text. An empty answer means that no replacement
 * was made, either because the value already fits or because there is no route; an error comes
 * from a decoder, parser or constructor that refused. The result can be wider than the target, so
 * its kind must not be assumed to match.
 */
#include "kestrum/value/canonical/coerce.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "kestrum/decimal/decimal.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/leaf/string_value.h"
#include "kestrum/string/unicode.h"
#include "kestrum/temporal/text.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/variant/reader.h"
#include "kestrum/wkb/wkb.h"

namespace kestrum::value {

using datatype::DataTypeKindTag;
using int256::int128;
using int256::uint128;
using scalar::ScalarKind;

namespace {

// Drops Unicode white space from both ends; text made only of it comes back empty.
std::string_view trim_unicode_space(std::string_view text) {
  // Printable ASCII at both ends (an ASCII byte is always a character of
  // its own): nothing to trim.
  auto printable = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!unicode::is_whitespace(unicode::next_char(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  // Characters are decoded forwards, so the end is found by remembering the offset after the last
  // one that is not space. In " a b " start is 1 and end moves to 2, then to 4, which leaves "a
  // b".
  for (std::size_t pos = start; pos < text.size();) {
    if (!unicode::is_whitespace(unicode::next_char(text, pos))) end = pos;
  }
  return text.substr(start, end - start);
}

// Folds ASCII letters of `text` only; `lower` must already be in lower case or nothing with a
// capital can match.
bool equals_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and one or more decimal digits: a signed 128-bit value,
// or, above its maximum, an unsigned 128-bit one.
std::optional<Scalar> integer_from_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint128 magnitude = 0;
  const uint128 max = ~uint128{0};
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    uint128 digit = static_cast<uint128>(c - '0');
    // Tests before multiplying, so the magnitude cannot wrap. With a maximum of 255, 25 followed
    // by 6 would be refused, as (255 - 6) / 10 is 24, while 25 followed by 5 would pass.
    if (magnitude > (max - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  const uint128 signed_max = max >> 1;
  if (negative) {
    // The negative range reaches one further than the positive one. A magnitude of 2^127 is
    // allowed here, and subtracting it from zero in unsigned arithmetic gives the bit pattern of
    // the smallest signed value without signed overflow.
    if (magnitude > signed_max + 1) return std::nullopt;
    return Scalar::i128(static_cast<int128>(uint128{0} - magnitude));
  }
  if (magnitude > signed_max) return Scalar::u128(magnitude);
  return Scalar::i128(static_cast<int128>(magnitude));
}

// Checks the whole spelling by hand before converting, because strtod alone would also take
// hexadecimal floats, leading space and a valid prefix of bad text. "1.", ".5" and "+2e-3" pass;
// ".", "1e" and "0x10" do not.
std::optional<Scalar> float_from_text(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // One fixed quiet NaN for each spelling; a sign in front is accepted and dropped.
  if (equals_folded(body, "nan")) return Scalar::f64(std::bit_cast<double>(uint64_t{0x7FF8000000000000}));
  if (equals_folded(body, "inf") || equals_folded(body, "infinity")) {
    return Scalar::f64(negative ? -HUGE_VAL : HUGE_VAL);
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise. The copy keeps the sign. An
  // exponent too large, as in "1e999", gives infinity and not a refusal.
  std::string copy(text);
  double v = std::strtod(copy.c_str(), nullptr);
  return Scalar::f64(v);
}

std::optional<ScalarKind> temporal_scalar_kind(DataTypeKindTag tag) {
  switch (tag) {
    case DataTypeKindTag::DateTime64: return ScalarKind::DateTime64;
    case DataTypeKindTag::Date32: return ScalarKind::Date32;
    case DataTypeKindTag::Date64: return ScalarKind::Date64;
    case DataTypeKindTag::Time32: return ScalarKind::Time32;
    case DataTypeKindTag::Time64: return ScalarKind::Time64;
    case DataTypeKindTag::Duration32: return ScalarKind::Duration32;
    case DataTypeKindTag::Duration64: return ScalarKind::Duration64;
    default: return std::nullopt;
  }
}

// The inverse of temporal_scalar_kind; a kind added to one switch must be added to the other, or
// its values can be read but not written, or the reverse.
std::optional<DataTypeKindTag> temporal_tag_of(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::DateTime64: return DataTypeKindTag::DateTime64;
    case ScalarKind::Date32: return DataTypeKindTag::Date32;
    case ScalarKind::Date64: return DataTypeKindTag::Date64;
    case ScalarKind::Time32: return DataTypeKindTag::Time32;
    case ScalarKind::Time64: return DataTypeKindTag::Time64;
    case ScalarKind::Duration32: return DataTypeKindTag::Duration32;
    case ScalarKind::Duration64: return DataTypeKindTag::Duration64;
    default: return std::nullopt;
  }
}

// Rounds toward negative infinity where "/" rounds toward zero: -1 over 86,400,000 gives -1, not
// 0. `b` must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<std::string> temporal_text_form(const Scalar& value) {
  scalar::TemporalValue t = value.temporal();
  if (value.kind() == ScalarKind::Date64) {
    // Date64 counts milliseconds and is written as a plain date, dropping the time within the day.
    // Flooring puts -1 ms on the day before the epoch. Day numbers outside 32 bits have no text.
    int64_t days = floor_div(t.count, 86'400'000);
    if (days < INT32_MIN || days > INT32_MAX) return std::nullopt;
    std::optional<Text> text = temporal::format_date_text(days);
    if (!text) return std::nullopt;
    return text->to_string();
  }
  std::optional<DataTypeKindTag> tag = temporal_tag_of(value.kind());
  if (!tag) return std::nullopt;
  std::optional<Text> text =
      temporal::format_temporal_text(temporal::TemporalValue{*tag, t.count, t.unit, timezone::Timezone(t.timezone)});
  if (!text) return std::nullopt;
  return text->to_string();
}

// Builds a scalar from the calls of the variant walk.
class ScalarBuilder final : public variant::VariantVisitor {
 public:
  void null() override { put(Scalar::null()); }
  void boolean(bool v) override { put(Scalar::boolean(v)); }
  // The walk hands over each integer as 64 bits; the tag restores its stored width, so an Int8
  // stays an i8 scalar.
  void integer(variant::VariantPrimitive p, int64_t v) override {
    switch (p) {
      case variant::VariantPrimitive::Int8: put(Scalar::i8(static_cast<int8_t>(v))); break;
      case variant::VariantPrimitive::Int16: put(Scalar::i16(static_cast<int16_t>(v))); break;
      case variant::VariantPrimitive::Int32: put(Scalar::i32(static_cast<int32_t>(v))); break;
      default: put(Scalar::i64(v)); break;
    }
  }
  void float64(double v) override { put(Scalar::f64(v)); }
  void float32(float v) override { put(Scalar::f32(v)); }
  void decimal(variant::VariantPrimitive p, __int128 c, uint8_t scale) override {
    int8_t s = static_cast<int8_t>(scale);
    switch (p) {
      case variant::VariantPrimitive::Decimal4: put(Scalar::d32(static_cast<int32_t>(c), s)); break;
      case variant::VariantPrimitive::Decimal8: put(Scalar::d64(static_cast<int64_t>(c), s)); break;
      default: put(Scalar::d128(c, s)); break;
    }
  }
  // Timestamps with a zone become UTC values, the Ntz forms carry no zone. The tag also sets the
  // unit, microseconds or nanoseconds; the count itself is passed on unchanged.
  void temporal(variant::VariantPrimitive p, int64_t v) override {
    using P = variant::VariantPrimitive;
    switch (p) {
      case P::Date: put(Scalar::temporal(ScalarKind::Date32, v, TimeUnit::Day)); break;
      case P::Timestamp:
        put(Scalar::temporal(ScalarKind::DateTime64, v, TimeUnit::Microsecond, timezone::UTC.id()));
        break;
      case P::TimestampNtz: put(Scalar::temporal(ScalarKind::DateTime64, v, TimeUnit::Microsecond)); break;
      case P::TimestampNanos:
        put(Scalar::temporal(ScalarKind::DateTime64, v, TimeUnit::Nanosecond, timezone::UTC.id()));
        break;
      case P::TimestampNanosNtz: put(Scalar::temporal(ScalarKind::DateTime64, v, TimeUnit::Nanosecond)); break;
      default: put(Scalar::temporal(ScalarKind::Time64, v, TimeUnit::Microsecond)); break;
    }
  }
  void binary(std::string_view b) override { put(Scalar::bytes(b)); }
  void string(std::string_view s) override { put(Scalar::string(Text::copy_unchecked(s))); }
  void uuid(std::span<const uint8_t, 16> b) override {
    uuid::UuidBytes bytes;
    std::copy(b.begin(), b.end(), bytes.begin());
    put(Scalar::uuid(bytes));
  }
  // Opens a frame that collects what follows. For {"a": [1]} the object frame notes the name "a",
  // an array frame takes the 1, and end_array closes it into one value that lands beside "a" in
  // the object frame.
  void begin_object(uint64_t) override { frames_.push_back(Frame{true, {}, {}}); }
  void field(std::string_view name) override { frames_.back().names.push_back(Text::copy_unchecked(name)); }
  void end_object() override {
    // The frame is popped before its record is put, so that the record lands in the parent and not
    // in itself.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    std::vector<scalar::OwnedNamedValue> entries;
    entries.reserve(frame.items.size());
    for (std::size_t i = 0; i < frame.items.size(); ++i) {
      // Pairs names and items by index, which relies on one field call before each value of an
      // object.
      entries.emplace_back(std::move(frame.names[i]), std::move(frame.items[i]));
    }
    Result<Scalar> record = scalar::record_scalar_from_fields(std::move(entries));
    if (!record) {
      // A callback cannot stop the walk, so the first error is kept for take() and a null fills
      // the slot, which keeps the parent's names and items in step.
      if (!error_) error_.emplace(std::move(record.error()));
      put(Scalar::null());
      return;
    }
    put(std::move(*record));
  }
  void begin_array(uint64_t) override { frames_.push_back(Frame{false, {}, {}}); }
  void end_array() override {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    put(scalar::serie_scalar_from_values(std::move(frame.items)));
  }

  // Call once, after the walk: it moves the result or the error out. An error wins over whatever
  // was built.
  Result<Scalar> take() {
    if (error_) return std::move(*error_);
    return std::move(result_);
  }

 private:
  // One open object or array; `names` stays empty for an array.
  struct Frame {
    bool object;
    std::vector<Scalar> items;
    std::vector<Text> names;
  };
  // With no frame open the value is the root, otherwise it joins the innermost container.
  void put(Scalar s) {
    if (frames_.empty()) {
      result_ = std::move(s);
    } else {
      frames_.back().items.push_back(std::move(s));
    }
  }
  std::vector<Frame> frames_;
  Scalar result_;
  std::optional<Error> error_;
};

}  // namespace

std::string uri_text(const scalar::UriParts& uri) {
  std::string out(uri.scheme.view());
  out.push_back(':');
  if (uri.has_authority) out.append("//").append(uri.authority.view());
  out.append(uri.path.view());
  if (uri.query) out.append("?").append(uri.query->view());
  if (uri.fragment) out.append("#").append(uri.fragment->view());
  return out;
}

std::string version_text(const scalar::Version& v) {
  // A zero patch is left out: 3.11.0 is written "3.11" and 3.11.2 in full.
  if (v.patch == 0) return fmt::format("{}.{}", v.major, v.minor);
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

Result<Scalar> decode_variant_exact(std::string_view metadata, std::string_view value) {
  ScalarBuilder builder;
  // A malformed variant returns here, and what the builder had gathered is dropped.
  KS_TRY(variant::walk_variant_exact(metadata, value, builder));
  return builder.take();
}

// The raw content of a value: payload bytes, WKB for geometries, the sixteen bytes of a UUID and
// not its 36-character spelling, or the bytes of text. Numbers, for example, give nothing unless
// they have a text payload.
std::optional<std::string> scalar_as_bytes(const Scalar& value) {
  ScalarKind kind = value.kind();
  if (scalar::is_byte_kind(kind) || kind == ScalarKind::Geometry || kind == ScalarKind::Geography) {
    return std::string(value.byte_payload());
  }
  if (kind == ScalarKind::Uuid) {
    uuid::UuidBytes b = value.uuid_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) return std::string(*text);
  return std::nullopt;
}

std::optional<std::string> scalar_text_form(const Scalar& value) {
  ScalarKind kind = value.kind();
  if (kind == ScalarKind::Boolean) return std::string(value.as_bool() ? "true" : "false");
  // UInt128 is kept out because its upper half does not fit the signed 128-bit value read below.
  if (scalar::is_integer_kind(kind) && kind != ScalarKind::UInt128) {
    // Plain decimal digits, a minus in front of a negative.
    int256::int128 v = value.as_i128();
    // Takes the fast path for values that fit a signed or an unsigned 64-bit integer; wider ones
    // fall through to the general display. Twenty characters is the longest output, so the buffer
    // is large enough.
    if (v >= INT64_MIN && v <= int256::int128(UINT64_MAX)) {
      char digits[24];
      std::to_chars_result r = v < 0 ? std::to_chars(digits, digits + sizeof digits, int64_t(v))
                                     : std::to_chars(digits, digits + sizeof digits, uint64_t(v));
      return std::string(digits, r.ptr);
    }
  }
  if (scalar::is_integer_kind(kind) || scalar::is_float_kind(kind) || scalar::is_decimal_kind(kind)) {
    return scalar::scalar_payload_display(value);
  }
  if (scalar::is_temporal_count_kind(kind)) return temporal_text_form(value);
  if (kind == ScalarKind::Uuid) return uuid::format_uuid_text(value.uuid_bytes()).to_string();
  if (kind == ScalarKind::Version) return version_text(value.version_value());
  if (kind == ScalarKind::Url || kind == ScalarKind::Urn) return uri_text(value.uri());
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) return std::string(*text);
  return std::nullopt;
}

Result<std::optional<Scalar>> coerce_value_kind(const DataType& type, const Scalar& value) {
  using Out = std::optional<Scalar>;
  // Same type already: nothing to replace.
  if (type.id() == scalar::scalar_datatype_id(value)) return Out();
  ScalarKind kind = value.kind();
  if (kind == ScalarKind::Variant) {
    // The decoded scalar is returned as it is, not fitted to `type`: a variant holding an Int8
    // gives an i8 even when the target is a string.
    KS_ASSIGN_OR_RETURN(Scalar decoded, decode_variant_exact(value.variant_metadata(), value.variant_value()));
    return Out(std::move(decoded));
  }
  if (type.is_binary()) {
    if (scalar::is_byte_kind(kind)) return Out();
    std::optional<std::string> bytes = scalar_as_bytes(value);
    if (!bytes) return Out();
    return Out(Scalar::bytes(*bytes));
  }
  if (type.is_string()) {
    if (scalar::is_string_kind(kind)) return Out();
    auto [leaf, width] = *type.string_leaf();
    auto layout = static_cast<string::StringLayout>(leaf);
    if (scalar::is_byte_kind(kind)) {
      // Bytes become text only through this call, whose refusal is passed on as an error instead
      // of an empty answer.
      KS_ASSIGN_OR_RETURN(Text text, string::string_value_from_bytes(layout, width, value.byte_payload()));
      bool bounded = string::is_bounded_shape(string::string_shape(layout));
      // Finds the scalar kind by adding the layout's number to Utf8String, so the string kinds
      // must stay consecutive and in the order of StringLayout. The width is passed on for bounded
      // shapes only, otherwise 0.
      return Out(Scalar::string_of(static_cast<ScalarKind>(static_cast<int>(ScalarKind::Utf8String) + leaf),
                                   std::move(text), bounded ? width : 0));
    }
    // A geometry is written as the WKT text of its WKB bytes.
    if (kind == ScalarKind::Geometry || kind == ScalarKind::Geography) {
      KS_ASSIGN_OR_RETURN(Text wkt, wkb::wkb_to_wkt(value.byte_payload()));
      return Out(Scalar::string(std::move(wkt)));
    }
    std::optional<std::string> text = scalar_text_form(value);
    if (!text) return Out();
    // Written as a plain string scalar whatever layout the target has; the width taken from the
    // type is not applied on this route.
    return Out(Scalar::string(Text::copy_unchecked(*text)));
  }
  DataTypeKindTag tag = type.tag();
  if (tag == DataTypeKindTag::Map || tag == DataTypeKindTag::SortedMap) {
    // Only a struct turns into a map, with its field names as string keys.
    if (kind != ScalarKind::Struct) return Out();
    std::vector<std::pair<Scalar, Scalar>> pairs;
    for (const auto& [name, item] : value.record_entries()) pairs.emplace_back(Scalar::string(name), item);
    KS_ASSIGN_OR_RETURN(Scalar mapping, scalar::mapping_scalar_from_pairs(std::move(pairs)));
    return Out(std::move(mapping));
  }
  // From here on only text is converted. An integer value for a decimal target, for instance, gets
  // the empty answer.
  if (!scalar::is_string_kind(kind)) return Out();
  std::string_view text = trim_unicode_space(value.text_payload().view());
  // Accepts the two words in any ASCII case; "1" or "yes" gives the empty answer.
  if (tag == DataTypeKindTag::Boolean) {
    if (equals_folded(text, "true")) return Out(Scalar::boolean(true));
    if (equals_folded(text, "false")) return Out(Scalar::boolean(false));
    return Out();
  }
  // Not narrowed to the target: "300" for an 8-bit type comes back as a 128-bit 300. Text that is
  // no number gives the empty answer, whereas the temporal and decimal parsers below report an
  // error.
  if (type.is_integer()) return integer_from_text(text);
  if (type.is_floating()) return float_from_text(text);
  if (std::optional<ScalarKind> temporal_kind = temporal_scalar_kind(tag)) {
    KS_ASSIGN_OR_RETURN(temporal::TemporalValue parsed, temporal::parse_temporal_text(type, text));
    std::optional<ScalarKind> parsed_kind = temporal_scalar_kind(parsed.kind);
    // The kind follows what the parser found, and falls back to the target's kind only when the
    // parsed tag has no scalar counterpart.
    return Out(Scalar::temporal(parsed_kind.value_or(*temporal_kind), parsed.count, parsed.unit, parsed.zone.id()));
  }
  if (type.is_decimal()) {
    decimal::DecimalWidth width = tag == DataTypeKindTag::Decimal32   ? decimal::DecimalWidth::W32
                                  : tag == DataTypeKindTag::Decimal64 ? decimal::DecimalWidth::W64
                                  : tag == DataTypeKindTag::Decimal128 ? decimal::DecimalWidth::W128
                                                                       : decimal::DecimalWidth::W256;
    KS_ASSIGN_OR_RETURN(decimal::DecimalParameters params,
                        decimal::decimal_parameters(width, type.precision(), type.scale()));
    KS_ASSIGN_OR_RETURN(decimal::ParsedDecimal parsed, decimal::parse_decimal_text(params, text));
    // The parser answers in one of two widths, so text for a Decimal32 or Decimal64 target never
    // comes back as a d32 or d64 scalar. The scale is the parsed value's own.
    if (const auto* d = std::get_if<decimal::Decimal128>(&parsed)) return Out(Scalar::d128(d->coefficient, d->scale));
    const auto& d = std::get<decimal::Decimal256>(parsed);
    return Out(Scalar::d256(d.coefficient, d.scale));
  }
  return Out();
}

}  // namespace kestrum::value
