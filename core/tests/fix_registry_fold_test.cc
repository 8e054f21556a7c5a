/*
 * Covers what a FixRegistry does when new definitions meet the ones it holds, and what is derived
 * from the result: merged properties, message types, group plans, direction rules and schemas
 * built from tags. Most tests start from their own sample_registry and build on it step by step,
 * so the order of the calls within a test matters. Before many calls that must fail, the registry
 * is copied, and comparing it with the copy afterwards shows that no partial change was kept. Most
 * refusals are matched by a fragment of their message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fix_registry_fixture.h"
#include "kestrum/fix/directions.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"

namespace {

using namespace kestrum;
using fix_testing::component;
using fix_testing::message;
using fix_testing::sample_registry;
using fix_testing::scalar;

// A missing entry reads as "<absent>", so a comparison fails with a readable text.
std::string entry(const Field& field, std::string_view name) {
  std::optional<Text> text = fix::fix_entry(field, name);
  return text ? text->to_string() : "<absent>";
}

TEST(FixMergeProperties, ListsUniteAndIdentityKeysMustAgree) {
  Field receiver = scalar("Symbol", "utf8", {{"FIX:tag", "55"}, {"FIX:tags", "[55]"}, {"FIX:names", R"(["Ticker"])"},
                                               {"FIX:branches", "venue-a"}, {"FIX:codeset", "Mine"}, {"FIX:transient", "false"}});
  Field giver = scalar("Symbol", "utf8", {{"FIX:tag", "55"}, {"FIX:tags", "[65,55]"}, {"FIX:names", R"(["TICKER","Sym"])"},
                                            {"FIX:branches", "venue_a,alpha"}, {"FIX:codeset", "Theirs"}, {"FIX:nulls", "N/A"}});
  ASSERT_TRUE(fix::merge_fix_properties(receiver, giver).has_value());
  // Tags unite without repeats: [55] and [65,55] give [55,65].
  EXPECT_EQ(entry(receiver, "tags"), "[55,65]");
  // "TICKER" folds to the same name as "Ticker", so the receiver's spelling stays and just "Sym"
  // is new.
  EXPECT_EQ(entry(receiver, "names"), R"(["Ticker","Sym"])");
  // "venue_a" and "venue-a" are one dialect. The receiver's spelling is kept and the list comes
  // out sorted.
  EXPECT_EQ(entry(receiver, "branches"), "alpha,venue-a");
  // Both sides state a code set and the giver's replaces the receiver's. The direction of the
  // merge therefore matters, unlike for identity keys, which must agree.
  EXPECT_EQ(entry(receiver, "codeset"), "Theirs") << "the stored definition keeps its code set";
  EXPECT_EQ(entry(receiver, "transient"), "false");
  EXPECT_EQ(entry(receiver, "nulls"), "N/A");

  struct Case {
    Field giver;
    std::string message;
  };
  // This receiver states no tag, so a giver with tag 65 already disagrees: absent and present are
  // not the same identity. Message types are compared with case, so "D" and "d" clash.
  Field kept = scalar("X", "utf8", {{"FIX:counter", "268"}, {"FIX:msgtype", "D"}});
  const Case refused[] = {
      {scalar("X", "utf8", {{"FIX:tag", "65"}}), "tag None merged with Some(65)"},
      {scalar("X", "utf8", {{"FIX:counter", "267"}}), R"(counter: expected \"268\", got \"267\")"},
      {scalar("X", "utf8", {{"FIX:msgtype", "d"}}), R"(msgtype: expected \"D\", got \"d\")"},
  };
  for (const Case& c : refused) {
    // Copied anew for each row. As a refusal leaves the receiver alone, the same one can serve the
    // next row.
    Field before = kept;
    auto merged = fix::merge_fix_properties(kept, c.giver);
    ASSERT_FALSE(merged.has_value()) << c.message;
    EXPECT_NE(merged.error().message().find(c.message), std::string::npos) << merged.error().message();
    EXPECT_EQ(kept, before) << "a refused merge leaves the receiver";
  }
}

TEST(FixAddField, FoldsIntoWhatTheRegistryHolds) {
  fix::FixRegistry registry = sample_registry();
  struct Case {
    Field field;
    bool added;
    const char* holder;  // the field tag 55 answers afterwards
  };
  // 65010 lies in the own range of 65000 to 65099. The call still succeeds, so a caller has to
  // look at the outcome to learn that nothing was stored.
  auto added = registry.add_field(scalar("Whatever", "utf8", {{"FIX:tag", "65010"}}));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, fix::FoldOutcome::Skipped) << "an own tag is skipped, not added";
  EXPECT_EQ(registry.field_by_name("Whatever"), nullptr);

  // Same tag and same folded name, so the field merges. Its extra name "Sym" becomes a way to look
  // up the held field, again without regard to case.
  added = registry.add_field(scalar("symbol", "utf8", {{"FIX:tag", "55"}, {"FIX:names", R"(["Sym"])"}}));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(*added, fix::FoldOutcome::Merged);
  EXPECT_EQ(registry.field_by_tag(55)->name().view(), "Symbol") << "the stored spelling stays";
  EXPECT_EQ(registry.field_by_name("sym"), registry.field_by_tag(55));

  // A new name under a held tag answers Added, yet tag 55 still leads to the field that now lists
  // "Ticker" among its names.
  added = registry.add_field(scalar("Ticker", "utf8", {{"FIX:tag", "55"}}));
  ASSERT_TRUE(added.has_value() && *added == fix::FoldOutcome::Added);
  EXPECT_EQ(entry(*registry.field_by_tag(55), "names"), R"(["Sym","Ticker"])");

  // The opposite case: a held name arrives with a new tag. 9055 joins the alternate tags, and both
  // tags then answer the very same field, compared here by pointer.
  added = registry.add_field(scalar("Symbol", "utf8", {{"FIX:tag", "9055"}}));
  ASSERT_TRUE(added.has_value() && *added == fix::FoldOutcome::Merged) << "a stored name under another tag merges";
  EXPECT_EQ(entry(*registry.field_by_tag(55), "tags"), "[9055]");
  EXPECT_EQ(registry.field_by_tag(9055), registry.field_by_tag(55));

  // Copied after the folds above, so the two refusals below are measured against the registry as
  // those folds left it.
  const fix::FixRegistry before = registry;
  // Price is held as float64. A fold does not convert or replace a datatype, it refuses.
  auto mismatch = registry.add_field(scalar("Price", "utf8", {{"FIX:tag", "44"}}));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().message().find("expected the datatype float64 stored for"), std::string::npos)
      << mismatch.error().message();
  EXPECT_TRUE(registry == before);

  // The first two fields would fold on their own; the third names a code set the registry does not
  // hold. The batch is kept whole or not at all.
  const Field batch[] = {scalar("A1", "utf8", {{"FIX:tag", "7001"}}), scalar("Price", "float64", {{"FIX:tag", "44"}}),
                         scalar("Bad", "utf8", {{"FIX:tag", "7002"}, {"FIX:codeset", "Nowhere"}})};
  auto refused = registry.add_fields(batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(registry == before) << "the first two folds are not kept either";
  // Without the bad field the batch passes: A1 is added and Price merges, one of each.
  auto counted = registry.add_fields(std::span(batch, 2));
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  EXPECT_EQ(*counted, (std::pair<std::size_t, std::size_t>(1, 1)));
}

TEST(FixUpdate, MergesIntoTheSameIdentityOnly) {
  fix::FixRegistry registry = sample_registry();
  // The name matches after folding and the tag is the same, so this is the held Price, which keeps
  // its spelling.
  ASSERT_TRUE(registry.update(scalar("PRICE", "float64", {{"FIX:tag", "44"}, {"description", "limit"}})).has_value());
  EXPECT_EQ(registry.field_by_tag(44)->name().view(), "Price");
  // Unlike add_field, update does not create what is missing. An unknown scalar and an unknown
  // component are both refused, and the message says which kind was looked for.
  auto absent = registry.update(scalar("Nobody", "utf8", {{"FIX:tag", "8001"}}));
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().message().find("fix field"), std::string::npos);
  auto none = registry.update(component("NoSuch", {scalar("Price", "float64", {{"FIX:tag", "44"}})}, {}));
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message().find("components"), std::string::npos);
}

TEST(FixFoldDefinition, MembersUniteInHeldOrder) {
  fix::FixRegistry registry = sample_registry();
  // "instrument" folds to the held Instrument. The shared member keeps its place and its spelling
  // "Symbol", and Price, which is new, goes after it.
  auto folded = registry.add_field(component(
      "instrument", {scalar("symbol", "utf8", {{"FIX:tag", "55"}, {"FIX:field", "symbol"}}), scalar("Price", "float64", {{"FIX:tag", "44"}})}, {}));
  ASSERT_TRUE(folded.has_value()) << folded.error().message();
  EXPECT_EQ(*folded, fix::FoldOutcome::Merged);
  const Field* instrument = registry.find_definition(fix::DefinitionKind::Component, "Instrument");
  ASSERT_EQ(instrument->dtype().struct_fields().size(), 2u);
  EXPECT_EQ(instrument->dtype().struct_fields()[0].name().view(), "Symbol");
  EXPECT_EQ(instrument->dtype().struct_fields()[1].name().view(), "Price");

  // Symbol is held as utf8, so int32 clashes. The error names the member by its path, since the
  // same member name can occur in several definitions.
  auto clash = registry.add_field(component("Instrument", {scalar("Symbol", "int32", {{"FIX:tag", "55"}})}, {}));
  ASSERT_FALSE(clash.has_value());
  EXPECT_NE(clash.error().message().find("Instrument.Symbol"), std::string::npos) << clash.error().message();
}

}  // namespace

namespace {

TEST(FixRegisterMsgType, SpellingsJoinTag35sCodeSet) {
  fix::FixRegistry registry = sample_registry();
  auto d = registry.register_msgtype("D", std::nullopt, std::nullopt);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->name().view(), "NewOrderSingle") << "the held definition answers";
  // Copied after the first registration, not before, so the claim is just that repeating the call
  // changes nothing.
  const fix::FixRegistry after_d = registry;
  ASSERT_TRUE(registry.register_msgtype("D", std::nullopt, std::nullopt).has_value());
  EXPECT_TRUE(registry == after_d) << "a second registration changes nothing";

  // The given name is stored folded, "My Msg" as "mymsg". A lookup folds as well, so "my_msg" and
  // the wire code reach the same definition.
  auto zz = registry.register_msgtype("ZZ", "My Msg", "a test message");
  ASSERT_TRUE(zz.has_value()) << zz.error().message();
  EXPECT_EQ(zz->name().view(), "mymsg");
  EXPECT_EQ(fix::fix_entry(*zz, "msgtype")->view(), "ZZ");
  EXPECT_EQ(registry.find_msgtype("my_msg"), registry.find_msgtype("ZZ"));

  // The name only repeats the wire code, so the definition gets one made from the code's bytes in
  // hexadecimal: A is 41 and R is 52, giving "message4152".
  auto ar = registry.register_msgtype("AR", "AR", std::nullopt);
  ASSERT_TRUE(ar.has_value()) << ar.error().message();
  EXPECT_EQ(ar->name().view(), "message4152");

  const fix::FixRegistry before = registry;
  // "Order" already stands for D in the sample code set. A spelling may lead to one message type
  // only, so QQ cannot claim it.
  auto taken = registry.register_msgtype("QQ", "Order", std::nullopt);
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().message().find("a free message type spelling"), std::string::npos) << taken.error().message();
  EXPECT_TRUE(registry == before);
  auto missing = registry.require_msgtype("nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("one FIX message type"), std::string::npos);

  // Spellings live in the code set of the field with tag 35. Without that field there is nowhere
  // to put them and registration fails.
  fix::FixRegistry bare = fix::FixRegistry::make();
  auto no_35 = bare.register_msgtype("D", std::nullopt, std::nullopt);
  ASSERT_FALSE(no_35.has_value());
  EXPECT_NE(no_35.error().message().find("tag 35"), std::string::npos);
  // This field names no code set. The first registration supplies one and writes its name into the
  // field's metadata.
  fix_testing::must_insert(bare, scalar("MsgType", "utf8", {{"FIX:tag", "35"}}));
  ASSERT_TRUE(bare.register_msgtype("D", "NewOrderSingle", std::nullopt).has_value());
  EXPECT_EQ(fix::fix_entry(*bare.field_by_tag(35), "codeset")->view(), "msgtypecodeset");
}

// A message's members nest 64 steps deep at most: inline components and a
// group's occurrence each count one step.
TEST(FixRegisterMsgType, MessageMembersNestAtMost64StepsDeep) {
  // Builds from the inside out: Symbol is wrapped in the given number of components, then
  // optionally in a group, then in the message.
  auto nested = [](int components, bool through_group) {
    Field inner = scalar("Symbol", "utf8", {{"FIX:tag", "55"}});
    for (int i = 0; i < components; ++i) inner = component(("c" + std::to_string(i)).c_str(), {inner}, {});
    if (through_group) inner = fix_testing::group("Grp", {inner}, {{"FIX:counter", "453"}});
    return message("Deep", {inner}, {{"FIX:msgtype", "ZD"}});
  };
  struct Case {
    int components;
    bool through_group;
    // True once Symbol lies deeper than 64 steps. With 63 components it is at step 64 and files;
    // with 64 it is at 65. Through a group, 61 components give 61 + 1 + 2 = 64 and 62 give 65.
    bool refused;
  };
  // The Symbol member sits components + 1 steps down, two more through a group.
  for (const Case& c : {Case{63, false, false}, Case{64, false, true}, Case{61, true, false}, Case{62, true, true}}) {
    fix::FixRegistry registry = sample_registry();
    const fix::FixRegistry before = registry;
    auto filed = registry.insert_field(nested(c.components, c.through_group));
    if (!c.refused) {
      EXPECT_TRUE(filed.has_value()) << c.components << ": " << filed.error().message();
      continue;
    }
    ASSERT_FALSE(filed.has_value()) << c.components;
    // The error names the member that lies too deep, not the message being filed.
    EXPECT_EQ(filed.error().message(), "invalid record value at Symbol: message schemas are nested at most 64 levels");
    EXPECT_TRUE(registry == before);
  }
}

}  // namespace

namespace {

TEST(FixGroupPlan, ColumnsTagsAndNestedCounters) {
  using fix_testing::group;
  fix::FixRegistry registry = sample_registry();
  fix_testing::must_insert(registry, scalar("NoPartySubIDs", "int32", {{"FIX:tag", "802"}}));
  Field sub = group("PtysSubGrp", {scalar("PartySubID", "utf8", {{"FIX:tag", "523"}})}, {{"FIX:counter", "802"}});
  // PartyID and Dup both state tag 448 on purpose, one directly and one inside a component. The
  // nested group is renamed to its counter's name, so tag 802 has to be found through its
  // metadata.
  Field parties = group("PartiesNested",
                        {scalar("PartyID", "utf8", {{"FIX:tag", "448"}}),
                         component("Inner", {scalar("PartyRole", "int32", {{"FIX:tag", "452"}}), scalar("Dup", "utf8", {{"FIX:tag", "448"}})}, {}),
                         sub.with_name(Text::from_static("NoPartySubIDs"))},
                        {{"FIX:counter", "453"}});
  fix_testing::must_insert(registry, parties);
  // The plan the registry compiles when it files the group, over the
  // group's numeric layout.
  const Field* held = registry.find_definition(fix::DefinitionKind::Group, "parties_nested");
  ASSERT_NE(held, nullptr);
  auto layout = fix::numeric_group_layout(*held, false);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  auto plan = fix::compile_group_plan(*layout);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const fix::GroupPlan& p = **plan;
  // The leaves in order are PartyID, PartyRole, Dup and the nested group, which stays one column.
  // Inner itself gets none.
  ASSERT_EQ(p.columns.size(), 4u) << "struct members flatten into leaf columns";
  EXPECT_EQ(p.first_tag, 448);
  // The tag keeps an entry with an empty optional, so a reader can tell an ambiguous tag from one
  // the group does not know.
  EXPECT_FALSE(p.by_tag.at(448).has_value()) << "a tag two columns state is ambiguous";
  EXPECT_EQ(p.by_tag.at(452), 1u);
  // A path lists member positions from the occurrence down: PartyRole is column 1, reached as
  // member 1 (Inner), then member 0.
  EXPECT_EQ(p.column_paths[1], (std::vector<std::size_t>{1, 0})) << "a component's member is reached through it";
  EXPECT_EQ(p.column_paths[3], (std::vector<std::size_t>{2}));
  // The value is an index into groups, not a column. It is asserted because the next lines read
  // groups[0].
  ASSERT_EQ(p.by_counter.at(802), 0u) << "the nested group's counter opens it";
  EXPECT_EQ(p.groups[0].column, 3u);
  EXPECT_EQ(p.groups[0].plan->first_tag, 523);

  auto not_group = fix::compile_group_plan(scalar("Flat", "utf8", {}));
  ASSERT_FALSE(not_group.has_value());
  EXPECT_NE(not_group.error().message().find("expected a FIX group Serie, LargeSerie or Map"), std::string::npos);
}

}  // namespace

namespace {

TEST(FixMessageByName, TheCanonicalNameComesFirst) {
  fix::FixRegistry registry = sample_registry();
  // A message named "D" while "D" is NewOrderSingle's wire code.
  fix_testing::must_insert(registry, message("D", {scalar("Price", "float64", {{"FIX:tag", "44"}})}, {{"FIX:msgtype", "ZD"}}));
  EXPECT_EQ(registry.find_msgtype("D")->name().view(), "NewOrderSingle") << "a spelling reaches the wire code first";
  EXPECT_EQ(registry.message_by_name("D")->name().view(), "D") << "a stored name reaches its own definition";
  EXPECT_EQ(registry.message_by_name("NewOrderSingle")->name().view(), "NewOrderSingle");
  // Instrument is held by the registry under that name, so the null answer comes from the missing
  // wire code and not from an unknown name.
  EXPECT_EQ(registry.message_by_name("Instrument"), nullptr) << "a component without a wire code is no message";
}

}  // namespace

namespace {

TEST(FixDirectionRules, BuiltInPatternsAndStatedRules) {
  // This registry has no MsgDirection field to state rules, so the built-in ones apply.
  fix::FixRegistry bare = fix::FixRegistry::make();
  fix::DirectionRules builtin = fix::DirectionRules::build(bare);
  ASSERT_EQ(builtin.rules().size(), 2u);
  EXPECT_EQ(builtin.rules()[0].code, "S");
  EXPECT_EQ(builtin.rules()[1].patterns.size(), 3u);
  struct Case {
    const char* prose;
    const char* code;  // nullptr: no direction
  };
  // Words match in any case and in mid-line, but only whole: "outgoingx" gives no direction. The
  // last row is not valid UTF-8, so the patterns must work on raw bytes.
  const Case prose[] = {{"[OUT] 8=FIX.4.4", "S"},   {"Received: 8=FIX", "R"}, {"12:00 Sending message", "S"},
                        {"outgoingx 8=FIX", nullptr}, {"request: x", "S"},    {"\xFF\xFE (in) bytes", "R"}};
  for (const Case& c : prose) {
    std::optional<std::string_view> code = builtin.direction_of_prose(c.prose);
    if (c.code == nullptr) EXPECT_FALSE(code.has_value()) << c.prose;
    else EXPECT_EQ(code.value_or("<none>"), c.code) << c.prose;
  }
  EXPECT_EQ(builtin.direction_code_of("SEND"), "S");

  fix::FixRegistry registry = sample_registry();
  // This code set calls the directions "1" and "2", so stated rules must answer those codes
  // instead of the built-in S and R.
  std::vector<fix::CodeEntry> codes = {{Text::from_static("1"), Text::from_static("Send"), {}, {}, {}},
                                       {Text::from_static("2"), Text::from_static("Receive"), {}, {}, {}}};
  ASSERT_TRUE(registry.merge_codeset("MsgDirectionCodeSet", codes));
  // "send" resolves through the code set to "1", which makes the second record a repeat. Code 2
  // has an empty and an unclosed pattern, neither usable, and 9 is not in the code set, so one
  // rule remains.
  fix_testing::must_insert(registry, scalar("MsgDirection", "utf8",
                                            {{"FIX:tag", "385"}, {"FIX:codeset", "MsgDirectionCodeSet"},
                                             {"FIX:directions", R"([{"code":"send","patterns":["^>>"]},{"code":"1","patterns":["x"]},{"code":"2","patterns":["","(unclosed"]},{"code":"9","patterns":["y"]}])"}}));
  fix::DirectionRules stated = fix::DirectionRules::build(registry);
  ASSERT_EQ(stated.rules().size(), 1u) << "a repeated code, bad patterns only and an unknown code are left out";
  EXPECT_EQ(stated.rules()[0].code, "1");
  EXPECT_EQ(stated.direction_of_prose(">> 8=FIX").value_or("<none>"), "1");
  // The stated pattern is anchored at the start, so the same mark later in the line does not
  // count.
  EXPECT_FALSE(stated.direction_of_prose("x >>").has_value());

  // A document that breaks after two records keeps the rules before the fault.
  for (const char* broken : {R"([{"code":"1","patterns":["^>>"]},{"code":"2","patterns":["^<<","q\"}]"]},{"code":"1"])",
                             R"([{"code":"1","patterns":["^>>"]},{"code":"2","patterns":["^<<","q\"}]"]},{"code":"1","patterns":["z"]})",
                             R"([{"code":"1","patterns":["^>>"]},{"code":"2","patterns":["^<<","q\"}]"]},7])"}) {
    // The faults are all in the third record: two are never closed and one is a bare number. The
    // second record's pattern holds a quote, a brace and a bracket inside its string, so a reader
    // that ended the record at the first brace would lose the rule for "2".
    fix::FixRegistry held = sample_registry();
    ASSERT_TRUE(held.merge_codeset("MsgDirectionCodeSet", codes));
    fix_testing::must_insert(held, scalar("MsgDirection", "utf8",
                                          {{"FIX:tag", "385"}, {"FIX:codeset", "MsgDirectionCodeSet"},
                                           {"FIX:directions", broken}}));
    fix::DirectionRules kept = fix::DirectionRules::build(held);
    ASSERT_EQ(kept.rules().size(), 2u) << broken;
    EXPECT_EQ(kept.direction_of_prose(">> 8=FIX").value_or("<none>"), "1") << broken;
    EXPECT_EQ(kept.direction_of_prose("<< 8=FIX").value_or("<none>"), "2") << broken;
  }

  // An empty pattern would match every line, so it is refused although it is a valid regex.
  EXPECT_FALSE(fix::check_direction_pattern("").has_value());
  // The parentheses balance; 300 levels of nesting are what gets this pattern refused.
  EXPECT_FALSE(fix::check_direction_pattern(std::string(300, '(') + "a" + std::string(300, ')')).has_value());
  EXPECT_TRUE(fix::check_direction_pattern("(?i)(?:^|\\s)request:").has_value());
}

}  // namespace

namespace {

TEST(FixSchemaForTags, TagsBecomeMembersOnce) {
  fix::FixRegistry registry = sample_registry();
  fix_testing::must_insert(registry, scalar("BeginString", "utf8", {{"FIX:tag", "8"}}));
  // Tag 35 appears twice but gives one member. 453 gives two, its counter field and then the
  // Parties group it counts. The last three tags add a single member between them, currunix, and
  // those without one are passed over without an error.
  const int32_t tags[] = {8, 35, 35, 453, 65003, 65099, 4242};
  auto root = registry.schema_for_tags(tags, "fixmsg");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(root->name().view(), "fixmsg");
  EXPECT_FALSE(root->nullable());
  std::vector<std::string> names;
  for (const Field& member : root->dtype().struct_fields()) names.push_back(member.name().to_string());
  EXPECT_EQ(names, (std::vector<std::string>{"BeginString", "MsgType", "NoPartyIDs", "Parties", "currunix"}));
  std::span<const Field> members = root->dtype().struct_fields();
  // BeginString was filed as nullable, so the schema decides nullability itself instead of copying
  // it from the held field.
  EXPECT_FALSE(members[0].nullable());
  EXPECT_TRUE(members[1].nullable());
  EXPECT_EQ(fix::fix_entry(members[1], "tag")->view(), "35");
  EXPECT_TRUE(members[3].nullable()) << "the group a tag counts";
  EXPECT_FALSE(members[4].nullable());
}

}  // namespace
