#include "kestrum/scalar/container_walks.h"

#include <map>
#include <span>
#include <string>
#include <vector>

namespace kestrum::scalar {
namespace {

Text text(std::string_view s) { return Text::copy_unchecked(s); }

TEST(ScalarContainerWalks, EntryNamesDiffer) {
  using Entries = std::vector<std::pair<Text, Scalar>>;
  auto field_of = [](std::string_view name) {
    return field::new_field(name, DataType::of(datatype::DataTypeKindTag::Int32), true);
  };
  struct Case {
    const char* label;
    std::vector<std::string_view> entries;
    std::vector<std::string_view> fields;
    bool differ;
  };
  const Case cases[] = {
      {"both empty", {}, {}, false},
      {"same names in order", {"a", "b"}, {"a", "b"}, false},
      {"case counts", {"a", "B"}, {"a", "b"}, true},
      {"order counts", {"b", "a"}, {"a", "b"}, true},
      {"entry missing", {"a"}, {"a", "b"}, true},
      {"extra entry", {"a", "b"}, {"a"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Entries entries;
    for (std::string_view name : c.entries) entries.emplace_back(text(name), Scalar::i32(1));
    std::vector<field::Field> fields;
    for (std::string_view name : c.fields) fields.push_back(field_of(name));
    EXPECT_EQ(entry_names_differ(entries, fields), c.differ);
  }
}

TEST(ScalarContainerWalks, MappingValueLen) {
  // Values count 1 each here, so the sums show what the keys add.
  auto one = [](const Scalar&) { return uint64_t{1}; };
  struct Case {
    const char* label;
    std::vector<std::pair<Scalar, Scalar>> pairs;
    uint64_t len;
  };
  const Case cases[] = {
      {"empty mapping", {}, 0},
      {"text keys by their bytes", {{Scalar::string(text("ab")), Scalar::null()}, {Scalar::string(text("é")), Scalar::null()}}, 2 + 1 + 2 + 1},
      {"byte keys by their bytes", {{Scalar::bytes("xyz"), Scalar::null()}}, 3 + 1},
      {"number keys add nothing", {{Scalar::i64(12345), Scalar::null()}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mapping_value_len(c.pairs, one), c.len);
  }
  // The value lengths come from the caller's measure, nested values included.
  const std::vector<std::pair<Scalar, Scalar>> pairs = {{Scalar::string(text("k")), Scalar::string(text("value"))}};
  EXPECT_EQ(mapping_value_len(pairs, [](const Scalar& v) { return scalar_text(v)->size(); }), 1u + 5u);
  // A sum past 64 bits stays at the largest count.
  const std::vector<std::pair<Scalar, Scalar>> two = {{Scalar::i32(1), Scalar::null()}, {Scalar::i32(2), Scalar::null()}};
  EXPECT_EQ(mapping_value_len(two, [](const Scalar&) { return UINT64_MAX - 1; }), UINT64_MAX);
}

TEST(ScalarContainerWalks, SomeChildMatches) {
  // The per-value test is the caller's; here, "is a negative integer".
  auto negative = [](const Scalar& v) { return scalar_is_integer(v) && v.is_negative_integer(); };
  const std::vector<Scalar> none = {Scalar::i32(1), Scalar::null()};
  const std::vector<Scalar> last = {Scalar::i32(1), Scalar::i32(-2)};
  EXPECT_FALSE(some_child_matches(std::span<const Scalar>(), negative));
  EXPECT_FALSE(some_child_matches(none, negative));
  EXPECT_TRUE(some_child_matches(last, negative));
  const std::vector<std::pair<Text, Scalar>> entries = {{text("a"), Scalar::i32(3)}, {text("b"), Scalar::i64(-1)}};
  EXPECT_TRUE(some_child_matches(entries, negative));
  EXPECT_FALSE(some_child_matches(std::span(entries).first(1), negative));
  // A mapping is asked by its values only, never its keys.
  const std::vector<std::pair<Scalar, Scalar>> keyed = {{Scalar::i32(-1), Scalar::i32(0)}};
  const std::vector<std::pair<Scalar, Scalar>> valued = {{Scalar::i32(1), Scalar::i32(0)}, {Scalar::i32(2), Scalar::i32(-5)}};
  EXPECT_FALSE(some_mapping_value_matches(keyed, negative));
  EXPECT_TRUE(some_mapping_value_matches(valued, negative));
}

TEST(ScalarContainerWalks, MetadataToEntries) {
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
