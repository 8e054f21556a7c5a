/*
 * Orders two scalars under a declared data type and turns that order into the answer of a
 * comparison operator. compare_values_as picks the rule from the type, not from the kinds of the
 * values, and reads both sides into one common form: a count in one unit, a coefficient at one
 * scale, bytes or text. A side that cannot be read that way makes the pair Incomparable, which
 * compare_under_op reports as null or, for the distinctness operators, as distinct. The unit and
 * scale helpers also serve the casts.
 */
#include "kestrum/expression/compare.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "kestrum/datatype/params.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/value_forms.h"
#include "kestrum/temporal/arithmetic.h"

namespace kestrum::expression {

using int256::I256;
using int256::int128;
using int256::uint128;
using scalar::ScalarKind;
using Tag = datatype::DataTypeKindTag;

namespace {

// Needs nothing but operator< from the type, and values where neither is less count as equal.
// Floats must not come here, since a NaN would then equal every number.
template <class T>
ValueOrder value_order_of(const T& a, const T& b) noexcept {
  return a < b ? ValueOrder::Less : b < a ? ValueOrder::Greater : ValueOrder::Equal;
}

ValueOrder value_order_of_bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned char
  return c < 0 ? ValueOrder::Less : c > 0 ? ValueOrder::Greater : ValueOrder::Equal;
}

// The stored bytes a binary comparison reads on its left side.
std::optional<std::string_view> compare_left_bytes(const Scalar& v) noexcept {
  if (scalar::is_byte_kind(v.kind()) || v.kind() == ScalarKind::Geometry || v.kind() == ScalarKind::Geography)
    return v.byte_payload();
  return std::nullopt;
}

// The right side may be any value with bytes (text included).
std::optional<std::string_view> compare_right_bytes(const Scalar& v) noexcept {
  // Stored bytes are tried first; only the right side falls back to scalar_bytes.
  if (auto b = compare_left_bytes(v)) return b;
  return scalar::scalar_bytes(v);
}

bool compare_fixed_unit(const DataType& type) noexcept {
  return temporal::is_fixed_unit(type.unit());
}

}  // namespace

// Loops because encodings can nest, such as a dictionary whose values are run-end encoded. The
// result refers into the argument and is no copy, so the argument must outlive it.
const DataType& encoded_value_datatype(const DataType& type) noexcept {
  const DataType* current = &type;
  while (true) {
    if (const auto* dict = current->dictionary_type()) {
      current = &dict->value;
    } else if (const auto* ree = current->run_end_type()) {
      current = &ree->values.dtype();
    } else {
      return *current;
    }
  }
}

// Gives every pair of doubles an order, which operator< alone does not: negative NaN, -infinity,
// the numbers, +infinity, positive NaN.
int compare_floats_total(double a, double b) noexcept {
  // Classes: negative NaN, then the ordered numbers, then positive NaN.
  const int ca = std::isnan(a) ? (std::signbit(a) ? 0 : 2) : 1;
  const int cb = std::isnan(b) ? (std::signbit(b) ? 0 : 2) : 1;
  if (ca != cb) return ca < cb ? -1 : 1;
  // Two NaNs of the same sign are equal whatever their payloads.
  if (ca != 1) return 0;
  if (a < b) return -1;
  if (b < a) return 1;
  // Equal as numbers: only the zeros still differ, by their sign.
  const bool na = std::signbit(a), nb = std::signbit(b);
  return na == nb ? 0 : (na ? -1 : 1);
}

// A plain integer is taken to be in the requested unit already, so it only has to fit 64 bits. A
// temporal carries its own unit and is restated when that differs.
std::optional<int64_t> count_in_unit(const Scalar& value, TimeUnit unit) noexcept {
  const ScalarKind kind = value.kind();
  if (scalar::is_integer_kind(kind)) {
    if (kind == ScalarKind::UInt64 || kind == ScalarKind::UInt128) {
      const uint128 u = value.as_u128();
      if (u > static_cast<uint128>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    const int128 v = value.as_i128();
    if (v < INT64_MIN || v > INT64_MAX) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (!scalar::is_temporal_count_kind(kind)) return std::nullopt;
  const scalar::TemporalValue t = value.temporal();
  // Matching units need no conversion. This comes before the fixed-unit test, which would turn
  // away a count whose unit is not fixed.
  if (t.unit == unit) return t.count;
  if (!temporal::is_fixed_unit(t.unit) || !temporal::is_fixed_unit(unit)) return std::nullopt;
  return temporal::restate_exact(t.count, t.unit, unit);
}

// Gives the value as a coefficient at the scale: 3 at scale 2 is 300. The work is done in 256 bits
// and narrowed at the end, with nothing for a result past 128 bits. Floats and text also give
// nothing.
std::optional<int128> scaled_integer(const Scalar& value, int8_t scale) noexcept {
  const ScalarKind kind = value.kind();
  std::optional<I256> scaled;
  if (scalar::is_decimal_kind(kind)) {
    scaled = int256::rescale_exact(value.decimal_coefficient(), value.decimal_scale(), scale);
  } else if (scalar::is_integer_kind(kind)) {
    const I256 whole = kind == ScalarKind::UInt128 ? I256::from_u128(value.as_u128()) : I256::from_i128(value.as_i128());
    scaled = int256::rescale_exact(whole, 0, scale);
  }
  if (!scaled) return std::nullopt;
  return scaled->to_i128();
}

// The declared type must suit both values; no cast is made here. A float type with an integer
// operand is Incomparable, for example, so operands need converting beforehand.
ValueOrder compare_values_as(const DataType& declared, const Scalar& left, const Scalar& right) noexcept {
  const DataType& type = encoded_value_datatype(declared);
  const Tag tag = type.tag();
  switch (tag) {
    case Tag::Boolean:
      if (left.kind() != ScalarKind::Boolean || right.kind() != ScalarKind::Boolean) return ValueOrder::Incomparable;
      return value_order_of(left.as_bool(), right.as_bool());
    case Tag::UInt8:
    case Tag::UInt16:
    case Tag::UInt32:
    case Tag::UInt64: {
      if (!scalar::is_integer_kind(left.kind()) || !scalar::is_integer_kind(right.kind())) return ValueOrder::Incomparable;
      // A negative value has no unsigned reading, so it is turned away before as_u128 is used.
      if (left.is_negative_integer() || right.is_negative_integer()) return ValueOrder::Incomparable;
      return value_order_of(left.as_u128(), right.as_u128());
    }
    case Tag::Float16:
    case Tag::Float32:
    case Tag::Float64: {
      if (!scalar::is_float_kind(left.kind()) || !scalar::is_float_kind(right.kind())) return ValueOrder::Incomparable;
      const int c = compare_floats_total(left.float_value(), right.float_value());
      return c < 0 ? ValueOrder::Less : c > 0 ? ValueOrder::Greater : ValueOrder::Equal;
    }
    case Tag::DateTime64:
    case Tag::Time32:
    case Tag::Time64:
    case Tag::Duration32:
    case Tag::Duration64:
    case Tag::Date32:
    case Tag::Date64: {
      TimeUnit unit = TimeUnit::Day;
      if (tag == Tag::Date64) {
        unit = TimeUnit::Millisecond;
      } else if (tag != Tag::Date32) {
        if (!compare_fixed_unit(type)) break;  // the signed-integer row below
        unit = type.unit();
      }
      const auto a = count_in_unit(left, unit);
      const auto b = count_in_unit(right, unit);
      if (!a || !b) return ValueOrder::Incomparable;
      return value_order_of(*a, *b);
    }
    case Tag::Decimal32:
    case Tag::Decimal64:
    case Tag::Decimal128:
    case Tag::Decimal256: {
      // Both sides are brought to the type's scale, so coefficients compare directly: 1.5 held as
      // 15 at scale 1 becomes 150 at scale 2 and equals 1.50.
      const auto a = scaled_integer(left, type.scale());
      const auto b = scaled_integer(right, type.scale());
      if (!a || !b) return ValueOrder::Incomparable;
      return value_order_of(*a, *b);
    }
    case Tag::Version: {
      if (left.kind() != ScalarKind::Version || right.kind() != ScalarKind::Version) return ValueOrder::Incomparable;
      const scalar::Version a = left.version_value(), b = right.version_value();
      // The parts are compared as numbers from the most significant down, so 1.10.0 comes after
      // 1.9.0, which a text comparison would reverse.
      if (a.major != b.major) return value_order_of(a.major, b.major);
      if (a.minor != b.minor) return value_order_of(a.minor, b.minor);
      return value_order_of(a.patch, b.patch);
    }
    default:
      break;
  }
  // Signed integers, intervals and the temporals that left the switch for lack of a fixed unit are
  // compared as plain 128-bit integers.
  if (type.is_signed_integer() || tag == Tag::Interval || type.is_temporal()) {
    if (!scalar::is_integer_kind(left.kind()) || !scalar::is_integer_kind(right.kind())) return ValueOrder::Incomparable;
    auto signed_of = [](const Scalar& v) -> std::optional<int128> {
      // The shift gives 2^127 - 1; a larger u128 cannot be read as signed.
      if (v.kind() == ScalarKind::UInt128 && v.as_u128() > static_cast<uint128>(~uint128{0} >> 1)) return std::nullopt;
      return v.as_i128();
    };
    const auto a = signed_of(left), b = signed_of(right);
    if (!a || !b) return ValueOrder::Incomparable;
    return value_order_of(*a, *b);
  }
  // The two sides are not alike: a binary value on the left can be compared with text on the
  // right, but text on the left is Incomparable.
  if (type.is_binary()) {
    const auto a = compare_left_bytes(left);
    const auto b = compare_right_bytes(right);
    if (!a || !b) return ValueOrder::Incomparable;
    return value_order_of_bytes(*a, *b);
  }
  // Every remaining type is ordered by its text, byte by byte. "10" therefore sorts before "9".
  const auto a = scalar::scalar_text(left);
  const auto b = scalar::scalar_text(right);
  if (!a || !b) return ValueOrder::Incomparable;
  return value_order_of_bytes(*a, *b);
}

std::optional<bool> order_satisfies(ValueOrder order, ValueCompareOp op) noexcept {
  // Must come first: LtEq and GtEq below are written as "not greater" and "not less", which an
  // Incomparable pair would wrongly satisfy.
  if (order == ValueOrder::Incomparable) return std::nullopt;
  switch (op) {
    case ValueCompareOp::Eq:
    case ValueCompareOp::IsNotDistinctFrom:
      return order == ValueOrder::Equal;
    case ValueCompareOp::NotEq:
    case ValueCompareOp::IsDistinctFrom:
      return order != ValueOrder::Equal;
    case ValueCompareOp::Lt:
      return order == ValueOrder::Less;
    case ValueCompareOp::LtEq:
      return order != ValueOrder::Greater;
    case ValueCompareOp::Gt:
      return order == ValueOrder::Greater;
    case ValueCompareOp::GtEq:
      return order != ValueOrder::Less;
  }
  return std::nullopt;
}

// The distinctness operators always answer true or false; the other operators answer null when a
// side is null or the pair has no order.
Scalar compare_under_op(const DataType& type, const Scalar& left, ValueCompareOp op, const Scalar& right) noexcept {
  if (op == ValueCompareOp::IsDistinctFrom || op == ValueCompareOp::IsNotDistinctFrom) {
    bool distinct;
    if (left.is_null() || right.is_null()) {
      // Two nulls are not distinct, while a null and a value are.
      distinct = left.is_null() != right.is_null();
    } else {
      // An Incomparable pair is not Equal and so counts as distinct.
      distinct = compare_values_as(type, left, right) != ValueOrder::Equal;
    }
    return Scalar::boolean(op == ValueCompareOp::IsDistinctFrom ? distinct : !distinct);
  }
  if (left.is_null() || right.is_null()) return Scalar::null();
  const auto answer = order_satisfies(compare_values_as(type, left, right), op);
  return answer ? Scalar::boolean(*answer) : Scalar::null();
}

}  // namespace kestrum::expression
