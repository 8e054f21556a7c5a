/*
 * Evaluates built-in functions on single scalar values: text, date fields, truncation and
 * containers. call_builtin_values picks the function by position, after turning a null argument
 * into a null result for the functions that do not treat nulls themselves. Text functions read
 * their arguments through ValueText, date fields share one civil reading, and truncation floors to
 * a step taken from its second argument. A value of an unsuitable kind generally gives null, while
 * a bad argument that shapes the call, such as an unknown unit name or a negative length, gives an
 * error.
 */
#include "kestrum/expression/function_values.h"

#include <algorithm>
#include <limits>

#include "kestrum/error/try.h"
#include "kestrum/expression/cast_value.h"
#include "kestrum/expression/coerce.h"
#include "kestrum/expression/compare.h"
#include "kestrum/scalar/value_forms.h"
#include "kestrum/string/case.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/temporal/arithmetic.h"
#include "kestrum/timezone/calendar.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::expression {

using int256::int128;
using int256::uint128;
using scalar::ScalarKind;
using Tag = datatype::DataTypeKindTag;

namespace {

Error function_error(std::string_view reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

Scalar function_utf8(std::string_view text) { return Scalar::string(Text::copy_unchecked(text)); }

// A whole-number argument that fits 64 bits.
std::optional<int64_t> function_whole_i64(const Scalar& v) noexcept {
  if (!fits_i64(v)) return std::nullopt;
  return static_cast<int64_t>(v.as_i128());
}

// The byte offset of the 0-based character `index` of a UTF-8 text (the
// text's size past its last character).
std::size_t function_char_offset(std::string_view text, uint64_t index) noexcept {
  std::size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. In the bytes C3 A9 21,
    // index 1 passes C3, skips A9 and returns offset 2.
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
    if (index == 0) return pos;
    --index;
  }
  return text.size();
}

// The local civil reading of a date or datetime value: days since the epoch
// and seconds into that day.
struct CivilReading {
  int64_t days;
  int64_t second_of_day;
};

// Floor division keeps times before the epoch on the right day: a Date64 of -1 ms floors to second
// -1, which is day -1 at second 86399, where truncating division would give day 0. Nothing is
// returned for other kinds, for a unit without a fixed count per second, or when the zone offset
// cannot be found or applied.
std::optional<CivilReading> function_civil_reading(const Scalar& value) {
  constexpr int64_t kDay = 86'400;
  switch (value.kind()) {
    case ScalarKind::Date32:
      return CivilReading{value.temporal().count, 0};
    case ScalarKind::Date64: {
      const int64_t ms = value.temporal().count;
      const int64_t seconds = temporal::div_floor(ms, 1000);
      return CivilReading{temporal::div_floor(seconds, kDay), temporal::mod_floor(seconds, kDay)};
    }
    case ScalarKind::DateTime64: {
      const scalar::TemporalValue t = value.temporal();
      const auto per_second = temporal::counts_per_second(t.unit);
      if (!per_second) return std::nullopt;
      int64_t seconds = temporal::div_floor(t.count, *per_second);
      const timezone::Timezone zone(t.timezone);
      // A zone whose rules are unknown reads in UTC, as its text form does.
      if (timezone::has_rules(zone) && !zone.is_utc()) {
        // The offset is looked up with the UTC seconds and only then added, so the split into day
        // and second below follows the zone's local clock.
        auto offset = timezone::offset_at(zone, seconds);
        if (!offset) return std::nullopt;
        if (__builtin_add_overflow(seconds, static_cast<int64_t>(*offset), &seconds)) return std::nullopt;
      }
      return CivilReading{temporal::div_floor(seconds, kDay), temporal::mod_floor(seconds, kDay)};
    }
    default:
      return std::nullopt;
  }
}

enum class DateField : uint8_t { Year, Month, Day, Hour };

Scalar function_date_field(const Scalar& a, DateField field) {
  const auto reading = function_civil_reading(a);
  if (!reading) return Scalar::null();
  // The hour needs only the second of the day, so it is answered before the days are turned into a
  // calendar date. A Date32 reads as hour 0.
  if (field == DateField::Hour) return Scalar::i32(static_cast<int32_t>(reading->second_of_day / 3600));
  const temporal::CivilDate date = temporal::civil_from_days(reading->days);
  switch (field) {
    case DateField::Year:
      // A 64-bit day count can reach years that an i32 cannot hold; those read as null instead of
      // wrapping.
      if (date.year < INT32_MIN || date.year > INT32_MAX) return Scalar::null();
      return Scalar::i32(static_cast<int32_t>(date.year));
    case DateField::Month:
      return Scalar::i32(static_cast<int32_t>(date.month));
    default:
      return Scalar::i32(static_cast<int32_t>(date.day));
  }
}

// The seconds of a fixed-length truncation unit, or the unit error.
Result<int64_t> truncation_seconds(const Scalar& unit) {
  const auto name = ValueText::of(unit);
  if (!name) return function_error("expected a unit name such as 'hour' for a temporal truncate");
  // Matching ignores ASCII case, while the error below quotes the name as it was given.
  const std::string lowered = string::ascii_lowercase(name->text());
  if (lowered == "day") return 86'400;
  if (lowered == "hour") return 3'600;
  if (lowered == "minute") return 60;
  if (lowered == "second") return 1;
  std::string reason = "expected one of the fixed-length units second, minute, hour, day for truncate; got ";
  reason.append(name->text());
  reason.append(", and a calendar month or year is not a fixed length - read it with year() or month() instead");
  return function_error(reason);
}

// Rounds toward negative infinity, where C++ division rounds toward zero. For a = -7 and step = 5
// the quotient is -1 with a remainder, the signs differ, so it drops to -2 and the result is -10.
// The step must not be zero.
int128 truncate_floor_multiple(int128 a, int128 step) noexcept {
  int128 q = a / step;
  if (a % step != 0 && ((a < 0) != (step < 0))) --q;
  return q * step;
}

}  // namespace

// A textual value is viewed in place, so the scalar has to outlive the result; a version is
// rendered into a string the result owns. Any other kind has no text, which callers turn into
// null.
std::optional<ValueText> ValueText::of(const Scalar& value) {
  ValueText out;
  if (const auto text = scalar::scalar_text(value)) {
    out.view_ = *text;
    return out;
  }
  if (value.kind() == ScalarKind::Version) {
    out.owned_ = std::string(scalar::version_text(value.version_value()).view());
    return out;
  }
  return std::nullopt;
}

Result<Scalar> call_lower(const Scalar& a) {
  const auto text = ValueText::of(a);
  if (!text) return Scalar::null();
  return function_utf8(string::lowercase_full(text->text()));
}

Result<Scalar> call_upper(const Scalar& a) {
  const auto text = ValueText::of(a);
  if (!text) return Scalar::null();
  return function_utf8(string::uppercase_full(text->text()));
}

// Byte kinds count bytes and are tested first; everything else must have a text form or the result
// is null.
Result<Scalar> call_length(const Scalar& a) {
  if (scalar::is_byte_kind(a.kind())) return Scalar::i64(static_cast<int64_t>(a.byte_payload().size()));
  const auto text = ValueText::of(a);
  if (!text) return Scalar::null();
  return text_length(text->text(), Scalar::null());
}

// Positions are 1-based characters, and a negative start counts back from the end. For "hello"
// with start -3 and length 2, start becomes 3, the exclusive end 5 and the last position 4, giving
// "ll". A null argument gives null, and a start that is no whole 64-bit number reads as 1.
Result<Scalar> call_substring(const Scalar& a, const Scalar& start_value, const Scalar* length_value) {
  if (a.is_null() || start_value.is_null() || (length_value && length_value->is_null())) return Scalar::null();
  const auto text = ValueText::of(a);
  if (!text) return Scalar::null();
  const std::string_view s = text->text();
  const uint64_t counted = count_characters(s);
  const int64_t n = counted > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(counted);
  int64_t start = function_whole_i64(start_value).value_or(1);
  if (start < 0) start = start + n + 1;
  const int64_t first = std::max<int64_t>(start, 1);
  int64_t last = n;
  if (length_value) {
    if (const auto length = function_whole_i64(*length_value)) {
      if (*length < 0) return function_error("expected a substring length that is not negative");
      // The length runs from the start before it is clamped to 1, so positions ahead of the text
      // use it up. For "hello" with start -7 and length 4, start is -1, end is 3 and only "he"
      // remains.
      int64_t end;
      // A huge length means the rest of the text, so an overflowing end is capped rather than
      // wrapped.
      if (__builtin_add_overflow(start, *length, &end)) end = INT64_MAX;
      last = std::min<int64_t>(n, std::max<int64_t>(end, 1) - 1);
    }
  }
  if (last < first) return function_utf8("");
  // The 1-based range first..last becomes byte offsets: the start of character first, and the
  // start of the character after last, or the text's size when there is none.
  const std::size_t from = function_char_offset(s, static_cast<uint64_t>(first - 1));
  const std::size_t to = function_char_offset(s, static_cast<uint64_t>(last));
  return function_utf8(s.substr(from, to - from));
}

Result<Scalar> call_trim(const Scalar& a) {
  const auto text = ValueText::of(a);
  if (!text) return Scalar::null();
  return function_utf8(string::trim_unicode_white_space(text->text()));
}

namespace {
// Shared by the three text tests: a null or a value without text on either side gives null, not
// false. The tests compare bytes exactly, so case matters, and an empty second text matches.
template <class Test>
Result<Scalar> function_text_test(const Scalar& a, const Scalar& b, Test test) {
  if (a.is_null() || b.is_null()) return Scalar::null();
  const auto x = ValueText::of(a);
  const auto y = ValueText::of(b);
  if (!x || !y) return Scalar::null();
  return Scalar::boolean(test(x->text(), y->text()));
}
}  // namespace

Result<Scalar> call_starts_with(const Scalar& a, const Scalar& b) {
  return function_text_test(a, b, [](std::string_view x, std::string_view y) { return x.starts_with(y); });
}

Result<Scalar> call_ends_with(const Scalar& a, const Scalar& b) {
  return function_text_test(a, b, [](std::string_view x, std::string_view y) { return x.ends_with(y); });
}

Result<Scalar> call_contains(const Scalar& a, const Scalar& b) {
  return function_text_test(a, b, [](std::string_view x, std::string_view y) { return x.find(y) != std::string_view::npos; });
}

// One null or non-text argument makes the whole result null; no arguments at all give an empty
// text.
Result<Scalar> call_concat(std::span<const Scalar> args) {
  std::string joined;
  for (const Scalar& arg : args) {
    if (arg.is_null()) return Scalar::null();
    const auto text = ValueText::of(arg);
    if (!text) return Scalar::null();
    joined.append(text->text());
  }
  return function_utf8(joined);
}

Result<Scalar> call_year(const Scalar& a) { return function_date_field(a, DateField::Year); }
Result<Scalar> call_month(const Scalar& a) { return function_date_field(a, DateField::Month); }
Result<Scalar> call_day(const Scalar& a) { return function_date_field(a, DateField::Day); }
Result<Scalar> call_hour(const Scalar& a) { return function_date_field(a, DateField::Hour); }

// The declared type, not the kind of the value, decides how b is read: as a unit name for clocked
// types and dates, as a whole multiple otherwise.
Result<Scalar> call_truncate(const Scalar& a, const Scalar& b, const DataType& declared) {
  if (a.is_null() || b.is_null()) return Scalar::null();
  const DataType& node = encoded_value_datatype(declared);
  const Tag tag = node.tag();
  const bool clocked = tag == Tag::DateTime64 || tag == Tag::Time32 || tag == Tag::Time64 ||
                       tag == Tag::Duration32 || tag == Tag::Duration64;
  if (clocked && temporal::is_fixed_unit(node.unit())) {
    KS_ASSIGN_OR_RETURN(const int64_t seconds, truncation_seconds(b));
    const TimeUnit unit = node.unit();
    const auto count = count_in_unit(a, unit);
    const auto per_second = temporal::counts_per_second(unit);
    if (!count || !per_second) return Scalar::null();
    // The step is the unit's seconds in counts of the column's unit. With counts in seconds and
    // 'hour' the step is 3600, so -1 becomes -3600, the start of the hour before the epoch.
    const int128 truncated = truncate_floor_multiple(*count, static_cast<int128>(seconds) * *per_second);
    // Flooring a count close to INT64_MIN can step below it, which the 128-bit result still shows.
    if (truncated < INT64_MIN || truncated > INT64_MAX) return Scalar::null();
    return temporal_from_count(node, static_cast<int64_t>(truncated), unit);
  }
  if (tag == Tag::Date64) {
    KS_TRY(truncation_seconds(b));
    return a;
  }
  if (tag == Tag::Date32) {
    // A date is already whole days, so every fixed unit keeps it.
    KS_TRY(truncation_seconds(b));
    const auto days = count_in_unit(a, TimeUnit::Day);
    if (!days) return Scalar::null();
    return temporal_from_count(node, *days, TimeUnit::Day);
  }
  const auto multiple = non_negative_integer(b);
  if (!multiple) return function_error("expected a whole multiple to truncate a number to");
  // Zero has to leave here, since both branches below divide by the multiple.
  if (*multiple == 0 || !scalar::is_integer_kind(a.kind())) return Scalar::null();
  int128 truncated;
  // Values above the signed 128-bit maximum are floored in unsigned arithmetic, where plain
  // division already rounds down.
  if (a.kind() == ScalarKind::UInt128 && a.as_u128() > static_cast<uint128>(~uint128{0} >> 1)) {
    const uint128 step = static_cast<uint128>(*multiple);
    const uint128 value = a.as_u128();
    const uint128 down = value / step * step;
    if (down > static_cast<uint128>(~uint128{0} >> 1)) return Scalar::null();
    truncated = static_cast<int128>(down);
  } else {
    truncated = truncate_floor_multiple(a.as_i128(), *multiple);
  }
  return fit_integer_width(tag, truncated);
}

Result<Scalar> call_coalesce(std::span<const Scalar> args) {
  for (const Scalar& arg : args)
    if (!arg.is_null()) return arg;
  return Scalar::null();
}

Result<Scalar> call_if_null(const Scalar& a, const Scalar& b) { return a.is_null() ? b : a; }

// Counts the items of a serie, the pairs of a mapping or the entries of a struct. Text is not a
// container here and gives null; call_length measures it.
Result<Scalar> call_size(const Scalar& a) {
  auto capped = [](std::size_t n) {
    return Scalar::i64(n > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n));
  };
  if (scalar::is_serie_kind(a.kind())) return capped(a.serie_items().size());
  if (scalar::is_mapping_kind(a.kind())) return capped(a.mapping_pairs().size());
  if (a.kind() == ScalarKind::Struct) return capped(a.record_entries().size());
  return Scalar::null();
}

// Positions are 0-based with an exclusive end, and negative ones count from the end. Over 5 items,
// a start of -2 with no end takes items 3 and 4. A missing or null bound leaves that side open,
// while a bound that is not a whole 64-bit number is an error.
Result<Scalar> call_slice(const Scalar& serie, const Scalar* start_value, const Scalar* end_value) {
  if (!scalar::is_serie_kind(serie.kind())) return Scalar::null();
  auto bound = [](const Scalar* v) -> Result<std::optional<int64_t>> {
    if (v == nullptr || v->is_null()) return std::optional<int64_t>();
    const auto whole = function_whole_i64(*v);
    if (!whole) return function_error("expected a whole position to slice at");
    return whole;
  };
  KS_ASSIGN_OR_RETURN(const std::optional<int64_t> start_bound, bound(start_value));
  KS_ASSIGN_OR_RETURN(const std::optional<int64_t> end_bound, bound(end_value));
  const std::span<const Scalar> items = serie.serie_items();
  const int64_t n = items.size() > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(items.size());
  auto place = [n](std::optional<int64_t> b, int64_t absent) {
    if (!b) return absent;
    int64_t p = *b;
    // Adding n to a negative position cannot overflow, and one that is still negative clamps to 0.
    if (p < 0) p += n;
    return std::clamp<int64_t>(p, 0, n);
  };
  const int64_t start = place(start_bound, 0);
  // An end before the start is raised to it, so the slice comes out empty and the iterator range
  // below stays valid.
  const int64_t end = std::max(start, place(end_bound, n));
  // A slice may hold fewer items than a fixed size demands, so it becomes a plain serie. This also
  // keeps a full slice of a fixed-size serie from taking the shortcut below.
  const ScalarKind kind = serie.kind() == ScalarKind::FixedSizeSerie ? ScalarKind::Serie : serie.kind();
  if (start == 0 && end == n && kind == serie.kind()) return serie;
  scalar::Run run(items.begin() + start, items.begin() + end);
  return Scalar::serie_of(kind, Arc<scalar::Run>::make(std::move(run)));
}

// The position numbers are the contract with the caller, so an entry cannot be renumbered alone.
// The null test below names three of them and must change along with the switch.
Result<Scalar> call_builtin_values(uint8_t position, std::span<const Scalar> args, const DataType& node) {
  // A missing argument reads as a shared null, so the reference stays valid; optional_arg returns
  // a null pointer instead, which lets a function tell a missing argument from a null one.
  auto arg = [&](std::size_t i) -> const Scalar& {
    static const Scalar kNull;
    return i < args.size() ? args[i] : kNull;
  };
  auto optional_arg = [&](std::size_t i) -> const Scalar* { return i < args.size() ? &args[i] : nullptr; };
  // Coalesce and if_null exist to handle nulls, and slice reads a null bound as open, so these
  // three see their nulls; the rest stop here.
  if (position != 14 && position != 15 && position != 18)
    for (const Scalar& v : args)
      if (v.is_null()) return Scalar::null();
  switch (position) {
    case 0: return call_lower(arg(0));
    case 1: return call_upper(arg(0));
    case 2: return call_length(arg(0));
    case 3: return call_substring(arg(0), arg(1), optional_arg(2));
    case 4: return call_trim(arg(0));
    case 5: return call_starts_with(arg(0), arg(1));
    case 6: return call_ends_with(arg(0), arg(1));
    case 7: return call_contains(arg(0), arg(1));
    case 8: return call_concat(args);
    case 9: return call_year(arg(0));
    case 10: return call_month(arg(0));
    case 11: return call_day(arg(0));
    case 12: return call_hour(arg(0));
    case 13: return call_truncate(arg(0), arg(1), node);
    case 14: return call_coalesce(args);
    case 15: return call_if_null(arg(0), arg(1));
    case 16: return call_size(arg(0));
    case 18: return call_slice(arg(0), optional_arg(1), optional_arg(2));
    default:
      return function_error("expected a built-in function that reads only its argument values");
  }
}

}  // namespace kestrum::expression
