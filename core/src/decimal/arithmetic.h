#pragma once
// Checked arithmetic of single numbers: the class a result is computed in
// (its promotion), and the evaluation in that class. Nothing wraps,
// saturates or rounds: a result outside its class is ArithmeticOverflow, a
// zero divisor DivisionByZero, a quotient without an exact form
// InexactArithmetic, operands the operation cannot take InvalidArithmetic.
//
// Temporal values take part through their data type and their family: date
// (date32, date64), time (time32, time64), datetime (datetime64) and
// duration (duration32, duration64); intervals are not temporal operands.
#include <cstdint>
#include <optional>
#include <variant>

#include "kestrum/datatype/datatype.h"
#include "kestrum/decimal/number.h"
#include "kestrum/error/error.h"
#include "kestrum/temporal/arithmetic.h"

namespace kestrum::decimal {

enum class ArithmeticOperation : uint8_t { Addition, Subtraction, Multiplication, Division, Remainder };

// "addition", "subtraction", "multiplication", "division", "remainder".
Word arithmetic_operation_name(ArithmeticOperation operation) noexcept;

struct IntegerPromotion {
  int width;  // 8, 16, 32, 64 or 128
  bool is_signed;
  friend bool operator==(const IntegerPromotion&, const IntegerPromotion&) = default;
};
struct FloatPromotion {
  int width;  // 16, 32 or 64
  friend bool operator==(const FloatPromotion&, const FloatPromotion&) = default;
};
struct DecimalPromotion {
  bool wide;  // a 256-bit result (precision 76) rather than 128-bit (38)
  int8_t scale;
  friend bool operator==(const DecimalPromotion&, const DecimalPromotion&) = default;
};
// A temporal result: a value of this temporal data type (its kind, unit and
// zone).
struct TemporalPromotion {
  DataType datatype;
  friend bool operator==(const TemporalPromotion&, const TemporalPromotion&) = default;
};
using ArithmeticPromotion = std::variant<IntegerPromotion, FloatPromotion, DecimalPromotion, TemporalPromotion>;

// Computes `left operation right` in the class of `promotion`. The operands
// are read as they are, not trusted to match the promotion; numbers are never
// temporal operands, so a temporal promotion refuses them.
Result<Number> evaluate_arithmetic(const Number& left, ArithmeticOperation operation, const Number& right,
                                   const ArithmeticPromotion& promotion);

// ---- Temporal operands ----------------------------------------------------------

// One operand as temporal arithmetic reads it: the short kind name its
// messages use, and its number or its temporal value when it has one.
struct Operand {
  Word kind_name;
  std::optional<Number> number;
  std::optional<temporal::TemporalValue> temporal;

  static Operand of(const Number& n) { return Operand{n.kind_name(), n, std::nullopt}; }
  // A temporal value of one of the seven temporal kinds.
  static Operand of(const temporal::TemporalValue& v);
  // Any other value: only its kind name.
  static Operand other(Word kind_name) { return Operand{kind_name, std::nullopt, std::nullopt}; }
};

enum class TemporalFamily : uint8_t { Date, Time, DateTime, Duration };
// The family of a temporal kind; nothing for the other kinds.
std::optional<TemporalFamily> temporal_family(datatype::DataTypeKindTag kind) noexcept;
// The unit a temporal data type counts in: date32 days, date64 milliseconds,
// the others their own unit.
std::optional<TimeUnit> temporal_datatype_unit(const DataType& datatype) noexcept;
// The data type of a temporal value (kind, unit and zone).
Result<DataType> temporal_value_datatype(const temporal::TemporalValue& value);
// The finer of two units (day, second, ..., nanosecond, the interval layouts
// alike after them); the left one when they tie.
TimeUnit finer_unit(TimeUnit left, TimeUnit right) noexcept;

// Computes `left operation right` as a value of the temporal data type
// `promoted`: temporal plus or minus duration, temporal minus temporal of one
// family, duration plus or minus duration, and a duration multiplied or
// exactly divided by an integer.
Result<temporal::TemporalValue> evaluate_temporal_arithmetic(const Operand& left, ArithmeticOperation operation,
                                                             const Operand& right, const DataType& promoted);

// The class of the result of `left operation right` for any two operands:
// the number promotions when both are numbers; a duration scaled by an
// integer keeps the duration's type; decimals mix only with integers, floats
// only with integers and floats; otherwise both must be temporal operands in
// one of the pairings of temporal arithmetic.
Result<ArithmeticPromotion> promote_operands(const Operand& left, ArithmeticOperation operation,
                                             const Operand& right);

// The class two numbers combine in under an operation: integers of a common
// lossless width, floats of the wider width (f64 with an integer), decimals
// of 128 or 256 bits at a scale fixed by the operation (for a division, by
// the operands' values).
Result<ArithmeticPromotion> promote_numbers(const Number& left, ArithmeticOperation operation,
                                            const Number& right);

}  // namespace kestrum::decimal
