/*
 * Reads and writes the names of Iceberg primitive types and maps those types to and from the
 * library's datatypes. Names without parameters go through one table in both directions; decimal
 * and fixed have their own readers, which share the bracket and integer helpers. The two mappings
 * are not exact inverses: several datatypes fall onto one Iceberg type, and coming back yields a
 * single chosen datatype. Some types that can be read have no counterpart, and the mappings refuse
 * those with an error.
 */
#include "kestrum/iceberg/types.h"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "kestrum/datatype/builders.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/string/trim.h"

namespace kestrum::iceberg {
namespace {

using datatype::DataTypeKindTag;

struct PlainName {
  std::string_view name;
  IcebergKind kind;
};

// Serves both parsing and printing, so a name added here works in both. Each kind and each name
// occurs once, which keeps the round trip exact. Decimal and fixed are absent because their text
// depends on parameters.
constexpr std::array<PlainName, 16> kPlainNames{{
    {"boolean", IcebergKind::Boolean},
    {"int", IcebergKind::Int},
    {"long", IcebergKind::Long},
    {"float", IcebergKind::Float},
    {"double", IcebergKind::Double},
    {"date", IcebergKind::Date},
    {"time", IcebergKind::Time},
    {"timestamp", IcebergKind::Timestamp},
    {"timestamptz", IcebergKind::Timestamptz},
    {"timestamp_ns", IcebergKind::TimestampNs},
    {"timestamptz_ns", IcebergKind::TimestamptzNs},
    {"unknown", IcebergKind::Unknown},
    {"variant", IcebergKind::Variant},
    {"string", IcebergKind::String},
    {"uuid", IcebergKind::Uuid},
    {"binary", IcebergKind::Binary},
}};

Error type_parse_error(std::string reason) {
  return Error::parse(Word("iceberg type"), 0, Text::copy_unchecked(reason));
}

Error inexpressible(std::string reason) {
  return Error::invalid_data_type(Word("iceberg"), Text::copy_unchecked(reason));
}

IcebergPrimitiveType plain(IcebergKind kind) { return IcebergPrimitiveType{kind, 0, 0, 0}; }

// The part inside the brackets, when `rest` is bracketed by one of the pairs.
std::optional<std::string_view> inside(std::string_view rest, bool allow_square) {
  // Guards front and back against an empty view, and the length subtraction below against
  // wrapping.
  if (rest.size() < 2) return std::nullopt;
  char open = rest.front(), close = rest.back();
  bool round = open == '(' && close == ')';
  bool square = allow_square && open == '[' && close == ']';
  if (!round && !square) return std::nullopt;
  return rest.substr(1, rest.size() - 2);
}

Result<IcebergPrimitiveType> parse_decimal(std::string_view text) {
  // The caller has matched the prefix "decimal", whose 7 characters are dropped here. "decimal
  // (10, 2)" leaves "(10, 2)" once trimmed.
  std::string_view rest = string::trim_unicode_white_space(text.substr(7));
  auto bad = [&] { return type_parse_error(fmt::format("expected {}(precision, scale), got {}", "decimal", text)); };
  auto body = inside(rest, false);
  if (!body) return bad();
  // Splits at the first comma. In "(10,2,3)" the scale text is "2,3", which the integer reader
  // refuses, so an extra parameter is never ignored.
  std::size_t comma = body->find(',');
  if (comma == std::string_view::npos) return bad();
  KS_ASSIGN_OR_RETURN(int64_t precision, parse_iceberg_type_parameter(body->substr(0, comma), "decimal"));
  KS_ASSIGN_OR_RETURN(int64_t scale, parse_iceberg_type_parameter(body->substr(comma + 1), "decimal"));
  if (precision < 1 || precision > 38) {
    return type_parse_error(fmt::format("expected a decimal precision of 1 through 38, got {}", precision));
  }
  // These are the limits of the int8 field, so the cast below keeps the value. A negative scale
  // does read here, though iceberg_primitive_type refuses to produce one.
  if (scale < -128 || scale > 127) {
    return error_iceberg_decimal_scale_i8(scale);
  }
  return IcebergPrimitiveType{IcebergKind::Decimal, static_cast<uint8_t>(precision), static_cast<int8_t>(scale), 0};
}

Result<IcebergPrimitiveType> parse_fixed(std::string_view text) {
  std::string_view rest = string::trim_unicode_white_space(text.substr(5));
  // Unlike decimal, fixed accepts square brackets as well as parentheses.
  auto body = inside(rest, true);
  if (!body) return type_parse_error(fmt::format("expected {}[length], got {}", "fixed", text));
  KS_ASSIGN_OR_RETURN(int64_t length, parse_iceberg_type_parameter(*body, "fixed"));
  // The upper limit is the largest uint32, so the cast below loses nothing. Length 0 is accepted
  // as a type name and refused only when a datatype is asked for.
  if (length < 0 || length > 4294967295LL) {
    return type_parse_error(
        fmt::format("expected a non-negative {} length that fits 32 bits, got {}", "fixed", length));
  }
  return IcebergPrimitiveType{IcebergKind::Fixed, 0, 0, static_cast<uint32_t>(length)};
}

}  // namespace

Result<int64_t> parse_iceberg_type_parameter(std::string_view text, std::string_view type_name) {
  std::string_view trimmed = string::trim_unicode_white_space(text);
  std::string_view digits = trimmed;
  bool negative = false;
  // Takes off one sign at most. The unsigned reader below accepts none, so "--5" and "+-5" are
  // refused.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Digits are read as the magnitude so that the smallest i64 reads too.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The whole text must be digits: "12x" stops before the end, an empty text has nothing to read,
  // and a number past 64 bits sets the error code.
  bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  // Negative numbers reach one further than positive ones, so -9223372036854775808 reads and
  // 9223372036854775808 does not.
  uint64_t bound = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (!whole || magnitude > bound) {
    return type_parse_error(
        fmt::format("expected an integer {} parameter, got {}", type_name, quoted(trimmed)));
  }
  // The negation is done in unsigned arithmetic, because the magnitude 2^63 has no positive int64
  // form to negate.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<IcebergPrimitiveType> parse_iceberg_primitive(std::string_view text) {
  std::string_view trimmed = string::trim_unicode_white_space(text);
  for (const PlainName& entry : kPlainNames) {
    if (trimmed == entry.name) return plain(entry.kind);
  }
  // Only the prefix is tested, so a bare "decimal" or a word such as "decimals" is refused by
  // parse_decimal with its own message, not by the general one below.
  if (trimmed.starts_with("decimal")) return parse_decimal(trimmed);
  if (trimmed.starts_with("fixed")) return parse_fixed(trimmed);
  return type_parse_error(fmt::format("expected an Iceberg primitive type name, got {}", quoted(trimmed)));
}

Result<DataType> datatype_of_iceberg_primitive(const IcebergPrimitiveType& type) {
  using datatype::kNaiveZoneId;
  using datatype::kUtcZoneId;
  switch (type.kind) {
    case IcebergKind::Boolean: return DataType::of(DataTypeKindTag::Boolean);
    case IcebergKind::Int: return DataType::of(DataTypeKindTag::Int32);
    case IcebergKind::Long: return DataType::of(DataTypeKindTag::Int64);
    case IcebergKind::Float: return DataType::of(DataTypeKindTag::Float32);
    case IcebergKind::Double: return DataType::of(DataTypeKindTag::Float64);
    case IcebergKind::Decimal: return datatype::decimal_datatype_by_width(type.precision, type.scale);
    case IcebergKind::Date: return DataType::of(DataTypeKindTag::Date32);
    case IcebergKind::Time: return datatype::time64_datatype(datatype::TimeUnit::Microsecond);
    // The types without a zone carry the naive zone id and the "tz" types carry UTC;
    // iceberg_primitive_type tells them apart by that id.
    case IcebergKind::Timestamp: return datatype::datetime64_datatype(datatype::TimeUnit::Microsecond, kNaiveZoneId);
    case IcebergKind::Timestamptz: return datatype::datetime64_datatype(datatype::TimeUnit::Microsecond, kUtcZoneId);
    case IcebergKind::TimestampNs: return datatype::datetime64_datatype(datatype::TimeUnit::Nanosecond, kNaiveZoneId);
    case IcebergKind::TimestamptzNs: return datatype::datetime64_datatype(datatype::TimeUnit::Nanosecond, kUtcZoneId);
    case IcebergKind::Unknown: return DataType();
    case IcebergKind::Variant: return DataType::of(DataTypeKindTag::Variant);
    case IcebergKind::String: return DataType::of(DataTypeKindTag::Utf8String);
    case IcebergKind::Uuid: return DataType::of(DataTypeKindTag::Uuid);
    case IcebergKind::Fixed:
      // The type name fixed[0] can be parsed and printed, but a fixed binary datatype needs at
      // least one byte.
      if (type.length == 0) {
        return Error::invalid_data_type(Word("bytes"),
                                        Text::from_static("expected a width of at least one byte, got 0"));
      }
      return datatype::binary_datatype(datatype::Layout::Fixed, type.length);
    case IcebergKind::Binary: return DataType::of(DataTypeKindTag::Binary);
  }
  return DataType();
}

Result<IcebergPrimitiveType> iceberg_primitive_type(const DataType& dtype) {
  using T = DataTypeKindTag;
  T tag = dtype.tag();
  // Decimals are settled first because they carry precision and scale, which the plain results
  // below leave at 0. The three storage widths map to one Iceberg decimal.
  if (tag == T::Decimal32 || tag == T::Decimal64 || tag == T::Decimal128) {
    if (dtype.scale() < 0) {
      return inexpressible(fmt::format(
          "expected a decimal scale of 0 or more (Iceberg spells no negative scale), got decimal({}, {})",
          dtype.precision(), dtype.scale()));
    }
    return IcebergPrimitiveType{IcebergKind::Decimal, dtype.precision(), dtype.scale(), 0};
  }
  uint32_t id = static_cast<uint32_t>(dtype.id());
  // Tested before the tag, so a datatype with an id in this range becomes a string whatever the
  // switch below would say. The range depends on the numbering of the ids and must follow it.
  if (id >= 113 && id <= 125) return plain(IcebergKind::String);
  switch (tag) {
    case T::Null: return plain(IcebergKind::Unknown);
    case T::Boolean: return plain(IcebergKind::Boolean);
    case T::Int32: return plain(IcebergKind::Int);
    case T::Int64: return plain(IcebergKind::Long);
    case T::Float32: return plain(IcebergKind::Float);
    case T::Float64: return plain(IcebergKind::Double);
    case T::Date32: return plain(IcebergKind::Date);
    case T::Time64:
      // Iceberg's time is in microseconds. Another unit leaves the switch and ends in the error
      // below instead of being converted.
      if (dtype.unit() == datatype::TimeUnit::Microsecond) return plain(IcebergKind::Time);
      break;
    case T::DateTime64: {
      // Every zone other than the naive one counts as "with zone". The zone's name is not kept: a
      // microsecond value in any such zone becomes timestamptz and comes back as UTC.
      bool naive = dtype.timezone() == datatype::kNaiveZoneId;
      if (dtype.unit() == datatype::TimeUnit::Microsecond) {
        return plain(naive ? IcebergKind::Timestamp : IcebergKind::Timestamptz);
      }
      if (dtype.unit() == datatype::TimeUnit::Nanosecond) {
        return plain(naive ? IcebergKind::TimestampNs : IcebergKind::TimestamptzNs);
      }
      break;
    }
    case T::Variant: return plain(IcebergKind::Variant);
    // Layout, size and the URL and URN meanings are dropped here; datatype_of_iceberg_primitive
    // returns plain Utf8String for all of them.
    case T::Utf8String: case T::LargeUtf8String: case T::Utf8StringView: case T::LargeUtf8StringView:
    case T::FixedUtf8String: case T::SizedUtf8String: case T::AsciiString: case T::LargeAsciiString:
    case T::AsciiStringView: case T::LargeAsciiStringView: case T::FixedAsciiString:
    case T::SizedAsciiString: case T::Url: case T::Urn:
      return plain(IcebergKind::String);
    case T::Uuid: return plain(IcebergKind::Uuid);
    // Fixed binary keeps its width as the length, while the sized and view layouts below become
    // plain binary without one.
    case T::FixedBinary: return IcebergPrimitiveType{IcebergKind::Fixed, 0, 0, dtype.width_word()};
    case T::Binary: case T::LargeBinary: case T::BinaryView: case T::LargeBinaryView: case T::SizedBinary:
      return plain(IcebergKind::Binary);
    default: break;
  }
  // Reached by tags without a case and by times and timestamps of other units. Nothing is widened
  // here; the message names the conversion that the caller can apply first.
  return inexpressible(fmt::format(
      "expected a datatype Iceberg can express (boolean, int, long, float, double, decimal, date, time, "
      "timestamp, timestamptz, timestamp_ns, timestamptz_ns, string, uuid, fixed, binary, unknown, variant), "
      "got {}; into_scheme_compat(&Scheme::ICEBERG) widens the ones that widen losslessly",
      dtype.to_string()));
}

Result<uint8_t> manifest_content_from_code(int64_t code) {
  // The test comes before the narrowing cast, since a code of 256 would otherwise turn into 0 and
  // pass as data.
  if (code == 0 || code == 1) return static_cast<uint8_t>(code);
  return iceberg_codec_error(fmt::format("expected a manifest content of 0 (data) or 1 (deletes), got {}", code));
}

// Writes the form that parse_iceberg_primitive reads back, such as "decimal(10, 2)" or
// "fixed[16]". A kind that is neither of these nor in the table gives an empty text, not an error.
std::string iceberg_primitive_text(const IcebergPrimitiveType& type) {
  if (type.kind == IcebergKind::Decimal) return fmt::format("decimal({}, {})", type.precision, type.scale);
  if (type.kind == IcebergKind::Fixed) return fmt::format("fixed[{}]", type.length);
  for (const PlainName& entry : kPlainNames) {
    if (entry.kind == type.kind) return std::string(entry.name);
  }
  return std::string();
}

}  // namespace kestrum::iceberg
