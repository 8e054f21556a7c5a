/*
 * Checks how Arc shares a block between holders, when make_mut copies it, and when the value is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/mem/arc.h"

namespace {

using kestrum::Arc;

TEST(Arc, CopySharesAndEditDoesNotShowThrough) {
  // The use count decides what make_mut does: with two holders the editor gets its own block, and
  // with one the address stays the same.
  Arc<std::vector<int>> a = Arc<std::vector<int>>::make(std::vector<int>{1, 2, 3});
  EXPECT_TRUE(a.is_unique());
  Arc<std::vector<int>> b = a;
  EXPECT_TRUE(a.same_block(b));
  EXPECT_FALSE(a.is_unique());
  EXPECT_EQ(a.use_count(), 2u);

  b.make_mut().push_back(4);  // shared: copies first
  EXPECT_FALSE(a.same_block(b));
  EXPECT_EQ(a->size(), 3u);
  EXPECT_EQ(b->size(), 4u);
  EXPECT_TRUE(a.is_unique());
  EXPECT_TRUE(b.is_unique());

  const std::vector<int>* before = b.get();
  b.make_mut().push_back(5);  // unique: edits in place
  EXPECT_EQ(b.get(), before);
}

TEST(Arc, DropOfLastHolderFreesOnceAndMovesLeaveEmpty) {
  struct Counted {
    int* drops;
    explicit Counted(int* d) : drops(d) {}
    Counted(const Counted&) = default;
    ~Counted() { ++*drops; }
  };
  int drops = 0;
  {
    auto a = Arc<Counted>::make(&drops);
    auto b = a;
    auto c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(a.use_count(), 2u);
    a = c;  // self-share assignment keeps the block alive
    EXPECT_EQ(drops, 0);
  }
  // The emptied b adds no drop, and a count of one also shows that make built the value in place,
  // without a temporary.
  EXPECT_EQ(drops, 1);
}

TEST(Arc, MakeMutOnEmptyBuildsDefault) {
  Arc<std::string> s;
  EXPECT_FALSE(s.is_unique());
  s.make_mut() = "x";
  EXPECT_EQ(*s, "x");
}

}  // namespace
