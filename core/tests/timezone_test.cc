/*
 * Checks the zone handles and the code that makes and reads them: the built-in table, fixed
 * offsets, the text parser and the registry of names that are not built in. The expected numbers
 * share one layout: 1 is NAIVE, 2 is UTC, 3 to 2881 are fixed offsets by minute, 2882 onward are
 * the built-in zones in table order, and registered names start at 2955. Tests that parse unknown
 * names add them to a registry shared by the process, so they use fresh names or avoid exact
 * handles. The registry tests that expect exact handles or sizes each build a registry of their
 * own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/rep.h"
#include "kestrum/once/tables.h"
#include "kestrum/timezone/builtin.h"
#include "kestrum/timezone/registry.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::timezone {
namespace {

// A name no other test uses, so that its first sighting is new here.
std::string fresh_name(std::string_view stem) {
  // The counter is part of the name, so two calls with one stem still differ: "Mars" may give
  // Test/Mars_0 and later Test/Mars_1.
  static std::atomic<int> counter{0};
  return "Test/" + std::string(stem) + "_" + std::to_string(counter.fetch_add(1));
}

void expect_parse_error(const Error& error, std::string_view target, uint64_t position, std::string_view reason) {
  const auto* parse = error_as<errors::Parse>(error);
  // A fatal check leaves only this helper, not the calling test; it is here so that the null
  // pointer is not read below.
  ASSERT_NE(parse, nullptr) << error.message();
  EXPECT_EQ(parse->target.view(), target);
  EXPECT_EQ(parse->position, position) << reason;
  EXPECT_EQ(parse->reason.view(), reason);
}

TEST(BuiltinZones, TableIsSortedAndMatchesTheNameTable) {
  const auto names = once::builtin_zone_names();
  ASSERT_EQ(BUILTIN_ZONES.size(), names.size());
  for (std::size_t i = 0; i < BUILTIN_ZONES.size(); ++i) {
    EXPECT_EQ(BUILTIN_ZONES[i].name, names[i]);
    // Strictly less, so a duplicate name fails as well as a wrong order.
    if (i > 0) { EXPECT_LT(BUILTIN_ZONES[i - 1].name, BUILTIN_ZONES[i].name); }
    const BuiltinZone& zone = BUILTIN_ZONES[i];
    // A zone has saving exactly when it has a daylight abbreviation.
    EXPECT_EQ(zone.observes_saving(), !zone.daylight_abbreviation.empty()) << zone.name;
    EXPECT_EQ(zone.saving, zone.observes_saving() ? 3600 : 0) << zone.name;
  }
  // UTC closes the table at index 72, which makes 73 entries and puts the first registered handle
  // at 2882 + 73 = 2955.
  EXPECT_EQ(BUILTIN_ZONES.back().name, "UTC");
}

// The two look-ups differ in case handling and in result. The first wants the exact spelling and
// gives a table index; the second ignores ASCII case and gives a handle, with 0 for no match.
// Europe/Paris has index 63 and handle 2882 + 63 = 2945, but UTC at index 72 gives the reserved
// handle 2 and not 2954.
TEST(BuiltinZones, LookUpsByName) {
  struct Case {
    std::string_view name;
    std::optional<uint32_t> exact_index;
    uint32_t folded_handle;
  };
  const Case cases[] = {
      {"Europe/Paris", 63, 2945},
      {"europe/paris", std::nullopt, 2945},
      {"EUROPE/PARIS", std::nullopt, 2945},
      {"UTC", 72, 2},
      {"utc", std::nullopt, 2},
      {"Africa/Abidjan", 0, 2882},
      {"Pacific/Honolulu", 71, 2953},
      {"Europe/Pari", std::nullopt, 0},
      {"Europe/Paris ", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"Mars/Olympus", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_builtin_zone(c.name), c.exact_index) << c.name;
    EXPECT_EQ(lookup_builtin_zone(c.name), c.folded_handle) << c.name;
  }
  // Each name must lead back to its own index, which covers the entries not listed in the cases
  // above.
  for (uint32_t i = 0; i < BUILTIN_ZONES.size(); ++i) EXPECT_EQ(find_builtin_zone(BUILTIN_ZONES[i].name), i);
}

// The two instants lie half a year apart, so Paris and Sydney must give opposite answers, while
// Tokyo has no saving in either. A rule that ignored the hemisphere would fail for Sydney.
TEST(BuiltinZones, SavingByHemisphere) {
  const BuiltinZone& paris = BUILTIN_ZONES[*find_builtin_zone("Europe/Paris")];
  const BuiltinZone& sydney = BUILTIN_ZONES[*find_builtin_zone("Australia/Sydney")];
  const BuiltinZone& tokyo = BUILTIN_ZONES[*find_builtin_zone("Asia/Tokyo")];
  const int64_t january = 1705320000;  // 2024-01-15T12:00:00Z
  const int64_t july = 1721044800;     // 2024-07-15T12:00:00Z
  EXPECT_EQ(dst_saving_at(paris, january), 0);
  EXPECT_EQ(dst_saving_at(paris, july), 3600);
  EXPECT_EQ(dst_saving_at(sydney, january), 3600);
  EXPECT_EQ(dst_saving_at(sydney, july), 0);
  EXPECT_EQ(dst_saving_at(tokyo, january), 0);
  EXPECT_EQ(dst_saving_at(tokyo, july), 0);
  EXPECT_EQ(builtin_abbreviation_at(paris, july), "CEST");
  EXPECT_EQ(builtin_abbreviation_at(paris, january), "CET");
  EXPECT_EQ(builtin_abbreviation_at(sydney, january), "AEDT");
  // Instants far outside the calendar's usual years still have a year to evaluate.
  EXPECT_EQ(dst_saving_at(paris, std::numeric_limits<int64_t>::min()), 0);
  // The largest count of seconds falls in an early December of the Gregorian calendar, winter in
  // Paris, so 0 is the proper answer here.
  EXPECT_EQ(dst_saving_at(paris, std::numeric_limits<int64_t>::max()), 0);
}

// Offsets of the built-in zones against the IANA database, for years where
// the one fixed rule of each zone and the real rules agree.
TEST(BuiltinZones, OffsetsAgreeWithTheZoneDatabase) {
  const auto path = std::filesystem::path(KESTRUM_TEST_DATA_DIR) / "zone_offsets.tsv";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are not data and do not count as rows.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    int64_t instant = 0;
    int32_t offset = 0;
    // The name is read up to the tab; the two numbers after it are split by white space, which >>
    // skips.
    std::getline(fields, name, '\t');
    fields >> instant >> offset;
    // The exact look-up is used, so the data file has to spell each zone as the table does.
    const auto index = find_builtin_zone(name);
    ASSERT_TRUE(index) << name;
    const Timezone zone(builtin_zone_handle(*index));
    auto got = offset_at(zone, instant);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, offset) << name << " at " << instant;
    ++rows;
  }
  // Without this a file holding only comments would pass with nothing compared.
  EXPECT_GT(rows, 0);
}

// A fixed offset's handle is 1442 plus its minutes: 19800 seconds are 330 minutes, giving 1772,
// and -86340 seconds are -1439 minutes, giving 3. Zero is the exception and becomes UTC, handle 2,
// instead of 1442.
TEST(Timezone, FixedOffsetsFromSeconds) {
  struct Case {
    int32_t seconds;
    uint32_t id;
    std::string_view name;
  };
  for (const Case& c : {Case{0, 2, "UTC"}, {3600, 1502, "+01:00"}, {-60, 1441, "-00:01"}, {-86340, 3, "-23:59"},
                        {86340, 2881, "+23:59"}, {19800, 1772, "+05:30"}}) {
    auto zone = fixed_offset_timezone(c.seconds);
    ASSERT_TRUE(zone) << c.seconds;
    EXPECT_EQ(zone->id(), c.id);
    EXPECT_EQ(timezone_name(*zone), c.name);
  }
  struct Refusal {
    int32_t seconds;
    std::string_view reason;
  };
  const std::string_view whole = "a fixed time zone offset must be a whole number of minutes";
  const std::string_view day = "a fixed time zone offset must be within 24 hours of UTC";
  // The range is judged before the whole-minute rule: the int32_t limits break both and must
  // report the range. 86399 is inside the range and fails only for its odd seconds.
  for (const Refusal& r : {Refusal{86399, whole}, {-86399, whole}, {30, whole}, {86400, day}, {-86400, day},
                           {std::numeric_limits<int32_t>::min(), day}, {std::numeric_limits<int32_t>::max(), day}}) {
    auto zone = fixed_offset_timezone(r.seconds);
    ASSERT_FALSE(zone) << r.seconds;
    expect_parse_error(zone.error(), "timezone", 0, r.reason);
  }
}

TEST(Timezone, NamesOffsetsAndRules) {
  EXPECT_EQ(timezone_name(NAIVE), "NAIVE");
  EXPECT_EQ(timezone_name(UTC), "UTC");
  EXPECT_EQ(timezone_name(Timezone(2882)), "Africa/Abidjan");
  // Handle 2954 is UTC's own place in the built-in table, and 1442 below is the zero fixed offset.
  // Both can be named although the parser and the offset function answer 2 for UTC.
  EXPECT_EQ(timezone_name(Timezone(2954)), "UTC");
  EXPECT_EQ(timezone_name(Timezone(1442)), "+00:00");
  // Equal data pointers show that the name's bytes are kept once and not built anew for each call.
  EXPECT_EQ(timezone_name_shared(Timezone(1502)).data(), timezone_name_shared(Timezone(1502)).data());

  EXPECT_EQ(*offset_at(UTC, 0), 0);
  EXPECT_EQ(*offset_at(Timezone(1772), 0), 19800);
  // July in Paris: 3600 seconds of standard offset plus 3600 of saving.
  EXPECT_EQ(*offset_at(Timezone(2945), 1721044800), 7200);
  EXPECT_TRUE(observes_saving(Timezone(2945)));
  EXPECT_FALSE(observes_saving(UTC));
  EXPECT_TRUE(observes_saving(Timezone(2952)));   // Pacific/Auckland
  EXPECT_FALSE(observes_saving(Timezone(2953)));  // Pacific/Honolulu
  EXPECT_EQ(abbreviation_at(UTC, 0), "UTC");
  EXPECT_EQ(abbreviation_at(Timezone(2945), 0), "CET");
  // A fixed offset has no abbreviation, so the result is empty rather than "+05:30".
  EXPECT_EQ(abbreviation_at(Timezone(1772), 0), std::nullopt);

  // NAIVE has a name but no offset, so asking for one is an error and not 0.
  auto naive = offset_at(NAIVE, 0);
  ASSERT_FALSE(naive);
  expect_parse_error(naive.error(), "timezone", 0, "this build has no rules for the time zone NAIVE");
  // Parsing an unknown name succeeds because the name is registered; the failure comes only when
  // an offset is asked for.
  auto registered = parse_timezone("Mars/Olympus");
  ASSERT_TRUE(registered);
  EXPECT_FALSE(has_rules(*registered));
  auto unknown = offset_at(*registered, 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "invalid timezone expression at byte 0: this build has no rules for the time zone Mars/Olympus");
}

// Different spellings must meet in one handle. Every zero offset becomes 2, +5 is 300 minutes and
// gives 1442 + 300 = 1742, and -0100 gives 1442 - 60 = 1382. Aliases and built-in names are
// matched without regard to case.
TEST(Timezone, ParseAcceptedTexts) {
  struct Case {
    std::string_view text;
    uint32_t id;
  };
  const Case cases[] = {
      {"NAIVE", 1}, {"naive", 1}, {"NaIvE", 1},
      {"UTC", 2}, {"utc", 2}, {"Utc", 2}, {"Z", 2}, {"Zulu", 2}, {"GMT", 2}, {"Etc/UTC", 2}, {"uct", 2},
      {"+00:00", 2}, {"-00:00", 2}, {"UTC+0", 2}, {"+0000", 2},
      {"+05:30", 1772}, {"UTC+05:30", 1772}, {"utc+0530", 1772}, {"+5:30", 1772},
      {"-23:59", 3}, {"+23:59", 2881}, {"+5", 1742}, {"-0100", 1382}, {"UTC-01:00", 1382},
      // The colon form does not limit the digits, and the hour may carry a sign of its own.
      {"+0005:00", 1742}, {"+-0:00", 2},
      {"asia/calcutta", 2912}, {"Asia/Calcutta", 2912}, {"europe/paris", 2945}, {"Europe/Paris", 2945},
      {"US/Eastern", 2897}, {"Europe/Kiev", 2938},
  };
  for (const Case& c : cases) {
    auto zone = parse_timezone(c.text);
    ASSERT_TRUE(zone) << c.text << ": " << zone.error().message();
    EXPECT_EQ(zone->id(), c.id) << c.text;
  }
  // An alias is replaced by its target while parsing, so the name that comes back is not the one
  // written.
  EXPECT_EQ(timezone_name(*parse_timezone("asia/calcutta")), "Asia/Kolkata");
}

// Positions are byte offsets. A control character is reported where it starts, so a tab after the
// two-byte \xC3\xA9 is at 2. Bad UTF-8 is reported at 0 wherever the bad byte is, and offset
// errors at 1, just after the sign, even when the minute is at fault.
TEST(Timezone, ParseRefusals) {
  struct Case {
    std::string_view text;
    uint64_t position;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", 0, "a time zone name must not be empty"},
      {"a\tb", 1, "a time zone name must not hold a control character"},
      {"ab\tc", 2, "a time zone name must not hold a control character"},
      {"\xC3\xA9\tx", 2, "a time zone name must not hold a control character"},
      {"Europe/\x7FParis", 7, "a time zone name must not hold a control character"},
      {"x\xC2\x85y", 1, "a time zone name must not hold a control character"},
      // Bytes that are no UTF-8 never reach the registry.
      {"\xFF\xFE", 0, "a time zone name must be UTF-8 text"},
      {"Europe/Par\xC3", 0, "a time zone name must be UTF-8 text"},
      {"+24:00", 1, "a time zone offset hour must be under 24"},
      {"+05:60", 1, "a time zone offset minute must be under 60"},
      {"+5:", 1, "a time zone offset minute must be a number"},
      {"+123", 1, "a time zone offset must be HH, HHMM, or HH:MM"},
      {"+", 1, "a time zone offset must be HH, HHMM, or HH:MM"},
      {"+-5:00", 1, "a time zone offset hour must be under 24"},
      {"+ab", 1, "a time zone offset hour must be a number"},
      {"+05:3x", 1, "a time zone offset minute must be a number"},
      {"+99999999999:00", 1, "a time zone offset hour must be a number"},
      // A four-byte body whose second byte is inside a multi-byte character.
      {"+0\xC3\xA9" "0", 1, "a time zone offset hour must be a number"},
  };
  for (const Case& c : cases) {
    auto zone = parse_timezone(c.text);
    ASSERT_FALSE(zone) << c.text;
    expect_parse_error(zone.error(), "timezone", c.position, c.reason);
  }
  EXPECT_EQ(parse_timezone("+24:00").error().message(),
            "invalid timezone expression at byte 1: a time zone offset hour must be under 24");
}

TEST(Timezone, UnknownNamesAreRetainedAsWritten) {
  const std::string mars = fresh_name("Mars");
  auto first = parse_timezone(mars);
  ASSERT_TRUE(first);
  // Only a lower bound can be checked, since the handle depends on how many names earlier tests
  // registered.
  EXPECT_GE(first->id(), once::kFirstRegisteredZoneId);
  EXPECT_EQ(parse_timezone(mars)->id(), first->id());
  EXPECT_EQ(timezone_name(*first), mars);
  std::string lower = mars;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto other = parse_timezone(lower);
  ASSERT_TRUE(other);
  // Registered names are compared byte for byte, unlike built-in ones, so another case is another
  // zone.
  EXPECT_NE(other->id(), first->id());
  // Texts that look like offsets but are not: retained as names.
  for (std::string_view text : {"UTC5", "GMT+1", "Utc+01:00", "naive "}) {
    auto zone = parse_timezone(text);
    ASSERT_TRUE(zone) << text;
    EXPECT_TRUE(zone->is_registered()) << text;
    EXPECT_EQ(timezone_name(*zone), text);
  }
  // An alias whose target is not built in registers the target.
  auto israel = parse_timezone("Israel");
  ASSERT_TRUE(israel);
  EXPECT_TRUE(israel->is_registered());
  EXPECT_EQ(timezone_name(*israel), "Asia/Jerusalem");
  // The alias and its target must share one entry, or one zone would have two handles.
  EXPECT_EQ(parse_timezone("Asia/Jerusalem")->id(), israel->id());
  // Built-in names are never retained.
  EXPECT_EQ(*retain_zone_name("Europe/Paris"), 2945u);
  EXPECT_EQ(*retain_zone_name("UTC"), 2u);
}

TEST(Timezone, DataTypeZoneIdsUseTheSameReader) {
  EXPECT_EQ(*datatype::parse_timezone_id("+05:30"), 1772u);
  EXPECT_EQ(*datatype::lookup_named_timezone("europe/paris"), 2945u);
  const std::string name = fresh_name("Grammar");
  const uint32_t id = *datatype::parse_timezone_id(name);
  EXPECT_EQ(datatype::timezone_id_name(id), name);
  // The name is also read straight from the process-wide list, which shows that the data type
  // reader registers there and keeps no list of its own.
  EXPECT_EQ(once::zone_name(id).view(), name);
}

TEST(ZoneRegistry, HandlesInOrderOfFirstSightingUpToTheCapacity) {
  // A list of its own starts empty, so the first handle is known to be 2955, and filling it leaves
  // the process-wide registry alone.
  once::ZoneRegistry list;
  ZoneNameRegistry registry(list, kZoneRegistryCapacity);
  EXPECT_EQ(*registry.retain("America/Montevideo"), 2955u);
  EXPECT_EQ(*registry.retain("America/Montevideo"), 2955u);
  EXPECT_EQ(*registry.retain("Asia/Tashkent"), 2956u);
  EXPECT_EQ(*registry.retain("america/montevideo"), 2957u);
  // Three names are already held, so the loop starts at 3 and Filler/i gets handle 2955 + i. The
  // last, Filler/65535, gets 68490.
  for (std::size_t i = registry.size(); i < kZoneRegistryCapacity; ++i) {
    ASSERT_TRUE(registry.retain("Filler/" + std::to_string(i)));
  }
  EXPECT_EQ(registry.size(), kZoneRegistryCapacity);
  EXPECT_EQ(*registry.retain("Filler/65535"), 68490u);
  auto full = registry.retain("One/More");
  ASSERT_FALSE(full);
  expect_parse_error(full.error(), "timezone", 0, "the process time-zone registry is full");
  EXPECT_EQ(registry.size(), kZoneRegistryCapacity);
  // A full registry refuses new names only; a name it already holds still gives its handle.
  EXPECT_EQ(*registry.retain("Asia/Tashkent"), 2956u);
  EXPECT_EQ(registry.name(2956).view(), "Asia/Tashkent");
  EXPECT_EQ(registry.name(68490).view(), "Filler/65535");
  // Stays empty if nothing is thrown, so a missing panic fails the comparison below. Handle 68491
  // is one past the last one given out.
  std::string message;
  try {
    (void)registry.name(68491);
  } catch (const Panic& panic) {
    message = panic.message();
  }
  EXPECT_EQ(message, "time-zone handles are minted only after their names are retained");
}

TEST(ZoneRegistry, NamesLongerThanSixtyFourBytesAreRefusedAndNotRetained) {
  once::ZoneRegistry list;
  ZoneNameRegistry registry(list, kZoneRegistryCapacity);
  // "Region/" is 7 bytes, and 57 more reach the limit of 64 exactly, which is still accepted.
  const std::string longest = "Region/" + std::string(57, 'x');
  ASSERT_EQ(longest.size(), 64u);
  EXPECT_EQ(*registry.retain(longest), 2955u);
  for (std::size_t size : {65u, 100'000u}) {
    auto refused = registry.retain(std::string(size, 'y'));
    ASSERT_FALSE(refused) << size;
    expect_parse_error(refused.error(), "timezone", 0,
                       "a time-zone name is at most 64 bytes long, got " + std::to_string(size) + " bytes");
  }
  // Only the 64-byte name is held: a refused name must not use up a place.
  EXPECT_EQ(registry.size(), 1u);
  // Through the grammar's zone reader as well.
  EXPECT_FALSE(datatype::parse_timezone_id(std::string(65, 'z')));
}

TEST(ZoneRegistry, ThreadsRacingOnOneNewNameReceiveOneHandle) {
  once::ZoneRegistry list;
  ZoneNameRegistry registry(list, kZoneRegistryCapacity);
  constexpr int kThreads = 8;
  // Sized before the threads start, and each thread writes only its own 50 slots, so the vector
  // needs no lock.
  std::vector<uint32_t> handles(kThreads * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads may
    // still be running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) handles[t * 50 + i] = *registry.retain("Race/" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  // 400 calls on 50 names must leave 50 entries. Together with the name check below, this proves
  // that all threads got the same handle for a name.
  EXPECT_EQ(registry.size(), 50u);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(registry.name(handles[t * 50 + i]).view(), "Race/" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace kestrum::timezone
