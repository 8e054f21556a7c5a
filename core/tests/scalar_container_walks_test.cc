/*
 * Checks the walks that ask whether some child of a container passes a caller's test, and the one
 * that turns string metadata into pairs of scalars. A single lambda is the test for lists, named
 * entries and mappings, so the cases differ only in what gets walked.
 */
#include "kestrum/scalar/container_walks.h"

#include <map>
#include <span>
#include <string>
#include <vector>

namespace kestrum::scalar {
namespace {

Text text(std::string_view s) { return Text::copy_unchecked(s); }

TEST(ScalarContainerWalks, SomeChildMatches) {
  // The per-value test is the caller's; here, "is a negative integer".
  auto negative = [](const Scalar& v) { return scalar_is_integer(v) && v.is_negative_integer(); };
  const std::vector<Scalar> none = {Scalar::i32(1), Scalar::null()};
  const std::vector<Scalar> last = {Scalar::i32(1), Scalar::i32(-2)};
  // An empty container has no child to match, so the answer is false.
  EXPECT_FALSE(some_child_matches(std::span<const Scalar>(), negative));
  EXPECT_FALSE(some_child_matches(none, negative));
  EXPECT_TRUE(some_child_matches(last, negative));
  const std::vector<std::pair<Text, Scalar>> entries = {{text("a"), Scalar::i32(3)}, {text("b"), Scalar::i64(-1)}};
  EXPECT_TRUE(some_child_matches(entries, negative));
  // The cut span ends after a=3, so the -1 under b must not be seen.
  EXPECT_FALSE(some_child_matches(std::span(entries).first(1), negative));
  // A mapping is asked by its values only, never its keys.
  const std::vector<std::pair<Scalar, Scalar>> keyed = {{Scalar::i32(-1), Scalar::i32(0)}};
  const std::vector<std::pair<Scalar, Scalar>> valued = {{Scalar::i32(1), Scalar::i32(0)}, {Scalar::i32(2), Scalar::i32(-5)}};
  EXPECT_FALSE(some_mapping_value_matches(keyed, negative));
  EXPECT_TRUE(some_mapping_value_matches(valued, negative));
}

TEST(ScalarContainerWalks, MetadataToEntries) {
  // Entries go in as z, a, m, but a std::map iterates in key order, hence a, m, z below; the empty
  // value must stay a text rather than turn into a null.
  const std::map<std::string, std::string, std::less<>> metadata = {{"z", "1"}, {"a", ""}, {"m", "é"}};
  std::vector<std::string> seen;
  for (const auto& [key, value] : metadata_to_entries(metadata)) {
    ASSERT_EQ(key.kind(), ScalarKind::Utf8String);
    ASSERT_EQ(value.kind(), ScalarKind::Utf8String);
    seen.push_back(std::string(*scalar_text(key)) + "=" + std::string(*scalar_text(value)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a=", "m=é", "z=1"}));
  EXPECT_TRUE(metadata_to_entries({}).empty());
}

}  // namespace
}  // namespace kestrum::scalar
