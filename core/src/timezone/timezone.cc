/*
 * Reads zone text into handles, and answers a handle's name, offset and abbreviation.
 * parse_timezone checks the bytes, then sends the text one of three ways: the naive marker, a
 * fixed offset, or a name for resolve_zone_name, which tries the built-in table and the aliases
 * before retaining the name in the process registry. The queries go by the range a handle falls
 * in, so a fixed offset needs no table: its minutes are in the handle itself. The only shared
 * state written here is that registry; the alias table is constant.
 */
#include "kestrum/string/fold.h"
#include "kestrum/timezone/timezone.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/string/unicode.h"
#include "kestrum/timezone/registry.h"

namespace kestrum::timezone {

namespace {

Error zone_error(uint64_t position, Text reason) { return Error::parse("timezone", position, std::move(reason)); }

// Each target is looked up by exact spelling through retain_zone_name, so it must match a built-in
// name byte for byte to get that zone's rules; any other spelling would be retained as a name
// without rules.
constexpr std::array<ZoneAlias, 49> kAliases = {{
    {"Asia/Calcutta", "Asia/Kolkata"},
    {"Asia/Chongqing", "Asia/Shanghai"},
    {"Asia/Katmandu", "Asia/Kathmandu"},
    {"Asia/Saigon", "Asia/Bangkok"},
    {"Australia/Canberra", "Australia/Sydney"},
    {"Australia/NSW", "Australia/Sydney"},
    {"Australia/Queensland", "Australia/Brisbane"},
    {"Australia/Victoria", "Australia/Melbourne"},
    {"Brazil/East", "America/Sao_Paulo"},
    {"Canada/Atlantic", "America/Halifax"},
    {"Canada/Central", "America/Winnipeg"},
    {"Canada/Eastern", "America/Toronto"},
    {"Canada/Mountain", "America/Edmonton"},
    {"Canada/Pacific", "America/Vancouver"},
    {"Etc/GMT", "UTC"},
    {"Etc/UCT", "UTC"},
    {"Etc/UTC", "UTC"},
    {"Etc/Universal", "UTC"},
    {"Etc/Zulu", "UTC"},
    {"Europe/Kiev", "Europe/Kyiv"},
    {"Europe/Nicosia", "Europe/Athens"},
    {"GMT", "UTC"},
    {"GMT0", "UTC"},
    {"Greenwich", "UTC"},
    {"Hongkong", "Asia/Hong_Kong"},
    {"Iceland", "Atlantic/Reykjavik"},
    {"Israel", "Asia/Jerusalem"},
    {"Japan", "Asia/Tokyo"},
    {"Mexico/General", "America/Mexico_City"},
    {"NZ", "Pacific/Auckland"},
    {"Navajo", "America/Denver"},
    {"PRC", "Asia/Shanghai"},
    {"Poland", "Europe/Warsaw"},
    {"Portugal", "Europe/Lisbon"},
    {"ROC", "Asia/Taipei"},
    {"ROK", "Asia/Seoul"},
    {"Singapore", "Asia/Singapore"},
    {"Turkey", "Europe/Istanbul"},
    {"UCT", "UTC"},
    {"US/Alaska", "America/Anchorage"},
    {"US/Arizona", "America/Phoenix"},
    {"US/Central", "America/Chicago"},
    {"US/Eastern", "America/New_York"},
    {"US/Hawaii", "Pacific/Honolulu"},
    {"US/Mountain", "America/Denver"},
    {"US/Pacific", "America/Los_Angeles"},
    {"Universal", "UTC"},
    {"Z", "UTC"},
    {"Zulu", "UTC"},
}};
// resolve_zone_name bisects this table, so an entry out of place could be missed. Byte order puts
// capitals before small letters: "NZ" precedes "Navajo".
static_assert(std::is_sorted(kAliases.begin(), kAliases.end(),
                             [](const ZoneAlias& a, const ZoneAlias& b) { return a.legacy < b.legacy; }));

using string::equal_ignoring_ascii_case;

// A signed 32-bit decimal: an optional sign, at least one digit, nothing else.
std::optional<int32_t> read_i32(std::string_view s) {
  const std::size_t start = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start >= s.size()) return std::nullopt;
  // The digits are checked first because from_chars stops quietly at a stray character and takes a
  // minus itself: once its plus is stripped, "+-5" would read as -5.
  for (std::size_t i = start; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  // from_chars accepts a leading minus but not a plus. A value beyond 32 bits comes back as an
  // error and so as no number.
  const std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// `rest` begins with the sign. Every refusal is reported at byte 1.
Result<Timezone> parse_offset(std::string_view rest) {
  // The caller must pass a non-empty text, since the first byte is read unchecked.
  const int32_t sign = rest[0] == '+' ? 1 : -1;
  const std::string_view body = rest.substr(1);
  std::string_view hours;
  std::string_view minutes;
  bool minutes_given = true;
  if (auto colon = body.find(':'); colon != std::string_view::npos) {
    hours = body.substr(0, colon);
    minutes = body.substr(colon + 1);
  } else if (body.size() == 1 || body.size() == 2) {
    hours = body;
    // With hours alone the minutes stay 0. Three digits without a colon, as in "+530", match no
    // form and are refused.
    minutes_given = false;
  } else if (body.size() == 4) {
    hours = body.substr(0, 2);
    minutes = body.substr(2);
  } else {
    return zone_error(1, Text::from_static("a time zone offset must be HH, HHMM, or HH:MM"));
  }
  const auto h = read_i32(hours);
  if (!h) return zone_error(1, Text::from_static("a time zone offset hour must be a number"));
  std::optional<int32_t> m = 0;
  if (minutes_given) m = read_i32(minutes);
  if (!m) return zone_error(1, Text::from_static("a time zone offset minute must be a number"));
  // read_i32 accepts a sign of its own, so "+-5" arrives here as hour -5; the lower bound refuses
  // it.
  if (*h < 0 || *h > 23) return zone_error(1, Text::from_static("a time zone offset hour must be under 24"));
  if (*m < 0 || *m > 59) return zone_error(1, Text::from_static("a time zone offset minute must be under 60"));
  const int32_t offset_minutes = sign * (*h * 60 + *m);
  // Every spelling of zero, "-00:00" included, becomes UTC, so that equal zones have equal
  // handles.
  if (offset_minutes == 0) return UTC;
  // "+05:30" is 330 minutes and gives handle 1772. The limits of 23 hours and 59 minutes keep the
  // result within 3 to 2881.
  return Timezone(static_cast<uint32_t>(static_cast<int32_t>(kFixedOffsetZeroHandle) + offset_minutes));
}

Result<Timezone> retained(std::string_view name) {
  KS_ASSIGN_OR_RETURN(uint32_t handle, retain_zone_name(name));
  return Timezone(handle);
}

}  // namespace

std::span<const ZoneAlias> zone_aliases() noexcept { return kAliases; }

Result<Timezone> fixed_offset_timezone(int32_t offset_seconds) {
  // Widened before negating, because the smallest 32-bit value has no positive counterpart in 32
  // bits.
  const int64_t magnitude = offset_seconds < 0 ? -static_cast<int64_t>(offset_seconds) : offset_seconds;
  if (magnitude >= 86400) {
    return zone_error(0, Text::from_static("a fixed time zone offset must be within 24 hours of UTC"));
  }
  if (offset_seconds % 60 != 0) {
    return zone_error(0, Text::from_static("a fixed time zone offset must be a whole number of minutes"));
  }
  if (offset_seconds == 0) return UTC;
  // The division is exact, as part minutes were refused above: -19800 gives -330 and handle 1112.
  return Timezone(static_cast<uint32_t>(static_cast<int32_t>(kFixedOffsetZeroHandle) + offset_seconds / 60));
}

std::string_view timezone_name(Timezone zone) {
  const uint32_t id = zone.id();
  if (id == once::kNaiveZoneId) return "NAIVE";
  if (id == once::kUtcZoneId) return "UTC";
  if (zone.is_fixed_offset()) return once::fixed_offset_zone_name(id).view();
  if (zone.is_builtin()) return BUILTIN_ZONES[id - once::kFirstNamedZoneId].name;
  KS_ASSERT(zone.is_registered(), "a time-zone handle is at least 1");
  // The registry keeps its names in storage that is never freed, so the
  // view outlives the copy it is taken from.
  const Text name = registered_zone_name(id);
  // An inline text would carry the bytes inside `name`, and the returned view would dangle once it
  // is destroyed.
  KS_ASSERT(!name.is_inline(), "retained zone names live outside the texts that copy them");
  return name.view();
}

Text timezone_name_shared(Timezone zone) {
  if (zone.is_registered()) return registered_zone_name(zone.id());
  return once::zone_name(zone.id());
}

Error missing_rules_error(Timezone zone) {
  std::string reason = "this build has no rules for the time zone ";
  reason += timezone_name(zone);
  return zone_error(0, Text::copy_unchecked(reason));
}

bool has_rules(Timezone zone) noexcept { return zone.is_utc() || zone.is_fixed_offset() || zone.is_builtin(); }

bool observes_saving(Timezone zone) noexcept {
  const BuiltinZone* record = zone.builtin();
  return record != nullptr && record->observes_saving();
}

Result<int32_t> offset_at(Timezone zone, int64_t instant) {
  if (zone.is_utc()) return 0;
  // The test is for presence, not for a non-zero value. NAIVE and registered zones match none of
  // the three cases and end in the error.
  if (auto minutes = zone.fixed_offset_minutes()) return *minutes * 60;
  if (const BuiltinZone* record = zone.builtin()) return builtin_offset_at(*record, instant);
  return missing_rules_error(zone);
}

std::optional<std::string_view> abbreviation_at(Timezone zone, int64_t instant) {
  if (zone.is_utc()) return std::string_view("UTC");
  if (const BuiltinZone* record = zone.builtin()) return builtin_abbreviation_at(*record, instant);
  return std::nullopt;
}

Result<Timezone> resolve_zone_name(std::string_view name) {
  if (auto index = find_builtin_zone(name)) return Timezone(builtin_zone_handle(*index));
  auto exact = std::lower_bound(kAliases.begin(), kAliases.end(), name,
                                [](const ZoneAlias& alias, std::string_view n) { return alias.legacy < n; });
  // lower_bound gives the first entry not less than `name`, which may be the end or a different
  // name, so both are checked.
  if (exact != kAliases.end() && exact->legacy == name) return retained(exact->target);
  // Bisection cannot help once case is ignored, so this scans the whole table: "gmt" is found here
  // and becomes UTC.
  for (const ZoneAlias& alias : kAliases) {
    if (equal_ignoring_ascii_case(alias.legacy, name)) return retained(alias.target);
  }
  if (uint32_t handle = lookup_builtin_zone(name); handle != 0) return Timezone(handle);
  // The name is kept as spelled, so two unknown names that differ only in case get two handles. A
  // name over the length limit, or a new one when the registry is full, is refused here.
  return retained(name);
}

Result<Timezone> parse_timezone(std::string_view text) {
  if (text.empty()) return zone_error(0, Text::from_static("a time zone name must not be empty"));
  // Names arrive from outside (Arrow schemas, files) as bytes.
  if (!is_valid_utf8(text)) return zone_error(0, Text::from_static("a time zone name must be UTF-8 text"));
  // next_char moves `at` past the character, so `start` keeps its first byte for the error: a tab
  // in "A\tB" is reported at 1. Decoding relies on the UTF-8 check above.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = unicode::next_char(text, at);
    if (c < 32 || (c >= 127 && c <= 159)) {
      return zone_error(start, Text::from_static("a time zone name must not hold a control character"));
    }
  }
  if (equal_ignoring_ascii_case(text, "naive")) return NAIVE;
  std::string_view rest = text;
  // Only these two spellings are cut off, and only to look for a sign: "UTC-0100" leaves "-0100",
  // an offset of -60 minutes. Plain "utc" leaves nothing, so the whole text is resolved as a name
  // and matches the built-in zone ignoring case. "Utc+5" is not cut and is also treated as a name.
  if (text.starts_with("UTC") || text.starts_with("utc")) rest = text.substr(3);
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) return parse_offset(rest);
  return resolve_zone_name(text);
}

}  // namespace kestrum::timezone
