/*
 * Answers from a fixed table which handle a zone name has, and which offset and abbreviation apply
 * at an instant. A name is resolved to a table index by binary search, then by a scan that ignores
 * case, and the index is turned into a handle. Offset and abbreviation queries both rest on
 * dst_saving_at, which computes the two transitions of the instant's year and tests which side the
 * instant is on. A zone has a single pair of rules applied to every year, so earlier changes of
 * its rules are not represented. Nothing here changes after initialisation.
 */
#include "kestrum/string/fold.h"
#include "kestrum/timezone/builtin.h"

#include "kestrum/once/tables.h"
#include "kestrum/timezone/calendar.h"

namespace kestrum::timezone {

namespace {

using temporal::zone_rule_word;
using temporal::ZoneRuleReference;

// Offsets are in seconds, positive east of UTC: 5 * H + 45 * M is 20,700.
constexpr int32_t H = 3600;
constexpr int32_t M = 60;

// Second Sunday of March at 02:00 standard time to the first Sunday of
// November at 02:00 wall time.
constexpr uint64_t kNorthAmericaStart = zone_rule_word(7200, 3, 2, 0, ZoneRuleReference::Standard);
// The arguments are seconds into the day, month, week, weekday with 0 for Sunday, and the clock
// they refer to. Wall time here is still daylight time, so at offset -5 hours the end falls at
// 06:00 UTC, while the start falls at 07:00 UTC.
constexpr uint64_t kNorthAmericaEnd = zone_rule_word(7200, 11, 1, 0, ZoneRuleReference::Wall);
// Last Sunday of March to the last Sunday of October, both at 01:00 UTC.
constexpr uint64_t kEuropeStart = zone_rule_word(3600, 3, 5, 0, ZoneRuleReference::Universal);
// Week 5 means the last such weekday, even in a month with four: in October 2024 it is the 27th,
// the fourth Sunday.
constexpr uint64_t kEuropeEnd = zone_rule_word(3600, 10, 5, 0, ZoneRuleReference::Universal);
// First Sunday of October to the first Sunday of April, 02:00 standard time.
constexpr uint64_t kAustraliaStart = zone_rule_word(7200, 10, 1, 0, ZoneRuleReference::Standard);
// The end comes earlier in the year than the start, so saving runs across New Year; dst_saving_at
// handles that order. 02:00 standard time is 03:00 on the daylight clock.
constexpr uint64_t kAustraliaEnd = zone_rule_word(7200, 4, 1, 0, ZoneRuleReference::Standard);
// Last Sunday of September to the first Sunday of April, 02:00 standard time.
constexpr uint64_t kNewZealandStart = zone_rule_word(7200, 9, 5, 0, ZoneRuleReference::Standard);
constexpr uint64_t kNewZealandEnd = zone_rule_word(7200, 4, 1, 0, ZoneRuleReference::Standard);

// The absent-rule marker goes in the end rule, the one observes_saving tests. The zero start rule
// is never evaluated, because dst_saving_at returns first.
constexpr BuiltinZone fixed(std::string_view name, std::string_view abbreviation, int32_t offset) {
  return BuiltinZone{"", name, abbreviation, offset, 0, 0, temporal::kNoZoneRule};
}
// The saving is one hour for every zone built here, so a zone that shifts by another amount needs
// its own initialiser. The daylight abbreviation is the first field of the struct, unlike the
// parameter order.
constexpr BuiltinZone ruled(std::string_view name, std::string_view standard, std::string_view daylight,
                            int32_t offset, uint64_t start, uint64_t end) {
  return BuiltinZone{daylight, name, standard, offset, 3600, start, end};
}
constexpr BuiltinZone north_america(std::string_view name, std::string_view standard, std::string_view daylight,
                                    int32_t offset) {
  return ruled(name, standard, daylight, offset, kNorthAmericaStart, kNorthAmericaEnd);
}
// Since the rules are in UTC, zones at different standard offsets all change at the same instant.
constexpr BuiltinZone europe(std::string_view name, std::string_view standard, std::string_view daylight,
                             int32_t offset) {
  return ruled(name, standard, daylight, offset, kEuropeStart, kEuropeEnd);
}
constexpr BuiltinZone central_europe(std::string_view name) { return europe(name, "CET", "CEST", 1 * H); }
constexpr BuiltinZone eastern_europe(std::string_view name) { return europe(name, "EET", "EEST", 2 * H); }

}  // namespace

// Entries must stay in byte order of their names for the binary search, and UTC must stay last
// because builtin_zone_handle recognises it by position. Inserting a zone raises the handle of
// every named zone after it. The count constant has to change too: with too few entries the array
// is padded with blank ones, which would displace UTC from the last place.
const std::array<BuiltinZone, kBuiltinZoneCount> BUILTIN_ZONES = {{
    fixed("Africa/Abidjan", "GMT", 0),
    fixed("Africa/Accra", "GMT", 0),
    fixed("Africa/Johannesburg", "SAST", 2 * H),
    fixed("Africa/Lagos", "WAT", 1 * H),
    fixed("Africa/Nairobi", "EAT", 3 * H),
    fixed("America/Anchorage", "AKST", -9 * H),
    fixed("America/Argentina/Buenos_Aires", "-03", -3 * H),
    fixed("America/Bogota", "-05", -5 * H),
    north_america("America/Chicago", "CST", "CDT", -6 * H),
    north_america("America/Denver", "MST", "MDT", -7 * H),
    north_america("America/Edmonton", "MST", "MDT", -7 * H),
    north_america("America/Halifax", "AST", "ADT", -4 * H),
    fixed("America/Lima", "-05", -5 * H),
    north_america("America/Los_Angeles", "PST", "PDT", -8 * H),
    fixed("America/Mexico_City", "CST", -6 * H),
    north_america("America/New_York", "EST", "EDT", -5 * H),
    fixed("America/Panama", "EST", -5 * H),
    fixed("America/Phoenix", "MST", -7 * H),
    fixed("America/Sao_Paulo", "-03", -3 * H),
    north_america("America/Toronto", "EST", "EDT", -5 * H),
    north_america("America/Vancouver", "PST", "PDT", -8 * H),
    north_america("America/Winnipeg", "CST", "CDT", -6 * H),
    fixed("Asia/Baghdad", "+03", 3 * H),
    fixed("Asia/Bangkok", "+07", 7 * H),
    fixed("Asia/Dhaka", "+06", 6 * H),
    fixed("Asia/Dubai", "+04", 4 * H),
    fixed("Asia/Hong_Kong", "HKT", 8 * H),
    fixed("Asia/Jakarta", "WIB", 7 * H),
    fixed("Asia/Karachi", "PKT", 5 * H),
    fixed("Asia/Kathmandu", "+0545", 5 * H + 45 * M),
    fixed("Asia/Kolkata", "IST", 5 * H + 30 * M),
    fixed("Asia/Kuala_Lumpur", "+08", 8 * H),
    fixed("Asia/Manila", "PST", 8 * H),
    fixed("Asia/Riyadh", "+03", 3 * H),
    fixed("Asia/Seoul", "KST", 9 * H),
    fixed("Asia/Shanghai", "CST", 8 * H),
    fixed("Asia/Singapore", "+08", 8 * H),
    fixed("Asia/Taipei", "CST", 8 * H),
    fixed("Asia/Tokyo", "JST", 9 * H),
    fixed("Atlantic/Reykjavik", "GMT", 0),
    ruled("Australia/Adelaide", "ACST", "ACDT", 9 * H + 30 * M, kAustraliaStart, kAustraliaEnd),
    fixed("Australia/Brisbane", "AEST", 10 * H),
    fixed("Australia/Darwin", "ACST", 9 * H + 30 * M),
    ruled("Australia/Melbourne", "AEST", "AEDT", 10 * H, kAustraliaStart, kAustraliaEnd),
    fixed("Australia/Perth", "AWST", 8 * H),
    ruled("Australia/Sydney", "AEST", "AEDT", 10 * H, kAustraliaStart, kAustraliaEnd),
    central_europe("Europe/Amsterdam"),
    eastern_europe("Europe/Athens"),
    central_europe("Europe/Berlin"),
    central_europe("Europe/Brussels"),
    eastern_europe("Europe/Bucharest"),
    central_europe("Europe/Budapest"),
    central_europe("Europe/Copenhagen"),
    europe("Europe/Dublin", "GMT", "IST", 0),
    eastern_europe("Europe/Helsinki"),
    fixed("Europe/Istanbul", "+03", 3 * H),
    eastern_europe("Europe/Kyiv"),
    europe("Europe/Lisbon", "WET", "WEST", 0),
    europe("Europe/London", "GMT", "BST", 0),
    central_europe("Europe/Madrid"),
    fixed("Europe/Minsk", "+03", 3 * H),
    fixed("Europe/Moscow", "MSK", 3 * H),
    central_europe("Europe/Oslo"),
    central_europe("Europe/Paris"),
    central_europe("Europe/Prague"),
    central_europe("Europe/Rome"),
    central_europe("Europe/Stockholm"),
    central_europe("Europe/Vienna"),
    central_europe("Europe/Warsaw"),
    central_europe("Europe/Zurich"),
    ruled("Pacific/Auckland", "NZST", "NZDT", 12 * H, kNewZealandStart, kNewZealandEnd),
    fixed("Pacific/Honolulu", "HST", -10 * H),
    fixed("UTC", "UTC", 0),
}};

bool BuiltinZone::observes_saving() const noexcept {
  return temporal::decode_zone_rule(end_rule).reference != ZoneRuleReference::Absent;
}

// Matches the exact spelling only. The candidates are the half-open range from low to high; middle
// is always below high, so each step shrinks the range and an unknown name ends with it empty.
std::optional<uint32_t> find_builtin_zone(std::string_view name) noexcept {
  std::size_t low = 0;
  std::size_t high = BUILTIN_ZONES.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const std::string_view probe = BUILTIN_ZONES[middle].name;
    if (probe == name) return static_cast<uint32_t>(middle);
    if (probe < name) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return std::nullopt;
}

// Expects an index inside the table. Index 0 gives kFirstNamedZoneId, and the last index gives the
// separate UTC id.
uint32_t builtin_zone_handle(uint32_t index) noexcept {
  return index + 1 == kBuiltinZoneCount ? once::kUtcZoneId : once::kFirstNamedZoneId + index;
}

namespace {
using string::equal_ignoring_ascii_case;
}  // namespace

uint32_t lookup_builtin_zone(std::string_view name) noexcept {
  if (auto index = find_builtin_zone(name)) return builtin_zone_handle(*index);
  // Other spellings need a full scan because byte order does not hold across case: "europe/paris"
  // sorts after "UTC", so the binary search runs off the end. A result of 0 means no zone matched.
  for (uint32_t i = 0; i < BUILTIN_ZONES.size(); ++i) {
    if (equal_ignoring_ascii_case(BUILTIN_ZONES[i].name, name)) return builtin_zone_handle(i);
  }
  return 0;
}

int32_t dst_saving_at(const BuiltinZone& zone, int64_t instant) noexcept {
  if (!zone.observes_saving()) return 0;
  // Floor division puts instants before 1970 on the right day: -1 falls on day -1, in 1969, where
  // truncation would give 1970. The year is the UTC one, which is enough because no rule in the
  // table changes near New Year.
  const int64_t year = temporal::civil_from_days(temporal::div_floor(instant, 86400)).year;
  // Transitions are kept in 128 bits, so one lying beyond the 64-bit range can still be compared
  // with the instant.
  const __int128 start =
      temporal::zone_rule_transition_wide(zone.start_rule, year, zone.standard_offset, zone.saving);
  const __int128 end = temporal::zone_rule_transition_wide(zone.end_rule, year, zone.standard_offset, zone.saving);
  // The start instant counts as saving and the end instant does not. In Sydney in 2024 the end is
  // 6 April 16:00 UTC and the start 5 October 16:00 UTC, so the second form applies: January is
  // before the end and gets 3600, while July meets neither test and gets 0.
  const bool in_force = end >= start ? (start <= instant && instant < end) : (instant >= start || instant < end);
  return in_force ? zone.saving : 0;
}

// For New York in July this is -18,000 + 3,600 = -14,400; in January the saving is 0 and the
// standard offset stands.
int32_t builtin_offset_at(const BuiltinZone& zone, int64_t instant) noexcept {
  return zone.standard_offset + dst_saving_at(zone, instant);
}

// Uses the same saving test as the offset, so the two agree at a transition: Sydney gives AEDT in
// January and AEST in July.
std::string_view builtin_abbreviation_at(const BuiltinZone& zone, int64_t instant) noexcept {
  if (!zone.daylight_abbreviation.empty() && dst_saving_at(zone, instant) != 0) return zone.daylight_abbreviation;
  return zone.standard_abbreviation;
}

}  // namespace kestrum::timezone
