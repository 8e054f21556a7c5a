#include "kestrum/txhash/time.h"

#include <chrono>
#include <limits>
#include <string>

#include "kestrum/error/try.h"
#include "kestrum/string/trim.h"
#include "kestrum/temporal/text.h"

namespace kestrum::txhash {
namespace {

struct UnitWord {
  std::string_view word;
  TimeUnit unit;
};

constexpr UnitWord kWords[] = {
    {"d", TimeUnit::Day},
    {"day", TimeUnit::Day},
    {"days", TimeUnit::Day},
    {"s", TimeUnit::Second},
    {"sec", TimeUnit::Second},
    {"secs", TimeUnit::Second},
    {"second", TimeUnit::Second},
    {"seconds", TimeUnit::Second},
    {"ms", TimeUnit::Millisecond},
    {"milli", TimeUnit::Millisecond},
    {"millis", TimeUnit::Millisecond},
    {"millisecond", TimeUnit::Millisecond},
    {"milliseconds", TimeUnit::Millisecond},
    {"us", TimeUnit::Microsecond},
    {"micro", TimeUnit::Microsecond},
    {"micros", TimeUnit::Microsecond},
    {"microsecond", TimeUnit::Microsecond},
    {"microseconds", TimeUnit::Microsecond},
    {"ns", TimeUnit::Nanosecond},
    {"nano", TimeUnit::Nanosecond},
    {"nanos", TimeUnit::Nanosecond},
    {"nanosecond", TimeUnit::Nanosecond},
    {"nanoseconds", TimeUnit::Nanosecond},
    {"year", TimeUnit::YearMonth},
    {"years", TimeUnit::YearMonth},
    {"yearmonth", TimeUnit::YearMonth},
    {"yeartomonth", TimeUnit::YearMonth},
    {"yearstomonths", TimeUnit::YearMonth},
    {"daytime", TimeUnit::DayTime},
    {"daytotime", TimeUnit::DayTime},
    {"daystotime", TimeUnit::DayTime},
    {"daytosecond", TimeUnit::DayTime},
    {"daystoseconds", TimeUnit::DayTime},
    {"monthdaynano", TimeUnit::MonthDayNano},
    {"monthdaynanos", TimeUnit::MonthDayNano},
    {"monthdaynanosecond", TimeUnit::MonthDayNano},
    {"monthdaynanoseconds", TimeUnit::MonthDayNano},
};

constexpr int64_t kNanosecondsPer[] = {86'400'000'000'000, 1'000'000'000, 1'000'000, 1'000, 1};

bool is_separator(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-' || c == '_';
}
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_ascii_alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `text` equals `word` once separators are skipped and letters folded.
bool matches(std::string_view text, std::string_view word) noexcept {
  std::size_t at = 0;
  for (char c : text) {
    if (is_separator(c)) continue;
    if (at == word.size() || lower(c) != word[at]) return false;
    ++at;
  }
  return at == word.size();
}

Error overflow(Word operation) { return Error::arithmetic_overflow(operation, "int64"); }

}  // namespace

std::string_view unit_word(TimeUnit unit) noexcept {
  static constexpr std::string_view kWordsByCode[] = {"d",  "s",          "ms",       "us",
                                                      "ns", "year_month", "day_time", "month_day_nano"};
  return kWordsByCode[static_cast<uint8_t>(unit) & 7];
}

Result<TimeUnit> parse_temporal_unit(std::string_view text) {
  std::string_view trimmed = string::trim_unicode_white_space(text);
  for (const UnitWord& w : kWords)
    if (matches(trimmed, w.word)) return w.unit;
  if (trimmed.size() == 3 && (trimmed[2] == 's' || trimmed[2] == 'S') &&
      (trimmed.substr(0, 2) == "\xC2\xB5" || trimmed.substr(0, 2) == "\xCE\xBC"))
    return TimeUnit::Microsecond;
  std::size_t start = trimmed.empty() ? text.size() : static_cast<std::size_t>(trimmed.data() - text.data());
  std::size_t position = start;
  for (std::size_t i = 0; i < trimmed.size();) {
    char c = trimmed[i];
    if (is_ascii_alnum(c) || is_separator(c)) {
      ++i;
      continue;
    }
    std::string_view rest = trimmed.substr(i);
    if (rest.starts_with("\xC2\xB5") || rest.starts_with("\xCE\xBC")) {
      i += 2;
      continue;
    }
    position = start + i;
    break;
  }
  return Error::parse("time unit", position, Text::from_static("unknown temporal resolution or interval layout"));
}

Status check_txhash_unit(TimeUnit unit) {
  if (unit >= TimeUnit::Second && unit <= TimeUnit::Nanosecond) return ok();
  std::string reason = "unix unit must be second, millisecond, microsecond, or nanosecond, got ";
  reason.append(unit_word(unit));
  return Error::invalid_data_type("TxHash", Text::from_lossy(reason));
}

Result<int64_t> restate_unix(int64_t count, TimeUnit from, TimeUnit into) {
  KS_TRY(check_txhash_unit(into));
  if (from > TimeUnit::Nanosecond) {
    std::string reason = "an interval layout ";
    reason.append(unit_word(from)).append(" is not a unix count");
    return Error::invalid_data_type("TxHash", Text::from_lossy(reason));
  }
  int64_t f = kNanosecondsPer[static_cast<uint8_t>(from)];
  int64_t i = kNanosecondsPer[static_cast<uint8_t>(into)];
  if (f == i) return count;
  if (i < f) {
    int64_t out = 0;
    if (__builtin_mul_overflow(count, f / i, &out)) return overflow("unix restatement");
    return out;
  }
  int64_t d = i / f;
  int64_t q = count / d;
  if ((count % d != 0) && (count < 0)) --q;
  return q;
}

Result<int64_t> text_unix_count(std::string_view text, TimeUnit unit) {
  KS_TRY(check_txhash_unit(unit));
  Result<temporal::TimestampReading> stamped = temporal::parse_timestamp(text);
  if (stamped) return restate_unix(stamped->instant, stamped->unit, unit);
  Result<temporal::Reading> naive = temporal::parse_datetime(text, "datetime");
  if (naive && naive->end == text.size()) return restate_unix(naive->count, naive->unit, unit);
  return std::move(stamped).error();
}

Result<int64_t> scalar_unix_count(const Scalar& value, TimeUnit unit) {
  KS_TRY(check_txhash_unit(unit));
  const scalar::ScalarKind kind = value.kind();
  if (scalar::is_integer_kind(kind)) {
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
