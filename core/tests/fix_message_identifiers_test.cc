#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fix_registry_fixture.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/message_access.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/security_statement.h"
#include "kestrum/securityid/security_id.h"

namespace {

using namespace kestrum;
using fix_testing::scalar;

// Instrument identifiers with the alternative identifiers group, an account
// and a trader that state identifier-map keys.
const fix::CodecOptions& codec() {
  static const fix::CodecOptions options = [] {
    fix::FixRegistry r = fix::FixRegistry::make();
    const std::pair<const char*, const char*> fields[] = {{"MsgType", "35"},      {"SecurityIDSource", "22"},
                                                          {"SecurityID", "48"},   {"SecurityAltID", "455"},
                                                          {"SecurityAltIDSource", "456"}};
    for (auto [name, tag] : fields) fix_testing::must_insert(r, scalar(name, "utf8", {{"FIX:tag", tag}}));
    fix_testing::must_insert(r, scalar("NoSecurityAltID", "int32", {{"FIX:tag", "454"}}));
    fix_testing::must_insert(
        r, scalar("Account", "utf8", {{"FIX:tag", "1"}, {"FIX:idmap", R"([{"map":"accountids","key":"ACCOUNT"}])"}}));
    fix_testing::must_insert(
        r, scalar("SenderSubID", "utf8", {{"FIX:tag", "50"}, {"FIX:idmap", R"([{"map":"userids","key":"TRADER"}])"}}));
    fix_testing::must_insert(r, fix_testing::group("secaltids",
                                                   {scalar("securityaltid", "utf8", {{"FIX:tag", "455"}}),
                                                    scalar("securityaltidsource", "utf8", {{"FIX:tag", "456"}})},
                                                   {{"FIX:counter", "454"}}));
    return fix::new_codec_options(std::make_shared<const fix::FixRegistry>(std::move(r)));
  }();
  return options;
}

fix::FixMsg read(const std::string& line) {
  auto m = fix::parse_fix_line(codec(), line);
  EXPECT_TRUE(m.has_value()) << line << ": " << (m ? "" : m.error().message());
  return std::move(*m);
}

securityid::SecurityId id(const char* source, const char* code) {
  Result<securityid::SecurityId> made = securityid::build_security_id(source, code);
  EXPECT_TRUE(made.has_value()) << source << ":" << code;
  return *made;
}

std::string wire(const fix::FixMsg& m) {
  Result<std::string> bytes = m.into_bytes('|');
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::string();
}

std::map<std::string, std::string, std::less<>> ids(const fix::FixMsg& m) { return m.event().securityids; }

// A stated ISIN takes the place of a noted one: it is written into the
// fields, marked as stated, and the message no longer holds it as noted.
TEST(FixMessageIdentifiers, AStatedIdentifierReplacesANotedOne) {
  fix::FixMsg m = read("8=FIX.4.4|35=8|10=000|");
  EXPECT_TRUE(fix::note_security_id(m, id("ISIN", "US0378331005")));
  EXPECT_EQ(ids(m).at("ISIN"), "US0378331005");
  Result<bool> stated = fix::state_security_id(m, id("ISIN", "US5949181045"));
  ASSERT_TRUE(stated.has_value()) << stated.error().message();
  EXPECT_TRUE(*stated);
  EXPECT_EQ(ids(m).at("ISIN"), "US5949181045");
  EXPECT_NE(fix::MessageAccess::marks(m) & fix::kStatedIsin, 0);
  EXPECT_FALSE(fix::MessageAccess::noted(m).contains("ISIN"));
  // Settled again from its fields, the message keeps the stated code.
  fix::MessageAccess::settle(m);
  EXPECT_EQ(ids(m).at("ISIN"), "US5949181045");
}

// The first stated identifier of a source stands; a noted one never
// takes the place of a stated one.
TEST(FixMessageIdentifiers, TheFirstStatedIdentifierOfASourceStands) {
  fix::FixMsg m = read("8=FIX.4.4|35=8|10=000|");
  ASSERT_TRUE(fix::state_security_id(m, id("CUSIP", "037833100")).value_or(false));
  const std::string before = wire(m);
  Result<bool> again = fix::state_security_id(m, id("CUSIP", "594918104"));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_FALSE(fix::note_security_id(m, id("CUSIP", "594918104")));
  EXPECT_EQ(ids(m).at("CUSIP"), "037833100");
  EXPECT_EQ(wire(m), before);
}

// A noted identifier stands with the message across its settling until the
// content states its source.
TEST(FixMessageIdentifiers, ANotedIdentifierStandsUntilTheContentStatesItsSource) {
  fix::FixMsg m = read("8=FIX.4.4|35=8|10=000|");
  ASSERT_TRUE(fix::note_security_id(m, id("SEDOL", "0263494")));
  fix::MessageAccess::settle(m);
  EXPECT_EQ(ids(m).at("SEDOL"), "0263494");
  ASSERT_TRUE(m.set_by_tag(22, Scalar::string(Text::from_static("2"))).has_value());
  ASSERT_TRUE(m.set_by_tag(48, Scalar::string(Text::from_static("B0YBKJ7"))).has_value());
  EXPECT_EQ(ids(m).at("SEDOL"), "B0YBKJ7");
  EXPECT_FALSE(fix::MessageAccess::noted(m).contains("SEDOL"));
}

struct EntryCase {
  const char* label;
  const char* line;
  fix::IdMapName map;
  const char* key;
  const char* error;  // the refusal's text, or null
  bool added;
};

class IdentifierEntry : public ::testing::TestWithParam<EntryCase> {};

// An entry is written under the field that states its key, or refused at
// the map's path; a key the map holds keeps its identifier and writes
// nothing.
TEST_P(IdentifierEntry, IsWrittenUnderItsFieldOnce) {
  const EntryCase& c = GetParam();
  fix::FixMsg m = read(c.line);
  const std::string before = wire(m);
  Result<bool> set = fix::set_id_entry(m, c.map, c.key, "NEW-1");
  if (c.error != nullptr) {
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), c.error);
    EXPECT_EQ(wire(m), before);
    return;
  }
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(*set, c.added);
  if (!c.added) EXPECT_EQ(wire(m), before);
  else EXPECT_NE(wire(m).find("NEW-1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    FixMessage, IdentifierEntry,
    ::testing::Values(
        EntryCase{"AccountWritten", "8=FIX.4.4|35=D|10=000|", fix::IdMapName::AccountIds, "ACCOUNT", nullptr, true},
        EntryCase{"UserHeldWritesNothing", "8=FIX.4.4|35=D|50=T-7|10=000|", fix::IdMapName::UserIds, "TRADER",
                  nullptr, false},
        EntryCase{"AltKeyNoFieldStates", "8=FIX.4.4|35=D|10=000|", fix::IdMapName::AltIds, "ORDERID",
                  "invalid record value at $.altids.ORDERID: no FIX field states this key; it cannot be written",
                  false}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.label); });

}  // namespace
