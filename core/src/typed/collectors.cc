#include "kestrum/typed/collectors.h"

#include <limits>
#include <string>
#include <utility>

#include "kestrum/decimal/decimal.h"
#include "kestrum/scalar/arithmetic.h"
#include "kestrum/scalar/value_forms.h"
#include "kestrum/scalar/views.h"
#include "kestrum/temporal/arithmetic.h"
#include "kestrum/valuestream/text_forms.h"

namespace kestrum::typed {
namespace {

using int256::I256;
using int256::int128;
using int256::uint128;
using scalar::ScalarKind;
using datatype::TimeUnit;

ArrowRecordError refused(std::string_view label, std::string_view got) {
  return ArrowRecordError::invalid_value(Text::from_static("$"), Text::copy_unchecked(label), Text::copy_unchecked(got));
}
ArrowRecordError refused_kind(std::string_view label, const Scalar& value) {
  return refused(label, scalar::scalar_kind_name(value));
}

std::string decimal_string(int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  uint128 u = negative ? uint128(0) - static_cast<uint128>(v) : static_cast<uint128>(v);
  std::string out;
  while (u != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

// One element per row, nothing for a null row; the first refusal ends the
// walk and is the whole result.
template <class T, class Element>
Collected<T> collect(std::span<const Scalar> rows, Element element) {
  std::vector<std::optional<T>> out;
  out.reserve(rows.size());
  for (const Scalar& row : rows) {
    if (row.is_null()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    ArrowResult<T> got = element(row);
    if (!got) return std::move(got).error();
    out.emplace_back(std::move(*got));
  }
  return out;
}

// A count in `from` restated in `to` through nanoseconds, exact, or nothing.
std::optional<int128> restated(int64_t count, TimeUnit from, TimeUnit to) {
  std::optional<int64_t> from_ns = temporal::unit_nanoseconds(from);
  std::optional<int64_t> to_ns = temporal::unit_nanoseconds(to);
  if (!from_ns || !to_ns) return std::nullopt;
  int128 ns = static_cast<int128>(count) * *from_ns;  // at most 2^63 * 86400e9 < 2^127
  if (ns % *to_ns != 0) return std::nullopt;
  return ns / *to_ns;
}

bool fits_i32(int128 v) { return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max(); }
bool fits_i64(int128 v) { return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max(); }

ArrowResult<std::span<const Scalar>> sequence_items(const Scalar& row, std::string_view label) {
  if (!scalar::is_serie_kind(row.kind())) return refused_kind(label, row);
  return row.serie_items();
}

template <class Element>
ArrowResult<std::vector<std::span<const Scalar>>> collect_items(std::span<const Scalar> rows, Element element) {
  std::vector<std::span<const Scalar>> out;
  out.reserve(rows.size());
  for (const Scalar& row : rows) {
    ArrowResult<std::span<const Scalar>> items = element(row);
    if (!items) return std::move(items).error();
    out.push_back(*items);
  }
  return out;
}

}  // namespace

ArrowResult<int128> expect_signed_integer(const Scalar& value) {
  if (!scalar::is_integer_kind(value.kind())) return refused_kind("signed integer", value);
  if (value.kind() == ScalarKind::UInt128 &&
      value.as_u128() > static_cast<uint128>(std::numeric_limits<int128>::max())) {
    return refused_kind("signed integer", value);
  }
  return value.as_i128();
}

ArrowResult<uint128> expect_unsigned_integer(const Scalar& value) {
  if (!scalar::is_integer_kind(value.kind()) || value.is_negative_integer()) {
    return refused_kind("unsigned integer", value);
  }
  return value.as_u128();
}

Collected<std::string_view> collect_bytes(std::span<const Scalar> rows) {
  return collect<std::string_view>(rows, [](const Scalar& v) -> ArrowResult<std::string_view> {
    if (!scalar::is_byte_kind(v.kind())) return refused_kind("bytes", v);
    return v.byte_payload();
  });
}

Collected<std::string_view> collect_wkb(std::span<const Scalar> rows) {
  return collect<std::string_view>(rows, [](const Scalar& v) -> ArrowResult<std::string_view> {
    if (!scalar::is_byte_kind(v.kind()) && v.kind() != ScalarKind::Geometry && v.kind() != ScalarKind::Geography) {
      return refused_kind("well-known binary", v);
    }
    return v.byte_payload();
  });
}

Collected<std::string> collect_texts(TextElement element, std::span<const Scalar> rows) {
  ScalarKind kind = ScalarKind::Url;
  switch (element) {
    case TextElement::Url: kind = ScalarKind::Url; break;
    case TextElement::Urn: kind = ScalarKind::Urn; break;
    case TextElement::Timezone: kind = ScalarKind::Timezone; break;
    case TextElement::MimeType: kind = ScalarKind::MimeType; break;
    case TextElement::MediaType: kind = ScalarKind::MediaType; break;
    case TextElement::Version: kind = ScalarKind::Version; break;
  }
  return collect<std::string>(rows, [kind](const Scalar& v) -> ArrowResult<std::string> {
    if (v.kind() != kind) return refused_kind(scalar::scalar_kind_name(kind), v);
    if (kind == ScalarKind::Version) return scalar::version_text(v.version_value()).to_string();
    return valuestream::value_text_form(v);
  });
}

Collected<int32_t> collect_year_month(std::span<const Scalar> rows) {
  return collect<int32_t>(rows, [](const Scalar& v) -> ArrowResult<int32_t> {
    if (v.kind() != ScalarKind::Interval || v.interval_value().unit != TimeUnit::YearMonth) {
      return refused_kind("an interval in the declared layout", v);
    }
    return v.interval_value().months;
  });
}

Collected<DayTime> collect_day_time(std::span<const Scalar> rows) {
  return collect<DayTime>(rows, [](const Scalar& v) -> ArrowResult<DayTime> {
    if (v.kind() != ScalarKind::Interval || v.interval_value().unit != TimeUnit::DayTime) {
      return refused_kind("an interval in the declared layout", v);
    }
    scalar::Interval i = v.interval_value();
    int64_t ms = i.nanoseconds / 1'000'000;  // toward zero
    if (!fits_i32(ms)) {
      return refused("a day_time interval with a signed 32-bit millisecond count", std::to_string(i.nanoseconds));
    }
    return DayTime{i.days, static_cast<int32_t>(ms)};
  });
}

Collected<scalar::Interval> collect_month_day_nano(std::span<const Scalar> rows) {
  return collect<scalar::Interval>(rows, [](const Scalar& v) -> ArrowResult<scalar::Interval> {
    if (v.kind() != ScalarKind::Interval || v.interval_value().unit != TimeUnit::MonthDayNano) {
      return refused_kind("an interval in the declared layout", v);
    }
    return v.interval_value();
  });
}

namespace {
template <class T, class Round>
Collected<T> collect_floats(std::span<const Scalar> rows, Round round) {
  return collect<T>(rows, [round](const Scalar& v) -> ArrowResult<T> {
    if (!scalar::is_float_kind(v.kind())) return refused_kind("float", v);
    return round(v.float_value());
  });
}
}  // namespace

Collected<uint16_t> collect_f16(std::span<const Scalar> rows) {
  return collect_floats<uint16_t>(rows, [](double d) { return scalar::f64_to_f16_bits(d); });
}
Collected<float> collect_f32(std::span<const Scalar> rows) {
  return collect_floats<float>(rows, [](double d) { return static_cast<float>(d); });
}
Collected<double> collect_f64(std::span<const Scalar> rows) {
  return collect_floats<double>(rows, [](double d) { return d; });
}

ArrowResult<int128> decimal_coefficient_at(const Scalar& value, int8_t scale) {
  if (scalar::is_decimal_kind(value.kind())) {
    std::optional<decimal::Number> number = scalar::scalar_number(value);
    std::optional<int128> c;
    if (number) c = decimal::decimal_coefficient_at_scale_128(*number, scale);
    if (!c) return refused_kind("a decimal representable at scale " + std::to_string(scale), value);
    return *c;
  }
  return expect_signed_integer(value);
}

Collected<int32_t> collect_decimal32(std::span<const Scalar> rows, int8_t scale) {
  return collect<int32_t>(rows, [scale](const Scalar& v) -> ArrowResult<int32_t> {
    ArrowResult<int128> c = decimal_coefficient_at(v, scale);
    if (!c) return std::move(c).error();
    if (!fits_i32(*c)) return refused("decimal32", decimal_string(*c));
    return static_cast<int32_t>(*c);
  });
}

Collected<int64_t> collect_decimal64(std::span<const Scalar> rows, int8_t scale) {
  return collect<int64_t>(rows, [scale](const Scalar& v) -> ArrowResult<int64_t> {
    ArrowResult<int128> c = decimal_coefficient_at(v, scale);
    if (!c) return std::move(c).error();
    if (!fits_i64(*c)) return refused("decimal64", decimal_string(*c));
    return static_cast<int64_t>(*c);
  });
}

Collected<I256> collect_decimal256(std::span<const Scalar> rows, int8_t scale) {
  return collect<I256>(rows, [scale](const Scalar& v) -> ArrowResult<I256> {
    std::string label = "a decimal256 representable at scale " + std::to_string(scale);
    if (!scalar::is_decimal_kind(v.kind())) return refused_kind(label, v);
    std::optional<decimal::Number> number = scalar::scalar_number(v);
    std::optional<I256> c;
    if (number) c = decimal::decimal_coefficient_at_scale_256(*number, scale);
    if (!c) return refused_kind(label, v);
    return *c;
  });
}

Collected<int32_t> collect_date32(std::span<const Scalar> rows) {
  return collect<int32_t>(rows, [](const Scalar& v) -> ArrowResult<int32_t> {
    if (scalar::is_temporal_count_kind(v.kind())) {
      scalar::TemporalValue t = v.temporal();
      if (std::optional<int128> days = restated(t.count, t.unit, TimeUnit::Day)) {
        if (!fits_i32(*days)) return refused("date32", decimal_string(*days));
        return static_cast<int32_t>(*days);
      }
    }
    ArrowResult<int128> n = expect_signed_integer(v);
    if (!n) return std::move(n).error();
    if (!fits_i32(*n)) return refused("int32", decimal_string(*n));
    return static_cast<int32_t>(*n);
  });
}

Collected<int64_t> collect_date64(std::span<const Scalar> rows) {
  return collect<int64_t>(rows, [](const Scalar& v) -> ArrowResult<int64_t> {
    if (scalar::is_temporal_count_kind(v.kind())) {
      scalar::TemporalValue t = v.temporal();
      if (std::optional<int128> ms = restated(t.count, t.unit, TimeUnit::Millisecond)) {
        if (!fits_i64(*ms)) return refused("int64", decimal_string(*ms));
        return static_cast<int64_t>(*ms);
      }
    }
    ArrowResult<int128> n = expect_signed_integer(v);
    if (!n) return std::move(n).error();
    if (!fits_i64(*n)) return refused("int64", decimal_string(*n));
    return static_cast<int64_t>(*n);
  });
}

Collected<int32_t> collect_time32(std::span<const Scalar> rows, TimeUnit unit) {
  return collect<int32_t>(rows, [unit](const Scalar& v) -> ArrowResult<int32_t> {
    int128 count = 0;
    if (scalar::is_temporal_count_kind(v.kind())) {
      scalar::TemporalValue t = v.temporal();
      std::optional<int128> c = t.unit == unit ? std::optional<int128>(t.count) : restated(t.count, t.unit, unit);
      if (!c) return refused_kind("a temporal representable in " + std::string(datatype::time_unit_name(unit)), v);
      count = *c;
    } else {
      ArrowResult<int128> n = expect_signed_integer(v);
      if (!n) return std::move(n).error();
      if (!fits_i64(*n)) return refused("int64", decimal_string(*n));
      count = *n;
    }
    if (!fits_i32(count)) return refused("int32", decimal_string(count));
    return static_cast<int32_t>(count);
  });
}

ArrowResult<std::span<const Scalar>> union_row_items(const Scalar& row) {
  return sequence_items(row, "a union [type_id, payload] sequence");
}
ArrowResult<std::span<const Scalar>> struct_row_items(const Scalar& row) {
  return sequence_items(row, "a sequence for a struct column");
}
ArrowResult<std::vector<std::span<const Scalar>>> collect_union_rows(std::span<const Scalar> rows) {
  return collect_items(rows, union_row_items);
}
ArrowResult<std::vector<std::span<const Scalar>>> collect_struct_rows(std::span<const Scalar> rows) {
  return collect_items(rows, struct_row_items);
}

}  // namespace kestrum::typed
