#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kestrum/datatype/timezone_id.h"
#include "kestrum/fix/message.h"
#include "kestrum/scalar/scalar.h"

namespace {

using namespace kestrum;
using datatype::TimeUnit;
using scalar::Scalar;
using scalar::ScalarKind;

// Dates and instants spell as the wire does (YYYYMMDD, YYYYMMDD-HH:MM:SS with
// the fraction the precision needs), floor-divided before the epoch; a value
// that nanoseconds cannot hold has no spelling and is left out.
TEST(FixEntryText, DatesAndInstantsTakeTheWireSpelling) {
  struct Case {
    ScalarKind kind;
    int64_t count;
    TimeUnit unit;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {ScalarKind::Date32, 0, TimeUnit::Day, "19700101"},
      {ScalarKind::Date32, -1, TimeUnit::Day, "19691231"},
      // Days are spelled directly, past the years nanoseconds reach.
      {ScalarKind::Date32, 120530, TimeUnit::Day, "23000101"},
      {ScalarKind::Date32, -719162, TimeUnit::Day, "00010101"},
      {ScalarKind::Date32, 2932896, TimeUnit::Day, "99991231"},
      {ScalarKind::Date64, 1577836800000, TimeUnit::Millisecond, "20200101"},
      {ScalarKind::Date64, -1, TimeUnit::Millisecond, "19691231"},
      {ScalarKind::Date64, 10413792000000, TimeUnit::Millisecond, std::nullopt},
      {ScalarKind::DateTime64, 1, TimeUnit::Nanosecond, "19700101-00:00:00.000000001"},
      {ScalarKind::DateTime64, 1000, TimeUnit::Nanosecond, "19700101-00:00:00.000001"},
      {ScalarKind::DateTime64, 1500, TimeUnit::Millisecond, "19700101-00:00:01.500"},
      {ScalarKind::DateTime64, -1, TimeUnit::Nanosecond, "19691231-23:59:59.999999999"},
      {ScalarKind::DateTime64, 10413792000, TimeUnit::Second, std::nullopt},
  };
  for (const Case& c : cases) {
    Scalar value = c.kind == ScalarKind::DateTime64 ? Scalar::temporal(c.kind, c.count, c.unit, datatype::kUtcZoneId)
                                                   : Scalar::temporal(c.kind, c.count, c.unit);
    EXPECT_EQ(fix::entry_text(value), c.text) << static_cast<int>(c.kind) << " " << c.count;
  }
}

// A version goes out as its numbers, the trailing zero ones left off.
TEST(FixEntryText, VersionsDropTrailingZeroNumbers) {
  struct Case {
    scalar::Version version;
    std::string text;
  };
  const Case cases[] = {{{4, 0, 0}, "4"}, {{4, 4, 0}, "4.4"}, {{4, 0, 1}, "4.0.1"}, {{5, 0, 12}, "5.0.12"}, {{0, 0, 0}, "0"}};
  for (const Case& c : cases) EXPECT_EQ(fix::entry_text(Scalar::version(c.version)), c.text) << c.text;
}

}  // namespace
