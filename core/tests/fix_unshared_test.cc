/*
 * Checks that an unshared copy of a registry or of codec options equals its source without holding
 * the same field blocks. shares_any_block compares two fields level by level, and the registry
 * test runs it over stored fields and catalog definitions. The codec test checks the settings, the
 * copied registry and one field kept outside it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fix_registry_fixture.h"
#include "kestrum/datatype/children.h"
#include "kestrum/fix/unshared.h"

namespace {

using namespace kestrum;

// Whether `a` and `b` share a field block anywhere down their children.
bool shares_any_block(const Field& a, const Field& b) {
  // Tested at each level, since a field with a block of its own may still hold a shared child.
  if (a.shares_rep(b)) return true;
  std::size_t n = datatype::child_count(a);
  // Children are paired by position, so fields of different shape end the walk here. The callers
  // check equality as well, which would report such a difference.
  if (n != datatype::child_count(b)) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (shares_any_block(*datatype::child_at(a, i), *datatype::child_at(b, i))) return true;
  return false;
}

// A worker's copy of a registry answers as the registry does (equal, same
// stable hash, same lookups) while no field, group or member block is shared.
TEST(FixUnshared, RegistryCopyIsEqualAndSharesNoFieldBlock) {
  fix::FixRegistry registry = fix_testing::sample_registry();
  fix::FixRegistry copy = registry.unshared_copy();
  EXPECT_TRUE(copy == registry);
  EXPECT_EQ(copy.stable_hash(), registry.stable_hash());
  // Asserted first because the loop reads both lists with the same index.
  ASSERT_EQ(copy.stored_fields().size(), registry.stored_fields().size());
  for (std::size_t i = 0; i < copy.stored_fields().size(); ++i) {
    EXPECT_EQ(copy.stored_fields()[i], registry.stored_fields()[i]);
    EXPECT_FALSE(shares_any_block(copy.stored_fields()[i], registry.stored_fields()[i]))
        << copy.stored_fields()[i].name().view();
  }
  for (const auto& [key, definition] : registry.catalog().definitions()) {
    // Looked up by key, so the test does not depend on the order of the copy's definitions.
    const Field* mine = copy.catalog().find_exact(key.first, key.second);
    ASSERT_NE(mine, nullptr) << key.second;
    EXPECT_EQ(*mine, definition);
    EXPECT_FALSE(shares_any_block(*mine, definition)) << key.second;
  }
  const Field* group = copy.group_counted_by(453);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->name().view(), "Parties");
  // "BuySell" leads to the field named Side, so this lookup by another name must survive the copy
  // too.
  ASSERT_NE(copy.field_by_name("BuySell"), nullptr);
  EXPECT_EQ(copy.field_by_name("BuySell")->name().view(), "Side");
}

TEST(FixUnshared, CodecCopyKeepsSettingsOverItsOwnRegistry) {
  auto registry = std::make_shared<const fix::FixRegistry>(fix_testing::sample_registry());
  fix::CodecOptions codec = fix::new_codec_options(registry);
  // Set after construction, so the copy must carry current values and not the defaults.
  codec.payload_column = "line";
  codec.batch_row_size = 7;
  std::shared_ptr<const fix::CodecOptions> copy = fix::unshared_codec(codec);
  EXPECT_NE(copy->registry.get(), registry.get());
  EXPECT_TRUE(*copy->registry == *registry);
  EXPECT_EQ(copy->payload_column, "line");
  EXPECT_EQ(copy->batch_row_size, 7u);
  EXPECT_EQ(copy->direction, codec.direction);
  EXPECT_EQ(copy->beginstring_field, codec.beginstring_field);
  // Equal in value by the line above, yet held in a separate block.
  EXPECT_FALSE(copy->beginstring_field.shares_rep(codec.beginstring_field));
  EXPECT_EQ(copy->index->fields.size(), codec.index->fields.size());
}

}  // namespace
