#pragma once
// Element collectors: the rows of a typed column, one value per row, turned
// into the elements its buffers hold (a day count for a date32 column, the
// bytes of a binary column, the text of a URL column...). Each decides which
// value kinds the column takes, converts them, gives nothing for a null row
// and stops at the first refused row: the rows before it are dropped and its
// error, "invalid Arrow record value at $: expected {label}, got {kind}", is
// the result. Byte elements borrow the values' bytes; texts are copied once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"
#include "kestrum/int256/int256.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::typed {

template <class T>
using Collected = ArrowResult<std::vector<std::optional<T>>>;

// The value of an integer of any of the ten integer kinds as a signed 128-bit
// number (a u128 past 2^127 - 1 refused), or as an unsigned one (a negative
// value refused); any other kind is refused with "signed integer" /
// "unsigned integer".
ArrowResult<int256::int128> expect_signed_integer(const Scalar& value);
ArrowResult<int256::uint128> expect_unsigned_integer(const Scalar& value);

// ---- Texts and bytes ------------------------------------------------------------

// The bytes of the six byte kinds ("bytes").
Collected<std::string_view> collect_bytes(std::span<const Scalar> rows);
// The bytes of the six byte kinds, geometry and geography ("well-known binary").
Collected<std::string_view> collect_wkb(std::span<const Scalar> rows);

// The text elements: each takes only its own kind and is labelled with its
// kind's name.
enum class TextElement : uint8_t { Url, Urn, Timezone, MimeType, MediaType, Version };
// A URI's text form, a zone's name, the canonical MIME and media type texts,
// a version as major[.minor[.patch]] (1.0.0 reads 1, 1.2.0 reads 1.2).
Collected<std::string> collect_texts(TextElement element, std::span<const Scalar> rows);

// ---- Intervals ----------------------------------------------------------------

struct DayTime {
  int32_t days = 0;
  int32_t milliseconds = 0;
  friend bool operator==(const DayTime&, const DayTime&) = default;
};
// Only intervals of the column's own layout ("an interval in the declared
// layout"). Day-time milliseconds are the nanoseconds truncated toward zero
// and must fit 32 bits ("a day_time interval with a signed 32-bit millisecond
// count", got the nanoseconds).
Collected<int32_t> collect_year_month(std::span<const Scalar> rows);
Collected<DayTime> collect_day_time(std::span<const Scalar> rows);
// Month-day-nano intervals are taken whole.
Collected<scalar::Interval> collect_month_day_nano(std::span<const Scalar> rows);

// ---- Floats -------------------------------------------------------------------

// f16, f32 and f64 only ("float"), widened exactly, then rounded to the
// column's width (half floats: nearest, ties to even, infinities past the
// range).
Collected<uint16_t> collect_f16(std::span<const Scalar> rows);
Collected<float> collect_f32(std::span<const Scalar> rows);
Collected<double> collect_f64(std::span<const Scalar> rows);

// ---- Decimals -----------------------------------------------------------------

// A value's coefficient at `scale`: a decimal of any width restated exactly
// ("a decimal representable at scale {scale}"), an integer taken unchanged
// ("signed integer").
ArrowResult<int256::int128> decimal_coefficient_at(const Scalar& value, int8_t scale);
// The coefficient fitting the column's width ("decimal32" / "decimal64").
Collected<int32_t> collect_decimal32(std::span<const Scalar> rows, int8_t scale);
Collected<int64_t> collect_decimal64(std::span<const Scalar> rows, int8_t scale);
// Decimals of any width restated exactly in 256 bits ("a decimal256
// representable at scale {scale}").
Collected<int256::I256> collect_decimal256(std::span<const Scalar> rows, int8_t scale);

// ---- Dates and times ------------------------------------------------------------

// Day counts: a date, time, datetime or duration in days, or in a clock unit
// whose nanoseconds divide into whole days; else the value as an integer.
// "date32" for a day count past 32 bits, "int32" for such an integer,
// "signed integer" for anything else.
Collected<int32_t> collect_date32(std::span<const Scalar> rows);
// Millisecond counts: a temporal in milliseconds, or in another fixed unit
// when it restates exactly; else the value as an integer ("int64" past 64
// bits, "signed integer" for anything else).
Collected<int64_t> collect_date64(std::span<const Scalar> rows);
// Counts in the column's clock unit: a temporal restated exactly ("a
// temporal representable in {unit}"), or an integer ("int64" past 64 bits);
// the count must fit 32 bits ("int32").
Collected<int32_t> collect_time32(std::span<const Scalar> rows, datatype::TimeUnit unit);

// ---- Nested rows ----------------------------------------------------------------

// The items of a union row, [type id, payload] ("a union [type_id, payload]
// sequence"), and of a struct row, one per child ("a sequence for a struct
// column"): only the five sequence kinds; a null row is refused too.
ArrowResult<std::span<const Scalar>> union_row_items(const Scalar& row);
ArrowResult<std::span<const Scalar>> struct_row_items(const Scalar& row);
ArrowResult<std::vector<std::span<const Scalar>>> collect_union_rows(std::span<const Scalar> rows);
ArrowResult<std::vector<std::span<const Scalar>>> collect_struct_rows(std::span<const Scalar> rows);

}  // namespace kestrum::typed
