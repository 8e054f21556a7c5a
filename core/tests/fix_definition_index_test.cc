/*
 * Checks that an index of FIX definitions can find a group by the tag of its counter field, and
 * that this lookup stays right while definitions are added, replaced, erased, copied and moved.
 * The lookup gives a group only when exactly one has that counter. The steps of the test build on
 * one another, so their order matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fix_registry_fixture.h"
#include "kestrum/fix/name_index.h"

namespace {

using namespace kestrum;
using fix::DefinitionIndex;
using fix::DefinitionKind;
using fix_testing::group;
using fix_testing::scalar;

Field counted_group(const char* name, const char* counter) {
  return group(name, {scalar("PartyID", "utf8", {{"FIX:tag", "448"}})}, {{"FIX:counter", counter}});
}

std::string counted_name(const DefinitionIndex& index, int32_t counter) {
  const Field* found = index.group_counted_by(counter);
  return found ? found->name().to_string() : "<none>";
}

// The counter index follows every change of the groups: a second group on a
// counter makes it ambiguous, an erase or a replacement with another counter
// makes it unique again, and a copy answers from its own definitions.
TEST(FixDefinitionIndex, GroupByCounterFollowsChanges) {
  DefinitionIndex index;
  index.index(DefinitionKind::Group, "Parties", counted_group("Parties", "453"));
  index.index(DefinitionKind::Component, "PartyBlock",
              fix_testing::component("PartyBlock", {}, {{"FIX:counter", "454"}}));
  EXPECT_EQ(counted_name(index, 453), "Parties");
  EXPECT_EQ(counted_name(index, 454), "<none>") << "only groups are counted";
  EXPECT_EQ(counted_name(index, 999), "<none>");

  index.index(DefinitionKind::Group, "MoreParties", counted_group("MoreParties", "453"));
  EXPECT_EQ(counted_name(index, 453), "<none>") << "two groups on one counter";

  // Taken while counter 453 is ambiguous, so the erase that follows must show in the index and not
  // in the copy.
  DefinitionIndex copy = index;
  ASSERT_TRUE(index.erase(DefinitionKind::Group, "MoreParties").has_value());
  EXPECT_EQ(counted_name(index, 453), "Parties");
  EXPECT_EQ(counted_name(copy, 453), "<none>") << "the copy keeps both groups";

  // Indexing under a name already held replaces that group: 453 loses its only group and 1116
  // gains one.
  index.index(DefinitionKind::Group, "Parties", counted_group("Parties", "1116"));
  EXPECT_EQ(counted_name(index, 453), "<none>");
  EXPECT_EQ(counted_name(index, 1116), "Parties");

  // Assignment must drop the two groups the copy held before, and the erase after it must not
  // reach the copy.
  copy = index;
  index.erase(DefinitionKind::Group, "Parties");
  EXPECT_EQ(counted_name(index, 1116), "<none>");
  EXPECT_EQ(counted_name(copy, 1116), "Parties");
  DefinitionIndex moved = std::move(copy);
  EXPECT_EQ(counted_name(moved, 1116), "Parties");

  // The counter x must not fall back to 0, or a lookup of tag 0 would find this group.
  index.index(DefinitionKind::Group, "Broken", counted_group("Broken", "x"));
  EXPECT_EQ(counted_name(index, 0), "<none>") << "a counter that reads as no tag counts nothing";
}

}  // namespace
