// The pairs a filter pins for pruning a partitioned tree, and the one check
// that keeps a partition text on its folder level.
#include <gtest/gtest.h>

#include "kestrum/expression/selection.h"
#include "kestrum/iobase/partition_text.h"

namespace kestrum::iobase {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pinned(std::string_view where) {
  Result<expression::Filter> filter = expression::filter_from_value(Scalar::string(Text::copy_unchecked(where)));
  EXPECT_TRUE(filter.has_value()) << where;
  if (!filter) return {};
  return filter_partition_pairs(*filter);
}

TEST(PartitionText, FilterPinsEqualitiesOfItsTopLevelConjunction) {
  struct Case {
    std::string_view where;
    Pairs pairs;
  };
  const Case cases[] = {
      {"year = 2024 and month = 1", {{"year", "2024"}, {"month", "1"}}},
      {"2024 = year", {{"year", "2024"}}},
      {"region = 'eu' and (year = 2024 and day = 3)", {{"region", "eu"}, {"year", "2024"}, {"day", "3"}}},
      {"region is null", {{"region", "null"}}},
      {"year = 2024 and year = 2025", {{"year", "2024"}, {"year", "2025"}}},
      {"year > 2024", {}},
      {"year = 2024 or month = 1", {}},
      {"a.b = 1", {}},
      {"year = month", {}},
      {"region is not null", {}},
      {"not (year = 2024)", {}},
      {"true", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pinned(c.where), c.pairs) << c.where;
}

TEST(PartitionText, ValuesThatLeaveTheirLevelPinNothingAndAreRefused) {
  EXPECT_EQ(pinned("region = 'x/../y'"), Pairs{});
  Result<std::string> text = partition_value_text(Scalar::string(Text::from_static("a/b")));
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().message().find("without \"/\" or NUL"), std::string::npos);
  EXPECT_FALSE(check_partition_level("a/b", "x"));
  EXPECT_TRUE(check_partition_level("year", "2024"));
  EXPECT_EQ(*partition_value_text(Scalar::null()), "null");
}

}  // namespace
}  // namespace kestrum::iobase
