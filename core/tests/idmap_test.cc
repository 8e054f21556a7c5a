/*
 * Checks how an id value is turned into the text to store: it is trimmed, dropped if it is one of
 * the spellings for "no value", and otherwise must be 1 to 64 ASCII bytes without control bytes.
 * The tests cover values that are dropped or kept, the exact refusal messages, and the sorted-map
 * datatype.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/error/error.h"
#include "kestrum/idmap/idmap.h"

namespace kestrum::idmap {
namespace {

TEST(IdMap, NoValuesAreNotStored) {
  for (std::string_view v : {"", "   ", "N/A", "Null", "NONE", "[n/a]", "\tnull\n"}) {
    auto r = idmap_value_text("ORDERID", v);
    ASSERT_TRUE(r.has_value()) << v;
    // The call succeeds but holds no value, so callers must tell this apart from a refusal. Case
    // is ignored.
    EXPECT_FALSE(r->has_value()) << v;
  }
  // Near misses are ordinary values: the whole text has to match, not a part of it.
  for (std::string_view v : {"NA", "nil", "n/a/b"}) {
    auto r = idmap_value_text("ORDERID", v);
    ASSERT_TRUE(r.has_value() && r->has_value()) << v;
    EXPECT_EQ(**r, v);
  }
  EXPECT_EQ(**idmap_value_text("CLORDID", "  ABC-1 "), "ABC-1");
}

TEST(IdMap, Refusals) {
  const std::string value64(64, 'v');
  const std::string value65(65, 'v');
  struct Case {
    std::string value;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {value64, ""},
      {value65, "invalid record value at K: expected a value of 1 to 64 ASCII bytes, got 65 bytes"},
      {"a\tb", "invalid record value at K: expected a value of 1 to 64 ASCII bytes, got a control byte 0x09 at 1"},
      {"a\x7F", "invalid record value at K: expected a value of 1 to 64 ASCII bytes, got a control byte 0x7F at 1"},
      // The offset counts from the first kept byte.
      {"  AB\xC3\x84", "invalid record value at K: expected a value of 1 to 64 ASCII bytes, got a non-ASCII byte 0xC3 at 2"},
      // A vertical tab is not trimmed.
      {"AB\x0B", "invalid record value at K: expected a value of 1 to 64 ASCII bytes, got a control byte 0x0B at 2"},
      // A bad byte is reported even when the text is also too long.
      {value65 + "\x01",
       "invalid record value at K: expected a value of 1 to 64 ASCII bytes, got a control byte 0x01 at 65"},
  };
  for (const Case& c : cases) {
    auto r = idmap_value_text("K", c.value);
    // An empty expected message marks an accepted value, such as the one of exactly 64 bytes.
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.value;
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(IdMap, Datatype) {
  EXPECT_EQ(idmap_datatype().name(), "sorted_map");
  EXPECT_EQ(idmap_datatype().keys_sorted(), std::optional<bool>(true));
}

}  // namespace
}  // namespace kestrum::idmap
