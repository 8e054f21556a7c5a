#include "kestrum/scalar/arithmetic.h"

#include <string>

#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"

namespace kestrum::scalar {

namespace {

using decimal::NumericKind;
using decimal::Number;
using Tag = datatype::DataTypeKindTag;

std::optional<Tag> temporal_tag(ScalarKind k) noexcept {
  switch (k) {
    case ScalarKind::Date32: return Tag::Date32;
    case ScalarKind::Date64: return Tag::Date64;
    case ScalarKind::Time32: return Tag::Time32;
    case ScalarKind::Time64: return Tag::Time64;
    case ScalarKind::DateTime64: return Tag::DateTime64;
    case ScalarKind::Duration32: return Tag::Duration32;
    case ScalarKind::Duration64: return Tag::Duration64;
    default: return std::nullopt;
  }
}

ScalarKind temporal_kind(Tag t) {
  switch (t) {
    case Tag::Date32: return ScalarKind::Date32;
    case Tag::Date64: return ScalarKind::Date64;
    case Tag::Time32: return ScalarKind::Time32;
    case Tag::Time64: return ScalarKind::Time64;
    case Tag::DateTime64: return ScalarKind::DateTime64;
    case Tag::Duration32: return ScalarKind::Duration32;
    case Tag::Duration64: return ScalarKind::Duration64;
    default: panic("a temporal value holds one of the seven temporal kinds");
  }
}

std::optional<temporal::TemporalValue> scalar_temporal(const Scalar& s) noexcept {
  const auto tag = temporal_tag(s.kind());
  if (!tag) return std::nullopt;
  const TemporalValue v = s.temporal();
  // The date kinds count in their own unit whatever the payload says.
  TimeUnit unit = v.unit;
  if (*tag == Tag::Date32) unit = TimeUnit::Day;
  if (*tag == Tag::Date64) unit = TimeUnit::Millisecond;
  const timezone::Timezone zone = *tag == Tag::DateTime64 ? timezone::Timezone(v.timezone) : timezone::NAIVE;
  return temporal::TemporalValue{*tag, v.count, unit, zone};
}

// Addition of two texts, two byte strings or two sequences; nothing for any
// other pairing.
std::optional<Scalar> join(const Scalar& left, const Scalar& right) {
  const auto lt = scalar_text(left);
  const auto rt = scalar_text(right);
  if (lt && rt) {
    std::string joined;
    joined.reserve(lt->size() + rt->size());
    joined.append(*lt).append(*rt);
    return Scalar::string(Text::copy_unchecked(joined));
  }
  if (is_byte_kind(left.kind()) && is_byte_kind(right.kind())) {
    std::string joined(left.byte_payload());
    joined.append(right.byte_payload());
    return Scalar::bytes(joined);
  }
  if (is_serie_kind(left.kind()) && is_serie_kind(right.kind())) {
    Run items;
    items.reserve(left.serie_items().size() + right.serie_items().size());
    items.insert(items.end(), left.serie_items().begin(), left.serie_items().end());
    items.insert(items.end(), right.serie_items().begin(), right.serie_items().end());
    return Scalar::serie_of(ScalarKind::Serie, Arc<Run>::make(std::move(items)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Number> scalar_number(const Scalar& s) noexcept {
  switch (s.kind()) {
    case ScalarKind::Int8: return Number::integer(NumericKind::I8, I256::from_i128(s.as_i128()));
    case ScalarKind::Int16: return Number::integer(NumericKind::I16, I256::from_i128(s.as_i128()));
    case ScalarKind::Int32: return Number::integer(NumericKind::I32, I256::from_i128(s.as_i128()));
    case ScalarKind::Int64: return Number::integer(NumericKind::I64, I256::from_i128(s.as_i128()));
    case ScalarKind::Int128: return Number::integer(NumericKind::I128, I256::from_i128(s.as_i128()));
    case ScalarKind::UInt8: return Number::integer(NumericKind::U8, I256::from_u128(s.as_u128()));
    case ScalarKind::UInt16: return Number::integer(NumericKind::U16, I256::from_u128(s.as_u128()));
    case ScalarKind::UInt32: return Number::integer(NumericKind::U32, I256::from_u128(s.as_u128()));
    case ScalarKind::UInt64: return Number::integer(NumericKind::U64, I256::from_u128(s.as_u128()));
    case ScalarKind::UInt128: return Number::integer(NumericKind::U128, I256::from_u128(s.as_u128()));
    case ScalarKind::Float16: return Number::f16_bits(s.f16_bits());
    case ScalarKind::Float32: return Number::f32(s.as_f32());
    case ScalarKind::Float64: return Number::f64(s.as_f64());
    case ScalarKind::Decimal32:
      return Number::decimal(NumericKind::D32, s.decimal_coefficient(), s.decimal_scale());
    case ScalarKind::Decimal64:
      return Number::decimal(NumericKind::D64, s.decimal_coefficient(), s.decimal_scale());
    case ScalarKind::Decimal128:
      return Number::decimal(NumericKind::D128, s.decimal_coefficient(), s.decimal_scale());
    case ScalarKind::Decimal256:
      return Number::decimal(NumericKind::D256, s.decimal_coefficient(), s.decimal_scale());
    default: return std::nullopt;
  }
}

Scalar number_scalar(const Number& n) {
  const I256& v = n.integer_value();
  const auto low128 = [&v] { return (static_cast<uint128>(v.words()[1]) << 64) | v.words()[0]; };
  const auto signed128 = [&v] { return *v.to_i128(); };
  switch (n.kind()) {
    case NumericKind::I8: return Scalar::i8(static_cast<int8_t>(signed128()));
    case NumericKind::I16: return Scalar::i16(static_cast<int16_t>(signed128()));
    case NumericKind::I32: return Scalar::i32(static_cast<int32_t>(signed128()));
    case NumericKind::I64: return Scalar::i64(static_cast<int64_t>(signed128()));
    case NumericKind::I128: return Scalar::i128(signed128());
    case NumericKind::U8: return Scalar::u8(static_cast<uint8_t>(low128()));
    case NumericKind::U16: return Scalar::u16(static_cast<uint16_t>(low128()));
    case NumericKind::U32: return Scalar::u32(static_cast<uint32_t>(low128()));
    case NumericKind::U64: return Scalar::u64(static_cast<uint64_t>(low128()));
    case NumericKind::U128: return Scalar::u128(low128());
    case NumericKind::F16: return Scalar::f16_bits(static_cast<uint16_t>(n.float_bits()));
    case NumericKind::F32: return Scalar::f32(static_cast<float>(n.float_value()));
    case NumericKind::F64: return Scalar::f64(n.float_value());
    case NumericKind::D32: return Scalar::d32(static_cast<int32_t>(signed128()), n.scale());
    case NumericKind::D64: return Scalar::d64(static_cast<int64_t>(signed128()), n.scale());
    case NumericKind::D128: return Scalar::d128(signed128(), n.scale());
    case NumericKind::D256: break;
  }
  return Scalar::d256(v, n.scale());
}

decimal::Operand scalar_operand(const Scalar& s) {
  if (auto n = scalar_number(s)) return decimal::Operand::of(*n);
  if (auto t = scalar_temporal(s)) return decimal::Operand{Word::from_static(scalar_kind_name(s)), std::nullopt, *t};
  return decimal::Operand::other(Word::from_static(scalar_kind_name(s)));
}

Scalar temporal_scalar(const temporal::TemporalValue& v) {
  return Scalar::temporal(temporal_kind(v.kind), v.count, v.unit, v.zone.id());
}

Result<Scalar> evaluate_arithmetic(const Scalar& left, ArithmeticOperation operation, const Scalar& right,
                                   const ArithmeticPromotion& promotion) {
  const decimal::Operand l = scalar_operand(left);
  const decimal::Operand r = scalar_operand(right);
  if (const auto* t = std::get_if<decimal::TemporalPromotion>(&promotion)) {
    KS_ASSIGN_OR_RETURN(const temporal::TemporalValue v,
                        decimal::evaluate_temporal_arithmetic(l, operation, r, t->datatype));
    return temporal_scalar(v);
  }
  // A non-number is read as an operand of no numeric kind: the kernels name
  // it by its kind and refuse it.
  const auto as_number = [](const decimal::Operand& o) -> std::optional<Number> { return o.number; };
  const auto ln = as_number(l);
  const auto rn = as_number(r);
  if (!ln || !rn) {
    const Word name = decimal::arithmetic_operation_name(operation);
    const char* reason = nullptr;
    const bool is_decimal = std::holds_alternative<decimal::DecimalPromotion>(promotion);
    const bool is_float = std::holds_alternative<decimal::FloatPromotion>(promotion);
    const bool is_signed = !is_decimal && !is_float && std::get<decimal::IntegerPromotion>(promotion).is_signed;
    const char* side_left = is_decimal  ? "left operand is not an exact number"
                            : is_float  ? "left operand is not numeric"
                            : is_signed ? "left integer is out of range"
                                        : "left integer is negative or out of range";
    const char* side_right = is_decimal  ? "right operand is not an exact number"
                             : is_float  ? "right operand is not numeric"
                             : is_signed ? "right integer is out of range"
                                         : "right integer is negative or out of range";
    // Division by an integer zero is found before the operands are read.
    if (!is_decimal && !is_float && rn && is_integer_kind(rn->kind()) && rn->integer_value().is_zero() &&
        (operation == ArithmeticOperation::Division || operation == ArithmeticOperation::Remainder)) {
      return Error::division_by_zero(name);
    }
    reason = !ln ? side_left : side_right;
    return Error::invalid_arithmetic(name, l.kind_name, r.kind_name, Text::copy_unchecked(reason));
  }
  KS_ASSIGN_OR_RETURN(const Number n, decimal::evaluate_arithmetic(*ln, operation, *rn, promotion));
  return number_scalar(n);
}

Result<Scalar> scalar_arithmetic(const Scalar& left, const Scalar& right, ArithmeticOperation operation) {
  if (left.is_null() || right.is_null()) return Scalar::null();
  if (operation == ArithmeticOperation::Addition) {
    if (auto joined = join(left, right)) return *std::move(joined);
  }
  const decimal::Operand l = scalar_operand(left);
  const decimal::Operand r = scalar_operand(right);
  KS_ASSIGN_OR_RETURN(const ArithmeticPromotion promotion, decimal::promote_operands(l, operation, r));
  return evaluate_arithmetic(left, operation, right, promotion);
}

}  // namespace kestrum::scalar
