#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/idmap/idmap.h"
#include "kestrum/scalar/render.h"

namespace kestrum::idmap {
namespace {

std::vector<std::pair<std::string, std::string>> contents(const IdMap& map) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Text& e : map.entries()) {
    auto [k, v] = idmap_entry(e);
    out.emplace_back(std::string(k), std::string(v));
  }
  return out;
}

IdMap map_of(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  IdMap map;
  for (const auto& [k, v] : entries) EXPECT_TRUE(*idmap_insert(map, k, v));
  return map;
}

using Contents = std::vector<std::pair<std::string, std::string>>;

TEST(IdMap, InsertNormalisesAndFirstStatementWins) {
  IdMap map;
  auto added = idmap_insert(map, " clordid ", "  ABC-1 ");
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(*added);
  EXPECT_EQ(contents(map), (Contents{{"CLORDID", "ABC-1"}}));
  EXPECT_EQ(idmap_get(map, "ClOrdID"), std::optional<std::string_view>("ABC-1"));
  EXPECT_FALSE(*idmap_insert(map, "CLORDID", "other"));
  EXPECT_EQ(idmap_get(map, "clordid"), std::optional<std::string_view>("ABC-1"));
}

TEST(IdMap, NoValuesAreNotStored) {
  for (std::string_view v : {"", "   ", "N/A", "Null", "NONE", "[n/a]", "\tnull\n"}) {
    IdMap map;
    auto r = idmap_insert(map, "ORDERID", v);
    ASSERT_TRUE(r.has_value()) << v;
    EXPECT_FALSE(*r) << v;
    EXPECT_TRUE(map.empty()) << v;
  }
  for (std::string_view v : {"NA", "nil", "n/a/b"}) {
    IdMap map;
    EXPECT_TRUE(*idmap_insert(map, "ORDERID", v)) << v;
  }
}

TEST(IdMap, Refusals) {
  const std::string key32(32, 'K');
  const std::string key33(33, 'K');
  const std::string value64(64, 'v');
  const std::string value65(65, 'v');
  struct Case {
    std::string key;
    std::string value;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {key32, "v", ""},
      {key33, "v", "invalid record value at " + key33 + ": expected a key of 1 to 32 ASCII bytes, got 33 bytes"},
      {"K", value64, ""},
      {"K", value65, "invalid record value at K: expected a value of 1 to 64 ASCII bytes, got 65 bytes"},
      {"   ", "v", "invalid record value at    : expected a key of 1 to 32 ASCII bytes, got \"\""},
      {"A\tB", "v", "invalid record value at A\tB: expected a key of 1 to 32 ASCII bytes, got a control byte 0x09 at 1"},
      {"\xC3\x84", "v",
       "invalid record value at \xC3\x84: expected a key of 1 to 32 ASCII bytes, got a non-ASCII byte 0xC3 at 0"},
      // The offset counts from the first kept byte.
      {"  AB\xC3\x84", "v",
       "invalid record value at   AB\xC3\x84: expected a key of 1 to 32 ASCII bytes, got a non-ASCII byte 0xC3 at 2"},
      // A vertical tab is not trimmed.
      {"AB\x0B", "v", "invalid record value at AB\x0B: expected a key of 1 to 32 ASCII bytes, got a control byte 0x0B at 2"},
      {"K", "a\tb", "invalid record value at K: expected a value of 1 to 64 ASCII bytes, got a control byte 0x09 at 1"},
      {"K", "a\x7F", "invalid record value at K: expected a value of 1 to 64 ASCII bytes, got a control byte 0x7F at 1"},
      // A bad byte is reported even when the text is also too long.
      {key33 + "\x01", "v",
       "invalid record value at " + key33 + "\x01: expected a key of 1 to 32 ASCII bytes, got a control byte 0x01 at 33"},
  };
  for (const Case& c : cases) {
    IdMap map = map_of({{"ACCOUNT", "1"}});
    auto r = idmap_insert(map, c.key, c.value);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.key;
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r.has_value()) << c.key;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(map.size(), 1u);
    }
  }
}

TEST(IdMap, KeyOrder) {
  IdMap map = map_of({{"ORDERID", "1"}, {"CLORDID", "2"}, {"EXECID", "3"}});
  EXPECT_EQ(contents(map), (Contents{{"CLORDID", "2"}, {"EXECID", "3"}, {"ORDERID", "1"}}));
  EXPECT_TRUE(map.on_heap());
  IdMap prefix = map_of({{"ORDERIDX", "x"}, {"ORDERID", "o"}, {"ACCOUNT", "a"}});
  EXPECT_EQ(contents(prefix), (Contents{{"ACCOUNT", "a"}, {"ORDERID", "o"}, {"ORDERIDX", "x"}}));
}

TEST(IdMap, SearchPositions) {
  IdMap map = map_of({{"B", "1"}, {"D", "2"}, {"F", "3"}, {"H", "4"}, {"J", "5"}});
  struct Case {
    std::string_view key;
    bool found;
    std::size_t index;
  };
  const Case cases[] = {{"A", false, 0}, {"B", true, 0}, {"C", false, 1}, {"D", true, 1}, {"E", false, 2},
                        {"F", true, 2},  {"G", false, 3}, {"H", true, 3}, {"I", false, 4}, {"J", true, 4},
                        {"K", false, 5}};
  for (const Case& c : cases) {
    const SearchResult r = idmap_search(map, c.key);
    EXPECT_EQ(r.found, c.found) << c.key;
    EXPECT_EQ(r.index, c.index) << c.key;
  }
  EXPECT_EQ(idmap_search(IdMap(), "A").index, 0u);
}

TEST(IdMap, GetAndRemoveNeverFail) {
  IdMap map = map_of({{"A", "1"}, {"B", "2"}, {"C", "3"}});
  for (std::string_view key : {std::string_view(""), std::string_view("0123456789012345678901234567890123456789"), std::string_view("Z")}) {
    EXPECT_FALSE(idmap_get(map, key).has_value());
    EXPECT_FALSE(idmap_remove(map, key).has_value());
  }
  auto removed = idmap_remove(map, " b ");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, "2");
  EXPECT_EQ(contents(map), (Contents{{"A", "1"}, {"C", "3"}}));
  EXPECT_EQ(*idmap_remove(map, "A"), "1");
  EXPECT_EQ(*idmap_remove(map, "C"), "3");
  EXPECT_TRUE(map.empty());
  // Inline entries too.
  IdMap two = map_of({{"X", "1"}, {"Y", "2"}});
  EXPECT_FALSE(two.on_heap());
  EXPECT_EQ(*idmap_remove(two, "X"), "1");
  EXPECT_EQ(contents(two), (Contents{{"Y", "2"}}));
}

TEST(IdMap, Merge) {
  IdMap map = map_of({{"A", "1"}, {"C", "3"}});
  const IdMap other = map_of({{"B", "2"}, {"C", "9"}, {"D", "4"}});
  EXPECT_TRUE(idmap_merge(map, other));
  EXPECT_EQ(contents(map), (Contents{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}));
  EXPECT_EQ(contents(other), (Contents{{"B", "2"}, {"C", "9"}, {"D", "4"}}));
  const IdMap copy = map;
  EXPECT_FALSE(idmap_merge(map, copy));
  EXPECT_FALSE(idmap_merge(map, IdMap()));
  EXPECT_EQ(map.size(), 4u);
  IdMap empty;
  EXPECT_TRUE(idmap_merge(empty, copy));
  EXPECT_EQ(contents(empty), contents(copy));
}

TEST(IdMap, PackedEntries) {
  const Text e = idmap_pack("ORDERID", "123456789012345");
  EXPECT_EQ(e.size(), 23u);
  EXPECT_TRUE(e.is_inline());
  auto [k, v] = idmap_entry(e);
  EXPECT_EQ(k, "ORDERID");
  EXPECT_EQ(v, "123456789012345");
  const Text longest = idmap_pack(std::string(32, 'K'), std::string(64, 'v'));
  EXPECT_EQ(longest.size(), 97u);
  EXPECT_EQ(idmap_entry(longest).second.size(), 64u);
}

TEST(IdMap, DatatypeAndScalar) {
  EXPECT_EQ(idmap_datatype().name(), "sorted_map");
  EXPECT_EQ(idmap_datatype().keys_sorted(), std::optional<bool>(true));

  const scalar::Scalar empty = sorted_map_scalar(IdMap());
  EXPECT_EQ(empty.kind(), scalar::ScalarKind::SortedMap);
  EXPECT_TRUE(empty.mapping_pairs().empty());

  const scalar::Scalar one = sorted_map_scalar(map_of({{"account", "Acc-1"}}));
  EXPECT_EQ(scalar::scalar_compact_text(one),
            "SortedMap(Map([(Utf8String(\"ACCOUNT\"), Utf8String(\"Acc-1\"))]))");
}

}  // namespace
}  // namespace kestrum::idmap
