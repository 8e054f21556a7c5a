/*
 * Checks how messages with retired FIX fields are brought to their latest form, from whole parsed
 * lines down to single steps. A registry built in memory supplies the definitions, a codec made
 * from it reads a line, and the message-level tests look up the rewritten values by name or path.
 * The other tests call the steps directly: resolving a field to its definition, folding
 * duplicates, checking whether a row is already in latest form, reading replacement plans, and
 * converting between rows and entry lists. The binding counter takes no registry, so tests compare
 * it with a value taken earlier in the same test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fix_registry_fixture.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/latest_form.h"
#include "kestrum/fix/message.h"
#include "kestrum/fix/registry.h"
#include "kestrum/scalar/containers.h"

namespace {

using namespace kestrum;
using fix_testing::group;
using fix_testing::scalar;

// The retired tags the rules rewrite and the fields they write.
std::shared_ptr<fix::FixRegistry> retired_registry(const char* replacements = nullptr) {
  auto registry = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make());
  // ASSERT_TRUE compiles only in a function returning void, which this lambda is and the enclosing
  // function is not. A failed insertion leaves just the lambda, so the remaining fields are still
  // added.
  auto add = [&](Field f) {
    auto inserted = registry->insert_field(std::move(f));
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  };
  add(scalar("MsgType", "utf8", {{"FIX:tag", "35"}}));
  add(scalar("ClOrdID", "utf8", {{"FIX:tag", "11"}}));
  add(scalar("ExecInst", "utf8", {{"FIX:tag", "18"}}));
  add(scalar("ExecTransType", "utf8", {{"FIX:tag", "20"}}));
  add(scalar("OrdType", "utf8", {{"FIX:tag", "40"}}));
  add(scalar("TimeInForce", "utf8", {{"FIX:tag", "59"}}));
  add(scalar("ExecBroker", "utf8", {{"FIX:tag", "76"}}));
  add(scalar("ExecType", "utf8", {{"FIX:tag", "150"}}));
  add(scalar("MaturityMonthYear", "utf8", {{"FIX:tag", "200"}}));
  add(scalar("MaturityDay", "int32", {{"FIX:tag", "205"}}));
  add(scalar("MaturityDate", "utf8", {{"FIX:tag", "541"}}));
  add(scalar("PartyID", "utf8", {{"FIX:tag", "448"}}));
  add(scalar("PartyRole", "int32", {{"FIX:tag", "452"}}));
  add(scalar("NoPartyIDs", "int32", {{"FIX:tag", "453"}}));
  add(scalar("ParticipationRate", "utf8", {{"FIX:tag", "835"}}));
  add(scalar("PegScope", "utf8", {{"FIX:tag", "840"}}));
  add(scalar("ParticipantStatus", "utf8", {{"FIX:tag", "1094"}}));
  add(scalar("Quantity", "decimal128(38, 18)", {{"FIX:tag", "53"}}));
  // LegacyCode and NewCode serve the tests that bring their own plans: the plans are attached to
  // tag 9001, and NewCode is the name their select lists write.
  add(scalar("LegacyCode", "utf8", {{"FIX:tag", "9001"}}));
  add(scalar("NewCode", "utf8", {{"FIX:tag", "9002"}}));
  // The group is tied to its count through FIX:counter, whose 453 is the tag of NoPartyIDs above.
  // The ExecBroker rule adds its occurrences here and the count follows, so NoPartyIDs reads 1
  // after the first broker and 2 when another party was already stated.
  add(group("Parties",
            {scalar("PartyID", "utf8", {{"FIX:tag", "448"}}), scalar("PartyRole", "int32", {{"FIX:tag", "452"}})},
            {{"FIX:counter", "453"}}));
  if (replacements) {
    // The registry hands out a pointer to a const definition, so the plans are set on a copy,
    // which is then inserted again under the same tag 9001. That second insertion has to be
    // accepted although the tag is already present.
    const Field* legacy = registry->field_by_tag(9001);
    Field f = *legacy;
    EXPECT_TRUE(field::set_metadata_entry(f, "FIX:replacements", replacements).has_value());
    add(std::move(f));
  }
  return registry;
}

// Takes the first message of a one-message line and moves it out of the reading. The tests call no
// separate rewriting step: what they look up afterwards is the message as this function returns
// it.
fix::FixMsg read(const fix::CodecOptions& codec, const std::string& line) {
  auto reading = fix::parse_line(codec, line);
  EXPECT_TRUE(reading.has_value()) << line << ": " << (reading ? "" : reading.error().message());
  auto message = reading->next();
  EXPECT_TRUE(message && message->has_value()) << line << ": " << (message && !*message ? (*message).error().message() : "");
  return std::move(**message);
}

// An absent key and a null value both give nullopt, so a caller can't tell them apart. The key may
// be a plain name or a path into a group, such as Parties[0].PartyID. Integer fields also come
// back as text, which is why PartyRole can be compared with "1".
std::optional<std::string> text_at(const fix::FixMsg& m, const std::string& key) {
  std::optional<Scalar> v = m.get_by_text(key);
  if (!v || v->is_null()) return std::nullopt;
  return fix::entry_text(*v);
}

TEST(FixLatestForm, RetiredRulesRewriteMessages) {
  auto registry = retired_registry();
  fix::CodecOptions codec = fix::new_codec_options(registry);
  struct Case {
    const char* body;
    std::vector<std::pair<const char*, const char*>> expected;  // key, text ("" for absent)
  };
  // Just the listed keys are checked, so a row says nothing about other fields of its message. In
  // the maturity row, 202406 and day 5 give 20240605: the day is padded to two digits. In the row
  // with "1 L M", L matches first and sets 1094 to 1, and M is left untried.
  const Case cases[] = {
      // ExecTransType 2 states ExecType G; a different stated ExecType keeps both.
      {"35=8|20=2|", {{"ExecType", "G"}, {"ExecTransType", "2"}}},
      {"35=8|20=2|150=F|", {{"ExecType", "F"}}},
      {"35=8|20=0|", {{"ExecType", ""}}},
      // ExecInst T sets 835 and 840 and becomes R, whose own rule then sets 1094 = 5.
      {"35=D|18=1 T|", {{"ExecInst", "1 R"}, {"ParticipationRate", "1"}, {"PegScope", "1"}, {"ParticipantStatus", "5"}}},
      // Only the first matching rule applies; a conflicting 1094 stops it and the next is not tried.
      {"35=D|18=1 L M|", {{"ParticipantStatus", "1"}}},
      {"35=D|18=1 L M|1094=9|", {{"ParticipantStatus", "9"}}},
      // OrdType 5 becomes market with TimeInForce 7.
      {"35=D|40=5|", {{"OrdType", "1"}, {"TimeInForce", "7"}}},
      // MaturityDay composes MaturityDate from MaturityMonthYear; without it nothing is written.
      {"35=D|200=202406|205=5|", {{"MaturityDate", "20240605"}}},
      {"35=D|205=5|", {{"MaturityDate", ""}}},
      // ExecBroker becomes a Parties occurrence with role 1.
      {"35=D|76=BRK|", {{"Parties[0].PartyID", "BRK"}, {"Parties[0].PartyRole", "1"}, {"NoPartyIDs", "1"}}},
      {"35=D|76=BRK|453=1|448=OTHER|452=3|",
       {{"Parties[1].PartyID", "BRK"}, {"Parties[1].PartyRole", "1"}, {"Parties[0].PartyID", "OTHER"}, {"NoPartyIDs", "2"}}},
      // An occurrence with role 1 and no PartyID receives it; one stating another PartyID refuses the rule.
      {"35=D|76=BRK|453=1|452=1|", {{"Parties[0].PartyID", "BRK"}, {"NoPartyIDs", "1"}}},
  };
  for (const Case& c : cases) {
    // The body must end with a bar, because the checksum field is appended directly after it.
    fix::FixMsg m = read(codec, std::string("8=FIX.4.4|") + c.body + "10=000|");
    for (const auto& [key, want] : c.expected) {
      std::optional<std::string> got = text_at(m, key);
      // An empty expected text stands for an absent or null value. The test reads its first
      // character, which is the terminating zero for "".
      if (*want == 0) {
        EXPECT_FALSE(got.has_value()) << c.body << " " << key << " = " << got.value_or("");
      } else {
        EXPECT_EQ(got.value_or("<none>"), want) << c.body << " " << key;
      }
    }
  }
}

// The stated occurrence has role 1 but another PartyID, so the rule is refused as a whole:
// ExecBroker keeps BRK, X is not overwritten, and no second occurrence is appended. With a
// different role, such as 3 in the table above, the broker is appended instead.
TEST(FixLatestForm, ConflictingPartyLeavesTheBrokerAlone) {
  auto registry = retired_registry();
  fix::CodecOptions codec = fix::new_codec_options(registry);
  fix::FixMsg m = read(codec, "8=FIX.4.4|35=D|76=BRK|453=1|448=X|452=1|10=000|");
  EXPECT_EQ(text_at(m, "ExecBroker").value_or(""), "BRK");
  EXPECT_EQ(text_at(m, "Parties[0].PartyID").value_or(""), "X");
  EXPECT_FALSE(text_at(m, "Parties[1].PartyID").has_value());
}

TEST(FixLatestForm, CanonicalisationFoldsDuplicatesAndResolvesNames) {
  auto registry = retired_registry();
  // The context holds a plain pointer to the registry, so the shared pointer above has to stay
  // alive for as long as the context is used.
  fix::LatestContext context{registry.get(), std::string("D")};
  // Resolution: by decimal tag, by name, never an alias.
  Field by_tag = field::new_field("11", DataType::of(datatype::DataTypeKindTag::Utf8String), false);
  // Pointers are compared, not contents: resolving must return the registry's own definition. The
  // field here is named "11" and carries no tag metadata, so its name is read as the tag.
  EXPECT_EQ(fix::resolve_entry_definition(context, by_tag), registry->field_by_tag(11));
  Field by_name = field::new_field("ClOrdID", DataType::of(datatype::DataTypeKindTag::Utf8String), false);
  EXPECT_EQ(fix::resolve_entry_definition(context, by_name), registry->field_by_tag(11));
  // This field has the exact name of a definition, yet the FIX:alias entry alone makes it resolve
  // to nothing.
  Field alias = scalar("ClOrdID", "utf8", {{"FIX:alias", "true"}}, false);
  EXPECT_EQ(fix::resolve_entry_definition(context, alias), nullptr);

  // Quantity twice: as the decimal 10.5 and as the text "10.5" (dropped),
  // then as the text "11" (kept as stated).
  Field qty = *registry->field_by_tag(53);
  // The entry states a value, so its copy of the definition is made non-nullable.
  qty.set_nullable(false);
  // The second field differs in spelling and type, and shares tag 53 with the definition.
  Field qty_text = field::new_field("quantity", DataType::of(datatype::DataTypeKindTag::Utf8String), false);
  ASSERT_TRUE(field::set_metadata_entry(qty_text, "FIX:tag", "53").has_value());
  // At scale 18 the stored integer is the value times 10^18: 105 times 10^17 is 10.5 times 10^18,
  // so this is 10.5.
  Scalar ten_half = Scalar::d128(int256::int128(105) * int256::int128(100'000'000'000'000'000), 18);
  for (const char* second : {"10.5", "11"}) {
    // The list is rebuilt on every pass, because canonicalise_entries takes it by move.
    fix::EntryList entries;
    entries.push_back(fix::ContentEntry::scalar(qty, ten_half));
    entries.push_back(fix::ContentEntry::scalar(qty_text, Scalar::string(Text::copy_unchecked(second))));
    auto out = fix::canonicalise_entries(context, std::move(entries), std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // The text "10.5" equals the decimal once both are read as quantities, so one entry is left.
    // The text "11" contradicts it, so both stay and the second keeps its own spelling,
    // "quantity", instead of taking the definition's name. In both passes the first entry keeps
    // its name and value.
    if (std::string(second) == "10.5") {
      ASSERT_EQ(out->size(), 1u);
    } else {
      ASSERT_EQ(out->size(), 2u);
      EXPECT_EQ((*out)[1].field.name().view(), "quantity");
    }
    EXPECT_EQ((*out)[0].field.name().view(), "Quantity");
    EXPECT_EQ(scalar::compare_scalars((*out)[0].value, ten_half), 0);
  }

  // The exactly named duplicate stating null takes the alias's value.
  Field cl = *registry->field_by_tag(11);
  // Nullable this time, since the entry states null.
  cl.set_nullable(true);
  Field cl_alias = field::new_field("clordid", DataType::of(datatype::DataTypeKindTag::Utf8String), false);
  ASSERT_TRUE(field::set_metadata_entry(cl_alias, "FIX:tag", "11").has_value());
  fix::EntryList entries;
  entries.push_back(fix::ContentEntry::scalar(cl, Scalar::null()));
  entries.push_back(fix::ContentEntry::scalar(cl_alias, Scalar::string(Text::from_static("7"))));
  auto out = fix::canonicalise_entries(context, std::move(entries), std::nullopt);
  ASSERT_TRUE(out.has_value());
  // The two entries fold into one: the name comes from the exactly spelled entry and the value
  // from the alias, so the stated "7" is not lost behind the null.
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].field.name().view(), "ClOrdID");
  EXPECT_EQ(fix::entry_text((*out)[0].value).value_or(""), "7");
}

// A row is in latest form when its fields are the registry's own definitions with nullability
// matching what they state. The optional last argument collects the fields that still have rules
// to try, so a row can pass the check and yet yield candidates.
TEST(FixLatestForm, LatestFormCheck) {
  auto registry = retired_registry();
  fix::LatestContext context{registry.get(), std::string("8")};
  // Copying from the registry matters: only nullability is changed, and the check still takes the
  // copy for the definition, unlike the field built apart further down.
  auto copy = [&](int32_t tag) {
    Field f = *registry->field_by_tag(tag);
    f.set_nullable(false);
    return f;
  };
  std::vector<Field> fields = {copy(11), copy(150)};
  std::vector<Scalar> values = {Scalar::string(Text::from_static("A")), Scalar::string(Text::from_static("F"))};
  std::vector<std::pair<const Field*, Scalar>> candidates;
  EXPECT_TRUE(fix::is_latest_form(context, fields, values, false, &candidates));
  // ExecType has rules of its own (1 and 2 become F): a candidate.
  ASSERT_EQ(candidates.size(), 1u);
  // ClOrdID has no rule and is not collected, so the sole candidate is ExecType, reported by the
  // registry's pointer and not by the copy in the row.
  EXPECT_EQ(candidates[0].first, registry->field_by_tag(150));
  // An equal field built apart is not the definition itself.
  std::vector<Field> apart = {scalar("ClOrdID", "utf8", {{"FIX:tag", "11"}}, false)};
  // One field is checked against one value, so the span is cut to its first element. Fields and
  // values correspond by position.
  EXPECT_FALSE(fix::is_latest_form(context, apart, std::span(values).first(1), false, nullptr));
  // A stated value under a nullable field is not canonical.
  std::vector<Field> nullable = {*registry->field_by_tag(11)};
  EXPECT_FALSE(fix::is_latest_form(context, nullable, std::span(values).first(1), false, nullptr));
}

// Inside a group the check depends on what the occurrences reach: a member that no occurrence is
// long enough to hold is not examined. This is why the same two members fail with {P1, A} or {P1,
// P2} and pass with {P1} alone.
TEST(FixLatestForm, LatestFormCheckOfGroupOccurrences) {
  auto registry = retired_registry();
  fix::LatestContext context{registry.get(), std::string("8")};
  // Members of a group are nullable in latest form, hence the default. This is the opposite of a
  // top-level field that states a value, which must not be nullable.
  auto member = [&](int32_t tag, bool nullable = true) {
    Field f = *registry->field_by_tag(tag);
    f.set_nullable(nullable);
    return f;
  };
  auto text = [](const char* t) { return Scalar::string(Text::from_lossy(t)); };
  // Values match the members by position and may be fewer than the members. The cases about a
  // member past the end rely on such short occurrences.
  auto occurrence = [](std::vector<Scalar> values) { return kestrum::scalar::serie_scalar_from_values(std::move(values)); };
  struct Case {
    const char* what;
    std::vector<Field> members;
    std::vector<Scalar> occurrences;
    bool latest;
  };
  // A member with rules fails the check as soon as one occurrence states a value for it, even if
  // the others leave it null. With null in every occurrence there is nothing to rewrite, and the
  // row passes.
  std::vector<Case> cases = {
      {"members as defined", {member(448), member(11)}, {occurrence({text("P1"), text("A")}), occurrence({text("P2"), Scalar()})}, true},
      {"a member that is not nullable", {member(448), member(11, false)}, {occurrence({text("P1"), text("A")})}, false},
      {"the non-nullable member past every occurrence's end", {member(448), member(11, false)}, {occurrence({text("P1")})}, true},
      {"one definition stated twice", {member(448), member(448)}, {occurrence({text("P1"), text("P2")})}, false},
      {"one definition twice, the second past the end", {member(448), member(448)}, {occurrence({text("P1")})}, true},
      {"a member with rules stating a value", {member(448), member(150)}, {occurrence({text("P1"), Scalar()}), occurrence({text("P2"), text("F")})}, false},
      {"a member with rules stating none", {member(448), member(150)}, {occurrence({text("P1"), Scalar()}), occurrence({text("P2"), Scalar()})}, true},
      {"no occurrence to read", {member(448), member(11, false)}, {}, true},
  };
  for (const Case& c : cases) {
    Field parties = group("Parties", c.members, {{"FIX:counter", "453"}});
    // The leading ClOrdID is valid in every case, so the outcome is decided by the group alone.
    std::vector<Field> fields = {member(11, false), parties};
    std::vector<Scalar> values = {text("A"), kestrum::scalar::serie_scalar_from_values(c.occurrences)};
    EXPECT_EQ(fix::is_latest_form(context, fields, values, false, nullptr), c.latest) << c.what;
  }
}

// In a qualified value just the word found among the names is replaced and the qualifier is kept:
// "B Inbound" becomes "C Inbound".
TEST(FixLatestForm, RespellAndValueForField) {
  std::vector<std::string> names = {"A", "B"};
  EXPECT_EQ(fix::respell_qualified(Scalar::string(Text::from_static("B Inbound")), names, "C"), "C Inbound");
  EXPECT_EQ(fix::respell_qualified(Scalar::string(Text::from_static("B")), names, "C"), "C");
  // A value with no word among the names keeps its text.
  EXPECT_EQ(fix::respell_qualified(Scalar::string(Text::from_static("X Y")), names, "C"), "X Y");
  // The match is on the whole word, so sharing a first letter with the name "A" is not enough.
  EXPECT_EQ(fix::respell_qualified(Scalar::string(Text::from_static("aT")), names, "C"), "aT");
  auto registry = retired_registry();
  const Field& day = *registry->field_by_tag(205);
  EXPECT_EQ(scalar::compare_scalars(fix::value_for_field(*registry, day, Scalar::string(Text::from_static("5"))),
                                    Scalar::i32(5)),
            0);
  // Text that can't be read as the field's type gives null, not an error. A caller therefore sees
  // the same result for "five" as for a value that was null to begin with.
  EXPECT_TRUE(fix::value_for_field(*registry, day, Scalar::string(Text::from_static("five"))).is_null());
  EXPECT_TRUE(fix::value_for_field(*registry, day, Scalar::null()).is_null());
}

TEST(FixLatestForm, ReplacementPlansOfADefinition) {
  // Three entries, the second not compiling: three slots, the second empty.
  Field f = scalar("LegacyCode", "utf8",
                   {{"FIX:tag", "9001"},
                    {"FIX:replacements",
                     R"([{"plan":"select 'X' as NewCode"},{"plan":"select from where ("},{"plan":"select 'Y' as NewCode"}])"}});
  // A plan that doesn't compile leaves an empty slot instead of being removed, so the index of a
  // plan stays the index of its entry in the metadata: the third entry is still at 2.
  auto plans = fix::replacement_plans(f);
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_TRUE(plans[0] && !plans[1] && plans[2]);
  // An entry without "plan" ends the reading.
  Field g = scalar("LegacyCode", "utf8",
                   {{"FIX:tag", "9001"},
                    {"FIX:replacements", R"([{"plan":"select 'X' as NewCode"},{"doc":"no plan"},{"plan":"select 1"}])"}});
  // The third entry has a plan of its own, yet it is not reached: the result has one slot, neither
  // two nor three.
  EXPECT_EQ(fix::replacement_plans(g).size(), 1u);
  EXPECT_TRUE(fix::replacement_plans(scalar("Plain", "utf8", {{"FIX:tag", "9003"}})).empty());
}

TEST(FixLatestForm, RegistryPlansRewriteAndBindOncePerLayout) {
  // The clause tests both the message type, passed as :msgtype, and the field's value. Messages a,
  // b and d satisfy both, c fails on the type, and e fails on the value.
  auto registry = retired_registry(
      R"([{"plan":"select 'NEW-' as NewCode where :msgtype = 'D' and LegacyCode = 'OLD'","doc":"legacy codes"}])");
  fix::CodecOptions codec = fix::new_codec_options(registry);
  // Other tests may already have bound plans in this process, so only differences between readings
  // of the counter mean anything.
  uint64_t before = fix::replacement_bindings_made();
  fix::FixMsg a = read(codec, "8=FIX.4.4|35=D|9001=OLD|10=000|");
  EXPECT_EQ(text_at(a, "NewCode").value_or("<none>"), "NEW-");
  fix::FixMsg b = read(codec, "8=FIX.4.4|35=D|9001=OLD|10=000|");
  EXPECT_EQ(text_at(b, "NewCode").value_or("<none>"), "NEW-");
  // Taken after two messages of type D with the same tags, and before the message of type 8.
  uint64_t after_two = fix::replacement_bindings_made();
  // Another message type: the clause holds no more.
  fix::FixMsg c = read(codec, "8=FIX.4.4|35=8|9001=OLD|10=000|");
  EXPECT_FALSE(text_at(c, "NewCode").has_value());
  // The same layout and message type bound the clause a bounded number of
  // times, not once per message.
  fix::FixMsg d = read(codec, "8=FIX.4.4|35=D|9001=OLD|10=000|");
  // Since that reading, c was the first message of type 8 and accounts for the one new binding.
  // Message d repeats the layout and type of a and b and must add none.
  EXPECT_EQ(fix::replacement_bindings_made(), after_two + 1) << "bound again for a known layout";
  EXPECT_GT(after_two, before);
  // The retired rules of the built-in table do not apply to a tag with plans of its own.
  fix::FixMsg e = read(codec, "8=FIX.4.4|35=D|9001=KEEP|10=000|");
  EXPECT_FALSE(text_at(e, "NewCode").has_value());
  // When the clause doesn't hold, the legacy field keeps its value and nothing is written in its
  // place.
  EXPECT_EQ(text_at(e, "LegacyCode").value_or(""), "KEEP");
}

// The clause compiles but names a column that isn't there, so it fails when bound to a layout. The
// message is then read unchanged, and the failure itself has to be remembered.
TEST(FixLatestForm, AClauseThatDoesNotBindIsRememberedAsNothing) {
  auto registry = retired_registry(R"([{"plan":"select 'X' as NewCode where NoSuchColumn = 1","doc":"broken"}])");
  fix::CodecOptions codec = fix::new_codec_options(registry);
  uint64_t before = fix::replacement_bindings_made();
  for (int i = 0; i < 2; ++i) {
    fix::FixMsg m = read(codec, "8=FIX.4.4|35=D|9001=OLD|10=000|");
    EXPECT_FALSE(text_at(m, "NewCode").has_value());
    EXPECT_EQ(text_at(m, "LegacyCode").value_or(""), "OLD");
  }
  // Two messages of one layout cost one attempt. Without remembering the failure the count would
  // rise by two.
  EXPECT_EQ(fix::replacement_bindings_made(), before + 1);
}

TEST(FixLatestForm, EntriesRoundTripGroups) {
  // Two occurrences stating {A, B} and {B, C}, and a null one: the rebuilt
  // element holds A, B, C, every member nullable, the element nullable.
  auto member = [](const char* name) {
    return field::new_field(name, DataType::of(datatype::DataTypeKindTag::Utf8String), false);
  };
  // The group field declares just A and B. C is known from the second occurrence alone, so the
  // rebuilt element has to come from the entries and not from this declaration.
  Field group_field = group("Legs", {member("A"), member("B")}, {{"FIX:counter", "555"}});
  // For a group entry the value stays null and the content lives in the slots, one per occurrence.
  fix::ContentEntry g{group_field, Scalar::null(), true, {}};
  fix::EntryList first, second;
  first.push_back(fix::ContentEntry::scalar(member("A"), Scalar::string(Text::from_static("a"))));
  first.push_back(fix::ContentEntry::scalar(member("B"), Scalar::string(Text::from_static("b"))));
  second.push_back(fix::ContentEntry::scalar(member("B"), Scalar::string(Text::from_static("b2"))));
  second.push_back(fix::ContentEntry::scalar(member("C"), Scalar::string(Text::from_static("c"))));
  g.slots.emplace_back(std::move(first));
  g.slots.emplace_back(std::move(second));
  // An empty optional is a null occurrence, which is not the same as an occurrence without
  // entries.
  g.slots.emplace_back(std::nullopt);
  fix::EntryList list;
  list.push_back(std::move(g));
  auto row = fix::entries_to_row(std::move(list));
  ASSERT_TRUE(row.has_value()) << row.error().message();
  const Field& rebuilt = row->first[0];
  const Field* element = rebuilt.dtype().item_field();
  ASSERT_NE(element, nullptr);
  EXPECT_TRUE(element->nullable());
  ASSERT_EQ(element->dtype().struct_fields().size(), 3u);
  for (const Field& m : element->dtype().struct_fields()) EXPECT_TRUE(m.nullable());
  std::span<const Scalar> items = row->second[0].serie_items();
  ASSERT_EQ(items.size(), 3u);
  // Members an occurrence doesn't state are filled with null at their place in the union: C at
  // index 2 for the first occurrence, A at index 0 for the second.
  EXPECT_TRUE(items[0].serie_items()[2].is_null());
  EXPECT_TRUE(items[1].serie_items()[0].is_null());
  EXPECT_TRUE(items[2].is_null());
  // Decomposed again, the tree has the same occurrences.
  fix::EntryList again = fix::content_entries(row->first, row->second);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(again[0].is_group);
  EXPECT_EQ(again[0].slots.size(), 3u);
  // The null occurrence survives the round trip as an empty slot and keeps its position.
  EXPECT_FALSE(again[0].slots[2].has_value());
  // A serie of structs without a counter stays one scalar entry.
  Field no_counter = group("Legs", {member("A")}, {});
  std::vector<Field> fs = {no_counter};
  std::vector<Scalar> vs = {scalar::serie_scalar_from_values({})};
  EXPECT_FALSE(fix::content_entries(fs, vs)[0].is_group);
}

TEST(FixLatestForm, PlansAndLookups) {
  auto member = [](const char* name, const char* tag) {
    Field f = field::new_field(name, DataType::of(datatype::DataTypeKindTag::Utf8String), false);
    if (tag) {
      EXPECT_TRUE(field::set_metadata_entry(f, "FIX:tag", tag).has_value());
    }
    return f;
  };
  fix::EntryList list;
  list.push_back(fix::ContentEntry::scalar(member("Price", nullptr), Scalar::string(Text::from_static("1"))));
  list.push_back(fix::ContentEntry::scalar(member("px", "44"), Scalar::string(Text::from_static("2"))));
  // The tag wins over the name: entry 0 is called Price, but entry 1 carries tag 44 and is the one
  // found, although it comes later.
  EXPECT_EQ(fix::find_tagged_field(list, 44, "Price"), 1u);
  // A Descend with neither a group index nor a group field changes nothing.
  fix::EntryPlan plan;
  plan.kind = fix::EntryPlan::Kind::Descend;
  plan.descend = std::make_shared<fix::DescendPlan>();
  plan.descend->closing = fix::EntryPlacement{std::nullopt, fix::ContentEntry::scalar(member("X", "1"), Scalar::i32(1))};
  fix::apply_entry_plan(list, std::move(plan));
  // The closing placement is not carried out either, otherwise the list would hold three entries.
  EXPECT_EQ(list.size(), 2u);
  // A Descend naming a scalar entry makes it a group with one new occurrence.
  fix::EntryPlan into;
  into.kind = fix::EntryPlan::Kind::Descend;
  into.descend = std::make_shared<fix::DescendPlan>();
  into.descend->group_index = 0;
  fix::EntryPlan nested;
  nested.kind = fix::EntryPlan::Kind::Place;
  nested.place = fix::EntryPlacement{std::nullopt, fix::ContentEntry::scalar(member("Y", "2"), Scalar::i32(2))};
  into.descend->nested.push_back(std::move(nested));
  // The nested plan works inside the occurrence, while the closing placement works on the outer
  // list. Index 1 there overwrites px, changing its value from "2" to the integer 1, whereas the
  // nested placement has no index and adds its entry.
  into.descend->closing = fix::EntryPlacement{1, fix::ContentEntry::scalar(member("px", "44"), Scalar::i32(1))};
  fix::apply_entry_plan(list, std::move(into));
  ASSERT_TRUE(list[0].is_group);
  ASSERT_EQ(list[0].slots.size(), 1u);
  EXPECT_EQ(list[0].slots[0]->size(), 1u);
  EXPECT_EQ(scalar::compare_scalars(list[1].value, Scalar::i32(1)), 0);
  EXPECT_FALSE(fix::has_entry_named(list, "price"));
}

}  // namespace

namespace {

// The expected hashes are fixed numbers, so a change to the word order, the chunk size or the way
// presence is mixed in fails here. Three zero words with both names absent give 0.
TEST(FixLatestForm, KeyHashFoldsWordsThenEachNameByPresenceAndChunks) {
  using kestrum::fix::latest_key_hash;
  struct Case {
    uint64_t w1, w2, w3;
    std::optional<std::string_view> a, b;
    uint64_t hash;
  };
  // NewOrderSingle has 14 bytes, so it feeds one full chunk and a rest of 6; Parties, with 7,
  // feeds a single partial chunk.
  const Case cases[] = {
      {0, 0, 0, std::nullopt, std::nullopt, 0},
      {1, 2, 3, "D", std::nullopt, 0xf686dee33bc509f9ull},
      // Which of the two names is present changes the hash.
      {1, 2, 3, std::nullopt, "D", 0xcb61850719224e7aull},
      // An empty name is present: it differs from an absent one.
      {1, 2, 3, "", std::nullopt, 0xcba4b9863a83dcc1ull},
      // Names longer than one chunk of eight bytes.
      {0xdeadbeef, 42, 7, "NewOrderSingle", "Parties", 0xc998d900df76d806ull},
      // A name of exactly one chunk feeds no empty chunk after it.
      {5, 6, 7, "ABCDEFGH", "X", 0x33b44d7eacc33738ull},
  };
  for (const Case& c : cases) EXPECT_EQ(latest_key_hash(c.w1, c.w2, c.w3, c.a, c.b), c.hash) << c.w1;
}

}  // namespace
