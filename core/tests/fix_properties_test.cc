/*
 * Pins the text forms that FIX properties take in a field's metadata: tags, counters, name and
 * dialect lists, identifier maps and direction patterns. The list and record tests write through a
 * setter, check the stored text through entry, then read it back, so a change of format shows up
 * on either side. Refusals are checked by their message. Where a call works on a field, its entry
 * is read again to show that the old value is still there.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kestrum/datatype/grammar.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/document_cursor.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"

namespace {

using namespace kestrum;

// Each call builds a new field, so an entry set for one table row cannot leak into the next.
Field plain() { return field::new_field("MsgType", *datatype::parse_datatype("utf8"), true); }

// Takes the name without its prefix: "counter" reaches what was stored as "FIX:counter". A missing
// entry becomes a text of its own, so one string comparison covers both outcomes.
std::string entry(const Field& f, std::string_view name) {
  std::optional<Text> text = fix::fix_entry(f, name);
  return text ? std::string(text->view()) : std::string("<absent>");
}

TEST(FixTags, TextsReadAsTagsOnlyWhenTheyAreDecimalsFromOne) {
  struct Case {
    const char* text;
    std::optional<int32_t> tag;
  };
  // Leading zeros do not change the value, so "035" is 35. The range ends at the largest int32_t,
  // and the 20-digit text shows that a longer overflow is refused as well. A sign, a space or an
  // empty text makes the whole text no tag.
  const Case cases[] = {{"35", 35},     {"035", 35},       {"0000001", 1}, {"2147483647", 2147483647},
                        {"2147483648", {}}, {"99999999999999999999", {}}, {"0", {}}, {"", {}},
                        {"+35", {}},    {"-5", {}},        {" 35", {}},    {"3 5", {}}};
  for (const Case& c : cases) EXPECT_EQ(fix::parse_tag(c.text), c.tag) << c.text;
}

// The own range is 65000..65099 by the tag text's one reading.
TEST(FixTags, OwnTagsAreReadFromTheTagText) {
  struct Derived {
    const char* tag;  // nullptr: no FIX:tag
    bool derived;
  };
  for (const Derived& c : {Derived{"65000", true}, Derived{"65099", true}, Derived{"065050", true},
                           Derived{"64999", false}, Derived{"65100", false}, Derived{"65000a", false},
                           Derived{"+65000", false}, Derived{nullptr, false}}) {
    Field f = plain();
    // The nullptr row skips this step, so it asks about a field that states no tag at all.
    // "065050" counts as an own tag because it reads as 65050, while "65000a" and "+65000" are no
    // tags, whatever digits they contain.
    if (c.tag) { ASSERT_TRUE(field::set_metadata_entry(f, "FIX:tag", c.tag).has_value()); }
    EXPECT_EQ(fix::has_derived_tag(f), c.derived) << (c.tag ? c.tag : "<no tag>");
  }
}

// A stored counter may sign its tag; taking it answers the tag and removes
// the entry, while a counter that is no tag is refused and stays.
TEST(FixTags, TakingAStoredCounterReadsASignAndKeepsWhatIsNoTag) {
  struct Case {
    const char* stored;
    std::optional<int32_t> taken;
    const char* message;  // empty: taken and removed
  };
  // The shared start of the refusals; a row's message adds just the quoted stored text.
  const char* refusal = "invalid metadata value for \"FIX:counter\": expected a FIX tag, a decimal integer from 1 to 2147483647, got ";
  const Case cases[] = {{"+12", 12, ""},
                        {"12", 12, ""},
                        {"abc", {}, "\"abc\""},
                        {"-12", {}, "\"-12\""},
                        {"+", {}, "\"+\""},
                        {"+-12", {}, "\"+-12\""}};
  for (const Case& c : cases) {
    Field f = plain();
    ASSERT_TRUE(field::set_metadata_entry(f, "FIX:counter", c.stored));
    Result<std::optional<int32_t>> taken = fix::remove_fix_counter(f);
    // An empty message marks a row that must succeed. One plus is allowed here, unlike in
    // parse_tag, but "+-12" is still refused because a second sign follows it.
    if (*c.message == '\0') {
      ASSERT_TRUE(taken) << c.stored;
      EXPECT_EQ(*taken, c.taken) << c.stored;
      EXPECT_EQ(entry(f, "counter"), "<absent>") << c.stored;
    } else {
      ASSERT_FALSE(taken) << c.stored;
      EXPECT_EQ(taken.error().message(), std::string(refusal) + c.message);
      EXPECT_EQ(entry(f, "counter"), c.stored);
    }
  }
  Field none = plain();
  // No counter is a success holding an empty optional, which callers can tell apart from a counter
  // that was refused.
  EXPECT_EQ(*fix::remove_fix_counter(none), std::nullopt);
}

TEST(FixTags, TheIdentityIsXxh32OfTheTagAndTheFoldedName) {
  // xxhash.xxh32(pack("<I", 35) + b"msgtype", seed=0x4B454649)
  EXPECT_EQ(*fix::fix_id(35, "MsgType"), 1412155424u);
  // Folding drops case, spaces and underscores, so both spellings hash the same bytes, "msgtype".
  // The tag is hashed too, which is why the same name under 36 gets another identity.
  EXPECT_EQ(*fix::fix_id(35, "msg_type"), *fix::fix_id(35, "MSG TYPE"));
  EXPECT_EQ(*fix::fix_id(44, "Price"), *fix::fix_id(44, "PRI_CE"));
  EXPECT_NE(*fix::fix_id(35, "MsgType"), *fix::fix_id(36, "MsgType"));
  EXPECT_TRUE(fix::fix_id(1, "Account"));
}

TEST(FixTags, ATagBelowOneHasNoIdentity) {
  for (int32_t tag : {0, -1, INT32_MIN}) {
    Result<uint32_t> refused = fix::fix_id(tag, "Price");
    ASSERT_FALSE(refused) << tag;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidMetadataValue);
    // The expected text is built by the same error factory, so this pins the key and the reason
    // but not the wording the factory puts around them.
    EXPECT_EQ(refused.error().message(),
              Error::invalid_metadata_value(Text::from_static("FIX:tag"),
                                            Text::copy_unchecked("expected a positive FIX tag, got " + std::to_string(tag)))
                  .message());
  }
}

TEST(FixLists, WrittenFormsReadBack) {
  Field f = plain();
  const int32_t tags[] = {1128, 35};
  ASSERT_TRUE(fix::set_fix_tags(f, tags));
  // Tags are stored in the order given, without spaces; 1128 stays ahead of 35.
  EXPECT_EQ(entry(f, "tags"), "[1128,35]");
  EXPECT_EQ(*fix::fix_alternate_tags(f), std::vector<int32_t>(std::begin(tags), std::end(tags)));

  const Text names[] = {Text::from_static("Msg Type"), Text::from_static("Größe")};
  ASSERT_TRUE(fix::set_fix_names(f, names));
  std::vector<Text> read = fix::fix_names(f);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].view(), "Größe");

  const Text dialects[] = {Text::from_static("Zed"), Text::from_static("Desk_A"), Text::from_static("desk a")};
  ASSERT_TRUE(fix::set_fix_branches(f, dialects));
  // Dialects are folded, sorted and stored once: "Desk_A" and "desk a" both become desk_a, which
  // goes before zed. The lookup folds its argument too, so "DESK-A" finds it.
  EXPECT_EQ(entry(f, "branches"), "desk_a,zed");
  EXPECT_TRUE(fix::has_dialect(f, "DESK-A"));
}

TEST(FixRecords, StoredFormsReadBackAndRefusalsKeepTheField) {
  Field f = plain();
  // The two records differ in their optional parts. A false follow and an absent role are left out
  // of the stored text, and reading it back must restore them as false and nullopt.
  const fix::IdMapRecord idmap[] = {{fix::IdMapName::AltIds, Text::from_static("ACCT"), true, Text::from_static("24")},
                                    {fix::IdMapName::UserIds, Text::from_static("U1"), false, std::nullopt}};
  ASSERT_TRUE(fix::set_fix_idmap(f, idmap));
  EXPECT_EQ(entry(f, "idmap"),
            R"([{"map":"altids","key":"ACCT","follow":true,"role":"24"},{"map":"userids","key":"U1"}])");
  Result<std::vector<fix::IdMapRecord>> records = fix::read_fix_idmap(entry(f, "idmap"));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_TRUE((*records)[0].follow);
  EXPECT_FALSE((*records)[1].role.has_value());

  // The pattern holds quotes and a backslash, so it returns intact only if writing escapes them
  // and reading undoes it.
  const fix::DirectionRecord directions[] = {
      {Text::from_static("S"), {Text::from_static(R"(^sent "\d+")")}}};
  ASSERT_TRUE(fix::set_fix_directions(f, directions));
  Result<std::vector<fix::DirectionRecord>> read = fix::read_fix_directions(entry(f, "directions"));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0].patterns[0].view(), R"(^sent "\d+")");

  // The group in "(a" is never closed, so the pattern cannot compile. The setter has to refuse
  // before it replaces the entry, which must still answer code "S" at the end.
  const fix::DirectionRecord bad[] = {{Text::from_static("R"), {Text::from_static("(a")}}};
  Status refused = fix::set_fix_directions(f, bad);
  ASSERT_FALSE(refused);
  // The text searched for ends at the colon, so whatever detail follows it is not pinned.
  EXPECT_NE(refused.error().message().find("expected a valid byte regex, got \"(a\": "), std::string::npos);
  EXPECT_EQ((*fix::read_fix_directions(entry(f, "directions")))[0].code.view(), "S");
}

// Stored identifier maps are read as written: compact, keys in declared
// order, the record checks at byte 0.
TEST(FixRecords, IdMapDocumentsReadStrictly) {
  // The longest key allowed. A later row appends one more K, making 33 characters, and must be
  // refused.
  const std::string key32(32, 'K');
  struct Row {
    std::string text;
    // Keys are rendered as map:key, then "+" for follow and "@" with the role, as in
    // "userids:A1@24"; records are separated by a space.
    std::string outcome;  // the keys read, or the error message
  };
  // Syntax faults give the zero-based byte where reading stopped: in the row with a space after
  // the first colon, bytes 0 to 7 are read and the space is byte 8. A repeated key counts as out
  // of order. A record that reads well but breaks a rule on its contents is reported at byte 0.
  const Row rows[] = {
      {"[]", ""},
      {R"([{"map":"altids","key":"ORDERID","follow":true}])", "altids:ORDERID+"},
      {R"([{"map":"userids","key":"A1","role":"24"},{"map":"altids","key":")" + key32 + R"("}])",
       "userids:A1@24 altids:" + key32},
      {"", "invalid fix idmap expression at byte 0: expected '['"},
      {"[ ]", "invalid fix idmap expression at byte 1: expected '{'"},
      {R"([{"map": "altids","key":"K"}])", "invalid fix idmap expression at byte 8: expected '\"'"},
      {R"([{"map":"altids","key":"K"}] )", "invalid fix idmap expression at byte 28: expected the document to end"},
      {R"([{"key":"K","map":"altids"}])",
       R"(invalid fix idmap expression at byte 12: expected keys in their declared order, got "map" out of order)"},
      {R"([{"map":"altids","key":"K","key":"L"}])",
       R"(invalid fix idmap expression at byte 27: expected keys in their declared order, got "key" out of order)"},
      {R"([{"map":"altids","key":"K","follow":1}])",
       R"(invalid fix idmap expression at byte 36: expected "follow" to be true or false)"},
      {R"([{"map":"altids","key":"K\u0041"}])", "invalid fix idmap expression at byte 23: expected \"key\" to hold a word"},
      {R"([{"map":"userids","key":"K","follow":true}])",
       R"(invalid fix idmap expression at byte 0: expected "follow" on altids only, userids always follows)"},
      {R"([{"map":"altids","key":")" + key32 + R"(K"}])", "invalid fix idmap expression at byte 0: expected \"key\" to be 1 to 32"},
      {R"([{"map":"altids","key":"Kk"}])", "invalid fix idmap expression at byte 0: expected \"key\" to be 1 to 32"},
      {R"([{"map":"altids"}])", "invalid fix idmap expression at byte 0: expected every entry to state key"},
  };
  for (const Row& row : rows) {
    Result<std::vector<fix::IdMapRecord>> read = fix::read_fix_idmap(row.text);
    std::string outcome;
    if (!read) {
      outcome = read.error().message();
    } else {
      for (const fix::IdMapRecord& record : *read) {
        if (!outcome.empty()) outcome.push_back(' ');
        outcome.append(fix::idmap_name_text(record.map)).append(":").append(record.key.view());
        if (record.follow) outcome.push_back('+');
        if (record.role) outcome.append("@").append(record.role->view());
      }
    }
    // Rows may state just the start of a message. Every text starts with the empty outcome of
    // "[]", so the second condition is what makes an error on that row fail.
    EXPECT_TRUE(outcome.starts_with(row.outcome) && (read || !row.outcome.empty())) << row.text << " -> " << outcome;
  }

  // Record by record: what was read before a fault stays answered, and the
  // reader answers nothing after it.
  fix::DocumentCursor cursor(R"([{"map":"altids","key":"A"},{"map":"altids","key":"b"},{"map":"altids","key":"C"}])");
  Result<std::optional<fix::IdMapRecord>> first = fix::read_idmap_record(cursor);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->key.view(), "A");
  EXPECT_FALSE(fix::read_idmap_record(cursor));
  // The third record would be valid on its own, yet the call succeeds with an empty optional. A
  // caller must therefore take the error from the call that met the fault, since later calls do
  // not repeat it.
  Result<std::optional<fix::IdMapRecord>> after = fix::read_idmap_record(cursor);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

TEST(FixRecords, MalformedStoredDocumentsAreParseErrorsOfTheirTarget) {
  // In turn: a list that never closes, an object in place of the list, a number in place of a
  // record, an unknown map name and an unknown key.
  const char* idmaps[] = {"[", "{}", "[1]", R"([{"map":"x","key":"K"}])", R"([{"map":"altids","key":"K","y":1}])"};
  for (const char* text : idmaps) {
    Result<std::vector<fix::IdMapRecord>> read = fix::read_fix_idmap(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().message().starts_with("invalid fix idmap expression at byte")) << read.error().message();
  }
  // The last row has a complete first record, so the check applies to every record. Its second
  // record lacks both map and key, and map is the one reported.
  const std::pair<const char*, const char*> unstated[] = {
      {R"([{"key":"K"}])", "expected every entry to state map"},
      {R"([{"map":"altids"}])", "expected every entry to state key"},
      {R"([{"map":"altids","key":"K"},{"follow":true}])", "expected every entry to state map"},
  };
  for (auto [text, reason] : unstated) {
    Result<std::vector<fix::IdMapRecord>> refused = fix::read_fix_idmap(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_NE(refused.error().message().find(reason), std::string::npos) << refused.error().message();
  }
  fix::IdMapReading reading;
  EXPECT_EQ(fix::set_idmap_map(reading, Text::from_static("userids")).map->view(), "userids");
  // The setter returns the reading it was given, not a copy, and a later call replaces the earlier
  // value.
  EXPECT_EQ(&fix::set_idmap_map(reading, Text::from_static("altids")), &reading);
  EXPECT_EQ(reading.map->view(), "altids");

  Result<std::vector<fix::DirectionRecord>> read = fix::read_fix_directions(R"([{"code":"S","patterns":[1]}])");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("invalid fix directions expression at byte"));
}

}  // namespace
