/*
 * Checks how a value is found by its tag, in a parsed or assembled message and in a plain row.
 * Messages come either from read, which parses a line with the small dictionary built here, or
 * from assemble_message, which pairs a struct field with a list of values. The tests then read,
 * remove and rewrite facts by tag and compare whole messages. The row tests at the end use
 * column_of_tag, which answers a position instead of a value.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/fix/codec.h"
#include "kestrum/fix/message.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/row_tags.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/timezone/timezone.h"
#include "fix_registry_fixture.h"

namespace {

using namespace kestrum;

using fix_testing::scalar;

// Each call builds a new registry. MsgSeqNum is the one field typed as a number, which is why tag
// 34 reads back as an unsigned 7 and not as text.
std::shared_ptr<const fix::FixRegistry> dictionary() {
  fix::FixRegistry r = fix::FixRegistry::make();
  const std::pair<const char*, const char*> fields[] = {
      {"BeginString", "8"}, {"MsgType", "35"}, {"SenderCompID", "49"}, {"TargetCompID", "56"}, {"Symbol", "55"}};
  for (auto [name, tag] : fields) fix_testing::must_insert(r, scalar(name, "utf8", {{"FIX:tag", tag}}));
  fix_testing::must_insert(r, scalar("MsgSeqNum", "uint64", {{"FIX:tag", "34"}}));
  return std::make_shared<const fix::FixRegistry>(std::move(r));
}

fix::FixMsg read(const std::string& line) {
  static const fix::CodecOptions codec = fix::new_codec_options(dictionary());
  auto m = fix::parse_fix_line(codec, line);
  EXPECT_TRUE(m.has_value()) << line << ": " << (m ? "" : m.error().message());
  return std::move(*m);
}

// Children carrying no tag, each named by the decimal spelling of a tag the
// registry does not know, are found by that tag; other tags find nothing.
TEST(FixMessageLookup, UntaggedChildrenNamedByTheirTagsDecimalSpelling) {
  // The last name is the largest int32, the upper end of what a tag can hold.
  const std::vector<std::string> names = {"7", "42", "9999", "123456", "2147483647"};
  std::vector<Field> children;
  std::vector<Scalar> values;
  for (const std::string& name : names) {
    children.push_back(scalar(name.c_str(), "utf8", {}));
    values.push_back(Scalar::string(Text::from_lossy("v" + name)));
  }
  Field root = field::new_field("fixmsg", datatype::struct_datatype(children), false);
  fix::AssemblySettings settings;
  // The assembled content states no sending time, so the settings supply a fixed one, the epoch in
  // UTC.
  settings.fallback_sending_time = Scalar::temporal(scalar::ScalarKind::DateTime64, 0, datatype::TimeUnit::Nanosecond,
                                                    once::kUtcZoneId);
  auto m = fix::assemble_message(dictionary(), root, scalar::serie_scalar_from_values(values), settings);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  for (const std::string& name : names) {
    int32_t tag = std::stoi(name);
    std::optional<Scalar> v = m->get_by_tag(tag);
    ASSERT_TRUE(v.has_value()) << name;
    EXPECT_EQ(*v, Scalar::string(Text::from_lossy("v" + name))) << name;
  }
  // Near misses of the names: 4 is a prefix of 42, 70 and 1234567 extend 7 and 123456, 43 and 9998
  // are neighbours, and -7 differs by its sign. A partial or loose comparison would find one of
  // them.
  for (int32_t absent : {0, 4, 70, 43, 9998, 1234567, -7})
    EXPECT_FALSE(m->get_by_tag(absent).has_value()) << absent;
}

// The stated facts answer by tag whatever order the content stated them in,
// two messages stating the same facts in another order are equal, and a
// removed fact is gone while the others stay (8 and 65032 share a bit of the
// facts' filter).
TEST(FixMessageLookup, StatedFactsAnswerByTagInAnyOrder) {
  // Both lines state the same seven facts; b reverses most of them. The literals are split after
  // the separator so that the hex escape does not take in the next digit.
  fix::FixMsg a = read("8=FIX.4.4\x01" "35=D\x01" "49=A\x01" "56=B\x01" "34=7\x01" "52=20240131-12:00:00\x01" "55=IBM\x01");
  fix::FixMsg b = read("8=FIX.4.4\x01" "52=20240131-12:00:00\x01" "34=7\x01" "56=B\x01" "49=A\x01" "35=D\x01" "55=IBM\x01");
  EXPECT_TRUE(a == b);
  for (const fix::FixMsg* m : {&a, &b}) {
    EXPECT_EQ(m->typed_fact(49), Scalar::string(Text::from_lossy("A")));
    EXPECT_EQ(m->typed_fact(56), Scalar::string(Text::from_lossy("B")));
    EXPECT_EQ(m->typed_fact(34), Scalar::u64(7));
    EXPECT_EQ(m->msgtype(), "D");
    // Tag 8 is stated, so the shared filter bit is set for 65032 as well; a filter hit alone must
    // not count as an answer.
    EXPECT_FALSE(m->typed_fact(65032).has_value());
    EXPECT_FALSE(m->stated_facts().contains(65032));
  }
  fix::FixMsg c = read("8=FIX.4.4\x01" "35=D\x01" "49=A\x01" "56=C\x01" "34=7\x01" "52=20240131-12:00:00\x01" "55=IBM\x01");
  EXPECT_FALSE(a == c);

  auto removed = a.remove_by_tag(49);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, Scalar::string(Text::from_lossy("A")));
  EXPECT_FALSE(a.typed_fact(49).has_value());
  EXPECT_EQ(a.typed_fact(8), Scalar::string(Text::from_lossy("FIX.4.4")));
  EXPECT_EQ(a.typed_fact(56), Scalar::string(Text::from_lossy("B")));
  EXPECT_FALSE(a == b);
  // Writing 49 back restores equality, though its place in the order of statement has changed.
  ASSERT_TRUE(a.set_by_tag(49, Scalar::string(Text::from_lossy("A"))).has_value());
  EXPECT_TRUE(a == b) << "the fact written again after the others";
}

}  // namespace

namespace {

// The ids differ in their last byte alone, so they sort by the number passed in.
Scalar uuid_of(uint8_t last) {
  uuid::UuidBytes id{};
  id[15] = last;
  return Scalar::uuid(id);
}

// The lines a message was read from are held as UUIDs, ascending and each
// once; a value that is no list of them leaves none.
TEST(FixMessageLookup, StatedSourceIdentitiesAreReadAsASortedSet) {
  fix::FixMsg m = read("8=FIX.4.4|35=D|49=A|56=B|10=000|");
  // The text x is no UUID and is dropped, and the repeated 5 collapses, leaving 2 and 5.
  ASSERT_TRUE(m.set_by_tag(65051, scalar::serie_scalar_from_values({uuid_of(5), uuid_of(2), uuid_of(5),
                                                                     Scalar::string(Text::from_static("x"))}))
                  .has_value());
  ASSERT_EQ(m.event().srcuuids.size(), 2u);
  EXPECT_EQ(m.event().srcuuids[0][15], 2);
  EXPECT_EQ(m.event().srcuuids[1][15], 5);
  std::optional<Scalar> answered = m.get_by_tag(65051);
  ASSERT_TRUE(answered && scalar::is_serie_kind(answered->kind()));
  EXPECT_EQ(answered->serie_items().size(), 2u);
  // A lone UUID is not a list, so it empties the set already held and the tag then answers
  // nothing.
  ASSERT_TRUE(m.set_by_tag(65051, uuid_of(7)).has_value());
  EXPECT_TRUE(m.event().srcuuids.empty());
  EXPECT_FALSE(m.get_by_tag(65051));
}

}  // namespace

namespace {

// The column of a tag in a row: the tag index first, else the child named
// exactly as the registry names the tag's field.
struct ColumnCase {
  // Becomes the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  const char* label;
  std::vector<const char*> names;
  // Pairs of a tag and the position of its child in names.
  std::vector<std::pair<int32_t, std::size_t>> index;
  int32_t tag;
  std::optional<std::size_t> column;
};

class ColumnOfTag : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(ColumnOfTag, AnswersTheIndexElseTheRegistrysName) {
  const ColumnCase& c = GetParam();
  std::vector<Field> children;
  for (const char* name : c.names) children.push_back(scalar(name, "utf8", {}));
  Field root = field::new_field("row", datatype::struct_datatype(children), false);
  std::shared_ptr<const fix::FixRegistry> registry = dictionary();
  EXPECT_EQ(fix::column_of_tag(root, c.index, c.tag, registry.get()), c.column);
}

// With {35, 0} as the index, tag 55 is not listed, so its registry name Symbol is sought and the
// first of two, position 1, answers. A child named 9999 is not found by tag 9999, because a row
// lookup goes through the registry's name and not the tag's decimal spelling.
INSTANTIATE_TEST_SUITE_P(
    FixRow, ColumnOfTag,
    ::testing::Values(
        ColumnCase{"EmptyIndexFallsBackToTheName", {"MsgType", "Symbol"}, {}, 55, 1},
        ColumnCase{"IndexedTagWinsOverANamedChild", {"Symbol", "x", "y"}, {{35, 0}, {55, 2}}, 55, 2},
        ColumnCase{"LowestPositionOfARepeatedTag", {"a", "b", "c"}, {{55, 1}, {55, 2}}, 55, 1},
        ColumnCase{"FirstChildOfTheNameInOrder", {"x", "Symbol", "Symbol"}, {{35, 0}}, 55, 1},
        ColumnCase{"LetterCaseDiffersFindsNothing", {"symbol", "SYMBOL"}, {}, 55, std::nullopt},
        ColumnCase{"TagTheRegistryLacksFindsNothing", {"9999", "Symbol"}, {{55, 1}}, 9999, std::nullopt}),
    [](const ::testing::TestParamInfo<ColumnCase>& info) { return std::string(info.param.label); });

}  // namespace
