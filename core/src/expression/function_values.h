#pragma once
// What the built-in functions compute over the values of one row. Each
// function answers null as soon as an argument is null, except `coalesce`
// and `if_null` (the first value that is not null) and `slice` (a null
// bound is an absent one). Arguments of an unexpected kind answer null;
// the few errors are InvalidRecord at "$".
//
// The text functions read a value's text form: the stored text of the
// string kinds, codes and sides, the written text of a version; other values
// have none. Case mappings are Unicode's full ones, lengths count Unicode
// scalar values (bytes for the byte kinds), `trim` drops White_Space and
// `substring` counts from 1. `year` … `hour` read the civil calendar, in a
// zoned datetime's local time, for any date the value can hold. `get` is
// the path step of the evaluator and is not among these.
//
// Pure functions; callable from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::expression {

// The text form of a value, borrowed when the value stores it.
class ValueText {
 public:
  static std::optional<ValueText> of(const Scalar& value);
  std::string_view text() const noexcept { return owned_ ? std::string_view(*owned_) : view_; }

 private:
  std::string_view view_;
  std::optional<std::string> owned_;
};

Result<Scalar> call_lower(const Scalar& a);
Result<Scalar> call_upper(const Scalar& a);
Result<Scalar> call_length(const Scalar& a);
// `length` null when absent (a text as far as it goes).
Result<Scalar> call_substring(const Scalar& a, const Scalar& start, const Scalar* length);
Result<Scalar> call_trim(const Scalar& a);
Result<Scalar> call_starts_with(const Scalar& a, const Scalar& b);
Result<Scalar> call_ends_with(const Scalar& a, const Scalar& b);
Result<Scalar> call_contains(const Scalar& a, const Scalar& b);
Result<Scalar> call_concat(std::span<const Scalar> args);
Result<Scalar> call_year(const Scalar& a);
Result<Scalar> call_month(const Scalar& a);
Result<Scalar> call_day(const Scalar& a);
Result<Scalar> call_hour(const Scalar& a);
// `node` is the call's data type, which chooses a temporal or a numeric
// truncation.
Result<Scalar> call_truncate(const Scalar& a, const Scalar& b, const DataType& node);
Result<Scalar> call_coalesce(std::span<const Scalar> args);
Result<Scalar> call_if_null(const Scalar& a, const Scalar& b);
Result<Scalar> call_size(const Scalar& a);
// `start` and `end` null when absent.
Result<Scalar> call_slice(const Scalar& serie, const Scalar* start, const Scalar* end);

// The built-ins by their position in the function list (0 `lower` … 18
// `slice`), over evaluated arguments whose count binding has checked. Position
// 17 (`get`) needs the argument nodes and is the evaluator's own.
Result<Scalar> call_builtin_values(uint8_t position, std::span<const Scalar> args, const DataType& node);

}  // namespace kestrum::expression
