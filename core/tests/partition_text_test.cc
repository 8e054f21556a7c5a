// The pairs a filter pins for pruning a partitioned tree, and the stored
// names of folder levels with the texts they read back as.
#include <gtest/gtest.h>

#include "kestrum/expression/selection.h"
#include "kestrum/iobase/partition_text.h"
#include "kestrum/uri/escape.h"

namespace kestrum::iobase {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Parses the filter text and returns the pairs it pins. A text that does not parse is recorded as
// a failure and gives no pairs; the early return is needed because EXPECT does not stop the
// function.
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
  // A pair is pinned when an equality must hold for the whole filter: column and literal may stand
  // on either side, and nested "and" terms are flattened in order. Two years both stay, though no
  // row meets both. Under "or" or "not" the equality need not hold, so pruning by it could drop
  // matching rows. Ranges, nested paths and column-to-column comparisons pin nothing either.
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

TEST(PartitionText, LevelNamesKeepAnyTextOnOneLevelAndReadBack) {
  struct Case {
    std::string_view column;
    std::string_view text;
    std::string_view stored;
  };
  using namespace std::string_view_literals;
  // Escaping "=" on both sides leaves a single bare "=" to split at: column a=b with text c is
  // stored as "a%3Db=c". Escaping "%" keeps the text "%41" from reading back as "A". ".." may
  // stand, since "part=.." is an ordinary name and not a step to the parent.
  const Case cases[] = {
      {"year", "2024", "year=2024"},
      {"part", "", "part="},
      {"part", "a/b", "part=a%2Fb"},
      {"part", "x/../../y", "part=x%2F..%2F..%2Fy"},
      {"part", "..", "part=.."},
      {"part", "50%", "part=50%25"},
      {"part", "%41", "part=%2541"},
      {"part", "a b", "part=a%20b"},
      {"part", "caf\u00e9 \u20ac", "part=caf%C3%A9%20%E2%82%AC"},
      {"part", "nul\0\n\x7f"sv, "part=nul%00%0A%7F"},
      {"part", "a=b", "part=a%3Db"},
      {"a=b", "c", "a%3Db=c"},
      {"a b", "c", "a%20b=c"},
      {"part", "*", "part=%2A"},
      {"a*", "**", "a%2A=%2A%2A"},
      {"part", "\0/\xff"sv, "part=%00%2F%FF"},
      {"part", "a:b@c+d,e;f!$&'()*~-._", "part=a:b@c+d,e;f!$&'()%2A~-._"},
      {"part", "q?#\"<>[]\\^`{|}", "part=q%3F%23%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
  };
  for (const Case& c : cases) {
    const std::string stored = partition_level_name(c.column, c.text);
    EXPECT_EQ(stored, c.stored) << c.text;
    // A URL holds the stored name escaped once more.
    const std::string url_segment(uri::percent_encode_component(Text::from_lossy(stored)).view());
    // Two layers come off separately. stored_segment_name undoes only the URL's escaping, and
    // stored_partition_pair goes on to undo the stored name's, which must give back the original
    // column and text byte for byte.
    EXPECT_EQ(stored_segment_name(url_segment), stored);
    auto pair = stored_partition_pair(url_segment);
    ASSERT_TRUE(pair.has_value()) << stored;
    EXPECT_EQ(pair->first, c.column);
    EXPECT_EQ(pair->second, c.text);
  }
  // Trees that stored their texts as they stand read as they stand.
  EXPECT_EQ(partition_level_text("a b"), "a b");
  // A percent sign without two hex digits after it is no escape and stays as it is, here and in
  // "%4" below.
  EXPECT_EQ(partition_level_text("50%"), "50%");
  // Escapes decode to their bytes, text or not.
  EXPECT_EQ(partition_level_text("%FF"), "\xff");
  EXPECT_EQ(partition_level_text("%4"), "%4");
  // Lower-case hex digits decode as well, although names are written with upper-case ones.
  EXPECT_EQ(partition_level_text("%e2%82%ac"), "\u20ac");
  // Without a "=" the segment is a plain file name and holds no pair.
  EXPECT_FALSE(stored_partition_pair("part-0.parquet"));
}

TEST(PartitionText, ValuesHoldingSlashesStandAsTheyAre) {
  // A pinned pair holds the raw value. Escaping belongs to the stored level name alone, so the
  // slashes must not be touched here.
  EXPECT_EQ(pinned("region = 'x/../y'"), (Pairs{{"region", "x/../y"}}));
  EXPECT_EQ(*partition_value_text(Scalar::string(Text::from_static("a/b"))), "a/b");
  // The same text that "region is null" pins above, so a filter for null agrees with the value as
  // it is written.
  EXPECT_EQ(*partition_value_text(Scalar::null()), "null");
}

}  // namespace
}  // namespace kestrum::iobase
