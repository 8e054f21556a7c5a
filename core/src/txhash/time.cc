/*
 * Turns text, scalar values and the wall clock into signed 64-bit unix counts, and converts counts
 * between resolutions. Each reader first refuses a target unit outside second to nanosecond, then
 * finds a count with its own unit and hands both to restate_unix, which does the arithmetic.
 * Integer scalars skip that last step, because they already count in the target unit. No state is
 * kept between calls, and failures come back as errors.
 */
#include "kestrum/txhash/time.h"

#include <chrono>
#include <limits>
#include <string>

#include "kestrum/error/try.h"
#include "kestrum/temporal/text.h"

namespace kestrum::txhash {
namespace {

// Indexed by the unit code from day to nanosecond, in the order of the first five unit words. Each
// entry is a whole multiple of those after it, so the ratios taken below are exact.
constexpr int64_t kNanosecondsPer[] = {86'400'000'000'000, 1'000'000'000, 1'000'000, 1'000, 1};

Error overflow(Word operation) { return Error::arithmetic_overflow(operation, "int64"); }

}  // namespace

std::string_view unit_word(TimeUnit unit) noexcept {
  static constexpr std::string_view kWordsByCode[] = {"d",  "s",          "ms",       "us",
                                                      "ns", "year_month", "day_time", "month_day_nano"};
  // The mask keeps the index inside the eight words whatever the code holds.
  return kWordsByCode[static_cast<uint8_t>(unit) & 7];
}

Status check_txhash_unit(TimeUnit unit) {
  if (unit >= TimeUnit::Second && unit <= TimeUnit::Nanosecond) return ok();
  std::string reason = "unix unit must be second, millisecond, microsecond, or nanosecond, got ";
  reason.append(unit_word(unit));
  return Error::invalid_data_type("TxHash", Text::from_lossy(reason));
}

Result<int64_t> restate_unix(int64_t count, TimeUnit from, TimeUnit into) {
  KS_TRY(check_txhash_unit(into));
  // Must run before the table lookup: interval codes lie past its five entries. A day passes here
  // as a source, though check_txhash_unit refuses it as a target.
  if (from > TimeUnit::Nanosecond) {
    std::string reason = "an interval layout ";
    reason.append(unit_word(from)).append(" is not a unix count");
    return Error::invalid_data_type("TxHash", Text::from_lossy(reason));
  }
  int64_t f = kNanosecondsPer[static_cast<uint8_t>(from)];
  int64_t i = kNanosecondsPer[static_cast<uint8_t>(into)];
  if (f == i) return count;
  // The target is finer, so the count grows: 2 seconds into milliseconds multiplies by
  // 1'000'000'000 / 1'000'000 = 1000 and gives 2000.
  if (i < f) {
    int64_t out = 0;
    if (__builtin_mul_overflow(count, f / i, &out)) return overflow("unix restatement");
    return out;
  }
  int64_t d = i / f;
  int64_t q = count / d;
  // Integer division drops the fraction toward zero, which would move instants before 1970
  // forward. For -1500 ms into seconds, q is -1 with a remainder, so it steps down to -2.
  if ((count % d != 0) && (count < 0)) --q;
  return q;
}

Result<int64_t> text_unix_count(std::string_view text, TimeUnit unit) {
  KS_TRY(check_txhash_unit(unit));
  Result<temporal::TimestampReading> stamped = temporal::parse_timestamp(text);
  if (stamped) return restate_unix(stamped->instant, stamped->unit, unit);
  Result<temporal::Reading> naive = temporal::parse_datetime(text, "datetime");
  // The datetime reader may stop early, so a reading counts only if it consumed the whole text.
  if (naive && naive->end == text.size()) return restate_unix(naive->count, naive->unit, unit);
  return std::move(stamped).error();
}

Result<int64_t> scalar_unix_count(const Scalar& value, TimeUnit unit) {
  KS_TRY(check_txhash_unit(unit));
  const scalar::ScalarKind kind = value.kind();
  if (scalar::is_integer_kind(kind)) {
    // UInt128 is compared unsigned, since its upper half has no signed 128-bit form.
    const bool fits = kind == scalar::ScalarKind::UInt128
                          ? value.as_u128() <= static_cast<int256::uint128>(std::numeric_limits<int64_t>::max())
                          : value.as_i128() >= std::numeric_limits<int64_t>::min() &&
                                value.as_i128() <= std::numeric_limits<int64_t>::max();
    if (!fits) return Error::arithmetic_overflow("unix count", "int64");
    return static_cast<int64_t>(value.as_i128());
  }
  if (kind == scalar::ScalarKind::Date32 || kind == scalar::ScalarKind::Date64 ||
      kind == scalar::ScalarKind::DateTime64) {
    const scalar::TemporalValue t = value.temporal();
    return restate_unix(t.count, t.unit, unit);
  }
  if (scalar::is_string_kind(kind)) return text_unix_count(value.text_payload().view(), unit);
  // A time of day, a duration and an interval are named by what they are.
  if (kind == scalar::ScalarKind::Time32 || kind == scalar::ScalarKind::Time64) return no_instant_error("time");
  if (kind == scalar::ScalarKind::Duration32 || kind == scalar::ScalarKind::Duration64) return no_instant_error("duration");
  return no_instant_error(scalar::scalar_kind_name(kind));
}

Error no_instant_error(std::string_view kind) {
  std::string reason = "expected an instant - an integer unix count, a datetime, a date, or timestamp text - got ";
  reason.append(kind);
  return Error::invalid_record(Text::from_static("$"), Text::from_lossy(reason));
}

Result<int64_t> unix_now(TimeUnit unit) {
  KS_TRY(check_txhash_unit(unit));
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanoseconds < 0) return overflow("clock read");
  // The nanosecond count fits 64 bits until 2262; coarser units divide it.
  return restate_unix(nanoseconds, TimeUnit::Nanosecond, unit);
}

}  // namespace kestrum::txhash
