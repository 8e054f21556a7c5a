/*
 * Tests how a bridge configuration document becomes a vocabulary with code sets, a listing of
 * message types and grammars, and how those fold into a FIX registry. read_document stops after
 * the reading step and leaves the reader open to inspection, while read_cfb_registry goes on to
 * named definitions. Later tests file groups under a context name, fold files from a folder and
 * merge whole registries, checking that a refusal leaves the target as it was. Recoverable trouble
 * in a document arrives as log records in a shared buffer, so tests that count warnings empty it
 * before they read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/registry_json.h"
#include "kestrum/fix/viveva.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/names.h"
#include "kestrum/log/log.h"
#include "scratch_folder.h"

namespace {

using namespace kestrum;
using fix::CfbReader;
using iobase::IOBaseVariant;

// A small bridge configuration: a vocabulary, maps resolved by display and
// by loose name, a listing of message types with mappings, two grammar
// bindings (one with a repeating group), a normalization and a plugin
// section that the reader passes over.
constexpr std::string_view kFixture = R"(<?xml version="1.0" encoding="UTF-8"?>
<u:cplugin-configuration xmlns:u="urn:bridge">
  <sessions><session name="A"><vocabulary-tag name="999"/></session></sessions>
  <vocabulary>
    <vocabulary-tag name="35" alt="MsgType"/>
    <u:vocabulary-tag name="11" alt="ClOrdID"><description>Client  order</description> <description>id</description></u:vocabulary-tag>
    <vocabulary-tag name="54" alt="Side" type="char"/>
    <vocabulary-tag name="38" alt="OrderQty" type="float"/>
    <vocabulary-tag name="453" alt="NoPartyIDs" type="string"/>
    <vocabulary-tag name="448" alt="PartyID"/>
    <vocabulary-tag name="452" alt="PartyRole" type="integer"/>
  </vocabulary>
  <maps>
    <map name="side"><entry key="1" value="Buy"/><entry key="2" value="Sell"/><entry key="2" value="SellShort"/></map>
    <map name="msg type"><entry key="NewOrderSingle" value="D"/><entry key="ExecutionReport" value="8"/></map>
    <map name="nothing here"><entry key="a" value="b"/></map>
  </maps>
  <message-types>
    <message-type value="D"/>
    <message-type value=" AR  Inbound "/>
    <message-type value="D" description="New   order"/>
    <message-type value="8"/>
  </message-types>
  <grammar-binding type="D">
    <grammar>
      <tag-constraint name="11" required="TRUE"/>
      <tag-constraint name="54" required="yes"><value domain="ranges"/></tag-constraint>
      <wrapper><grammar rg-name="Parties">
        <tag-constraint name="453"/>
        <tag-constraint name="448"/>
        <tag-constraint name="452"/>
      </grammar></wrapper>
      <tag-constraint name="38"/>
    </grammar>
  </grammar-binding>
  <grammar-binding type="8"><grammar><tag-constraint name="11"/></grammar></grammar-binding>
  <inbound-message-type-mappings><entry key="NOS" value="D"/><entry key="x" value="ZZ"/></inbound-message-type-mappings>
  <normalization-binding>
    <tag-normalization tag-name="Account"><mapping-expression><expression value="$11"/></mapping-expression></tag-normalization>
    <tag-normalization tag-name="Cond"><mapping-condition>x</mapping-condition><mapping-expression><expression value="$54"/></mapping-expression></tag-normalization>
    <tag-normalization tag-name="Two"><mapping-expression><expression value="$54"/><expression value="$38"/></mapping-expression></tag-normalization>
    <tag-normalization tag-name="Letters"><mapping-expression><expression value="$ab"/></mapping-expression></tag-normalization>
  </normalization-binding>
</u:cplugin-configuration>
)";

// Taking the buffer empties it, and records of other targets or levels are dropped along the way.
// Tests call this once before a read to discard what is old and once after it to collect; a second
// call in a row finds nothing new.
std::vector<std::string> cfb_warnings() {
  std::vector<std::string> out;
  // Bound by mutable reference so that the message can be moved out of the taken record.
  for (log::Record& record : log::take_buffered())
    if (record.target == "kestrum::fix::cfb" && record.level == log::Level::Warn) out.push_back(std::move(record.message));
  return out;
}

bool any_contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// "<absent>" keeps a missing entry apart from one that is present but empty, and lets a test
// compare both with a plain string.
std::string entry(const Field& field, std::string_view name) {
  std::optional<Text> text = fix::fix_entry(field, name);
  return text ? text->to_string() : "<absent>";
}

// Reads the metadata under the bare key, whereas entry() goes through fix_entry.
std::string meta(const Field& field, std::string_view key) {
  auto at = field.metadata().find(Text::copy_unchecked(key));
  return at != field.metadata().end() ? at->second.to_string() : "<absent>";
}

// Reads a document; the reader and what the read answered.
struct Read {
  // Declared before the reader made from it, so it is destroyed after the reader.
  std::string bytes;
  std::unique_ptr<CfbReader> reader;
  Status status;
};
Read read_document(std::string bytes, std::optional<std::string> dialect = std::nullopt) {
  Read out{std::move(bytes), nullptr, ok()};
  // Made from out.bytes and not from the parameter, which has been moved from by this point.
  out.reader = std::make_unique<CfbReader>(out.bytes, dialect);
  // The status is kept and not asserted, because many tests here expect the read to fail and
  // examine its message.
  out.status = fix::read_cfb_document(*out.reader);
  return out;
}

// Goes through tag_index, which gives a position in entries. A tag declared twice therefore
// answers with its later entry, and an unknown tag gives null. The pointer refers into the reader
// and must not outlive it.
const fix::VocabularyEntry* vocabulary(const CfbReader& reader, int32_t tag) {
  auto at = reader.tag_index.find(tag);
  return at == reader.tag_index.end() ? nullptr : &reader.entries[at->second];
}

// Puts `rest` after the closed vocabulary, so maps and bindings come after the tags they refer to.
std::string wrap_vocabulary(std::string_view tags, std::string_view rest = "") {
  return "<cplugin-configuration><vocabulary>" + std::string(tags) + "</vocabulary>" + std::string(rest) +
         "</cplugin-configuration>";
}

// ---- The reader's primitives --------------------------------------------------------------

TEST(FixVivevaReader, SyntaxErrorsNamePositionMessageAndBoundedExcerpt) {
  // The event reader's message is cut at 64 bytes.
  CfbReader fresh("", std::nullopt);
  // Nothing has been read yet, so the position is 0 and the excerpt is empty. Of the 100 letters
  // 64 remain, followed by an ellipsis.
  EXPECT_EQ(fix::viveva_read_error(fresh, std::string(100, 'm')).message(),
            "invalid cfb expression at byte 0: expected a well-formed VIveva, got " + std::string(64, 'm') +
                "\u2026, reading \"\"");
  // An error early in a document shows only the bytes before it.
  Read early = read_document("<c><d></c>");
  ASSERT_FALSE(early.status.has_value());
  // The position is that of the name in the closing tag: <c> and <d> take three bytes each and
  // "</" two, which gives 8. The excerpt is exactly those eight bytes.
  EXPECT_EQ(early.status.error().message(),
            R"(invalid cfb expression at byte 8: expected a well-formed VIveva, got mismatched tag, reading "<c><d></")");
  // Bytes that are no UTF-8 (a Latin-1 document) show as replacement characters.
  Read latin = read_document("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><c>\xe9</d>");
  ASSERT_FALSE(latin.status.has_value());
  // With the declared encoding the byte \xe9 is acceptable, and the read fails at </d> instead.
  // The excerpt still shows that byte as U+FFFD because it is not valid UTF-8 on its own.
  EXPECT_NE(latin.status.error().message().find("<c>\uFFFD</"), std::string::npos) << latin.status.error().message();
  // Through the documents themselves: the reader's position when it fails.
  Read unclosed = read_document("<vocabulary><vocabulary-tag name=\"1\"/>");
  ASSERT_FALSE(unclosed.status.has_value());
  // The opening tag is 12 bytes and the vocabulary-tag 26, so the end of the document lies at byte
  // 38. The message names the element still open.
  EXPECT_EQ(unclosed.status.error().message(),
            R"(invalid cfb expression at byte 38: expected a closed <vocabulary>, got the end of the document, reading "<vocabulary><vocabulary-tag name=\"1\"/>")");
  std::string padded = "<c>" + std::string(100, ' ') + "<a></b></c>";
  Read mismatched = read_document(padded);
  ASSERT_FALSE(mismatched.status.has_value());
  std::string message = mismatched.status.error().message();
  // 3 bytes for <c>, 100 spaces, 3 for <a> and 2 for "</" add up to 108.
  EXPECT_EQ(message.find("invalid cfb expression at byte 108: expected a well-formed VIveva, got mismatched tag, reading \""), 0u)
      << message;
  // The excerpt is the last 64 bytes before byte 108: the five of "<a></" leave room for 59 of the
  // 100 spaces.
  EXPECT_NE(message.find("reading \"" + std::string(59, ' ') + "<a></\""), std::string::npos)
      << "the 64 bytes before the position: " << message;
}

TEST(FixVivevaReader, ExcerptsAndSpaceCollapsing) {
  // A quote inside the text is escaped, so the outer quotes still mark where the excerpt ends.
  EXPECT_EQ(fix::quoted_excerpt("a\"b"), R"("a\"b")");
  // The limit of 64 counts the text alone; the ellipsis and the quotes are added on top.
  EXPECT_EQ(fix::quoted_excerpt(std::string(70, 'z')), "\"" + std::string(64, 'z') + "\u2026\"");
  // A character straddling the limit is left out whole.
  EXPECT_EQ(fix::quoted_excerpt(std::string(63, 'z') + "\u00e9"), "\"" + std::string(63, 'z') + "\u2026\"");
  // U+0085, U+3000 and the control byte \x01 count as space here just as tabs and line ends do.
  // Runs become one space and the ends are trimmed, so a text of nothing but space becomes empty.
  const std::pair<std::string, std::string> collapsed[] = {
      {"  a\tb \r\n c  ", "a b c"}, {"\u0085", ""}, {"x\u3000y\x01z", "x y z"}, {"", ""}, {"one", "one"}};
  for (const auto& [text, want] : collapsed) EXPECT_EQ(fix::collapse_spaces(text), want) << text;
}

TEST(FixVivevaReader, HostileDocumentsAreRefusedWithTheirPlace) {
  struct Case {
    std::string bytes;
    std::string reason;
  };
  // The entity a holds ten letters, and a1 to a9 ten ampersands each. The expected reason names a,
  // the first one declared, so the refusal comes at the declaration and no entity needs to be
  // expanded.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY a \"aaaaaaaaaa\">";
  for (int i = 1; i < 10; ++i)
    bomb += "<!ENTITY a" + std::to_string(i) + " \"" + std::string(10, '&') + "\">";
  bomb += "]><c>&a9;</c>";
  const Case cases[] = {
      {"<c><vocabulary></c>", "got mismatched tag"},
      {"<cplugin-configuration><vocabulary><vocabulary-tag name=\"1\">", "expected a closed <vocabulary-tag>, got the end of the document"},
      {"<cplugin-configuration><grammar-binding type=\"D\"><grammar>", "expected a closed <grammar>"},
      {"<cplugin-configuration><unknown><x></x>", "expected a closed <unknown>"},
      {bomb, "an entity declaration (a)"},
      {"<!DOCTYPE c [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><c>&x;</c>", "an entity declaration (x)"},
      {"<c>&undefined;</c>", "got undefined entity"},
      {"<c a=\"1\" a=\"2\"/>", "got duplicate attribute"},
      {"<c>\xff</c>", "got not well-formed"},
      {"", "got no element found"},
  };
  for (const Case& c : cases) {
    Read read = read_document(c.bytes);
    ASSERT_FALSE(read.status.has_value()) << c.bytes;
    std::string message = read.status.error().message();
    EXPECT_EQ(message.find("invalid cfb expression at byte "), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    // The limit has to hold for long documents as well, since a message quotes an excerpt and not
    // the whole input.
    EXPECT_LT(message.size(), 400u) << "messages stay bounded: " << message;
  }
  // A huge attribute reads; the warnings about it quote 64 bytes only.
  (void)cfb_warnings();
  // A name of 1,048,576 letters is still well-formed markup. It costs the entry a warning and
  // leaves the read successful.
  std::string huge(1 << 20, 'q');
  Read big = read_document(wrap_vocabulary("<vocabulary-tag name=\"" + huge + "\"/>"));
  ASSERT_TRUE(big.status.has_value()) << big.status.error().message();
  std::vector<std::string> warnings = cfb_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_LT(warnings[0].size(), 400u);
  EXPECT_NE(warnings[0].find("expected a decimal tag, got \"qqqq"), std::string::npos) << warnings[0];
}

// ---- The document -----------------------------------------------------------------------

TEST(FixVivevaDocument, ReadsTheFixtureWhole) {
  (void)cfb_warnings();
  Read read = read_document(std::string(kFixture));
  ASSERT_TRUE(read.status.has_value()) << read.status.error().message();
  const CfbReader& r = *read.reader;
  ASSERT_EQ(r.entries.size(), 7u) << "the plugin section's tags are not vocabulary";

  const fix::VocabularyEntry* clordid = vocabulary(r, 11);
  ASSERT_NE(clordid, nullptr);
  // The alt text ClOrdID is lowercased, both for the field's name and for its display.
  EXPECT_EQ(clordid->field.name().view(), "clordid");
  EXPECT_EQ(meta(clordid->field, "display"), "clordid");
  // The two description elements are joined with a space, and the double space inside the first is
  // collapsed.
  EXPECT_EQ(meta(clordid->field, "description"), "Client order id");
  EXPECT_EQ(entry(clordid->field, "tag"), "11");
  EXPECT_EQ(entry(clordid->field, "names"), R"(["Account"])") << "only the plain normalization names a tag";
  // Tag 54 appears in two normalizations, but Cond has a condition and Two has two expressions.
  // Neither is plain enough to give the tag another name.
  EXPECT_EQ(entry(vocabulary(r, 54)->field, "names"), "<absent>");

  const auto& side = vocabulary(r, 54)->codes;
  // Three map entries make two codes: key 2 occurs twice, so Sell names the code and SellShort
  // becomes its alias.
  ASSERT_EQ(side.size(), 2u) << "a map named by a display text reads key as the code";
  EXPECT_EQ(side[0].value.view(), "1");
  EXPECT_EQ(side[0].name.view(), "Buy");
  ASSERT_EQ(side[1].aliases.size(), 1u);
  EXPECT_EQ(side[1].aliases[0].view(), "SellShort");

  // Tag 35: its own codes (by loose name: value is the code), then the
  // listing's codes they do not cover.
  const auto& msgtype = vocabulary(r, 35)->codes;
  // D and 8 come from the map "msg type", which matches msgtype once the space is ignored. AR
  // comes from the listing, whose D and 8 are already covered.
  ASSERT_EQ(msgtype.size(), 3u);
  EXPECT_EQ(msgtype[0].value.view(), "D");
  EXPECT_EQ(msgtype[0].name.view(), "NewOrderSingle");
  EXPECT_EQ(msgtype[1].value.view(), "8");
  EXPECT_EQ(msgtype[2].value.view(), "AR");
  ASSERT_EQ(msgtype[2].aliases.size(), 1u);
  // The first word of " AR  Inbound " is the code. The whole text, trimmed but with its inner
  // spaces kept, stays as an alias.
  EXPECT_EQ(msgtype[2].aliases[0].view(), "AR  Inbound");
  // The listing itself: one D with the description given second, NOS its alias.
  ASSERT_EQ(r.msgtypes.size(), 3u);
  // The listing has four elements, but the second D joins the first, so three entries remain and D
  // keeps its place at index 0.
  EXPECT_EQ(r.msgtypes[0].doc->view(), "New order");
  ASSERT_EQ(r.msgtypes[0].aliases.size(), 1u);
  // The inbound mapping sends NOS to D, so the key becomes an alias of the listed type.
  EXPECT_EQ(r.msgtypes[0].aliases[0].view(), "NOS");

  // Each grammar-binding gives one root, named by its message type and held in document order.
  ASSERT_EQ(r.roots.size(), 2u);
  const Field& order = r.roots[0];
  EXPECT_EQ(order.name().view(), "D");
  std::vector<std::string> members;
  for (const Field& member : order.dtype().struct_fields()) members.push_back(member.name().to_string());
  // The nested grammar adds two members side by side: its counter nopartyids, then the list
  // parties that the counter counts.
  EXPECT_EQ(members, (std::vector<std::string>{"clordid", "side", "nopartyids", "parties", "orderqty"}))
      << "an unknown element around a grammar is transparent";
  const auto& children = order.dtype().struct_fields();
  EXPECT_FALSE(children[0].nullable()) << "required TRUE";
  // The text "yes" does not make a member required, so it stays nullable.
  EXPECT_TRUE(children[1].nullable()) << "required yes";
  EXPECT_EQ(children[2].dtype(), DataType::of(datatype::DataTypeKindTag::Int32)) << "the counter is i32";
  // The vocabulary declares 453 as a string. Its use as a group counter overrides that, in the
  // message and in the vocabulary entry alike, so the two stay in agreement.
  EXPECT_EQ(vocabulary(r, 453)->field.dtype(), DataType::of(datatype::DataTypeKindTag::Int32)) << "and so is its declaration";
  const Field& parties = children[3];
  EXPECT_EQ(entry(parties, "counter"), "453");
  // The group's entry is named in the singular, so the list parties has entries called party.
  EXPECT_EQ(entry(parties, "component"), "party");
  ASSERT_NE(parties.dtype().item_field(), nullptr);
  // Of the three tags in the nested grammar, 453 became the counter outside the list, which leaves
  // 448 and 452 in each entry.
  EXPECT_EQ(parties.dtype().item_field()->dtype().struct_fields().size(), 2u);
  EXPECT_EQ(parties.dtype().item_field()->metadata().find(Text::from_static("display"))->second.view(), "Party");

  std::vector<std::string> warnings = cfb_warnings();
  // The one warning is for ZZ, which the listing lacks. The map "nothing here" and the expression
  // "$ab" also lead nowhere but are passed over without one.
  EXPECT_EQ(warnings.size(), 1u) << (warnings.empty() ? "" : warnings[0]);
  EXPECT_TRUE(any_contains(warnings, "expected a message type this file's listing declares, got ZZ in <inbound-message-type-mappings>"));
}

TEST(FixVivevaDocument, VocabularyTagsAndTheirWarnings) {
  struct Case {
    std::string tags;
    int32_t tag;  // the tag expected in the vocabulary, 0 for none
    std::string name;
    std::string warning;  // a piece of the one warning, empty for none
  };
  // Without an alt text the tag number serves as the name, and a leading plus is accepted. "-5"
  // reads as a number but is refused as a tag, "99999999999" does not fit 32 bits, and "String"
  // fails because the type names are matched by case.
  const Case cases[] = {
      {R"(<vocabulary-tag name="11"/>)", 11, "11", ""},
      {R"(<vocabulary-tag name="+55" alt="Symbol"/>)", 55, "symbol", ""},
      {R"(<vocabulary-tag name="-5"/>)", 0, "", ": tag -5: "},
      {R"(<vocabulary-tag alt="x"/>)", 0, "", "expected a vocabulary-tag naming its tag, got one without in \"<vocabulary-tag alt=\\\"x\\\">\""},
      {R"(<vocabulary-tag name="1x"/>)", 0, "", "expected a decimal tag, got \"1x\" in"},
      {R"(<vocabulary-tag name="99999999999"/>)", 0, "", "expected a decimal tag"},
      {R"(<vocabulary-tag name="7" type="String"/>)", 0, "",
       "expected one of the eight VIveva types (string, char, integer, float, boolean, utc-date, utc-timestamp, "
       "utc-time-only), got \"String\""},
  };
  for (const Case& c : cases) {
    (void)cfb_warnings();
    Read read = read_document(wrap_vocabulary(c.tags));
    // A bad vocabulary-tag costs its own entry and a warning; the read as a whole still succeeds.
    ASSERT_TRUE(read.status.has_value()) << read.status.error().message();
    std::vector<std::string> warnings = cfb_warnings();
    if (c.tag != 0) {
      const fix::VocabularyEntry* found = vocabulary(*read.reader, c.tag);
      ASSERT_NE(found, nullptr) << c.tags;
      EXPECT_EQ(found->field.name().view(), c.name);
    } else {
      EXPECT_TRUE(read.reader->entries.empty()) << c.tags;
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.tags << ": " << (warnings.empty() ? "" : warnings[0]);
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.tags;
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
  }
  // Every type the files state reads; a tag declared twice points at the later entry.
  Read typed = read_document(wrap_vocabulary(
      R"(<vocabulary-tag name="1" type="string"/><vocabulary-tag name="2" type="char"/><vocabulary-tag name="3" type="integer"/>)"
      R"(<vocabulary-tag name="4" type="float"/><vocabulary-tag name="5" type="boolean"/><vocabulary-tag name="6" type="utc-date"/>)"
      R"(<vocabulary-tag name="7" type="utc-timestamp"/><vocabulary-tag name="8" type="utc-time-only"/><vocabulary-tag name="1" type="integer"/>)"));
  ASSERT_TRUE(typed.status.has_value());
  EXPECT_EQ(typed.reader->entries.size(), 9u) << (cfb_warnings().empty() ? "" : "warned");
  // Both declarations of tag 1 stay in entries, which makes nine. The index points at position 8,
  // the last one.
  EXPECT_EQ(typed.reader->tag_index.at(1), 8u);
}

TEST(FixVivevaDocument, GrammarEdgesWarnAndLeaveTheMemberOut) {
  // This string hides the helper function vocabulary() for the rest of the test, so entries cannot
  // be looked up through it here.
  std::string vocabulary =
      R"(<vocabulary-tag name="453" alt="NoPartyIDs" type="string"/><vocabulary-tag name="448" alt="PartyID"/>)"
      R"(<vocabulary-tag name="1" alt="Parties"/><vocabulary-tag name="55" alt="Symbol"/>)";
  auto binding = [](std::string grammar) { return "<grammar-binding type=\"D\"><grammar>" + grammar + "</grammar></grammar-binding>"; };
  // Builds 33 grammars inside the binding's own, each opening with the counter 453, which goes
  // past the limit of 32. The expected outcome is a single warning with the outermost group kept.
  std::string deep;
  for (int i = 0; i < 33; ++i) deep += "<grammar><tag-constraint name=\"453\"/>";
  deep += "<tag-constraint name=\"448\"/>";
  for (int i = 0; i < 33; ++i) deep += "</grammar>";
  struct Case {
    std::string grammar;
    // The names expected in the message, in order, with the refused member left out and its
    // neighbours kept.
    std::vector<std::string> members;
    // A piece of the one warning, empty for none.
    std::string warning;
  };
  // An empty grammar as the whole message is fine and gives a root without members, whereas an
  // empty nested grammar warns, as it has no counter. Groups without a usable rg-name are named
  // after their counter with "grp" added: nopartyids gives nopartyidsgrp.
  const Case cases[] = {
      {"", {}, ""},
      {R"(<tag-constraint name="55"/><grammar/>)", {"symbol"}, "expected a nested grammar with a counter, got an empty one in message \"D\""},
      {R"(<tag-constraint name="9"/><tag-constraint name="55"/>)", {"symbol"},
       "expected a tag this file's vocabulary declares, got tag 9 in message \"D\" in \"<tag-constraint name=\\\"9\\\">\""},
      {R"(<tag-constraint name="55"><v domain="all"/></tag-constraint>)", {"symbol"}, "expected a domain of all-values or ranges, got \"all\""},
      // The group name meets the field "parties": it gains "grp".
      {R"(<grammar rg-name="Parties"><tag-constraint name="453"/><tag-constraint name="448"/></grammar>)",
       {"nopartyids", "partiesgrp"}, ""},
      {R"(<grammar rg-name=" Parties "><tag-constraint name="453"/><tag-constraint name="448"/></grammar>)",
       {"nopartyids", "partiesgrp"}, ""},
      // A blank rg-name names nothing: the counter's own name stands in.
      {R"(<grammar rg-name=" "><tag-constraint name="453"/><tag-constraint name="448"/></grammar>)",
       {"nopartyids", "nopartyidsgrp"}, ""},
      {R"(<grammar><tag-constraint name="453"/><tag-constraint name="448"/><tag-constraint name="448"/></grammar><tag-constraint name="55"/>)",
       {"symbol"}, "group \"nopartyids\" in message \"D\": "},
      {deep, {"nopartyids", "nopartyidsgrp"}, "expected a grammar nested at most 32 deep, got a deeper one in message \"D\""},
      // A group opening with another group has no counter of its own: neither is kept.
      {R"(<grammar><grammar><tag-constraint name="453"/><tag-constraint name="448"/></grammar><tag-constraint name="1"/></grammar><tag-constraint name="55"/>)",
       {"symbol"},
       "expected a nested grammar opening with its counter, got one opening with the group \"nopartyidsgrp\" in message \"D\""},
  };
  for (const Case& c : cases) {
    (void)cfb_warnings();
    Read read = read_document(wrap_vocabulary(vocabulary, binding(c.grammar)));
    ASSERT_TRUE(read.status.has_value()) << read.status.error().message();
    // Asserted before roots[0] is used. A refused member does not cost the message its root.
    ASSERT_EQ(read.reader->roots.size(), 1u);
    std::vector<std::string> members;
    for (const Field& member : read.reader->roots[0].dtype().struct_fields()) members.push_back(member.name().to_string());
    // Cut to 200 characters because the nested case is very long.
    EXPECT_EQ(members, c.members) << c.grammar.substr(0, 200);
    std::vector<std::string> warnings = cfb_warnings();
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? "" : warnings[0]);
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.grammar.substr(0, 200);
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
      // Every one is a markup warning placed where the reader stood.
      EXPECT_TRUE(warnings[0].starts_with("invalid cfb expression at byte ")) << warnings[0];
      // Byte 0 would mean that the reader's position did not reach the warning.
      EXPECT_FALSE(warnings[0].starts_with("invalid cfb expression at byte 0:")) << warnings[0];
    }
  }
}

TEST(FixVivevaDocument, ClashingNamesTakeTheirTags) {
  // Price and price become the same name once lowercased, and 9000 has an alt text that reads as
  // the number of another declared tag. Px clashes with nothing and serves as the control.
  Read two = read_document(wrap_vocabulary(
      R"(<vocabulary-tag name="44" alt="Price"/><vocabulary-tag name="6" alt="price"/><vocabulary-tag name="9000" alt="55"/>)"
      R"(<vocabulary-tag name="55" alt="55"/><vocabulary-tag name="7" alt="Px"/>)"));
  ASSERT_TRUE(two.status.has_value());
  const CfbReader& r = *two.reader;
  // Both holders of a shared name fall back to their tag numbers. Tag 44 is named "44", keeps
  // "price" as its display and lists 6 under tags, while 6 lists 44 in return.
  EXPECT_EQ(vocabulary(r, 44)->field.name().view(), "44");
  EXPECT_EQ(meta(vocabulary(r, 44)->field, "display"), "price");
  EXPECT_EQ(entry(vocabulary(r, 44)->field, "tags"), "[6]");
  EXPECT_EQ(entry(vocabulary(r, 6)->field, "tags"), "[44]");
  EXPECT_EQ(vocabulary(r, 9000)->field.name().view(), "9000") << "a name that is another tag's number";
  EXPECT_EQ(vocabulary(r, 55)->field.name().view(), "55") << "its own number is left alone";
  EXPECT_EQ(vocabulary(r, 7)->field.name().view(), "px");

  // A, a and A_ count as one name, since letter case and the underscore are ignored.
  Read three = read_document(wrap_vocabulary(
      R"(<vocabulary-tag name="1" alt="A"/><vocabulary-tag name="2" alt="a"/><vocabulary-tag name="3" alt="A_"/>)"));
  ASSERT_TRUE(three.status.has_value());
  // With two holders each could point at the other. With three the numbers are still used as
  // names, but no cross reference is written.
  for (int32_t tag : {1, 2, 3}) {
    EXPECT_EQ(vocabulary(*three.reader, tag)->field.name().view(), std::to_string(tag));
    EXPECT_EQ(entry(vocabulary(*three.reader, tag)->field, "tags"), "<absent>") << "three holders name no other tag";
  }
}

TEST(FixVivevaDocument, MapsResolveByDisplayThenLooseName) {
  (void)cfb_warnings();
  // PX_VAL matches "Px Val" by loose name alone and q matches by display, while zz matches no tag
  // and "same" matches two. The four maps thus cover both ways to resolve and both ways to fail.
  Read read = read_document(wrap_vocabulary(
      R"(<vocabulary-tag name="44" alt="Px Val"/><vocabulary-tag name="46" alt="q"/>)"
      R"(<vocabulary-tag name="47" alt="same"/><vocabulary-tag name="48" alt="same"/>)",
      R"(<maps><map name="PX_VAL"><entry key="One" value="1"/></map><map name="zz"><entry key="a" value="b"/></map>)"
      R"(<map name="same"><entry key="1" value="x"/></map>)"
      R"(<map name="q"><entry key="1" value="Dup"/><entry key="2" value="dup"/><entry key="1" value="Uno"/></map></maps>)"));
  ASSERT_TRUE(read.status.has_value());
  // By loose name: "value" is the code.
  const auto& loose = vocabulary(*read.reader, 44)->codes;
  // Key and value swap roles between the two ways: here the entry key="One" value="1" gives the
  // code 1 named One.
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_EQ(loose[0].value.view(), "1");
  EXPECT_EQ(loose[0].name.view(), "One");
  // By display: "key" is the code; a spelling already answered is skipped,
  // a second spelling of a held code is its alias.
  const auto& shown = vocabulary(*read.reader, 46)->codes;
  // Entry by entry: 1 takes the name Dup, 2 is skipped because "dup" already answers for 1, and
  // Uno joins code 1 as an alias. One code remains.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].name.view(), "Dup");
  ASSERT_EQ(shown[0].aliases.size(), 1u);
  EXPECT_EQ(shown[0].aliases[0].view(), "Uno");
  EXPECT_TRUE(vocabulary(*read.reader, 47)->codes.empty()) << "a name two tags answer resolves nothing";
  EXPECT_TRUE(cfb_warnings().empty()) << "an unresolved map is dropped silently";
}

// ---- The registry of one file -----------------------------------------------------------

TEST(FixVivevaRegistry, FoldsVocabularyAndMessagesUnderTheDialect) {
  (void)log::take_buffered();
  // The dialect is lowercased before it is written, so VenueA shows up as the branch venuea.
  auto read = fix::read_cfb_registry(kFixture, std::string_view("VenueA"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const fix::FixRegistry& registry = read->registry;
  const Field* side = registry.field_by_tag(54);
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(entry(*side, "branches"), "venuea");
  // A code set is named after its field with "codeset" added, so side refers to sidecodeset.
  EXPECT_EQ(entry(*side, "codeset"), "sidecodeset");
  ASSERT_NE(registry.find_codeset("sidecodeset"), nullptr);

  ASSERT_EQ(read->messages.size(), 2u);
  // The name comes from tag 35's code set: D is NewOrderSingle there, which is lowercased for the
  // definition. The code itself stays in the msgtype entry.
  EXPECT_EQ(read->messages[0].name().view(), "newordersingle");
  EXPECT_EQ(entry(read->messages[0], "msgtype"), "D");
  EXPECT_EQ(entry(read->messages[0], "branches"), "venuea");
  EXPECT_EQ(read->messages[1].name().view(), "executionreport");
  const Field* group = registry.find_definition(fix::DefinitionKind::Group, "parties");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(entry(*group, "branches"), "venuea");
  EXPECT_NE(registry.find_definition(fix::DefinitionKind::Component, "party"), nullptr);
  // Compares pointers: the lookup by message name and the lookup by definition name must reach the
  // same stored component.
  EXPECT_EQ(registry.find_msgtype("NewOrderSingle"), registry.find_definition(fix::DefinitionKind::Component, "newordersingle"));
  // The message's plain members refer to the registry's fields.
  const auto& members = read->messages[0].dtype().struct_fields();
  EXPECT_EQ(entry(members[0], "field"), "clordid");
  // Index 3 is the list, as the counter nopartyids stands before it at index 2. A list refers to
  // its definition by "group", a plain member by "field".
  EXPECT_EQ(entry(members[3], "group"), "parties");

  auto plain = fix::read_cfb_registry(kFixture, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  // Walks the registry's fields to show that no branch is written when no dialect is given.
  for (const Field* field : plain->registry.canonical_walk()) EXPECT_EQ(entry(*field, "branches"), "<absent>") << field->name().view();

  // Neither an empty dialect nor one with a comma can serve as a single branch, since branches are
  // joined by commas, as in "a,b". The document given is malformed, so an error about branches
  // shows that the dialect is checked before the text is parsed.
  for (std::string_view dialect : {std::string_view(""), std::string_view("a,b")}) {
    auto refused = fix::read_cfb_registry("<not even xml", dialect);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("FIX:branches"), std::string::npos) << refused.error().message();
  }
}

TEST(FixVivevaRegistry, AStoredRegistryKeepsTheGroupNamesItWasWrittenWith) {
  // A registry written when a group's entry was named "partiesitem" reads
  // back with that name. Folding the dictionary in again names the group's
  // entry "party": the two references conflict, and the fold is refused
  // with the registry left as it was.
  auto read = fix::read_cfb_registry(kFixture, std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  Result<std::string> written = fix::write_registry_json(read->registry);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  std::string stored = *written;
  // The quotes are part of the search, so longer names containing party are left alone, and 7 is
  // the length of "party" with its quotes. The search can resume at the same place because the
  // replacement does not match again.
  for (std::size_t at = stored.find("\"party\""); at != std::string::npos; at = stored.find("\"party\"", at))
    stored.replace(at, 7, "\"partiesitem\"");
  Result<fix::FixRegistry> old = fix::read_registry_json(stored);
  ASSERT_TRUE(old.has_value()) << old.error().message();
  // Confirms that the renamed text was read back as intended before the merge is tried.
  EXPECT_NE(old->find_definition(fix::DefinitionKind::Component, "partiesitem"), nullptr);
  EXPECT_EQ(old->find_definition(fix::DefinitionKind::Component, "party"), nullptr);
  const Field* group = old->find_definition(fix::DefinitionKind::Group, "parties");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(entry(*group, "component"), "partiesitem");
  // The stored group refers to partiesitem and the new one to party. The merge must choose neither
  // and report the conflict.
  auto merged = fix::merge_registries(*old, read->registry);
  ASSERT_FALSE(merged.has_value());
  EXPECT_TRUE(merged.error().message().starts_with(
      "invalid record value at parties.partiesitem: expected a reference to components partiesitem, the datatype"))
      << merged.error().message();
  EXPECT_NE(merged.error().message().find("stored for it, got a reference to components party, the datatype"),
            std::string::npos);
  // The target was passed by reference, so it is checked again after the failure: the old name is
  // still there and the new one was not added.
  EXPECT_NE(old->find_definition(fix::DefinitionKind::Component, "partiesitem"), nullptr);
  EXPECT_EQ(old->find_definition(fix::DefinitionKind::Component, "party"), nullptr);
}

TEST(FixVivevaRegistry, MessageNamesAndRepeatedGrammars) {
  // Builds a document whose listing becomes the map of tag 35, which is where message names come
  // from, followed by the given bindings.
  auto file = [](std::string listing, std::string bindings) {
    return wrap_vocabulary(R"(<vocabulary-tag name="35" alt="MsgType"/><vocabulary-tag name="55" alt="Symbol"/><vocabulary-tag name="1" alt="Account"/>)",
                           "<maps><map name=\"msgtype\">" + listing + "</map></maps>" + bindings);
  };
  std::string one = R"(<grammar-binding type="D"><grammar><tag-constraint name="55"/></grammar></grammar-binding>)";
  // The same type as `one` with a different member, so that the two grammars have something to
  // fold together.
  std::string other = R"(<grammar-binding type="D"><grammar><tag-constraint name="1"/></grammar></grammar-binding>)";
  // A type written with blanks around its code and a qualifier names the code alone.
  std::string padded = R"(<grammar-binding type="  D Inbound "><grammar><tag-constraint name="1"/></grammar></grammar-binding>)";
  struct Case {
    std::string listing;
    std::string bindings;
    // The expected names, one for each binding and not one for each definition.
    std::vector<std::string> names;
  };
  // A type whose name is missing, or contains a space or a hyphen, is called "message" plus its
  // code in hexadecimal: D is the byte 0x44, hence message44.
  const Case cases[] = {
      // The map is named by tag 35's display: "key" is the code.
      {R"(<entry key="D" value="NewOrderSingle"/>)", one, {"newordersingle"}},
      {R"(<entry key="D" value="New Order"/>)", one, {"message44"}},
      {R"(<entry key="D" value="New-Order"/>)", one, {"message44"}},
      {"", one, {"message44"}},
      // Two grammars for one type fold into one definition.
      {R"(<entry key="D" value="NewOrderSingle"/>)", one + other, {"newordersingle", "newordersingle"}},
      {R"(<entry key="D" value="NewOrderSingle"/>)", padded, {"newordersingle"}},
      {"", padded, {"message44"}},
      {R"(<entry key="D" value="NewOrderSingle"/>)", one + padded, {"newordersingle", "newordersingle"}},
  };
  for (const Case& c : cases) {
    (void)log::take_buffered();
    auto read = fix::read_cfb_registry(file(c.listing, c.bindings), std::nullopt);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    std::vector<std::string> names;
    // The list keeps an item per grammar, so two bindings for D show the same name twice even
    // though the registry holds one definition.
    for (const Field& message : read->messages) names.push_back(message.name().to_string());
    EXPECT_EQ(names, c.names) << c.listing;
    for (const Field& message : read->messages) {
      std::optional<Text> code = fix::fix_entry(message, "msgtype");
      ASSERT_TRUE(code.has_value()) << message.name().view();
      // Each case here binds type D. The padded spelling "  D Inbound " must also store the bare
      // code, without its blanks or qualifier.
      EXPECT_EQ(code->view(), "D") << c.bindings;
    }
  }
  // A code whose name a held component (a group's entry) already bears takes the hexadecimal name.
  (void)log::take_buffered();
  // The group Alphas has an entry named alpha, which is also what code 8 would be called. The
  // message gives way and takes its hexadecimal name: the character 8 is the byte 0x38, hence
  // message38.
  auto taken = fix::read_cfb_registry(
      file(R"(<entry key="D" value="NewOrderSingle"/><entry key="8" value="Alpha"/>)",
           R"(<grammar-binding type="D"><grammar><grammar rg-name="Alphas"><tag-constraint name="1"/><tag-constraint name="55"/></grammar></grammar></grammar-binding>)"
           R"(<grammar-binding type="8"><grammar><tag-constraint name="55"/></grammar></grammar-binding>)"),
      std::nullopt);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  ASSERT_EQ(taken->messages.size(), 2u);
  EXPECT_EQ(taken->messages[1].name().view(), "message38");
  std::vector<log::Record> records = log::take_buffered();
  // Counted over the full buffer and not through cfb_warnings, because the record has the level
  // Debug and would be filtered out.
  EXPECT_EQ(std::ranges::count_if(records, [](const log::Record& r) {
              return r.level == log::Level::Debug && r.message == "message type 8 takes message38: alpha names message type ";
            }), 1);

  auto folded = fix::read_cfb_registry(file(R"(<entry key="D" value="NewOrderSingle"/>)", one + other), std::nullopt);
  ASSERT_TRUE(folded.has_value());
  records = log::take_buffered();
  EXPECT_EQ(std::ranges::count_if(records, [](const log::Record& r) {
              return r.level == log::Level::Info && r.message == "folding another grammar for message type D into newordersingle";
            }), 1);
  const Field* message = folded->registry.find_definition(fix::DefinitionKind::Component, "newordersingle");
  ASSERT_NE(message, nullptr);
  // One grammar holds tag 55 and the other tag 1, so the folded definition has both.
  EXPECT_EQ(message->dtype().struct_fields().size(), 2u) << "the members are the union of both grammars";
}

// A message the registry refuses is left out whole: nothing it or its
// groups added stays behind, and the registry equals the one read without it.
TEST(FixVivevaRegistry, ARefusedMessageLeavesNothingBehind) {
  std::string vocabulary =
      R"(<vocabulary-tag name="55" alt="Symbol"/><vocabulary-tag name="453" alt="NoPartyIDs" type="integer"/>)"
      R"(<vocabulary-tag name="802" alt="NoSubs" type="integer"/><vocabulary-tag name="1000" alt="NoMore" type="integer"/>)"
      R"(<vocabulary-tag name="448" alt="PartyID"/><vocabulary-tag name="452" alt="PartyRole" type="integer"/>)"
      R"(<vocabulary-tag name="447" alt="PartySrc"/>)";
  std::string good = R"(<grammar-binding type="8"><grammar><tag-constraint name="55"/></grammar></grammar-binding>)";
  // One group name read three times with three member lists in one message:
  // the outermost reading conflicts with both the plain and the context name,
  // after the inner readings were filed.
  std::string triple =
      R"(<grammar><grammar rg-name="Parties"><tag-constraint name="453"/><tag-constraint name="448"/>)"
      R"(<grammar rg-name="Parties"><tag-constraint name="802"/><tag-constraint name="452"/>)"
      R"(<grammar rg-name="Parties"><tag-constraint name="1000"/><tag-constraint name="447"/>)"
      R"(</grammar></grammar></grammar></grammar>)";
  std::string refused_new = "<grammar-binding type=\"D\">" + triple + "</grammar-binding>";
  // The same as another grammar of a held message type: a fold into the held definition.
  std::string refused_fold = "<grammar-binding type=\"8\">" + triple + "</grammar-binding>";
  // Read from the same vocabulary and the same good message, so a difference from the registries
  // below can come only from the refused grammar.
  auto without = fix::read_cfb_registry(wrap_vocabulary(vocabulary, good), std::nullopt);
  ASSERT_TRUE(without.has_value());
  // The first grammar belongs to D, a type not held yet, and the second to 8, which `good` has
  // already filed. A new message and a fold must both be undone completely.
  for (const std::string& bad : {refused_new, refused_fold}) {
    (void)log::take_buffered();
    auto with = fix::read_cfb_registry(wrap_vocabulary(vocabulary, good + bad), std::nullopt);
    ASSERT_TRUE(with.has_value()) << with.error().message();
    std::vector<std::string> warnings = cfb_warnings();
    // This warning gives byte 0, unlike those raised while the markup is being read, which name a
    // later position.
    EXPECT_TRUE(any_contains(warnings, "invalid cfb expression at byte 0: message ")) << bad;
    EXPECT_TRUE(any_contains(warnings, "one VIveva definition per context")) << bad;
    // The good message is still delivered; the refused one does not stop the read.
    EXPECT_EQ(with->messages.size(), 1u);
    // Comparing whole registries also catches groups and entries that the inner readings filed
    // before the outermost one was refused.
    EXPECT_TRUE(with->registry == without->registry) << "the refused message left definitions behind: " << bad;
  }
}

TEST(FixVivevaRegistry, ARefusedFieldStillFilesItsCodeSet) {
  (void)log::take_buffered();
  // Two tags normalized to one name: the second one's alias claim is refused.
  auto read = fix::read_cfb_registry(
      wrap_vocabulary(R"(<vocabulary-tag name="11" alt="ClOrdID"/><vocabulary-tag name="12" alt="OrigID"/>)",
                      R"(<maps><map name="origid"><entry key="1" value="One"/></map></maps><normalization-binding>)"
                      R"(<tag-normalization tag-name="Ident"><mapping-expression><expression value="$11"/></mapping-expression></tag-normalization>)"
                      R"(<tag-normalization tag-name="Ident"><mapping-expression><expression value="$12"/></mapping-expression></tag-normalization>)"
                      R"(</normalization-binding>)"),
      std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  std::vector<std::string> warnings = cfb_warnings();
  // Ident is claimed by tag 11 first, so the claim of tag 12 is the one that fails.
  EXPECT_TRUE(any_contains(warnings, "tag 12 origid: ")) << (warnings.empty() ? "" : warnings[0]);
  // The refusal takes the whole field and not just the clashing alias.
  EXPECT_EQ(read->registry.field_by_tag(12), nullptr);
  // The code set of tag 12 is present all the same, although the field it was made for was
  // refused.
  EXPECT_NE(read->registry.find_codeset("origidcodeset"), nullptr);
}

// ---- Definitions per context ------------------------------------------------------------

Field tagged(std::string_view name, datatype::DataTypeKindTag kind, std::optional<int32_t> tag, bool nullable = true) {
  Field field = field::new_field(name, DataType::of(kind), nullable);
  // Without a tag the field carries no tag at all, which the last case of the next test relies on.
  if (tag) {
    EXPECT_TRUE(fix::set_fix_tag(field, *tag).has_value());
  }
  return field;
}

TEST(FixVivevaContext, OneDefinitionPerNameElseTheContextName) {
  // The plain fields are filed first because catalog_form refers members to the registry's
  // definitions by tag and type.
  fix::FixRegistry registry = fix::FixRegistry::make();
  ASSERT_TRUE(registry.insert_field(tagged("nopartyids", datatype::DataTypeKindTag::Int32, 453)).has_value());
  ASSERT_TRUE(registry.insert_field(tagged("partyid", datatype::DataTypeKindTag::Utf8String, 448)).has_value());
  ASSERT_TRUE(registry.insert_field(tagged("partyrole", datatype::DataTypeKindTag::Int32, 452)).has_value());
  ASSERT_TRUE(registry.insert_field(tagged("price", datatype::DataTypeKindTag::Float64, 44)).has_value());
  // Builds a group as a list whose entry is a non-nullable struct. Both bear the name Parties, so
  // the calls differ in their members alone, and the counter tag is set on the list.
  auto group = [&](std::vector<Field> members) {
    Field item = field::new_field("Parties", datatype::struct_datatype(std::move(members)), false);
    Field list = field::new_field("Parties", datatype::serie_datatype(datatype::DataTypeKindTag::Serie, item), true);
    EXPECT_TRUE(fix::set_fix_counter(list, 453).has_value());
    return list;
  };
  Field two = group({tagged("partyid", datatype::DataTypeKindTag::Utf8String, 448), tagged("partyrole", datatype::DataTypeKindTag::Int32, 452)});
  // The number of definitions before any group is filed; the counts below are relative to it.
  const std::size_t own = registry.catalog().definitions().size();
  auto first = fix::catalog_form(registry, two, "x");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto again = fix::catalog_form(registry, two, "x");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name().view(), "Parties");
  // Filing a group adds two definitions, the group and its entry. The second call finds them equal
  // and adds none.
  EXPECT_EQ(registry.catalog().definitions().size(), own + 2) << "read twice, stored once";

  Field three = group({tagged("partyid", datatype::DataTypeKindTag::Utf8String, 448), tagged("partyrole", datatype::DataTypeKindTag::Int32, 452),
                       tagged("price", datatype::DataTypeKindTag::Float64, 44)});
  auto second = fix::catalog_form(registry, three, "x");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Parties is already held with two members, so the three-member version is filed with the
  // context "x" added to its name. That brings two more definitions, own + 4 in all.
  EXPECT_EQ(second->name().view(), "Partiesx");
  EXPECT_EQ(entry(*second, "group"), "partiesx");
  EXPECT_EQ(entry(*second, "component"), "partiesx");
  EXPECT_EQ(registry.catalog().definitions().size(), own + 4);

  Field other = group({tagged("price", datatype::DataTypeKindTag::Float64, 44)});
  // Both names are now taken by other member lists, Parties with two members and Partiesx with
  // three. No further name is tried, so the call fails.
  auto third = fix::catalog_form(registry, other, "x");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(),
            "expected to create a one VIveva definition per context at \"Partiesx\", got an existing conflicting definitions");

  // Plain fields: the registry's definition of the tag and type, under the member's own name.
  auto price = fix::catalog_form(registry, tagged("Px", datatype::DataTypeKindTag::Float64, 44, false), "x");
  ASSERT_TRUE(price.has_value());
  // The member keeps its own name Px and its own nullability, and refers to the stored definition
  // price, found by tag 44 and the matching type.
  EXPECT_EQ(price->name().view(), "Px");
  EXPECT_FALSE(price->nullable());
  EXPECT_EQ(entry(*price, "field"), "price");
  // The tag matches but the type is Int64 where the registry has Float64, so the member is
  // returned without a reference.
  auto other_type = fix::catalog_form(registry, tagged("Px", datatype::DataTypeKindTag::Int64, 44), "x");
  ASSERT_TRUE(other_type.has_value());
  EXPECT_EQ(entry(*other_type, "field"), "<absent>");
  // Without a tag there is nothing to match price by, even though the type is the same.
  auto untagged = fix::catalog_form(registry, tagged("Px", datatype::DataTypeKindTag::Float64, std::nullopt), "x");
  ASSERT_TRUE(untagged.has_value());
  EXPECT_EQ(entry(*untagged, "field"), "<absent>");
}

// ---- Merging and ingest --------------------------------------------------------------------

IOBaseVariant local_folder(const testing_support::ScratchFolder& scratch) {
  auto url = local::location_of_path(scratch.dir.string() + "/");
  return IOBaseVariant(iobase::HandleKind::LocalFolder, std::make_unique<local::LocalFolder>(*url));
}

TEST(FixVivevaIngest, FilesFoldInUriOrderUnderOneStagedCopy) {
  testing_support::ScratchFolder scratch;
  std::string a = wrap_vocabulary(R"(<vocabulary-tag name="55" alt="Symbol"/>)");
  std::string b = wrap_vocabulary(R"(<vocabulary-tag name="55" alt="Symbol"/><vocabulary-tag name="1" alt="Account"/>)");
  // Written before a.xml, so the order in which files were made differs from the order in which
  // they must be folded.
  scratch.write("b.xml", b);
  scratch.write("a.xml", a);
  scratch.write("9lives.xml", wrap_vocabulary(R"(<vocabulary-tag name="7" alt="Seven"/>)"));
  // Does not match *.xml. If it were read it would raise the file count to four.
  scratch.write("notes.txt", "not a dictionary");
  IOBaseVariant folder = local_folder(scratch);

  fix::FixRegistry registry = fix::FixRegistry::make();
  auto counts = fix::add_cfb_files(registry, folder, "*.xml", std::nullopt);
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(counts->files, 3u);
  EXPECT_EQ(counts->added, 3u) << "7 from 9lives, 55 from a, 1 from b";
  // One for the second 55, plus two clocks for each of the three files: 1 + 6 = 7.
  EXPECT_EQ(counts->merged, 7u) << "55 again from b, and each file's two standard clocks";
  EXPECT_EQ(entry(*registry.field_by_tag(55), "branches"), "a,b") << "each file's stem is its dialect";
  EXPECT_EQ(entry(*registry.field_by_tag(7), "branches"), "<absent>") << "a stem opening with a digit stamps nothing";

  fix::FixRegistry untouched = fix::FixRegistry::make();
  auto none = fix::add_cfb_files(untouched, folder, "*.none", std::nullopt);
  ASSERT_TRUE(none.has_value());
  // A pattern that matches no file is a success with zero counts, not an error.
  EXPECT_EQ(none->files + none->added + none->merged, 0u);
  EXPECT_TRUE(untouched == fix::FixRegistry::make());

  // Never closed, so reading it fails. It sorts after the other files, which means that they have
  // been folded by the time the error appears.
  scratch.write("c.xml", "<c><vocabulary>");
  fix::FixRegistry kept = fix::FixRegistry::make();
  auto failed = fix::add_cfb_files(kept, folder, "*.xml", std::string_view("v"));
  ASSERT_FALSE(failed.has_value());
  // The error names the file at fault, which matters when a whole folder is read at once.
  EXPECT_NE(failed.error().message().find("c.xml"), std::string::npos) << failed.error().message();
  EXPECT_TRUE(kept == fix::FixRegistry::make()) << "nothing of the files before it is kept";

  auto file = local::LocalFile::from_path(scratch.path("b.xml"));
  ASSERT_TRUE(file.has_value());
  IOBaseVariant handle(iobase::HandleKind::LocalFile, std::move(*file));
  fix::FixRegistry single = fix::FixRegistry::make();
  // With no dialect given, a single file takes its stem as well, so b.xml stamps the branch b.
  auto one = fix::add_cfb_file(single, handle, std::nullopt);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->added, 2u);
  EXPECT_EQ(entry(*single.field_by_tag(1), "branches"), "b");
}

TEST(FixVivevaIngest, MergingRegistriesFoldsCodeSetsFieldsAndDefinitions) {
  auto left = fix::read_cfb_registry(kFixture, std::string_view("left"));
  // The right file's order message also carries the party id.
  std::string right_text(kFixture);
  // 27 is the length of the constraint being replaced. It is put back with one for tag 448 behind
  // it, so the right message has everything the left has and one member more.
  right_text.replace(right_text.find(R"(<tag-constraint name="38"/>)"), 27, R"(<tag-constraint name="38"/><tag-constraint name="448"/>)");
  auto right = fix::read_cfb_registry(right_text, std::string_view("right"));
  ASSERT_TRUE(left.has_value() && right.has_value());
  // A copy, so that the left registry stays as it was for the comparisons and the second merge
  // below.
  fix::FixRegistry merged = left->registry;
  auto counts = fix::merge_registries(merged, right->registry);
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  // Both files define the same names, so nothing is new. The extra member changes an existing
  // message and counts as a merge.
  EXPECT_EQ(counts->added, 0u);
  EXPECT_GT(counts->merged, 0u);
  EXPECT_EQ(entry(*merged.field_by_tag(11), "branches"), "left,right");
  EXPECT_EQ(*merged.find_codeset("sidecodeset"), *left->registry.find_codeset("sidecodeset")) << "byte-equal sets stay";
  EXPECT_EQ(entry(*merged.find_definition(fix::DefinitionKind::Group, "parties"), "branches"), "left,right");
  const Field* order = merged.find_definition(fix::DefinitionKind::Component, "newordersingle");
  ASSERT_NE(order, nullptr);
  // Five members from the left and partyid from the right, which is appended at index 5.
  ASSERT_EQ(order->dtype().struct_fields().size(), 6u) << "the members of both grammars";
  // This member came from the right file alone, yet it shows both branches because they are taken
  // from the definition it refers to.
  EXPECT_EQ(entry(order->dtype().struct_fields()[5], "branches"), "left,right") << "and every occurrence follows its definition";

  fix::FixRegistry fresh = fix::FixRegistry::make();
  // Into an empty registry each definition has to be added, which works only if fields and entries
  // go in before the messages and groups that refer to them.
  ASSERT_TRUE(fix::merge_registries(fresh, left->registry).has_value());
  EXPECT_NE(fresh.find_definition(fix::DefinitionKind::Component, "newordersingle"), nullptr)
      << "definitions arrive after what they refer to";
}

}  // namespace
