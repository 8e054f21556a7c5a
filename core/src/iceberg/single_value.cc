/*
 * Converts scalars to and from the byte strings that hold a single Iceberg value, with the
 * column's data type choosing the form. single_value_type maps that data type to an Iceberg
 * primitive, and the encoder and decoder each switch on the result. Numbers and time counts are
 * fixed-width little-endian, decimals are shortest big-endian two's complement, and text and
 * binary are stored as they are. Comparison decodes both sides and orders the scalars. The
 * functions share no state, and an empty optional reports a type, scalar or byte string that has
 * no valid conversion.
 */
#include "kestrum/iceberg/single_value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "kestrum/datatype/timezone_id.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::iceberg {

using int256::int128;
using int256::uint128;
using scalar::kScalarKindCount;

namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;

// Puts the low byte first, so 258 at width 4 gives 02 01 00 00. The width must not exceed 8,
// because a shift by 64 or more is undefined.
std::string le_bytes(uint64_t v, std::size_t width) {
  std::string out(width, '\0');
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Inverse of le_bytes, accepting at most 8 bytes. Callers check the size first, since an empty
// view would read as 0. The cast through unsigned char stops a byte such as 0x80 from
// sign-extending over the higher bytes.
uint64_t le_value(std::string_view b) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  return v;
}

bool fits32(int64_t v) { return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max(); }

// The scalar kind whose data type id is the column's.
std::optional<ScalarKind> scalar_kind_of(const DataType& dtype) {
  // Scans the kinds in order and takes the first whose id matches; a data type with no scalar kind
  // gives nothing.
  for (int i = 0; i < kScalarKindCount; ++i) {
    auto kind = static_cast<ScalarKind>(i);
    if (scalar_kind_datatype_id(kind) == dtype.id()) return kind;
  }
  return std::nullopt;
}

// Of the two charset indexes accepted here, the decoder limits index 1 to bytes up to 0x7F.
bool utf8_or_ascii_string(ScalarKind k) { return is_string_kind(k) && string_charset_index(k) < 2; }

// The range is tied to the numeric values of the data type ids, so renumbering them changes which
// columns are treated as strings and decoded through Scalar::code.
bool code_tag(const DataType& dtype) {
  auto id = static_cast<int>(dtype.id());
  return id >= 113 && id <= 125;
}

// The width a fixed or sized layout carries, 0 for the others.
uint32_t sized_width(ScalarKind kind, const DataType& dtype) {
  // Any kind that is not a byte kind is looked up as a string layout, so callers must pass one of
  // the two.
  int layout = is_byte_kind(kind) ? byte_layout_index(kind) : string_layout_index(kind);
  return layout >= 4 ? dtype.width_word() : 0;
}

// Integers and decimals are not converted, so they have no encoding in a float or double column.
std::optional<double> float_of(const Scalar& s) {
  if (!is_float_kind(s.kind())) return std::nullopt;
  return s.float_value();
}

}  // namespace

// Writes all 16 bytes, most significant first, then drops leading bytes that only repeat the sign.
// So 1234 becomes 04 D2, while 128 keeps a zero byte as 00 80, because 80 alone would read back as
// -128.
std::string decimal_single_value(int128 unscaled) {
  std::string out(16, '\0');
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<uint8_t>(unscaled >> (8 * (15 - i))));
  std::size_t start = 0;
  // Stopping one short of the end leaves at least one byte, so 0 encodes as 00 and -1 as FF.
  while (start + 1 < out.size()) {
    const auto b = static_cast<unsigned char>(out[start]);
    const auto next = static_cast<unsigned char>(out[start + 1]);
    // A leading 00 or FF may go only when the top bit of the next byte already shows the same
    // sign.
    if (!((b == 0x00 && !(next & 0x80)) || (b == 0xFF && (next & 0x80)))) break;
    ++start;
  }
  return out.substr(start);
}

std::optional<int128> decimal_unscaled_value(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 16) return std::nullopt;
  // Seeding with ones for a negative value sign-extends short input: FF 7F reads as -129. At the
  // full 16 bytes the seed is shifted out entirely. Input need not be minimal, so 00 00 05 still
  // reads as 5.
  uint128 v = (static_cast<unsigned char>(bytes[0]) & 0x80) ? ~uint128{0} : 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return static_cast<int128>(v);
}

// Gives integers and temporal counts a common signed 64-bit form. A temporal count comes back in
// the scalar's own unit with no conversion, so it must already match the unit of the column it is
// encoded for.
std::optional<int64_t> scalar_integer_value(const Scalar& s) {
  ScalarKind k = s.kind();
  if (is_integer_kind(k)) {
    // The wide unsigned kinds are read as unsigned, so a value of 2^63 or more is refused rather
    // than turning negative.
    if (k == ScalarKind::UInt64 || k == ScalarKind::UInt128) {
      unsigned __int128 v = s.as_u128();
      if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(v);
    }
    __int128 v = s.as_i128();
    if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (is_temporal_count_kind(k)) return s.temporal().count;
  return std::nullopt;
}

// Decides which columns have a single-value form at all. Types with a direct counterpart are
// settled in the switch; string and byte types, which have several layouts, fall through to the
// scalar kind checks below.
std::optional<IcebergPrimitiveType> single_value_type(const DataType& dtype) {
  switch (dtype.tag()) {
    case DataTypeKindTag::Boolean: return IcebergPrimitiveType{IcebergKind::Boolean};
    case DataTypeKindTag::Int32: return IcebergPrimitiveType{IcebergKind::Int};
    case DataTypeKindTag::Int64: return IcebergPrimitiveType{IcebergKind::Long};
    case DataTypeKindTag::Float32: return IcebergPrimitiveType{IcebergKind::Float};
    case DataTypeKindTag::Float64: return IcebergPrimitiveType{IcebergKind::Double};
    case DataTypeKindTag::Date32: return IcebergPrimitiveType{IcebergKind::Date};
    case DataTypeKindTag::Time64:
      // Time columns have a form only in microseconds; returning here keeps other units from
      // reaching the kind checks.
      if (dtype.unit() == TimeUnit::Microsecond) return IcebergPrimitiveType{IcebergKind::Time};
      return std::nullopt;
    case DataTypeKindTag::DateTime64: {
      // The naive zone selects the form without a timezone, and any other zone selects the tz
      // form.
      bool naive = dtype.timezone() == datatype::kNaiveZoneId;
      if (dtype.unit() == TimeUnit::Microsecond) {
        return IcebergPrimitiveType{naive ? IcebergKind::Timestamp : IcebergKind::Timestamptz};
      }
      if (dtype.unit() == TimeUnit::Nanosecond) {
        return IcebergPrimitiveType{naive ? IcebergKind::TimestampNs : IcebergKind::TimestamptzNs};
      }
      return std::nullopt;
    }
    case DataTypeKindTag::Uuid: return IcebergPrimitiveType{IcebergKind::Uuid};
    // All three widths share one Iceberg kind, so the decoder goes back to the data type's tag to
    // pick the scalar width. A negative scale has no form.
    case DataTypeKindTag::Decimal32:
    case DataTypeKindTag::Decimal64:
    case DataTypeKindTag::Decimal128:
      if (dtype.scale() < 0) return std::nullopt;
      return IcebergPrimitiveType{IcebergKind::Decimal, dtype.precision(), dtype.scale(), 0};
    default: break;
  }
  std::optional<ScalarKind> kind = scalar_kind_of(dtype);
  if (!kind) return std::nullopt;
  if (utf8_or_ascii_string(*kind) || code_tag(dtype)) return IcebergPrimitiveType{IcebergKind::String};
  // Tested ahead of the general byte kinds so that the length is kept, which both directions then
  // require exactly.
  if (*kind == ScalarKind::FixedBinary) return IcebergPrimitiveType{IcebergKind::Fixed, 0, 0, dtype.width_word()};
  if (is_byte_kind(*kind)) return IcebergPrimitiveType{IcebergKind::Binary};
  return std::nullopt;
}

// The column type fixes the layout while the scalar may be of another compatible kind: an Int64
// scalar 7 in an Int32 column encodes as 07 00 00 00. Nulls have no encoding.
std::optional<std::string> encode_iceberg_value(const Scalar& s, const DataType& dtype) {
  std::optional<IcebergPrimitiveType> type = single_value_type(dtype);
  if (!type || s.is_null()) return std::nullopt;
  switch (type->kind) {
    case IcebergKind::Boolean:
      if (s.kind() != ScalarKind::Boolean) return std::nullopt;
      return std::string(1, s.as_bool() ? '\1' : '\0');
    case IcebergKind::Int:
    case IcebergKind::Date: {
      std::optional<int64_t> v = scalar_integer_value(s);
      // The range check comes before the narrowing cast, which would turn 2147483648 into a
      // negative number.
      if (!v || !fits32(*v)) return std::nullopt;
      return le_bytes(static_cast<uint32_t>(static_cast<int32_t>(*v)), 4);
    }
    case IcebergKind::Long:
    case IcebergKind::Timestamp:
    case IcebergKind::Timestamptz:
    case IcebergKind::TimestampNs:
    case IcebergKind::TimestamptzNs: {
      std::optional<int64_t> v = scalar_integer_value(s);
      if (!v) return std::nullopt;
      return le_bytes(static_cast<uint64_t>(*v), 8);
    }
    case IcebergKind::Time: {
      std::optional<int64_t> v = scalar_integer_value(s);
      // Casting to unsigned makes negative counts huge, so one comparison rejects both them and
      // anything past the last microsecond of a day.
      if (!v || static_cast<uint64_t>(*v) > 86'399'999'999ULL) return std::nullopt;
      return le_bytes(static_cast<uint64_t>(*v), 8);
    }
    case IcebergKind::Float: {
      std::optional<double> v = float_of(s);
      // NaN is refused here and in the decoder, so neither direction yields one.
      if (!v || std::isnan(*v)) return std::nullopt;
      return le_bytes(std::bit_cast<uint32_t>(static_cast<float>(*v)), 4);
    }
    case IcebergKind::Double: {
      std::optional<double> v = float_of(s);
      if (!v || std::isnan(*v)) return std::nullopt;
      return le_bytes(std::bit_cast<uint64_t>(*v), 8);
    }
    case IcebergKind::String: {
      std::optional<std::string_view> text = scalar_text(s);
      if (!text) return std::nullopt;
      return std::string(*text);
    }
    case IcebergKind::Fixed:
    case IcebergKind::Binary: {
      bool bytes = is_byte_kind(s.kind()) || s.kind() == ScalarKind::Geometry || s.kind() == ScalarKind::Geography;
      if (!bytes) return std::nullopt;
      std::string_view payload = s.byte_payload();
      // A payload of the wrong length is refused, never padded or cut.
      if (type->kind == IcebergKind::Fixed && payload.size() != type->length) return std::nullopt;
      return std::string(payload);
    }
    case IcebergKind::Uuid: {
      uuid::UuidBytes b{};
      if (s.kind() == ScalarKind::Uuid) {
        b = s.uuid_bytes();
      } else {
        // Text and byte scalars must parse as a UUID; the result is 16 raw bytes whichever kind
        // supplied it.
        std::optional<std::string_view> content = scalar_text(s);
        if (!content && is_byte_kind(s.kind())) content = s.byte_payload();
        if (!content) return std::nullopt;
        Result<uuid::UuidBytes> parsed = uuid::parse_uuid(*content);
        if (!parsed) return std::nullopt;
        b = *parsed;
      }
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case IcebergKind::Decimal: {
      // A decimal at the column's scale, of any width.
      if (!is_decimal_kind(s.kind()) || s.decimal_scale() != type->scale) return std::nullopt;
      // The coefficient is stored without its scale, which is why the scales had to match: 1.5 at
      // scale 1 would be written as 15 and read back at scale 2 as 0.15. A coefficient beyond 128
      // bits has no encoding.
      std::optional<int128> unscaled = s.decimal_coefficient().to_i128();
      if (!unscaled) return std::nullopt;
      return decimal_single_value(*unscaled);
    }
    default: return std::nullopt;
  }
}

// Rebuilds a scalar of the column's type. The bytes carry no type or length marker, so fixed-width
// cases check the size before reading.
std::optional<Scalar> decode_iceberg_value(std::string_view bytes, const DataType& dtype) {
  std::optional<IcebergPrimitiveType> type = single_value_type(dtype);
  if (!type) return std::nullopt;
  switch (type->kind) {
    case IcebergKind::Boolean:
      if (bytes.size() != 1 || static_cast<unsigned char>(bytes[0]) > 1) return std::nullopt;
      return Scalar::boolean(bytes[0] == 1);
    case IcebergKind::Int:
      if (bytes.size() != 4) return std::nullopt;
      return Scalar::i32(static_cast<int32_t>(static_cast<uint32_t>(le_value(bytes))));
    case IcebergKind::Long:
      // Accepts the four-byte form of an int column that was later promoted to long. Going through
      // int32_t keeps the sign, so FF FF FF FF reads as -1 and not 4294967295.
      if (bytes.size() == 4) return Scalar::i64(static_cast<int32_t>(static_cast<uint32_t>(le_value(bytes))));
      if (bytes.size() != 8) return std::nullopt;
      return Scalar::i64(static_cast<int64_t>(le_value(bytes)));
    case IcebergKind::Float: {
      if (bytes.size() != 4) return std::nullopt;
      float v = std::bit_cast<float>(static_cast<uint32_t>(le_value(bytes)));
      if (std::isnan(v)) return std::nullopt;
      return Scalar::f32(v);
    }
    case IcebergKind::Double: {
      double v = 0;
      // Likewise accepts a float's four bytes in a double column; widening float to double is
      // exact.
      if (bytes.size() == 4) {
        v = std::bit_cast<float>(static_cast<uint32_t>(le_value(bytes)));
      } else if (bytes.size() == 8) {
        v = std::bit_cast<double>(le_value(bytes));
      } else {
        return std::nullopt;
      }
      if (std::isnan(v)) return std::nullopt;
      return Scalar::f64(v);
    }
    case IcebergKind::Date:
      if (bytes.size() != 4) return std::nullopt;
      return Scalar::temporal(ScalarKind::Date32, static_cast<int32_t>(static_cast<uint32_t>(le_value(bytes))),
                              TimeUnit::Day);
    case IcebergKind::Time:
      if (bytes.size() != 8) return std::nullopt;
      return Scalar::temporal(ScalarKind::Time64, static_cast<int64_t>(le_value(bytes)), TimeUnit::Microsecond);
    case IcebergKind::Timestamp:
    case IcebergKind::Timestamptz:
    case IcebergKind::TimestampNs:
    case IcebergKind::TimestamptzNs:
      if (bytes.size() != 8) return std::nullopt;
      // Only the count is in the bytes, so the unit and timezone must come from the column.
      return Scalar::temporal(ScalarKind::DateTime64, static_cast<int64_t>(le_value(bytes)), dtype.unit(),
                              dtype.timezone());
    case IcebergKind::Uuid: {
      if (bytes.size() != 16) return std::nullopt;
      uuid::UuidBytes b{};
      std::memcpy(b.data(), bytes.data(), 16);
      return Scalar::uuid(b);
    }
    case IcebergKind::String: {
      std::optional<ScalarKind> kind = scalar_kind_of(dtype);
      Text text;
      if (!kind || !Text::try_copy(bytes, text)) return std::nullopt;
      // Code columns return before the charset check, which applies only to string kinds.
      if (code_tag(dtype)) return Scalar::code(*kind, std::move(text));
      // A charset index of 1 admits only seven-bit bytes, so any byte above 0x7F makes the value
      // undecodable.
      if (string_charset_index(*kind) == 1 &&
          std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        return std::nullopt;
      }
      return Scalar::string_of(*kind, std::move(text), sized_width(*kind, dtype));
    }
    case IcebergKind::Fixed:
      if (bytes.size() != type->length) return std::nullopt;
      return Scalar::bytes_of(ScalarKind::FixedBinary, bytes, type->length);
    case IcebergKind::Binary: {
      std::optional<ScalarKind> kind = scalar_kind_of(dtype);
      if (!kind) return std::nullopt;
      return Scalar::bytes_of(*kind, bytes, sized_width(*kind, dtype));
    }
    case IcebergKind::Decimal: {
      std::optional<int128> unscaled = decimal_unscaled_value(bytes);
      if (!unscaled) return std::nullopt;
      const int8_t scale = type->scale;
      // The byte length does not reveal the decimal width, so the column's tag picks it and the
      // value is range-checked before narrowing. For example, 2147483648 is refused for Decimal32
      // but accepted for Decimal64.
      switch (dtype.tag()) {
        case DataTypeKindTag::Decimal32:
          if (*unscaled < std::numeric_limits<int32_t>::min() || *unscaled > std::numeric_limits<int32_t>::max()) {
            return std::nullopt;
          }
          return Scalar::d32(static_cast<int32_t>(*unscaled), scale);
        case DataTypeKindTag::Decimal64:
          if (*unscaled < std::numeric_limits<int64_t>::min() || *unscaled > std::numeric_limits<int64_t>::max()) {
            return std::nullopt;
          }
          return Scalar::d64(static_cast<int64_t>(*unscaled), scale);
        // Decimal128 is the one remaining tag that maps to a decimal, and 16 bytes at most always
        // fit it.
        default: return Scalar::d128(*unscaled, scale);
      }
    }
    default: return std::nullopt;
  }
}

// Raw bytes cannot be compared directly: as little-endian ints, 256 is 00 01 00 00 and would sort
// below 1, which is 01 00 00 00. Decoding also lets a four-byte and an eight-byte value of a long
// column compare. If either side fails to decode there is no ordering, so callers must handle an
// empty result apart from equality.
std::optional<std::partial_ordering> compare_iceberg_values(std::string_view a, std::string_view b,
                                                            const DataType& dtype) {
  std::optional<Scalar> x = decode_iceberg_value(a, dtype);
  std::optional<Scalar> y = decode_iceberg_value(b, dtype);
  if (!x || !y) return std::nullopt;
  return std::partial_ordering(*x <=> *y);
}

}  // namespace kestrum::iceberg
