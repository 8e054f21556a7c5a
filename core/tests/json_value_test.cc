/*
 * Feeds scalars that have no JSON form to `to_json_string` and `write_json_value` and pins what
 * comes back: the reason for the refusal, and the text already appended when a write stops
 * partway. The refusals share one table and one loop, so another refusal needs a row rather than a
 * test.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/once/tables.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/wire/json_value.h"

namespace kestrum::wire {
namespace {

using scalar::ScalarKind;
using datatype::TimeUnit;

// Values the Python side cannot build: zones on times of day and durations,
// an interval whose unit is no interval layout.
TEST(JsonValue, RefusalsOfTemporalsAndIntervals) {
  struct Case {
    const char* name;
    Scalar value;
    const char* reason;
  };
  // The row with -1 breaks two rules at once and expects the timezone reason, so the zone has to
  // be checked before the range.
  const Case cases[] = {
      {"zoned time of day", Scalar::temporal(ScalarKind::Time64, 5, TimeUnit::Nanosecond, once::kUtcZoneId),
       "time-of-day cannot carry a timezone; use DateTime64 for a zoned instant"},
      {"zoned time of day out of range",
       Scalar::temporal(ScalarKind::Time32, -1, TimeUnit::Second, once::kUtcZoneId),
       "time-of-day cannot carry a timezone; use DateTime64 for a zoned instant"},
      {"zoned duration", Scalar::temporal(ScalarKind::Duration64, 5, TimeUnit::Second, once::kUtcZoneId),
       "duration cannot carry a timezone"},
      {"interval in seconds", Scalar::interval({1, 2, 3, TimeUnit::Second}), "invalid interval layout"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = to_json_string(c.value);
    ASSERT_FALSE(text) << c.name << ": " << *text;
    EXPECT_NE(text.error().message().find(c.reason), std::string::npos) << c.name << ": " << text.error().message();
  }
}

TEST(JsonValue, AFailureKeepsWhatWasWrittenBeforeIt) {
  Result<Scalar> map = scalar::mapping_scalar_from_pairs(
      {{Scalar::string(Text::from_static("a")), Scalar::i8(1)}, {Scalar::i8(2), Scalar::i8(3)}});
  ASSERT_TRUE(map);
  std::string out;
  Status written = write_json_value(out, *map);
  ASSERT_FALSE(written);
  // The key 2 is refused before its comma is appended, and no closing brace follows, so a caller
  // is left with a fragment.
  EXPECT_EQ(out, "{\"a\":1");
}

}  // namespace
}  // namespace kestrum::wire
