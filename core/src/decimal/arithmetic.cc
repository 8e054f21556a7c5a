/*
 * Computes checked arithmetic in two steps that callers run in order: a promotion picks the class
 * of the result from the two operands, and an evaluation computes in that class. Numbers go by
 * kind to integer, float or decimal routines. Temporal values go through Operand, whose duration
 * scaling and addition restate the counts in the unit of the promoted type first. The evaluations
 * check the operands again, since a promotion can be handed in that was not made for them. There
 * is no shared mutable state; failures come back as error values that name the operation and
 * either the operand kinds or the target type.
 */
#include "kestrum/decimal/arithmetic.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kestrum/decimal/decimal.h"
#include "kestrum/decimal/errors.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"

namespace kestrum::decimal {

Error error_invalid_arithmetic(Word operation, Word left, Word right, Text reason) {
  return Error::invalid_arithmetic(operation, left, right, std::move(reason));
}
Error error_arithmetic_overflow(Word operation, Word target) {
  return Error::arithmetic_overflow(operation, target);
}
Error error_division_by_zero(Word operation) { return Error::division_by_zero(operation); }
Error error_inexact_arithmetic(Word operation, Word target) {
  return Error::inexact_arithmetic(operation, target);
}

// The enumerator's value indexes the table, so the names must stay in the order of
// ArithmeticOperation, and a new operation needs its name at the matching place.
Word arithmetic_operation_name(ArithmeticOperation operation) noexcept {
  static constexpr Word kNames[] = {"addition", "subtraction", "multiplication", "division", "remainder"};
  return kNames[static_cast<int>(operation)];
}

namespace {

using Op = ArithmeticOperation;

// Remainder counts as a division here because both need the zero-divisor test before any quotient
// is formed.
bool is_division_like(Op op) noexcept { return op == Op::Division || op == Op::Remainder; }

// Builds the kind from its position: the signed kinds must take values 0 to 4 by rising width and
// the unsigned ones 5 to 9. Signed 32 has five trailing zero bits, so index 2 and kind 2; unsigned
// 32 gives kind 7. The width must be a power of two from 8 to 128.
NumericKind integer_kind(int width, bool is_signed) noexcept {
  const int index = std::countr_zero(static_cast<unsigned>(width)) - 3;  // 8 -> 0 ... 128 -> 4
  return static_cast<NumericKind>((is_signed ? 0 : 5) + index);
}

// ---- Integers ----------------------------------------------------------------

Result<Number> evaluate_integer(const Number& left, Op op, const Number& right, IntegerPromotion p) {
  // The operands are read at 128 bits whatever the promoted width is, and only the result is held
  // to that width. With a signed width of 8, 200 - 100 gives 100 and succeeds, while 100 + 100 is
  // an overflow.
  const Word name = arithmetic_operation_name(op);
  const NumericKind target = integer_kind(p.width, p.is_signed);
  const Word target_name = numeric_kind_name(target);
  auto invalid = [&](const char* reason) {
    return error_invalid_arithmetic(name, left.kind_name(), right.kind_name(), Text::copy_unchecked(reason));
  };
  // This test comes before the range checks, so a zero integer divisor is reported as such even
  // when the left operand could not be read. It also keeps zero out of the native / and % below.
  // The kind is tested first because the integer value is read only from integer kinds.
  if (is_division_like(op) && is_integer_kind(right.kind()) && right.integer_value().is_zero()) {
    return error_division_by_zero(name);
  }

  if (p.is_signed) {
    auto take = [](const Number& n) -> std::optional<int128> {
      // A number that is not an integer also yields nothing here, so it is refused with the same
      // reason as an integer beyond 128 bits.
      if (!is_integer_kind(n.kind())) return std::nullopt;
      return n.integer_value().to_i128();
    };
    const auto a = take(left);
    if (!a) return invalid("left integer is out of range");
    const auto b = take(right);
    if (!b) return invalid("right integer is out of range");
    int128 r = 0;
    bool overflow = false;
    switch (op) {
      case Op::Addition: overflow = __builtin_add_overflow(*a, *b, &r); break;
      case Op::Subtraction: overflow = __builtin_sub_overflow(*a, *b, &r); break;
      case Op::Multiplication: overflow = __builtin_mul_overflow(*a, *b, &r); break;
      case Op::Division:
      case Op::Remainder: {
        const int128 min = static_cast<int128>(uint128{1} << 127);
        // The quotient of the smallest 128-bit value and -1 is 2^127, one above the largest, and
        // C++ leaves both / and % undefined for this pair. It is caught before either runs, so the
        // remainder reports overflow too.
        if (*a == min && *b == -1) {
          overflow = true;
        } else {
          r = op == Op::Division ? *a / *b : *a % *b;
        }
        break;
      }
    }
    // For width 8, hi is 127 and the lower bound -128. Width 128 is left out because the builtins
    // have already checked it and the shift by 127 less one would itself overflow.
    if (!overflow && p.width < 128) {
      const int128 hi = (int128{1} << (p.width - 1)) - 1;
      overflow = r > hi || r < -hi - 1;
    }
    if (overflow) return error_arithmetic_overflow(name, target_name);
    return Number::integer(target, I256::from_i128(r));
  }

  auto take = [](const Number& n) -> std::optional<uint128> {
    // A negative value is refused instead of being reinterpreted as a large unsigned one. The two
    // upper 64-bit words must be zero for the rest to fit 128 bits.
    if (!is_integer_kind(n.kind()) || n.integer_value().is_negative()) return std::nullopt;
    const auto& w = n.integer_value().words();
    if (w[2] != 0 || w[3] != 0) return std::nullopt;
    return (static_cast<uint128>(w[1]) << 64) | w[0];
  };
  const auto a = take(left);
  if (!a) return invalid("left integer is negative or out of range");
  const auto b = take(right);
  if (!b) return invalid("right integer is negative or out of range");
  uint128 r = 0;
  bool overflow = false;
  switch (op) {
    case Op::Addition: overflow = __builtin_add_overflow(*a, *b, &r); break;
    // The builtin reports a borrow as overflow, so an unsigned 3 - 5 is an error and not a huge
    // value.
    case Op::Subtraction: overflow = __builtin_sub_overflow(*a, *b, &r); break;
    case Op::Multiplication: overflow = __builtin_mul_overflow(*a, *b, &r); break;
    case Op::Division: r = *a / *b; break;
    case Op::Remainder: r = *a % *b; break;
  }
  // For width 8 the limit is 255, so 200 + 100 overflows. Width 128 must skip this test, as
  // shifting a 128-bit value by 128 is undefined.
  if (!overflow && p.width < 128) overflow = r > ((uint128{1} << p.width) - 1);
  if (overflow) return error_arithmetic_overflow(name, target_name);
  return Number::integer(target, I256::from_u128(r));
}

// ---- Floats -----------------------------------------------------------------

std::optional<double> read_float(const Number& n) noexcept {
  if (is_float_kind(n.kind())) return n.float_value();
  if (!is_integer_kind(n.kind())) return std::nullopt;
  // Values of this kind from 2^127 up do not fit a signed 128-bit integer, so they are joined from
  // the two low words. The other integer kinds fit, which is what allows the unchecked dereference
  // in the last line.
  if (n.kind() == NumericKind::U128) {
    const auto& w = n.integer_value().words();
    return static_cast<double>((static_cast<uint128>(w[1]) << 64) | w[0]);
  }
  return static_cast<double>(*n.integer_value().to_i128());
}

// Both operands are read as doubles, then computed in double for width 64 and in float for the
// narrower widths. Integers above 2^53 may round when read. An infinite result is returned as a
// value, not reported as an overflow; the arithmetic error raised here is the one for a zero
// divisor.
Result<Number> evaluate_float(const Number& left, Op op, const Number& right, FloatPromotion p) {
  const Word name = arithmetic_operation_name(op);
  const auto a = read_float(left);
  if (!a) {
    return error_invalid_arithmetic(name, left.kind_name(), right.kind_name(),
                                    Text::from_static("left operand is not numeric"));
  }
  const auto b = read_float(right);
  if (!b) {
    return error_invalid_arithmetic(name, left.kind_name(), right.kind_name(),
                                    Text::from_static("right operand is not numeric"));
  }
  // -0.0 == 0.0; a NaN divisor is not zero.
  if (is_division_like(op) && *b == 0.0) return error_division_by_zero(name);

  double result = 0.0;
  if (p.width == 64) {
    switch (op) {
      case Op::Addition: result = *a + *b; break;
      case Op::Subtraction: result = *a - *b; break;
      case Op::Multiplication: result = *a * *b; break;
      case Op::Division: result = *a / *b; break;
      case Op::Remainder: result = std::fmod(*a, *b); break;
    }
  } else {
    const float x = static_cast<float>(*a);
    const float y = static_cast<float>(*b);
    float r = 0.0f;
    switch (op) {
      case Op::Addition: r = x + y; break;
      case Op::Subtraction: r = x - y; break;
      case Op::Multiplication: r = x * y; break;
      case Op::Division: r = x / y; break;
      case Op::Remainder: r = std::fmod(x, y); break;
    }
    // Width 16 is computed in float and passed through the 16-bit format, so the value kept is
    // already one that format can hold. The conversion at the return then loses nothing more.
    result = p.width == 16 ? static_cast<double>(f16_bits_to_f32(f32_to_f16_bits(r))) : static_cast<double>(r);
  }
  // One NaN for every NaN result: sign clear, quiet bit alone. Narrowing the
  // 64-bit canonical NaN gives the canonical NaN of the narrower widths.
  if (std::isnan(result)) result = std::bit_cast<double>(uint64_t{0x7FF8000000000000});
  switch (p.width) {
    case 16: return Number::f16_bits(f32_to_f16_bits(static_cast<float>(result)));
    case 32: return Number::f32(static_cast<float>(result));
    default: return Number::f64(result);
  }
}

// ---- Decimals ----------------------------------------------------------------

Word decimal_target_name(bool wide) noexcept { return wide ? Word("d256") : Word("d128"); }

// Works on integer coefficients with decimal scales: a value is coefficient / 10^scale. Each
// operation must produce the coefficient that belongs to p.scale, and an empty intermediate value
// stands for a result that cannot be represented and ends as an error.
Result<Number> evaluate_decimal(const Number& left, Op op, const Number& right, DecimalPromotion p) {
  const Word name = arithmetic_operation_name(op);
  const Word target = decimal_target_name(p.wide);
  const auto l = exact_number(left);
  if (!l) {
    return error_invalid_arithmetic(name, left.kind_name(), right.kind_name(),
                                    Text::from_static("left operand is not an exact number"));
  }
  const auto r = exact_number(right);
  if (!r) {
    return error_invalid_arithmetic(name, left.kind_name(), right.kind_name(),
                                    Text::from_static("right operand is not an exact number"));
  }
  if (is_division_like(op) && r->coefficient.is_zero()) return error_division_by_zero(name);
  auto overflow = [&] { return error_arithmetic_overflow(name, target); };

  std::optional<I256> result;
  switch (op) {
    case Op::Addition:
    case Op::Subtraction:
    case Op::Remainder: {
      // Both coefficients are brought to one scale so that they can be combined directly. At scale
      // 2, 1.5 + 0.25 becomes 150 + 25 = 175, or 1.75. The remainder works the same way: 7.5 % 2
      // at scale 1 is 75 % 20 = 15, or 1.5.
      const auto a = int256::rescale_exact(l->coefficient, l->scale, p.scale);
      const auto b = int256::rescale_exact(r->coefficient, r->scale, p.scale);
      if (!a || !b) return overflow();
      result = op == Op::Addition      ? int256::checked_add(*a, *b)
               : op == Op::Subtraction ? int256::checked_sub(*a, *b)
                                       : int256::checked_rem(*a, *b);
      break;
    }
    case Op::Multiplication: {
      const auto product = int256::checked_mul(l->coefficient, r->coefficient);
      int8_t product_scale;
      // The scale of a product is the sum of the operands' scales and has to fit an int8_t. For
      // 1.5 * 0.2 the product is 30 at scale 2, which is then restated at p.scale.
      if (!product || __builtin_add_overflow(l->scale, r->scale, &product_scale)) return overflow();
      result = int256::rescale_exact(*product, product_scale, p.scale);
      break;
    }
    case Op::Division: {
      // Reducing by the common divisor leaves a / b in lowest terms, so whether the quotient is
      // finite depends on b alone. The divisor is not zero at this point, so neither is g.
      const I256 g = int256::gcd_i256(l->coefficient, r->coefficient);
      const auto a = int256::checked_div(l->coefficient, g);
      auto b = int256::checked_div(r->coefficient, g);
      if (!a || !b) return overflow();
      // The wanted coefficient is a / b * 10^k. For 1 / 8 at scale 3, k is 3: three factors of 2
      // are taken from b, which leaves 1, and the missing factors 5 * 5 * 5 give 125, or 0.125.
      const int k = int{p.scale} + r->scale - l->scale;
      int c2 = 0;
      int c5 = 0;
      // Divide b' by at most k factors of 2, then of 5, counting them.
      for (const uint64_t factor : {uint64_t{2}, uint64_t{5}}) {
        int& count = factor == 2 ? c2 : c5;
        // Only k factors of each prime are available, since 10^k = 2^k * 5^k. When k is zero or
        // negative nothing is stripped, so b must already be 1 or -1.
        while (count < k) {
          const auto rem = int256::checked_rem(*b, I256::from_u64(factor));
          if (!rem || !rem->is_zero()) break;
          b = int256::checked_div(*b, I256::from_u64(factor));
          ++count;
        }
      }
      // Whatever is left of b beyond its sign cannot be cancelled by 10^k, as with the 3 in 1 / 3,
      // or it needs a larger scale than the promotion gives.
      if (*b != I256::from_i64(1) && *b != I256::from_i64(-1)) return error_inexact_arithmetic(name, target);
      result = int256::divide_by_unit(*a, *b);
      if (!result) return overflow();
      // The factors of 10^k that b did not use up are multiplied back in. The loop conditions test
      // result because a failed multiplication empties it, and the next round would dereference
      // it.
      for (int i = 0; i < k - c2 && result; ++i) result = int256::checked_mul(*result, I256::from_i64(2));
      for (int i = 0; i < k - c5 && result; ++i) result = int256::checked_mul(*result, I256::from_i64(5));
      if (!result) return overflow();
      // A negative k means the coefficient has too many digits for the scale. Each step must
      // remove a zero: 1.00 / 1 at scale 0 has k = -2 and goes 100, 10, 1. A non-zero last digit
      // makes the quotient inexact at this scale.
      for (int i = 0; i < -k; ++i) {
        const auto next = int256::div10_exact(*result);
        if (!next) return error_inexact_arithmetic(name, target);
        result = next;
      }
      break;
    }
  }
  // Catches the empty results that addition, subtraction, remainder and multiplication leave in
  // the switch; the dereferences after it depend on this.
  if (!result) return overflow();
  if (p.wide) return Number::d256(*result, p.scale);
  const auto narrow = result->to_i128();
  if (!narrow) return error_arithmetic_overflow(name, Word("d128"));
  return Number::d128(*narrow, p.scale);
}

// ---- Promotion ----------------------------------------------------------------

Result<ArithmeticPromotion> promote_integers(const Number& left, Op op, const Number& right) {
  const bool ls = is_signed_integer_kind(left.kind());
  const bool rs = is_signed_integer_kind(right.kind());
  const int lw = numeric_kind_width(left.kind());
  const int rw = numeric_kind_width(right.kind());
  // With equal signedness the wider operand already holds both ranges.
  if (ls == rs) return IntegerPromotion{std::max(lw, rw), ls};
  const int signed_width = ls ? lw : rw;
  const int unsigned_width = ls ? rw : lw;
  for (const int w : {8, 16, 32, 64, 128}) {
    // A signed result needs one bit more than the unsigned operand, hence the strict comparison.
    // An i8 with a u8 gives 16 bits, an i32 with a u8 stays at 32, and an i64 with a u64 gives
    // 128. A u128 with a signed integer finds no width and is refused.
    if (signed_width <= w && unsigned_width < w) return IntegerPromotion{w, true};
  }
  return error_invalid_arithmetic(arithmetic_operation_name(op), left.kind_name(), right.kind_name(),
                                  Text::from_static("the integer widths have no lossless common promotion"));
}

// The smallest non-negative scale at which left / right has a finite
// decimal form, found from the operands' values.
Result<int8_t> division_scale(const ExactNumber& l, const ExactNumber& r, Word target, uint8_t max) {
  const Word name = "division";
  // A zero dividend needs no fraction digits. A zero divisor also gets scale 0, which leaves the
  // division-by-zero error to the evaluation. Returning here keeps zero out of the factor counting
  // below, where the number of factors would have no end.
  if (l.coefficient.is_zero() || r.coefficient.is_zero()) return int8_t{0};
  const I256 g = int256::gcd_i256(l.coefficient, r.coefficient);
  const auto a = int256::checked_div(l.coefficient, g);
  const auto b = int256::checked_div(r.coefficient, g);
  if (!a || !b) return error_arithmetic_overflow(name, target);
  // A fraction in lowest terms has a finite decimal form just when its denominator has no prime
  // factors but 2 and 5. The value left after stripping both must therefore be 1 or -1; 1 / 3
  // leaves 3 and is inexact.
  const auto twos = int256::strip_factor(*b, 2);
  const auto fives = int256::strip_factor(twos.value, 5);
  if (fives.value != I256::from_i64(1) && fives.value != I256::from_i64(-1)) {
    return error_inexact_arithmetic(name, target);
  }
  const int p = twos.count;
  const int q = fives.count;
  // Ten to the power k is the smallest power of ten that b divides, so k digits are added to the
  // difference of the operands' scales. For 1 / 8, k is 3 and so is the scale.
  const int k = std::max(p, q);
  const int s0 = std::max(0, int{l.scale} - r.scale + k);
  // Trailing zeros of the quotient lower the scale.
  const int c2 = int256::strip_factor(*a, 2).count;
  const int c5 = int256::strip_factor(*a, 5).count;
  // At scale s0 the quotient's coefficient is a times the factors of 10^k that b lacks, and its
  // trailing zeros are the smaller of its counts of 2 and 5. For 1.50 / 3, a is 50, b is 1 and s0
  // is 2; 50 holds one 2 and two 5s, so z is 1 and the scale drops to 1, for 0.5.
  const int z = std::min(k - p + c2, k - q + c5);
  const int scale = std::max(0, s0 - z);
  if (scale > max) return error_arithmetic_overflow(name, target);
  return static_cast<int8_t>(scale);
}

Result<ArithmeticPromotion> promote_decimals(const Number& left, Op op, const Number& right) {
  const Word name = arithmetic_operation_name(op);
  // Refusing floats first is what makes the two dereferences of exact_number below valid, as only
  // integers and decimals remain.
  if (is_float_kind(left.kind()) || is_float_kind(right.kind())) {
    return error_invalid_arithmetic(
        name, left.kind_name(), right.kind_name(),
        Text::from_static("exact decimals cannot mix with approximate or non-numeric values"));
  }
  auto is_wide = [](NumericKind k) {
    // A 128-bit integer can have 39 digits, one more than a 128-bit decimal of precision 38 holds,
    // so it selects the 256-bit class just as a d256 operand does.
    return k == NumericKind::I128 || k == NumericKind::U128 || k == NumericKind::D256;
  };
  const bool wide = is_wide(left.kind()) || is_wide(right.kind());
  const Word target = decimal_target_name(wide);
  const uint8_t max = wide ? 76 : 38;
  const ExactNumber l = *exact_number(left);
  const ExactNumber r = *exact_number(right);
  int8_t scale = 0;
  switch (op) {
    case Op::Addition:
    case Op::Subtraction:
    case Op::Remainder: scale = std::max(l.scale, r.scale); break;
    case Op::Multiplication:
      // A sum of scales beyond an int8_t, such as 70 + 70, is an overflow. A sum that fits goes on
      // to the precision and scale check below, whose failure is reported as invalid arithmetic
      // with that check's own message.
      if (__builtin_add_overflow(l.scale, r.scale, &scale)) return error_arithmetic_overflow(name, target);
      break;
    case Op::Division: {
      // Here the scale depends on the operands' values and not just on their scales, so two
      // divisions of the same kinds can be promoted to different scales.
      KS_ASSIGN_OR_RETURN(scale, division_scale(l, r, target, max));
      break;
    }
  }
  const auto checked = check_decimal_precision_scale(wide ? Word("Decimal256") : Word("Decimal128"), max,
                                                     scale, max);
  if (!checked) {
    return error_invalid_arithmetic(name, left.kind_name(), right.kind_name(),
                                    Text::copy_unchecked(checked.error().message()));
  }
  return DecimalPromotion{wide, scale};
}

// Numbers are never temporal operands: the evaluation refuses them with the
// reason its checks give in their order.
Result<Number> evaluate_numbers_as_temporal(const Number& left, Op op, const Number& right,
                                            const TemporalPromotion& p) {
  // The assertion rests on the checks there: addition and subtraction refuse a left operand
  // without a temporal value, and the other operations either need a duration target or then fail
  // to find a duration operand.
  auto r = evaluate_temporal_arithmetic(Operand::of(left), op, Operand::of(right), p.datatype);
  KS_ASSERT(!r.has_value(), "temporal arithmetic never succeeds without a temporal operand");
  return std::move(r).error();
}

}  // namespace

Result<Number> evaluate_arithmetic(const Number& left, ArithmeticOperation operation, const Number& right,
                                   const ArithmeticPromotion& promotion) {
  return std::visit(
      [&](const auto& p) -> Result<Number> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, IntegerPromotion>) return evaluate_integer(left, operation, right, p);
        else if constexpr (std::is_same_v<P, FloatPromotion>) return evaluate_float(left, operation, right, p);
        else if constexpr (std::is_same_v<P, DecimalPromotion>) return evaluate_decimal(left, operation, right, p);
        else return evaluate_numbers_as_temporal(left, operation, right, p);
      },
      promotion);
}

Result<ArithmeticPromotion> promote_numbers(const Number& left, ArithmeticOperation operation,
                                            const Number& right) {
  if (is_integer_kind(left.kind()) && is_integer_kind(right.kind())) {
    return promote_integers(left, operation, right);
  }
  // Decimals are tested before floats, so a decimal with a float reaches promote_decimals and is
  // refused there instead of being promoted to a float.
  if (is_decimal_kind(left.kind()) || is_decimal_kind(right.kind())) {
    return promote_decimals(left, operation, right);
  }
  // At least one float, the other a float or an integer.
  if (is_float_kind(left.kind()) && is_float_kind(right.kind())) {
    return FloatPromotion{std::max(numeric_kind_width(left.kind()), numeric_kind_width(right.kind()))};
  }
  return FloatPromotion{64};
}

}  // namespace kestrum::decimal

// ---- Temporal arithmetic ---------------------------------------------------------

namespace kestrum::decimal {

namespace {

using Tag = datatype::DataTypeKindTag;
using temporal::TemporalValue;
using Op = ArithmeticOperation;

Error invalid_temporal(Op op, const Operand& left, const Operand& right, std::string_view reason) {
  return error_invalid_arithmetic(arithmetic_operation_name(op), left.kind_name, right.kind_name,
                                  Text::copy_unchecked(reason));
}

std::optional<TemporalFamily> operand_family(const Operand& operand) noexcept {
  if (!operand.temporal) return std::nullopt;
  return temporal_family(operand.temporal->kind);
}

bool is_duration(const Operand& operand) noexcept { return operand_family(operand) == TemporalFamily::Duration; }

Word datatype_word(const DataType& dt) { return Word::from_static(dt.name()); }

// Temporal plus or minus duration, temporal minus temporal, duration plus or
// minus duration: counts restated in the result's unit, then added.
Result<TemporalValue> add_or_subtract(const Operand& left, Op op, const Operand& right, const DataType& promoted) {
  // The dereferences here need a temporal target and two temporal operands;
  // evaluate_temporal_arithmetic checks all three before it calls.
  const std::optional<TemporalFamily> target = temporal_family(promoted.tag());
  const TemporalFamily lf = *operand_family(left);
  const TemporalFamily rf = *operand_family(right);
  const bool subtraction = op == Op::Subtraction;
  if (subtraction && lf != TemporalFamily::Duration && rf != TemporalFamily::Duration &&
      left.temporal->zone.is_naive() != right.temporal->zone.is_naive()) {
    return invalid_temporal(op, left, right, "zoned and timezone-naive temporal values cannot be subtracted");
  }
  bool fits = false;
  // A duration result comes from two durations or from subtracting two values of one family. Any
  // other result takes one operand of its own family and one duration, and the duration may stand
  // first only in an addition, so a duration minus a date is refused.
  if (*target == TemporalFamily::Duration) {
    fits = (lf == TemporalFamily::Duration && rf == TemporalFamily::Duration) ||
           (subtraction && lf != TemporalFamily::Duration && lf == rf);
  } else {
    fits = (lf == *target && rf == TemporalFamily::Duration) ||
           (!subtraction && lf == TemporalFamily::Duration && rf == *target);
  }
  if (!fits) return invalid_temporal(op, left, right, "operands do not match the promoted temporal result");

  // The result's unit governs, even when it is the coarser one. Adding 2 s to a datetime counted
  // in milliseconds adds 2000, but 1500 ms has no exact count for a datetime in seconds and is
  // refused as invalid arithmetic.
  const TimeUnit unit = *temporal_datatype_unit(promoted);
  const auto a = temporal::restate_exact(left.temporal->count, left.temporal->unit, unit);
  const auto b = temporal::restate_exact(right.temporal->count, right.temporal->unit, unit);
  if (!a || !b) return invalid_temporal(op, left, right, "temporal unit conversion is inexact or out of range");
  int64_t count = 0;
  const bool overflow =
      subtraction ? __builtin_sub_overflow(*a, *b, &count) : __builtin_add_overflow(*a, *b, &count);
  if (overflow) return error_arithmetic_overflow(arithmetic_operation_name(op), datatype_word(promoted));
  return temporal::temporal_result_value(promoted, count, unit);
}

// A duration multiplied by an integer (on either side), or exactly divided
// by one.
Result<TemporalValue> scale_duration(const Operand& left, Op op, const Operand& right, const DataType& promoted) {
  // When the left operand is no duration the right one is taken as the duration without proof; the
  // test of one_each then rejects pairs with two durations, with none, or with a factor that is
  // not an integer.
  const bool left_duration = is_duration(left);
  const Operand& duration = left_duration ? left : right;
  const Operand& factor = left_duration ? right : left;
  const bool one_each = left_duration != is_duration(right) && factor.number &&
                        is_integer_kind(factor.number->kind());
  if (!one_each) return invalid_temporal(op, left, right, "expected one duration and one integer");
  if (!duration.temporal) return invalid_temporal(op, left, right, "duration operand is not temporal");
  const TimeUnit unit = *temporal_datatype_unit(promoted);
  const auto count = temporal::restate_exact(duration.temporal->count, duration.temporal->unit, unit);
  if (!count) return invalid_temporal(op, left, right, "invalid duration count");
  // An integer divided by a duration passes the pairing test above, so it is refused here, as is
  // any remainder.
  if (!(op == Op::Multiplication || (op == Op::Division && left_duration))) {
    return invalid_temporal(op, left, right,
                            "durations support multiplication by an integer and exact division by an integer");
  }
  const Word name = arithmetic_operation_name(op);
  const Word target = datatype_word(promoted);
  const I256& n = factor.number->integer_value();
  std::optional<I256> result;
  if (op == Op::Multiplication) {
    // A 64-bit count times an integer of up to 128 bits fits in 256 bits, so the product is exact
    // and the range is judged once, when it is narrowed to 64 bits.
    result = int256::checked_mul(I256::from_i64(*count), n);
  } else {
    if (n.is_zero()) return error_division_by_zero(name);
    // A count of 10 divided by 4 leaves 2 and is inexact. The smallest 64-bit count divided by -1
    // leaves no remainder, but its quotient 2^63 does not fit and becomes an overflow in the
    // narrowing below.
    const auto rem = int256::checked_rem(I256::from_i64(*count), n);
    if (rem && !rem->is_zero()) return error_inexact_arithmetic(name, target);
    result = int256::checked_div(I256::from_i64(*count), n);
  }
  const std::optional<int64_t> narrow = result ? result->to_i64() : std::nullopt;
  if (!narrow) return error_arithmetic_overflow(name, target);
  return temporal::temporal_result_value(promoted, *narrow, unit);
}

// A unit that the chosen duration type refuses is turned into invalid arithmetic, so the error
// names both operands and keeps the original message.
Result<DataType> duration_result(const Operand& left, Op op, const Operand& right, bool wide, TimeUnit unit) {
  auto dt = wide ? datatype::duration64_datatype(unit) : datatype::duration32_datatype(unit);
  if (!dt) return invalid_temporal(op, left, right, dt.error().message());
  return dt;
}

}  // namespace

Operand Operand::of(const TemporalValue& v) {
  return Operand{Word::from_static(datatype::kind_name(v.kind)), std::nullopt, v};
}

std::optional<TemporalFamily> temporal_family(Tag kind) noexcept {
  switch (kind) {
    case Tag::Date32:
    case Tag::Date64: return TemporalFamily::Date;
    case Tag::Time32:
    case Tag::Time64: return TemporalFamily::Time;
    case Tag::DateTime64: return TemporalFamily::DateTime;
    case Tag::Duration32:
    case Tag::Duration64: return TemporalFamily::Duration;
    default: return std::nullopt;
  }
}

// The kinds handled here must match those of temporal_family: the evaluation checks the family of
// the promoted type and then dereferences this unit without a test.
std::optional<TimeUnit> temporal_datatype_unit(const DataType& dt) noexcept {
  switch (dt.tag()) {
    case Tag::Date32: return TimeUnit::Day;
    case Tag::Date64: return TimeUnit::Millisecond;
    case Tag::Time32:
    case Tag::Time64:
    case Tag::DateTime64:
    case Tag::Duration32:
    case Tag::Duration64: return dt.unit();
    default: return std::nullopt;
  }
}

Result<DataType> temporal_value_datatype(const TemporalValue& v) {
  switch (v.kind) {
    case Tag::Date32:
    case Tag::Date64: return DataType::of(v.kind);
    case Tag::Time32: return datatype::time32_datatype(v.unit);
    case Tag::Time64: return datatype::time64_datatype(v.unit);
    case Tag::DateTime64: return datatype::datetime64_datatype(v.unit, v.zone.id());
    case Tag::Duration32: return datatype::duration32_datatype(v.unit);
    case Tag::Duration64: return datatype::duration64_datatype(v.unit);
    default: panic("a temporal value holds one of the seven temporal kinds");
  }
}

// Relies on the TimeUnit enumerators running from coarse to fine. Everything from YearMonth on is
// cut to one rank, so two interval layouts tie, and the strict comparison then keeps the left one.
TimeUnit finer_unit(TimeUnit left, TimeUnit right) noexcept {
  const auto rank = [](TimeUnit u) { return std::min(static_cast<int>(u), static_cast<int>(TimeUnit::YearMonth)); };
  return rank(right) > rank(left) ? right : left;
}

Result<TemporalValue> evaluate_temporal_arithmetic(const Operand& left, ArithmeticOperation operation,
                                                   const Operand& right, const DataType& promoted) {
  const std::optional<TemporalFamily> target = temporal_family(promoted.tag());
  // Scaling is separated first because one of its operands is an integer, which the temporal
  // operand checks below would refuse.
  if (operation != Op::Addition && operation != Op::Subtraction) {
    if (target != TemporalFamily::Duration) {
      return invalid_temporal(operation, left, right,
                              "temporal multiplication, division, and remainder are undefined");
    }
    return scale_duration(left, operation, right, promoted);
  }
  if (!operand_family(left)) return invalid_temporal(operation, left, right, "left operand is not temporal");
  if (!operand_family(right)) return invalid_temporal(operation, left, right, "right operand is not temporal");
  if (!target) return invalid_temporal(operation, left, right, "the promoted datatype is not temporal");
  return add_or_subtract(left, operation, right, promoted);
}

Result<ArithmeticPromotion> promote_operands(const Operand& left, ArithmeticOperation operation,
                                             const Operand& right) {
  if (left.number && right.number) return promote_numbers(*left.number, operation, *right.number);
  const auto is_integer = [](const Operand& o) { return o.number && is_integer_kind(o.number->kind()); };
  const auto has = [](const Operand& o, bool (*test)(NumericKind)) { return o.number && test(o.number->kind()); };

  // A duration scaled by an integer keeps the duration's type.
  if (is_duration(left) && is_integer(right) && (operation == Op::Multiplication || operation == Op::Division)) {
    KS_ASSIGN_OR_RETURN(DataType dt, temporal_value_datatype(*left.temporal));
    return TemporalPromotion{std::move(dt)};
  }
  if (is_integer(left) && is_duration(right) && operation == Op::Multiplication) {
    KS_ASSIGN_OR_RETURN(DataType dt, temporal_value_datatype(*right.temporal));
    return TemporalPromotion{std::move(dt)};
  }
  if (has(left, is_decimal_kind) || has(right, is_decimal_kind)) {
    return invalid_temporal(operation, left, right, "exact decimals cannot mix with approximate or non-numeric values");
  }
  if (has(left, is_float_kind) || has(right, is_float_kind)) {
    return invalid_temporal(operation, left, right, "floats combine only with floats or integers");
  }
  const auto lf = operand_family(left);
  const auto rf = operand_family(right);
  if (!lf || !rf) return invalid_temporal(operation, left, right, "expected numeric or compatible temporal operands");

  const TemporalValue& l = *left.temporal;
  const TemporalValue& r = *right.temporal;
  const bool ld = *lf == TemporalFamily::Duration;
  const bool rd = *rf == TemporalFamily::Duration;
  const auto same_type = [](const TemporalValue& v) -> Result<ArithmeticPromotion> {
    KS_ASSIGN_OR_RETURN(DataType dt, temporal_value_datatype(v));
    return TemporalPromotion{std::move(dt)};
  };
  // The finer unit lets both counts be restated without a fraction: durations in seconds and
  // milliseconds combine in milliseconds. The wide flag selects the 64-bit duration type.
  const auto duration = [&](bool wide) -> Result<ArithmeticPromotion> {
    KS_ASSIGN_OR_RETURN(DataType dt, duration_result(left, operation, right, wide, finer_unit(l.unit, r.unit)));
    return TemporalPromotion{std::move(dt)};
  };
  if (operation == Op::Addition || operation == Op::Subtraction) {
    // The temporal operand's type is kept with its unit, even if the duration counts in a finer
    // one; whether the duration fits that unit is found out only in the evaluation.
    if (!ld && rd) return same_type(l);
    // Two 32-bit durations stay at 32 bits; one 64-bit operand is enough to widen the result.
    if (ld && rd) return duration(l.kind == Tag::Duration64 || r.kind == Tag::Duration64);
    if (operation == Op::Addition && ld && !rd) return same_type(r);
    if (operation == Op::Subtraction && !ld && *lf == *rf) {
      // The evaluation repeats this test, because it can be called with a promoted type that did
      // not come from here.
      if (l.zone.is_naive() != r.zone.is_naive()) {
        return invalid_temporal(operation, left, right,
                                "zoned and timezone-naive temporal values cannot be subtracted");
      }
      // The difference of two temporal values is given as a 64-bit duration, whatever the widths
      // of the operands.
      return duration(true);
    }
  }
  return invalid_temporal(
      operation, left, right,
      "temporal arithmetic supports temporal +/- duration, temporal subtraction, and duration +/- duration");
}

}  // namespace kestrum::decimal
