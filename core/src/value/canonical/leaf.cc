/*
 * Checks a scalar against a leaf data type and then restates it in the form that type stores.
 * Validation and canonicalization branch over the type in the same order and share the helpers
 * below, so both read an integer or a decimal alike. Validation has to run first: canonicalization
 * repeats the kind and width checks but not the decimal precision check. Text and temporal types
 * are handed on to their own leaf functions at the end of each pass. Nothing is kept between
 * calls.
 */
#include "kestrum/value/canonical/leaf.h"
#include "kestrum/value/canonical/temporal_leaf.h"
#include "kestrum/value/canonical/text_leaf.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/views.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::value {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;
using int256::I256;
using int256::int128;

namespace {

Error record_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}
// Uses the same wording as validated_value_error in path.cc, so a change to one message belongs in
// both.
Error validated_error(const datatype::DataType& type) {
  return record_error(fmt::format("validated {} value could not be canonicalized", type.name()));
}

// Both ends are inclusive. The bounds are 128 bits wide because the UInt64 maximum,
// 18446744073709551615, does not fit a signed 64-bit integer.
struct IntegerRange {
  int128 low;
  int128 high;
};

// An empty answer also serves as the test for "not an integer type", which both passes use to pick
// their integer branch.
std::optional<IntegerRange> integer_range(DataTypeKindTag tag) {
  switch (tag) {
    case DataTypeKindTag::Int8: return IntegerRange{INT8_MIN, INT8_MAX};
    case DataTypeKindTag::Int16: return IntegerRange{INT16_MIN, INT16_MAX};
    case DataTypeKindTag::Int32: return IntegerRange{INT32_MIN, INT32_MAX};
    case DataTypeKindTag::Int64: return IntegerRange{INT64_MIN, INT64_MAX};
    case DataTypeKindTag::UInt8: return IntegerRange{0, UINT8_MAX};
    case DataTypeKindTag::UInt16: return IntegerRange{0, UINT16_MAX};
    case DataTypeKindTag::UInt32: return IntegerRange{0, UINT32_MAX};
    case DataTypeKindTag::UInt64: return IntegerRange{0, static_cast<int128>(UINT64_MAX)};
    default: return std::nullopt;
  }
}

// Must be asked before as_i128 is used: a u128 with its top bit set, 2^127 or more, has no signed
// 128-bit equivalent.
bool integer_beyond_i128(const Scalar& v) {
  return v.kind() == ScalarKind::UInt128 && (v.as_u128() >> 127) != 0;
}

// Does no range check of its own, so the caller must have compared v with integer_range first.
// Without that the cast would wrap: 300 under Int8 would become 44. The default case stands for
// UInt64.
Scalar integer_of(DataTypeKindTag tag, int128 v) {
  switch (tag) {
    case DataTypeKindTag::Int8: return Scalar::i8(static_cast<int8_t>(v));
    case DataTypeKindTag::Int16: return Scalar::i16(static_cast<int16_t>(v));
    case DataTypeKindTag::Int32: return Scalar::i32(static_cast<int32_t>(v));
    case DataTypeKindTag::Int64: return Scalar::i64(static_cast<int64_t>(v));
    case DataTypeKindTag::UInt8: return Scalar::u8(static_cast<uint8_t>(v));
    case DataTypeKindTag::UInt16: return Scalar::u16(static_cast<uint16_t>(v));
    case DataTypeKindTag::UInt32: return Scalar::u32(static_cast<uint32_t>(v));
    default: return Scalar::u64(static_cast<uint64_t>(v));
  }
}

// Indexes the table by distance from Int8, so it relies on the eight integer tags being
// consecutive and in this order. A tag outside them would read past the table; the caller has
// already matched integer_range.
ScalarKind integer_kind_of(DataTypeKindTag tag) {
  static constexpr ScalarKind kKinds[] = {ScalarKind::Int8,  ScalarKind::Int16,  ScalarKind::Int32,  ScalarKind::Int64,
                                          ScalarKind::UInt8, ScalarKind::UInt16, ScalarKind::UInt32, ScalarKind::UInt64};
  return kKinds[static_cast<int>(tag) - static_cast<int>(DataTypeKindTag::Int8)];
}

// The default covers Decimal256, so a caller must know that the type is a decimal before asking.
int decimal_bits(DataTypeKindTag tag) {
  switch (tag) {
    case DataTypeKindTag::Decimal32: return 32;
    case DataTypeKindTag::Decimal64: return 64;
    case DataTypeKindTag::Decimal128: return 128;
    default: return 256;
  }
}

std::string_view decimal_short_name(int bits) {
  return bits == 32 ? "d32" : bits == 64 ? "d64" : bits == 128 ? "d128" : "d256";
}

// A decimal's coefficient, or an integer read as a whole number, restated
// exactly at `scale`. Integers and decimals are restated alike, so the value
// validation checks is the value canonicalization stores.
std::optional<I256> coefficient_at_scale(const Scalar& v, int8_t scale) {
  // Only the scale changes, never the value: coefficient 12 at scale 1 becomes 120 at scale 2. An
  // integer starts from scale 0, so 7 at scale 2 becomes 700.
  if (scalar::is_decimal_kind(v.kind())) {
    return int256::rescale_exact(v.decimal_coefficient(), v.decimal_scale(), scale);
  }
  if (scalar::is_integer_kind(v.kind())) {
    // A u128 of 2^127 and above keeps its value: 256 bits hold it.
    I256 c = integer_beyond_i128(v) ? I256::from_u128(v.as_u128()) : I256::from_i128(v.as_i128());
    return int256::rescale_exact(c, 0, scale);
  }
  return std::nullopt;
}

// The minus sign is not a digit: -99900 prints as six characters and counts as five.
int decimal_digits(const I256& v) {
  std::string text = int256::i256_text(v);
  return static_cast<int>(text.size()) - (v.is_negative() ? 1 : 0);
}

// Widths of 256 and 128 return early, since the type itself or a successful to_i128 already proves
// the fit, and shifting 1 by 127 would overflow int128. For 32 bits the limit is 2147483648, so
// -2147483648 fits and 2147483648 does not.
bool fits_signed_bits(const I256& v, int bits) {
  if (bits >= 256) return true;
  std::optional<int128> x = v.to_i128();
  if (!x) return false;
  if (bits == 128) return true;
  int128 limit = static_cast<int128>(1) << (bits - 1);
  return *x >= -limit && *x < limit;
}

// The layout number is the tag's distance from Binary, so the order of the binary tags matters.
// Layouts from 4 upwards are the ones that carry a width.
int byte_layout_of(DataTypeKindTag tag) {
  return static_cast<int>(tag) - static_cast<int>(DataTypeKindTag::Binary);
}

}  // namespace

std::string expected_kind_reason(std::string_view what, const Scalar& value) {
  return fmt::format("expected {}, got {}", what, scalar::scalar_kind_name(value));
}

std::optional<std::string> validate_leaf_value(const datatype::DataType& type, const Scalar& value) {
  DataTypeKindTag tag = type.tag();
  ScalarKind kind = value.kind();
  if (tag == DataTypeKindTag::Null) return expected_kind_reason("null", value);
  if (tag == DataTypeKindTag::Boolean) {
    if (kind == ScalarKind::Boolean) return std::nullopt;
    return expected_kind_reason("boolean", value);
  }
  if (std::optional<IntegerRange> range = integer_range(tag)) {
    // An integer outside the range falls through to the same refusal as a wrong kind, so the
    // reason names the value's kind and not its number.
    if (scalar::is_integer_kind(kind) && !integer_beyond_i128(value)) {
      int128 v = value.as_i128();
      if (v >= range->low && v <= range->high) return std::nullopt;
    }
    return expected_kind_reason(type.name(), value);
  }
  if (type.is_floating()) {
    if (!scalar::is_float_kind(kind)) return expected_kind_reason(type.name(), value);
    if (tag == DataTypeKindTag::Float32 && !scalar::f64_to_f32(value.float_value())) {
      return scalar::f32_range_refusal(value.float_value());
    }
    return std::nullopt;
  }
  if (type.is_decimal()) {
    int bits = decimal_bits(tag);
    // No coefficient of 128 bits or fewer holds a u128 past the i128 range.
    if ((!scalar::is_decimal_kind(kind) && !scalar::is_integer_kind(kind)) || (bits < 256 && integer_beyond_i128(value))) {
      return expected_kind_reason(bits == 256 ? "d256" : "unscaled decimal integer", value);
    }
    std::optional<I256> coefficient = coefficient_at_scale(value, type.scale());
    // A decimal that cannot be restated at the declared scale is refused here by kind. An integer
    // under a decimal of 128 bits or fewer goes on with an empty coefficient, fails the fit test
    // below and gets the precision message instead.
    if (!coefficient) {
      if (bits == 256 || scalar::is_decimal_kind(kind)) {
        return expected_kind_reason(bits == 256 ? "d256" : "unscaled decimal integer", value);
      }
    }
    // An integer is checked at the scale it will be stored at, not as the
    // bare coefficient: 999 under decimal(4, 2) is stored as 99900.
    bool fits = coefficient && decimal_digits(*coefficient) <= type.precision() && fits_signed_bits(*coefficient, bits);
    if (fits) return std::nullopt;
    if (bits == 256) return fmt::format("decimal256 value exceeds precision {}", type.precision());
    return fmt::format("decimal value exceeds precision {} or physical width {}", type.precision(), bits);
  }
  if (type.is_binary()) {
    if (!scalar::is_byte_kind(kind)) return expected_kind_reason(type.name(), value);
    int layout = byte_layout_of(tag);
    // Only the fixed and sized layouts carry a width.
    Status s = scalar::check_byte_width(layout, layout >= 4 ? type.width_word() : 0, value.byte_payload());
    if (!s) {
      // The walks write the path themselves, so the lead-in of an InvalidRecord message, up to the
      // first ": ", is cut off and the bare reason is kept.
      if (s.error().kind() == ErrorKind::InvalidRecord) {
        std::string m = s.error().message();
        return m.substr(m.find(": ") + 2);
      }
      return s.error().message();
    }
    return std::nullopt;
  }
  if (tag == DataTypeKindTag::Uuid) {
    if (kind == ScalarKind::Uuid) return std::nullopt;
    std::optional<std::string_view> input = scalar::scalar_text(value);
    if (!input && scalar::is_byte_kind(kind)) input = value.byte_payload();
    if (!input) return expected_kind_reason("uuid", value);
    auto parsed = uuid::parse_uuid(*input);
    if (parsed) return std::nullopt;
    // The reader's own reason says which byte or count was wrong.
    std::string m = parsed.error().message();
    return m.substr(m.find(": ") + 2);
  }
  // The answer is nested. An empty outer optional means that the type is not one these rules
  // cover, and the next reader is tried; a filled one settles the matter, and its inner optional
  // is either the reason or nothing for an accepted value.
  if (auto reason = validate_text_leaf(type, value)) return *reason;
  if (auto reason = validate_temporal_leaf(type, value)) return *reason;
  return std::nullopt;
}

Result<CanonicalValue> canonicalize_leaf_value(const datatype::DataType& type, const Scalar& value) {
  DataTypeKindTag tag = type.tag();
  ScalarKind kind = value.kind();
  // The value is passed on without a look at its kind, so only validation guards these two types.
  if (tag == DataTypeKindTag::Null || tag == DataTypeKindTag::Boolean) return CanonicalValue{value, false};
  if (std::optional<IntegerRange> range = integer_range(tag)) {
    bool is_signed = range->low < 0;
    if (!scalar::is_integer_kind(kind) || integer_beyond_i128(value)) {
      if (is_signed) {
        return record_error(fmt::format("validated signed value could not be canonicalized from {}",
                                        scalar::scalar_kind_name(value)));
      }
      return record_error("validated unsigned value could not be canonicalized");
    }
    int128 v = value.as_i128();
    // Tested ahead of the range so that a negative value under an unsigned type gets this reason
    // and not the width one.
    if (!is_signed && v < 0) return record_error("validated unsigned value could not be canonicalized");
    if (v < range->low || v > range->high) return record_error("integer does not fit declared width");
    // A value already of the stored kind is shared. Otherwise it is rebuilt: an i64 holding 5
    // under Int32 becomes an i32 holding 5 and counts as changed.
    if (kind == integer_kind_of(tag)) return CanonicalValue{value, false};
    return CanonicalValue{integer_of(tag, v), true};
  }
  if (type.is_floating()) {
    if (!scalar::is_float_kind(kind)) return record_error("validated float value could not be canonicalized");
    if (tag == DataTypeKindTag::Float32 && !scalar::f64_to_f32(value.float_value())) {
      return record_error(scalar::f32_range_refusal(value.float_value()));
    }
    const scalar::FloatWidth width = tag == DataTypeKindTag::Float16   ? scalar::FloatWidth::Binary16
                                     : tag == DataTypeKindTag::Float32 ? scalar::FloatWidth::Binary32
                                                                       : scalar::FloatWidth::Binary64;
    KS_ASSIGN_OR_RETURN(scalar::CanonicalFloat result, scalar::canonical_float_of_width(value, width));
    if (!result.changed) return CanonicalValue{value, false};
    return CanonicalValue{std::move(result.value), true};
  }
  if (type.is_decimal()) {
    int bits = decimal_bits(tag);
    int8_t scale = type.scale();
    std::optional<I256> c = coefficient_at_scale(value, scale);
    // For widths below 256 this also guarantees that to_i128 is filled, which the dereferences
    // further down depend on. Precision is not looked at here.
    if (!c || (bits < 256 && !c->to_i128())) {
      return record_error(fmt::format("expected a {} representable at scale {}", decimal_short_name(bits), scale));
    }
    if (bits == 32 && !fits_signed_bits(*c, 32)) return record_error("decimal32 coefficient does not fit signed 32 bits");
    if (bits == 64 && !fits_signed_bits(*c, 64)) return record_error("decimal64 coefficient does not fit signed 64 bits");
    Scalar result = bits == 32    ? Scalar::d32(static_cast<int32_t>(*c->to_i128()), scale)
                    : bits == 64  ? Scalar::d64(static_cast<int64_t>(*c->to_i128()), scale)
                    : bits == 128 ? Scalar::d128(*c->to_i128(), scale)
                                  : Scalar::d256(*c, scale);
    // The kind is compared first, because an integer input has no decimal scale or coefficient to
    // ask for.
    bool same = result.kind() == kind && value.decimal_scale() == scale && value.decimal_coefficient() == *c;
    if (same) return CanonicalValue{value, false};
    return CanonicalValue{std::move(result), true};
  }
  if (type.is_binary()) {
    if (!scalar::is_byte_kind(kind)) return validated_error(type);
    int layout = byte_layout_of(tag);
    uint32_t width = layout >= 4 ? type.width_word() : 0;
    // The scalar is built before the comparison, so a refusal by the layout still surfaces when
    // the kind already matches.
    KS_ASSIGN_OR_RETURN(Scalar result, scalar::binary_scalar_of_layout(layout, width, value.byte_payload()));
    if (kind == result.kind() && (layout < 4 || value.width() == width)) return CanonicalValue{value, false};
    return CanonicalValue{std::move(result), true};
  }
  if (tag == DataTypeKindTag::Uuid) {
    if (kind == ScalarKind::Uuid) return CanonicalValue{value, false};
    std::optional<std::string_view> input = scalar::scalar_text(value);
    if (!input && scalar::is_byte_kind(kind)) input = value.byte_payload();
    if (!input) return record_error("expected UUID text or bytes");
    KS_ASSIGN_OR_RETURN(uuid::UuidBytes bytes, uuid::parse_uuid(*input));
    return CanonicalValue{Scalar::uuid(bytes), true};
  }
  if (auto result = canonicalize_text_leaf(type, value)) return std::move(*result);
  if (auto result = canonicalize_temporal_leaf(type, value)) return std::move(*result);
  // Reached by types that none of the rules cover. Validation answers those as acceptable, while
  // this pass refuses them.
  return validated_error(type);
}

}  // namespace kestrum::value
