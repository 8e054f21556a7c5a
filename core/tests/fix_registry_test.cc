/*
 * Checks the registry in memory: name hashing and the loose name index, lookups by tag, name,
 * alias, id and path, and the rules for inserting, replacing and removing definitions and code
 * sets. Tests begin with sample_registry() or an empty registry, change it, and then ask several
 * lookups for the same definition, because a change has to reach all indexes together. Many also
 * check the refused case, where the error text names the holder or the missing piece. The closing
 * tests cover the built-in definitions, ordered walks and hashes, path texts used in messages, and
 * the rules for retired tags.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fix_registry_fixture.h"
#include "kestrum/datatype/field_path.h"
#include "kestrum/fix/codeset.h"
#include "kestrum/fix/name_index.h"
#include "kestrum/fix/own_definitions.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/graph/book.h"

namespace {

using namespace kestrum;
using fix::DefinitionKind;
using fix_testing::component;
using fix_testing::group;
using fix_testing::sample_registry;
using fix_testing::scalar;

// Turns a missing field into a printable name, so the tables below can expect absence like any
// other answer.
std::string name_of(const Field* field) { return field == nullptr ? "<none>" : field->name().to_string(); }

// Folding drops spaces, hyphens and underscores and lowers ASCII capitals, so Msg Type, msg_type
// and MSG-TYPE all hash as msgtype. The alias seed gives the same name a different hash. The empty
// name and one made of separators both fold to nothing and share a hash.
TEST(FixNameHash, EqualsXxh64OfTheFoldedNameUnderEachSeed) {
  // xxhash.xxh64(folded, seed=...).intdigest()
  struct Case {
    const char* name;
    uint64_t seed;
    uint64_t expected;
  };
  // Folds to 73 bytes, while xxh64 handles input in blocks of 32. This name runs through two
  // blocks, then one step of 8 bytes and one single byte, paths that the 7 bytes of msgtype do not
  // all reach.
  const std::string long_name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789_abcdefghijklmnopqrstuvwxyz 0123456789x";
  const Case cases[] = {
      {"Msg Type", fix::kNameSeed, 17552884655425776364ull},  {"msg_type", fix::kNameSeed, 17552884655425776364ull},
      {"MSG-TYPE", fix::kNameSeed, 17552884655425776364ull},  {"msgtype", fix::kAliasSeed, 11118489135666127359ull},
      {"", fix::kNameSeed, 4797992235007831187ull},           {" -_", fix::kNameSeed, 4797992235007831187ull},
      {long_name.c_str(), fix::kNameSeed, 3487277342196903216ull},
  };
  for (const Case& c : cases) EXPECT_EQ(fix::name_hash(c.name, c.seed), c.expected) << c.name;
  // The capital and the small accented letter differ in their second byte, 89 against a9. Folding
  // leaves both alone, so the hashes must differ.
  EXPECT_NE(fix::name_hash("\xC3\x89t\xC3\xA9", fix::kNameSeed), fix::name_hash("\xC3\xA9t\xC3\xA9", fix::kNameSeed))
      << "only ASCII capitals fold";
}

// Loose lookup compares folded names, exact lookup the spelling. Several spellings with one folded
// name can be held together, and the earliest of them answers a loose lookup.
TEST(FixDefinitionIndex, FindsLooselyAndKeepsEverySpellingInOrder) {
  fix::DefinitionIndex index;
  index.index(DefinitionKind::Component, "MsgType", scalar("MsgType", "utf8", {}));
  for (const char* spelling : {"msgtype", "MSG_TYPE", "msg-type", "Msg Type"})
    EXPECT_EQ(name_of(index.find_loosely(DefinitionKind::Component, spelling)), "MsgType") << spelling;
  EXPECT_EQ(index.find_loosely(DefinitionKind::Component, "MsgTypes"), nullptr);
  EXPECT_EQ(index.find_loosely(DefinitionKind::Group, "MsgType"), nullptr) << "kinds never meet";

  index.index(DefinitionKind::Component, "ClOrdID", scalar("first", "utf8", {}));
  index.index(DefinitionKind::Component, "Cl_Ord_ID", scalar("second", "utf8", {}));
  // The same spelling again replaces the first entry and keeps its place in the order. A loose
  // lookup therefore finds this field and not second, which was added before it.
  index.index(DefinitionKind::Component, "ClOrdID", scalar("replaced", "utf8", {}));
  EXPECT_EQ(name_of(index.find_loosely(DefinitionKind::Component, "clordid")), "replaced");
  EXPECT_EQ(name_of(index.find_exact(DefinitionKind::Component, "Cl_Ord_ID")), "second");
  // With ClOrdID gone, the loose name passes on to the next spelling held, Cl_Ord_ID.
  ASSERT_TRUE(index.erase(DefinitionKind::Component, "ClOrdID"));
  EXPECT_EQ(name_of(index.find_loosely(DefinitionKind::Component, "CLORDID")), "second");
}

TEST(FixRequireTag, ReadsTheTagAndTheIdentityOrSaysWhyNot) {
  auto tagged = [](const char* tag) { return scalar("MsgType", "utf8", {{"FIX:tag", tag}}); };
  // A leading zero is accepted, so 035 reads as 35. The id is built from the tag and the folded
  // name, which is why msg_type gives the same id as MsgType.
  auto identity = fix::require_fix_tag(tagged("035"));
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->tag, 35);
  EXPECT_EQ(identity->id, *fix::fix_id(35, "msg_type"));
  // Zero, a minus sign, a plus sign and a trailing letter are refused. So is 2147483648, one more
  // than a signed 32-bit tag can hold. The error quotes the text as it was written.
  for (const char* bad : {"0", "-5", "+35", "2147483648", "12a"}) {
    auto refused = fix::require_fix_tag(tagged(bad));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_NE(refused.error().message().find(std::string("got \"") + bad + "\""), std::string::npos)
        << refused.error().message();
  }
  EXPECT_EQ(fix::require_fix_tag(scalar("Bare", "utf8", {})).error().message(), R"(expected a FIX:tag at "Bare", got nothing)");
}

TEST(FixRegistryLookups, TagNameAliasIdAndPathReachTheirDefinitions) {
  fix::FixRegistry registry = sample_registry();
  struct Case {
    const char* key;
    const char* expected;
  };
  // One name lookup covers fields, their aliases, groups and components. For instance, buy-sell
  // folds to buysell, an alias of Side.
  const Case by_name[] = {{"msgtype", "MsgType"},     {"MSG_TYPE", "MsgType"},   {"Msg Type", "MsgType"},
                          {"buy-sell", "Side"},       {"BUYSELL", "Side"},       {"parties", "Parties"},
                          {"instrument", "Instrument"}, {"sendingtime", "sendingtime"}, {"NoSuchName", "<none>"}};
  for (const Case& c : by_name) EXPECT_EQ(name_of(registry.field_by_name(c.key)), c.expected) << c.key;

  EXPECT_EQ(name_of(registry.field_by_tag(54)), "Side");
  EXPECT_EQ(name_of(registry.field_by_tag(52)), "sendingtime");
  EXPECT_EQ(name_of(registry.field_by_tag(60)), "transacttime");
  EXPECT_EQ(registry.field_by_tag(99999), nullptr);
  // The group's tag lies in the derived range, and a lookup by that tag must return the very same
  // object, so pointers are compared and not names.
  const Field* parties = registry.field_by_name("Parties");
  auto parties_tag = fix::fix_tag(*parties);
  ASSERT_TRUE(parties_tag.has_value() && parties_tag->has_value());
  EXPECT_GE(**parties_tag, fix::kDerivedTagFirst);
  EXPECT_EQ(registry.field_by_tag(**parties_tag), parties) << "a derived tag reaches its definition";
  EXPECT_EQ(name_of(registry.field_by_id(*fix::fix_id(35, "MSGTYPE"))), "MsgType");

  // A path walks the schema and not the rows of a message, so the index makes no difference: [0],
  // [3] and no index all reach the one PartyID member.
  for (const char* path : {"Parties[0].PartyID", "Parties[3].party_id", "Parties.PartyID"})
    EXPECT_EQ(name_of(registry.field_by_name_or_path(path)), "PartyID") << path;
  const Field* member = registry.field_by_name_or_path("Parties.PartyRole");
  ASSERT_NE(member, nullptr);
  EXPECT_NE(member, registry.field_by_name("PartyRole")) << "a path answers the member, not the scalar definition";
  EXPECT_EQ(registry.field_by_name_or_path("Parties.Nothing"), nullptr);
  // Text that cannot be parsed as a path is answered with null, just like a path that leads
  // nowhere.
  EXPECT_EQ(registry.field_by_name_or_path("no such [["), nullptr);

  // A message type is found by its exact wire code, by the loose name of its component, or by an
  // alias from the code set of tag 35. The small d fails because codes keep their case and no name
  // or alias matches it.
  EXPECT_EQ(name_of(registry.find_msgtype("D")), "NewOrderSingle");
  EXPECT_EQ(registry.find_msgtype("d"), nullptr) << "wire codes compare exactly";
  EXPECT_EQ(name_of(registry.find_msgtype("new_order_single")), "NewOrderSingle");
  EXPECT_EQ(name_of(registry.find_msgtype("order")), "NewOrderSingle") << "an alias of tag 35's code set";
}

// Two fields may share a tag when their names differ. The first one stored is canonical: it
// answers lookups by tag and comes first in the ordered list.
TEST(FixRegistryLookups, IterationPutsTheCanonicalHolderFirst) {
  fix::FixRegistry registry = sample_registry();
  fix_testing::must_insert(registry, scalar("Direction", "utf8", {{"FIX:tag", "54"}}));
  std::vector<std::string> on_54;
  for (const Field* field : registry.ordered_fields())
    if (fix::fix_tag(*field)->value() == 54) on_54.push_back(field->name().to_string());
  EXPECT_EQ(on_54, (std::vector<std::string>{"Side", "Direction"}));
  EXPECT_EQ(name_of(registry.field_by_tag(54)), "Side");
  EXPECT_EQ(fix::fix_names(*registry.field_by_tag(54)).back().view(), "Direction") << "the holder gains the name";

  // Removing by tag takes the canonical holder alone. Direction has the same tag and stays, and
  // the tag now leads to it.
  auto removed = registry.remove(fix::ByTag{54});
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_EQ((*removed)->name().view(), "Side");
  EXPECT_EQ(name_of(registry.field_by_tag(54)), "Direction") << "the next holder becomes canonical";
  // A removal shifts other fields in storage, so names looked up afterwards show whether the
  // indexes followed the move.
  EXPECT_EQ(name_of(registry.field_by_name("ClOrdID")), "ClOrdID") << "the moved field is still found";
  EXPECT_EQ(name_of(registry.field_by_name("PartyRole")), "PartyRole");
}

TEST(FixRegistryInsert, SameIdentityReplacesAndClaimsAreRefused) {
  fix::FixRegistry registry = sample_registry();
  // The tag and the folded name form the identity, so msg_type on tag 35 replaces MsgType. The
  // call hands back the field it replaced.
  auto replaced = registry.insert_field(scalar("msg_type", "utf8", {{"FIX:tag", "35"}, {"description", "new"}}));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  ASSERT_TRUE(replaced->has_value());
  EXPECT_EQ((*replaced)->name().view(), "MsgType");
  EXPECT_EQ(registry.field_by_tag(35)->name().view(), "MsgType") << "the stored spelling stays";

  fix::FixRegistry before = registry;
  // The tag is free, but the alias belongs to Side. Loose lookup could not tell the two apart, so
  // the whole insert is refused and the error names the holder.
  auto alias = registry.insert_field(scalar("Other", "utf8", {{"FIX:tag", "9999"}, {"FIX:names", "[\"buysell\"]"}}));
  ASSERT_FALSE(alias.has_value());
  EXPECT_EQ(alias.error().message(),
            R"(expected to create a fix field at "alias \"buysell\" of Other, held by Side", got an existing fix field)");
  // Tag 9999 can be claimed here because the refused insert of Other left no trace of it. Cross
  // then holds it, and Cross2 below is turned away.
  auto alternate = registry.insert_field(scalar("Cross", "utf8", {{"FIX:tag", "9998"}, {"FIX:tags", "[9999]"}}));
  ASSERT_TRUE(alternate.has_value()) << alternate.error().message();
  auto taken = registry.insert_field(scalar("Cross2", "utf8", {{"FIX:tag", "9997"}, {"FIX:tags", "[9999]"}}));
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().message().find("alternate tag 9999 of Cross2, held by Cross"), std::string::npos);
  EXPECT_FALSE(registry.insert_field(scalar("NoTag", "utf8", {})).has_value());
  // A plain list of strings. It is refused despite its tag, because a definition has to be a
  // scalar, a component or a group.
  Field loose_item = field::new_field("item", *datatype::parse_datatype("utf8"), true);
  Field nested = fix_testing::with_meta(
      field::new_field("Nested", datatype::serie_datatype(datatype::DataTypeKindTag::Serie, loose_item), true), {{"FIX:tag", "77"}});
  EXPECT_FALSE(registry.insert_field(nested).has_value()) << "neither a scalar, a component nor a group";
}

// Components and groups without a tag of their own get one computed from their name. Their
// spelling is fixed by the first insert, and a tag given by hand must lie in the derived range.
TEST(FixRegistryInsert, DefinitionsTakeDerivedTagsAndKeepTheirSpelling) {
  fix::FixRegistry registry = sample_registry();
  Field extra = component("Extra", {scalar("Price", "float64", {{"FIX:tag", "44"}})}, {});
  ASSERT_TRUE(registry.insert_field(extra).has_value());
  // 100000 + xxhash.xxh32(b"Extra", seed=0) % 1000000, unless taken
  auto tag = fix::fix_tag(*registry.find_definition(DefinitionKind::Component, "extra"));
  ASSERT_TRUE(tag.has_value() && tag->has_value());
  // The range is half open: kDerivedTagFirst is allowed and kDerivedTagEnd is not.
  EXPECT_TRUE(**tag >= fix::kDerivedTagFirst && **tag < fix::kDerivedTagEnd);
  // The second insert carries no tag either. The stored one is reused, so references by tag stay
  // valid across repeated inserts.
  ASSERT_TRUE(registry.insert_field(extra).has_value());
  EXPECT_EQ(fix::fix_tag(*registry.find_definition(DefinitionKind::Component, "Extra"))->value(), **tag)
      << "re-inserting keeps the stored tag";

  // Ex_tra folds to the same name as Extra. A scalar would silently keep the stored spelling, but
  // a component is refused.
  auto spelling = registry.insert_field(component("Ex_tra", {scalar("Price", "float64", {{"FIX:tag", "44"}})}, {}));
  ASSERT_FALSE(spelling.has_value());
  EXPECT_NE(spelling.error().message().find("expected Extra, got Ex_tra"), std::string::npos);
  auto low_tag = registry.insert_field(component("Low", {scalar("Price", "float64", {{"FIX:tag", "44"}})}, {{"FIX:tag", "42"}}));
  ASSERT_FALSE(low_tag.has_value());
  EXPECT_NE(low_tag.error().message().find("tag 42 outside"), std::string::npos);
  // A group needs the tag of the field that counts its rows, and no value is made up for it.
  auto no_counter = registry.insert_field(group("G", {scalar("Price", "float64", {{"FIX:tag", "44"}})}, {}));
  ASSERT_FALSE(no_counter.has_value());
  EXPECT_EQ(no_counter.error().message(), R"(expected a FIX:counter at "G", got nothing)");
}

// Follows the tag index through inserts, removals and a replacement. After each step the primary
// tags, the alternates and the name key kept beside each tag have to agree with the fields
// actually stored.
TEST(FixRegistryLookups, TagsFollowInsertsAndRemovals) {
  fix::FixRegistry registry = sample_registry();
  // These three cover different parts of the index: a low tag with two alternates, a tag at 40000
  // with an alternate at 16384, and a pair among the registry's own tags.
  fix_testing::must_insert(registry, scalar("Venue", "utf8", {{"FIX:tag", "30"}, {"FIX:tags", "[100,207]"}}));
  fix_testing::must_insert(registry, scalar("Wide", "utf8", {{"FIX:tag", "40000"}, {"FIX:tags", "[16384]"}}));
  fix_testing::must_insert(registry, scalar("OwnNote", "utf8", {{"FIX:tag", "65098"}, {"FIX:tags", "[65099]"}}));
  struct Case {
    int32_t tag;
    const char* expected;
  };
  // Checks the named cases, then sweeps the tags from -2 to 16399 and the own range with two tags
  // on either side. The sweep catches slots left stale by a step that the named cases do not
  // mention.
  auto expect_tags = [&](std::initializer_list<Case> cases, const char* step) {
    for (const Case& c : cases) EXPECT_EQ(name_of(registry.field_by_tag(c.tag)), c.expected) << step << ": " << c.tag;
    // The name key a tag's slot keeps follows the field the tag reaches,
    // past the last flat slot and over the own tags too.
    std::vector<int32_t> tags;
    for (int32_t tag = -2; tag < 16400; ++tag) tags.push_back(tag);
    for (int32_t tag = fix::kOwnTagFirst - 2; tag <= fix::kOwnTagLast + 2; ++tag) tags.push_back(tag);
    for (int32_t tag : tags) {
      // A slot may say that it keeps no key, and then there is nothing to compare. Otherwise it
      // must hold the key of the field the tag reaches, or kNoFieldKey when it reaches none.
      uint16_t key = registry.tag_name_key(tag);
      if (key == fix::FixRegistry::kUnkeyedTag) continue;
      const Field* field = registry.field_by_tag(tag);
      if (field == nullptr) EXPECT_EQ(key, fix::FixRegistry::kNoFieldKey) << step << ": " << tag;
      else EXPECT_EQ(key, fix::name_key(field->name().view())) << step << ": " << tag;
    }
  };
  expect_tags({{30, "Venue"}, {100, "Venue"}, {207, "Venue"}, {40000, "Wide"}, {16384, "Wide"}, {11, "ClOrdID"},
               {31, "<none>"}, {16383, "<none>"}, {-1, "<none>"}, {65098, "OwnNote"}, {65099, "OwnNote"}},
              "inserted");
  // Both 65098 and its alternate 65099 must be released, while 65070 in the same range still finds
  // its field.
  auto own = registry.remove(fix::ByTag{65098});
  ASSERT_TRUE(own.has_value() && own->has_value());
  expect_tags({{65098, "<none>"}, {65099, "<none>"}, {65070, "parentorderid"}, {30, "Venue"}}, "own field removed");
  // Taking a field from the middle moves the last one into its place.
  auto removed = registry.remove(fix::ByTag{11});
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  expect_tags({{11, "<none>"}, {30, "Venue"}, {100, "Venue"}, {16384, "Wide"}}, "one removed");
  // Compares addresses, since an index that still pointed to the old place of the moved field
  // could return the wrong object. Own tags are left out of this check.
  for (const Field& field : registry.stored_fields()) {
    int32_t tag = fix::fix_tag(field)->value();
    if (tag < fix::kOwnTagFirst) { EXPECT_EQ(registry.field_by_tag(tag), &field) << field.name().view(); }
  }
  // The same identity replaces the field in place, one alternate fewer.
  ASSERT_TRUE(registry.insert_field(scalar("venue", "utf8", {{"FIX:tag", "30"}, {"FIX:tags", "[100]"}})).has_value());
  // The new version lists 100 but not 207, so the replacement has to release 207 and keep the
  // other two tags.
  expect_tags({{30, "Venue"}, {100, "Venue"}, {207, "<none>"}}, "replaced");
  removed = registry.remove(std::string("Venue"));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  expect_tags({{30, "<none>"}, {100, "<none>"}, {207, "<none>"}, {16384, "Wide"}, {54, "Side"}}, "alternates removed");
}

// A removal has three outcomes: an error when something still depends on the field, an empty
// optional when nothing matches, and the removed field otherwise. Callers need to tell the first
// two apart.
TEST(FixRegistryRemove, ARefusedRemovalIsAnErrorAndAbsenceIsNone) {
  fix::FixRegistry registry = sample_registry();
  const fix::FixRegistry before = registry;
  // Instrument's member refers to Symbol: removing Symbol would leave a
  // dangling reference, which must be heard as a refusal, not as absence.
  for (const fix::RemovalKey& key : {fix::RemovalKey(std::string("symbol")), fix::RemovalKey(fix::ByTag{55}),
                                     fix::RemovalKey(fix::ById{*fix::fix_id(55, "Symbol")})}) {
    auto refused = registry.remove(key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("symbol"), std::string::npos) << refused.error().message();
    EXPECT_TRUE(registry == before) << "a refused removal changes nothing";
  }
  for (const fix::RemovalKey& key : {fix::RemovalKey(std::string("Nothing")), fix::RemovalKey(fix::ByTag{7777})}) {
    auto absent = registry.remove(key);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
  }
  // The order matters: once Instrument is gone, no member refers to Symbol, and the removal
  // refused above succeeds.
  auto component_gone = registry.remove(std::string("INSTRUMENT"));
  ASSERT_TRUE(component_gone.has_value() && component_gone->has_value());
  auto symbol_gone = registry.remove(std::string("Symbol"));
  ASSERT_TRUE(symbol_gone.has_value() && symbol_gone->has_value()) << "nothing refers to it any more";
  auto by_alias = registry.remove(std::string("BuySell"));
  ASSERT_TRUE(by_alias.has_value() && by_alias->has_value());
  EXPECT_EQ((*by_alias)->name().view(), "Side");
}

// Merging adds codes to a set whose name is matched loosely. A value keeps its first real name,
// later names become aliases, and the msgcat set cannot be altered.
TEST(FixCodeSets, MergeKeepsNamesAddsAliasesAndGuardsMsgCat) {
  auto code = [](const char* value, const char* name) {
    return fix::CodeEntry{Text::copy_unchecked(value), Text::copy_unchecked(name), {}, {}, {}};
  };
  fix::FixRegistry registry = fix::FixRegistry::make();
  auto merge = [&](const char* set, std::vector<fix::CodeEntry> codes) { return registry.merge_codeset(set, codes); };
  // A code whose name equals its value counts as a placeholder, and the next merge may replace
  // that name.
  ASSERT_TRUE(merge("Side", {code("1", "1")}));
  EXPECT_EQ(*registry.find_codeset("side"), R"([{"value":"1","name":"1"}])");
  ASSERT_TRUE(merge("side", {code("1", "Buy")}));
  EXPECT_EQ(*registry.find_codeset("side"), R"([{"value":"1","name":"Buy"}])") << "a placeholder is renamed";
  // Merging the placeholder again changes nothing: it neither takes the place of Buy nor becomes
  // an alias.
  ASSERT_TRUE(merge("SIDE", {code("1", "1")}));
  // Buy stays the name and Purchase becomes an alias. The next merge differs from it in case alone
  // and adds nothing, so one alias remains.
  ASSERT_TRUE(merge("Side", {code("1", "Purchase")}));
  ASSERT_TRUE(merge("Side", {code("1", "purchase")}));
  EXPECT_EQ(*registry.find_codeset("side"), R"([{"value":"1","name":"Buy","aliases":["Purchase"]}])");

  // Merging the entry this set already has is fine. A different name for value 8 is refused
  // outright, where an ordinary set would record it as an alias.
  EXPECT_TRUE(merge("msgcatcodeset", {code("8", "EXEC")}));
  auto changed = merge("MsgCatCodeSet", {code("8", "EXECUTION")});
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().message().find("fixed MsgCat operation identifiers"), std::string::npos);
  // Trying to remove the msgcat set is an error, while removing an unknown set succeeds with an
  // empty answer.
  EXPECT_FALSE(registry.remove_codeset("msgcatcodeset").has_value());
  EXPECT_FALSE(registry.remove_codeset("nothing")->has_value());
  EXPECT_FALSE(registry.merge_codeset("bad/name", std::vector<fix::CodeEntry>{code("1", "A")}).has_value());
  EXPECT_FALSE(merge("Dup", {code("1", "A"), code("2", "A")}).has_value()) << "each name once";

  fix::FixRegistry sample = sample_registry();
  // The set is found under a loose spelling, and the error names Side, the field that still uses
  // it.
  auto in_use = sample.remove_codeset("side_code_set");
  ASSERT_FALSE(in_use.has_value());
  EXPECT_NE(in_use.error().message().find("Side"), std::string::npos);
  // Filing a text under a name already held is refused when the content differs. The msgcat set
  // can be filed again with its own text.
  EXPECT_FALSE(sample.file_codeset("SideCodeSet", "[]").has_value()) << "another set under a held name";
  EXPECT_TRUE(sample.file_codeset("msgcatcodeset", fix::msgcat_codeset_text()).has_value());
}

// References are checked on insert: a field must name a code set that exists, and a member that
// refers to a stored field must agree with that field's type.
TEST(FixRegistryValidate, DanglingCodeSetsAndReferencesAreRefused) {
  fix::FixRegistry registry = sample_registry();
  auto missing_set = registry.insert_field(scalar("Thing", "utf8", {{"FIX:tag", "5000"}, {"FIX:codeset", "NoSuchSet"}}));
  ASSERT_FALSE(missing_set.has_value());
  EXPECT_EQ(missing_set.error().message(), R"(expected a codesets at "NoSuchSet", got nothing)");
  auto wrong_type = registry.insert_field(
      component("Bad", {scalar("Symbol", "int32", {{"FIX:tag", "55"}, {"FIX:field", "symbol"}})}, {}));
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_NE(wrong_type.error().message().find("resolved fields reference symbol"), std::string::npos)
      << wrong_type.error().message();
}


}  // namespace

namespace {

// Checks the definitions that a new registry brings along, first as a plain list and then through
// the lookups of an empty registry.
TEST(FixOwnDefinitions, FortyFieldsInEveryNewRegistry) {
  auto own = fix::own_definitions();
  ASSERT_TRUE(own.has_value()) << own.error().message();
  ASSERT_EQ(own->size(), 40u);
  // Starting from zero and asking for strictly greater tags proves three things in one pass: the
  // tags are positive, sorted and free of duplicates.
  int32_t last = 0;
  for (const Field& field : *own) {
    int32_t tag = fix::fix_tag(field)->value();
    EXPECT_GT(tag, last);
    last = tag;
  }
  EXPECT_EQ(fix::fix_tag(own->front())->value(), 65003);
  EXPECT_EQ(last, 65077);

  fix::FixRegistry registry = fix::FixRegistry::make();
  struct Case {
    const char* name;
    bool nullable;
  };
  for (const Case& c : {Case{"currunix", false}, Case{"CreationTime", false}, Case{"msgcat", true}, Case{"seqnum", true}})
    EXPECT_EQ(registry.field_by_name(c.name)->nullable(), c.nullable) << c.name;
  // This member is a sorted map, and like a group it carries the tag of a counter, here 65049.
  const Field* metadata = registry.member_by_name("metadata");
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->dtype().tag(), datatype::DataTypeKindTag::SortedMap);
  EXPECT_EQ(fix::fix_counter(*metadata)->value(), 65049);
  EXPECT_EQ(fix::fix_entry(*registry.field_by_tag(65054), "codeset")->view(), "msgcatcodeset");
  // The idmap entry is stored as text in the field's metadata and parsed on reading. Here it holds
  // a single rule.
  auto idmap = fix::read_fix_idmap(fix::fix_entry(*registry.field_by_name("parentorderid"), "idmap")->view());
  ASSERT_TRUE(idmap.has_value() && idmap->size() == 1u);
  EXPECT_EQ((*idmap)[0].map, fix::IdMapName::AltIds);
  EXPECT_TRUE((*idmap)[0].follow);

  std::span<const int32_t> excluded = fix::digest_excluded_tags();
  // The order is part of the contract, because the binary searches below give wrong answers on an
  // unsorted list.
  EXPECT_TRUE(std::ranges::is_sorted(excluded));
  for (int32_t tag : {8, 9, 10, 65003}) EXPECT_TRUE(std::ranges::binary_search(excluded, tag)) << tag;
  EXPECT_FALSE(std::ranges::binary_search(excluded, 35));
}

}  // namespace

namespace {

// Covers what looks at the registry as a whole: stepping through it by id, listing dialects, and
// hashing its content.
TEST(FixRegistryWalks, IterationStableHashAndDialects) {
  fix::FixRegistry registry = sample_registry();
  fix_testing::must_insert(registry, scalar("Ticker", "utf8", {{"FIX:tag", "55"}, {"FIX:branches", "venue-b,,venue-a"}}));
  fix_testing::must_insert(registry, scalar("Venue", "utf8", {{"FIX:tag", "9100"}, {"FIX:branches", "venue-b"}}));
  std::vector<const Field*> walked;
  // No id starts the walk, and the id of the field just returned asks for the next one, until null
  // ends it. The caller keeps nothing but that id, and the sequence must equal ordered_fields().
  std::optional<uint32_t> last;
  while (const Field* field = registry.next_field_after(last)) {
    walked.push_back(field);
    last = static_cast<uint32_t>(fix::fix_field_id(*field)->value());
  }
  EXPECT_EQ(walked, registry.ordered_fields());
  auto symbol = std::ranges::find(walked, registry.field_by_name("Symbol"));
  ASSERT_NE(symbol, walked.end());
  EXPECT_EQ((*(symbol + 1))->name().view(), "Ticker") << "the canonical holder first, then the other";
  EXPECT_EQ(registry.next_field_after(0xDEADBEEF), nullptr);

  // The comma lists of all fields are split and merged: the empty entry is dropped, venue-b is
  // listed once although two fields name it, and the result is sorted.
  EXPECT_EQ(registry.dialects(), (std::vector<std::string>{"venue-a", "venue-b"}));

  // A second registry built by the same steps must hash alike, so the hash may not depend on
  // addresses. Adding one code set is enough to change it.
  fix::FixRegistry twin = sample_registry();
  fix_testing::must_insert(twin, scalar("Ticker", "utf8", {{"FIX:tag", "55"}, {"FIX:branches", "venue-b,,venue-a"}}));
  fix_testing::must_insert(twin, scalar("Venue", "utf8", {{"FIX:tag", "9100"}, {"FIX:branches", "venue-b"}}));
  EXPECT_EQ(twin.stable_hash(), registry.stable_hash());
  ASSERT_TRUE(twin.merge_codeset("Extra", std::vector<fix::CodeEntry>{{Text::from_static("1"), Text::from_static("One"), {}, {}, {}}}));
  EXPECT_NE(twin.stable_hash(), registry.stable_hash());

  // Unlike field_by_tag, which answers null, this lookup returns an error that names the missing
  // tag.
  auto absent = registry.field_by_tag_or_absent(9999);
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().message().find("tag 9999"), std::string::npos);
}

}  // namespace

namespace {

// Paths start at $ and put row indexes in brackets. The FIX forms also show tags in parentheses,
// so row 2 of the sides with member Side reads $.NoSides(552)[2].Side(54).
TEST(FixPathTexts, NameTheirPlaceInDollarForm) {
  EXPECT_EQ(graph::execution_member_path(0, "side"), "$.executions[0].side");
  EXPECT_EQ(fix::side_member_path(2, "Side", 54), "$.NoSides(552)[2].Side(54)");
  EXPECT_EQ(fix::md_entry_member_path(7, "MDEntryPx", 270), "$.NoMDEntries(268)[7].MDEntryPx(270)");
  EXPECT_EQ(graph::row_member_path(3, "curruuid"), "$[3].curruuid");
  EXPECT_EQ(graph::graph_member_path("books", 1, "seqnum"), "$.books[1].seqnum");
  Error inner = Error::absent("fix field", Text::from_static("tag 9"));
  EXPECT_NE(fix::error_at_path("components/a.json", inner).message().find(inner.message()), std::string::npos)
      << "the inner text is kept whole";
}

TEST(FixPathTexts, MessageNameRefusalAndEntryValueTexts) {
  Error absent = fix::error_message_name_absent();
  EXPECT_EQ(absent.kind(), ErrorKind::Absent);
  // The text must match the one error_expected_at builds from the same words, so the two ways of
  // making this error cannot drift apart.
  EXPECT_EQ(absent.message(), error_expected_at("message name", "an error occurred when formatting an argument").message());
  EXPECT_NE(absent.message().find("an error occurred when formatting an argument"), std::string::npos)
      << absent.message();
  using kestrum::scalar::Scalar;
  struct Case {
    Scalar value;
    std::string_view text;
  };
  // Strings appear without quotes, and null is spelled out. The decimal is given as digits and a
  // scale: 12345 with scale 2 prints as 123.45.
  const Case cases[] = {
      {Scalar::string(Text::from_static("XNAS")), "XNAS"},
      {Scalar::i64(-42), "-42"},
      {Scalar::d64(12345, 2), "123.45"},
      {Scalar::boolean(true), "true"},
      {Scalar::null(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(fix::value_display_text(c.value).view(), c.text);
}

}  // namespace

namespace {

// A rule for a retired tag can depend on the message type, the value and the group the tag was
// found in. The test collects the positions of all matching rules, in table order.
TEST(FixRetiredRules, TheTableMatchesByValueTypeAndGroup) {
  struct Case {
    int32_t tag;
    const char* msgtype;
    const char* value;
    const char* group;
    std::vector<std::size_t> matched;  // positions among the tag's rules
  };
  // Pairs of rows change one input at a time. Tag 37 matches in message type r but not in 8, and
  // tag 119 matches within allocgrp but not outside it or with capitals in the group name. One
  // value may also match two rules, as the tag 18 rows show.
  const Case cases[] = {
      {20, "8", "2", nullptr, {1}},
      {20, "8", "0", nullptr, {}},
      {37, "8", "X", nullptr, {}},
      {37, "r", "X", nullptr, {0}},
      {119, "J", "5", nullptr, {}},
      {119, "J", "5", "allocgrp", {0}},
      {119, "J", "5", "AllocGrp", {}},
      {18, "D", "1 L M", nullptr, {1, 2}},
      {18, "D", "aT", nullptr, {0, 7}},
  };
  for (const Case& c : cases) {
    std::span<const fix::RetiredRule> rules = fix::retired_rules(c.tag);
    ASSERT_FALSE(rules.empty()) << c.tag;
    std::vector<std::size_t> matched;
    // A null group is turned into an empty optional first, since a string_view must not be built
    // from a null pointer.
    for (std::size_t i = 0; i < rules.size(); ++i)
      if (fix::rule_matches(rules[i], c.msgtype, c.value, c.group ? std::optional<std::string_view>(c.group) : std::nullopt))
        matched.push_back(i);
    EXPECT_EQ(matched, c.matched) << c.tag << " " << c.value;
  }
  EXPECT_EQ(fix::retired_rules(205)[0].assignments[0].kind, fix::RetiredAssignment::Kind::Compose);
  EXPECT_EQ(fix::retired_rules(440)[0].assignments[0].nested[1].group, "partysubids");

  // Rules written on the field itself come before the built-in table, even though tag 20 has
  // entries there. Without them the table answers, and a tag found in neither gives monostate.
  Field with_plans = scalar("OmsInstrumentId", "utf8", {{"FIX:tag", "20"}, {"FIX:replacements", R"([{"plan":"p"}])"}});
  EXPECT_TRUE(std::holds_alternative<fix::RegistryRules>(fix::replacement_rules(with_plans, 20)));
  EXPECT_TRUE(std::holds_alternative<std::span<const fix::RetiredRule>>(fix::replacement_rules(scalar("X", "utf8", {}), 20)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(fix::replacement_rules(scalar("X", "utf8", {}), 9999)));
}

}  // namespace
