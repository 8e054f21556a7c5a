/*
 * Checks that a message gains the values its stated fields imply, by rules kept as expression text
 * in each field's FIX:derivation entry. A registry that holds the standard set unchanged is
 * recognised and served by built-in rules; any other has its expressions evaluated. One table of
 * cases is run through both ways, so they must give the same answers. The last test uses small
 * registries of its own to cover chains, refused values and an expression that names an unknown
 * field.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fix_registry_fixture.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/derivations.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/scalar/render.h"

namespace {

using namespace kestrum;
using fix_testing::group;
using fix_testing::scalar;

// A row holds no derivation; the text is fetched by tag when the registry is built.
struct Standard {
  const char* name;
  int32_t tag;
  const char* dtype;
};

// The standard field set, each target carrying its standard derivation.
std::shared_ptr<fix::FixRegistry> standard_registry(int32_t altered = 0) {
  // The altered tag gets one extra space in its derivation. The default 0 matches no row, so it
  // leaves the whole set standard.
  static const Standard kFields[] = {
      {"avgpx", 6, "decimal128(38, 18)"}, {"cumqty", 14, "decimal128(38, 18)"}, {"currency", 15, "ccy"},
      {"securityidsource", 22, "utf8"}, {"lastpx", 31, "decimal128(38, 18)"}, {"lastqty", 32, "decimal128(38, 18)"},
      {"msgtype", 35, "utf8"}, {"orderqty", 38, "decimal128(38, 18)"}, {"ordstatus", 39, "utf8"},
      {"possdupflag", 43, "boolean"}, {"securityid", 48, "utf8"}, {"sendingtime", 52, "timestamp[ns, UTC]"},
      {"symbol", 55, "utf8"}, {"timeinforce", 59, "utf8"}, {"cxlqty", 84, "decimal128(38, 18)"},
      {"settlcurramt", 119, "decimal128(38, 18)"}, {"settlcurrency", 120, "ccy"},
      {"origsendingtime", 122, "timestamp[ns, UTC]"}, {"bidpx", 132, "decimal128(38, 18)"},
      {"offerpx", 133, "decimal128(38, 18)"}, {"exectype", 150, "utf8"}, {"leavesqty", 151, "decimal128(38, 18)"},
      {"settlcurrfxrate", 155, "float64"}, {"securitytype", 167, "utf8"}, {"bidspotrate", 188, "decimal128(38, 18)"},
      {"bidforwardpoints", 189, "decimal128(38, 18)"}, {"offerspotrate", 190, "decimal128(38, 18)"},
      {"offerforwardpoints", 191, "decimal128(38, 18)"}, {"lastspotrate", 194, "decimal128(38, 18)"},
      {"lastforwardpoints", 195, "decimal128(38, 18)"}, {"putorcall", 201, "int32"}, {"pegoffsetvalue", 211, "float64"},
      {"contractmultiplier", 231, "float64"}, {"grosstradeamt", 381, "decimal128(38, 18)"},
      {"nosecurityaltid", 454, "int32"}, {"securityaltid", 455, "utf8"}, {"securityaltidsource", 456, "utf8"},
      {"product", 460, "int32"}, {"cficode", 461, "utf8"}, {"countryofissue", 470, "country"},
      {"peggedprice", 839, "decimal128(38, 18)"}, {"minpriceincrement", 969, "float64"},
      {"peggedrefprice", 1095, "decimal128(38, 18)"}, {"minpriceincrementamount", 1146, "decimal128(38, 18)"},
      {"tradingunitperiodmultiplier", 2353, "int32"}, {"totaltradeqty", 2367, "decimal128(38, 18)"},
      {"lastmultipliedqty", 2368, "decimal128(38, 18)"}, {"totalgrosstradeamt", 2369, "decimal128(38, 18)"},
      {"totaltrademultipliedqty", 2370, "decimal128(38, 18)"}, {"currencycodesource", 2897, "utf8"},
      {"symbolpositionnumber", 2957, "int32"},
  };
  auto registry = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make_unseeded());
  for (const Standard& f : kFields) {
    std::string tag = std::to_string(f.tag);
    Field field = scalar(f.name, f.dtype, {{"FIX:tag", tag.c_str()}});
    std::string text = fix::standard_derivation_text(f.tag);
    if (f.tag == altered) text += " ";
    // Fields without a standard derivation, which give an empty text, get no entry at all.
    if (!text.empty()) { EXPECT_TRUE(field::set_metadata_entry(field, "FIX:derivation", text).has_value()) << f.name; }
    auto inserted = registry->insert_field(std::move(field));
    // The error is read only if the check fails, since gtest evaluates the streamed text only
    // then. On success there is no error to read.
    EXPECT_TRUE(inserted.has_value()) << f.name << ": " << inserted.error().message();
  }
  // The members repeat tags 455, 456 and 2957 of the table above, now as one entry of a group
  // counted by 454. Cases such as 454=1|455=AAPL|456=8 need it for their entries to be read as a
  // group.
  Field alts = group("secaltids",
                     {scalar("securityaltid", "utf8", {{"FIX:tag", "455"}}),
                      scalar("securityaltidsource", "utf8", {{"FIX:tag", "456"}}),
                      scalar("symbolpositionnumber", "int32", {{"FIX:tag", "2957"}})},
                     {{"FIX:counter", "454"}});
  auto added = registry->add_definition(fix::DefinitionKind::Group, std::move(alts));
  EXPECT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(registry->seed_standard_clocks().has_value());
  return registry;
}

std::string text_of(const std::optional<Scalar>& v) {
  if (!v) return "<none>";
  if (std::optional<std::string_view> t = scalar::scalar_text(*v)) return std::string(*t);
  return scalar::scalar_payload_display(*v).value_or("<value>");
}

// The line is parsed as given, without a header or trailer being added, so the cases can start at
// 35=.
fix::FixMsg read(const fix::CodecOptions& codec, std::string line) {
  auto reading = fix::parse_line(codec, line);
  EXPECT_TRUE(reading.has_value()) << line;
  auto message = reading->next();
  // The error is asked for only when a message came back and failed; with no message at all there
  // is nothing to ask.
  EXPECT_TRUE(message && message->has_value()) << line << ": " << (message && !*message ? (*message).error().message() : "");
  return std::move(**message);
}

TEST(FixDerivations, TheStandardSetIsRecognisedOnlyWhole) {
  EXPECT_TRUE(fix::has_standard_derivations(*standard_registry()));
  EXPECT_FALSE(fix::has_standard_derivations(*standard_registry(59))) << "one space more is another derivation";
  // The standard clocks are UTC nanosecond timestamps: another unit or a
  // naive timestamp is another field set.
  for (const char* clock : {"timestamp[us, UTC]", "timestamp[ns]"}) {
    auto other = standard_registry();
    std::string text = fix::standard_derivation_text(122);
    // Inserting tag 122 again replaces the field already there. Its derivation is still the
    // standard text, so the type alone must be what makes the set another one.
    ASSERT_TRUE(other->insert_field(scalar("origsendingtime", clock, {{"FIX:tag", "122"}, {"FIX:derivation", text.c_str()}}))
                    .has_value()) << clock;
    EXPECT_FALSE(fix::has_standard_derivations(*other)) << clock;
  }
  EXPECT_TRUE(fix::standard_derivation_text(167).starts_with("case when cficode ilike 'ES%' then 'CS'"));
  // The lengths stand in for the full texts, so adding or losing a single character shows here. A
  // deliberate change to one of these texts needs its number changed too.
  EXPECT_EQ(fix::standard_derivation_text(470).size(), 1858u);
  EXPECT_EQ(fix::standard_derivation_text(167).size(), 923u);
  EXPECT_EQ(fix::standard_derivation_text(460).size(), 1543u);
  EXPECT_EQ(fix::standard_derivation_text(461).size(), 2258u);
}

// The expected text is in the form text_of gives, so decimals need all their places.
struct Case {
  std::string line;
  int32_t tag;
  std::string expected;
};

const std::vector<Case>& derivation_cases() {
  // Each row gives a line, the tag to look at and its value after reading. Quantities and prices
  // are plain sums and products: 100 - 40 = 60 for tag 14, 1.1 + 0.0025 = 1.1025 for tag 31, 10 *
  // 2.5 = 25 for tag 381. Classifications ignore case, so 461=es gives CS, and an unknown 167=ZZZ
  // leaves tag 460 to be settled by the CFI code.
  static const std::vector<Case> cases = {
      {"35=8|38=100|151=40|", 14, "60.000000000000000000"},
      {"35=8|38=100|14=100|32=100|31=10.5|", 6, "10.500000000000000000"},
      {"35=8|38=100|14=100|32=0|31=10.5|", 6, "<none>"},
      {"35=D|", 59, "0"},
      {"35=A|", 59, "<none>"},
      {"35=8|150=F|151=0|", 39, "2"},
      {"35=8|150=F|151=5|14=0|", 39, "<none>"},
      {"35=8|150=I|", 39, "<none>"},
      {"35=8|150=4|", 39, "4"},
      {"35=W|461=es|", 167, "CS"},
      {"35=W|461=es|", 460, "5"},
      {"35=W|167=opt|201=0|", 461, "OPXXXX"},
      {"35=W|167=opt|", 461, "OXXXXX"},
      {"35=W|167=FXNDF|", 460, "4"},
      {"35=W|167=FXNDF|", 461, "<none>"},
      {"35=W|167=ZZZ|461=LRXXXX|", 460, "13"},
      {"35=W|48=US0378331005|", 22, "4"},
      {"35=W|48=US0378331005|", 470, "US"},
      {"35=W|48=XS0000000009|22=4|", 470, "<none>"},
      {"35=W|454=1|455=US0378331005|456=4|", 48, "US0378331005"},
      {"35=W|454=1|455=US0378331005|456=4|", 22, "4"},
      {"35=W|454=1|455=AAPL|456=8|", 55, "AAPL"},
      {"35=8|194=1.1|195=0.0025|", 31, "1.102500000000000000"},
      {"35=S|188=1.1|189=0.001|190=1.2|191=0.002|", 132, "1.101000000000000000"},
      {"35=S|188=1.1|189=0.001|190=1.2|191=0.002|", 133, "1.202000000000000000"},
      {"35=8|32=10|31=2.5|", 381, "25.000000000000000000"},
      {"35=8|15=EUR|", 2897, "6"},
      {"35=8|15=EUR|", 120, "EUR"},
      {"35=8|43=Y|52=20240131-12:00:00.000|", 122, "1706702400000000000 ns"},
      {"35=8|43=N|52=20240131-12:00:00.000|", 122, "<none>"},
      {"35=8|381=100|155=NaN|", 119, "<none>"},
      {"35=8|381=100|155=1.5|", 119, "150.000000000000000000"},
      {"35=8|1095=10|211=0.25|", 839, "10.250000000000000000"},
      // A float beyond the digits of the decimal it is cast to casts to
      // nothing, and so does a product it takes part in, even with zero.
      {"35=8|32=0|231=1000000000000000000000000000000|", 2368, "<none>"},
      // A whole-number result lands in a decimal field as that number.
      {"35=8|39=2|", 151, "0.000000000000000000"},
      {"35=9|39=C|38=10|", 151, "0.000000000000000000"},
  };
  return cases;
}

TEST(FixDerivations, MessagesGainWhatTheyImply) {
  fix::CodecOptions codec = fix::new_codec_options(standard_registry());
  // Makes sure the cases below run through the built-in rules and not through evaluated
  // expressions.
  ASSERT_TRUE(codec.standard_derivations);
  for (const Case& c : derivation_cases()) {
    fix::FixMsg msg = read(codec, c.line);
    std::string got = text_of(msg.get_by_tag(c.tag));
    EXPECT_EQ(got, c.expected) << c.line << " tag " << c.tag;
  }
}

TEST(FixDerivations, AStatedValueIsNeverReplaced) {
  fix::CodecOptions codec = fix::new_codec_options(standard_registry());
  // From 100 and 40 tag 14 would be derived as 60, but the line states 7 and that stays.
  fix::FixMsg msg = read(codec, "35=8|38=100|151=40|14=7|59=1|");
  EXPECT_EQ(text_of(msg.get_by_tag(14)), "7.000000000000000000");
  EXPECT_EQ(text_of(msg.get_by_tag(59)), "1");
}

TEST(FixDerivations, AnotherRegistryEvaluatesItsExpressions) {
  // One space more in one text: the expressions themselves are evaluated,
  // and give what the built-in rules give.
  fix::CodecOptions codec = fix::new_codec_options(standard_registry(59));
  // The flag is off while a plan of derivations is present, which shows that the cases below go
  // the other way, through the expressions.
  EXPECT_FALSE(codec.standard_derivations);
  EXPECT_TRUE(codec.derivations);
  for (const Case& c : derivation_cases()) {
    fix::FixMsg msg = read(codec, c.line);
    EXPECT_EQ(text_of(msg.get_by_tag(c.tag)), c.expected) << c.line << " tag " << c.tag;
  }
}

TEST(FixDerivations, GenericSweepsAndRefusals) {
  // A chain: B from A, C from B, in sweeps; a stated target stays.
  auto registry = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make());
  auto add = [&](const char* name, const char* tag, const char* derivation) {
    Field f = scalar(name, "int64", {{"FIX:tag", tag}});
    if (derivation) {
      EXPECT_TRUE(field::set_metadata_entry(f, "FIX:derivation", derivation).has_value());
    }
    // An ASSERT in a lambda leaves only the lambda, so a failed insert is reported but the test
    // goes on.
    ASSERT_TRUE(registry->insert_field(std::move(f)).has_value());
  };
  // The field that depends on bbb is inserted before bbb itself, so the result must not rest on
  // the order of insertion.
  add("ccc", "9003", "bbb + 1");
  add("bbb", "9002", "aaa * 2");
  add("aaa", "9001", nullptr);
  add("ddd", "9004", "coalesce(aaa, 7)");
  fix::CodecOptions codec = fix::new_codec_options(registry);
  fix::FixMsg m = read(codec, "35=D|9001=5|");
  // From aaa = 5 follows bbb = 5 * 2 = 10, and from that ccc = 10 + 1 = 11. The fallback 7 of ddd
  // is not used because aaa is there.
  EXPECT_EQ(text_of(m.get_by_tag(9002)), "10");
  EXPECT_EQ(text_of(m.get_by_tag(9003)), "11");
  EXPECT_EQ(text_of(m.get_by_tag(9004)), "5");
  fix::FixMsg stated = read(codec, "35=D|9001=5|9002=1|");
  EXPECT_EQ(text_of(stated.get_by_tag(9002)), "1");
  // Worked from the stated 1 and not from the 10 that aaa would have given.
  EXPECT_EQ(text_of(stated.get_by_tag(9003)), "2");
  // Nothing stated: only a fallback (what the expression gives over no values).
  fix::FixMsg bare = read(codec, "35=D|");
  EXPECT_EQ(text_of(bare.get_by_tag(9004)), "7");
  // Arithmetic on a missing value gives no value, so bbb stays absent where ddd has its fallback.
  EXPECT_EQ(text_of(bare.get_by_tag(9002)), "<none>");

  // A derived value passes through its target's definition: an exact decimal
  // field reads a decimal text; a value the field refuses, or one the
  // expression cannot compute for this message, derives nothing and leaves
  // no anomaly behind.
  auto typed = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make());
  struct Target {
    const char* name;
    const char* tag;
    const char* dtype;
    const char* derivation;
    const char* expected;  // for the message stating aaa = 5
  };
  // With aaa = 5: the text 1.5 is read as a decimal; 5 * 1000 = 5000 does not fit int8, which ends
  // at 127; 100 / (5 - 5) divides by zero; and the text many is no int64.
  const Target targets[] = {
      {"half", "9010", "decimal128(38, 18)", "case when aaa > 0 then '1.5' end", "1.500000000000000000"},
      {"tiny", "9011", "int8", "aaa * 1000", "<none>"},
      {"ratio", "9012", "int64", "100 / (aaa - 5)", "<none>"},
      {"word", "9013", "int64", "case when aaa > 0 then 'many' end", "<none>"},
  };
  ASSERT_TRUE(typed->insert_field(scalar("aaa", "int64", {{"FIX:tag", "9001"}})).has_value());
  for (const Target& t : targets) {
    Field f = scalar(t.name, t.dtype, {{"FIX:tag", t.tag}, {"FIX:derivation", t.derivation}});
    ASSERT_TRUE(typed->insert_field(std::move(f)).has_value()) << t.name;
  }
  fix::CodecOptions typed_codec = fix::new_codec_options(typed);
  // One message serves all four targets, so a refused value must not keep the others from being
  // derived.
  fix::FixMsg five = read(typed_codec, "35=D|9001=5|");
  for (const Target& t : targets) EXPECT_EQ(text_of(five.get_by_tag(std::stoi(t.tag))), t.expected) << t.name;
  // Three of the four derivations fail on this message, yet none may be reported as an anomaly.
  // The first anomaly is read only when the check fails, that is when there is one.
  EXPECT_TRUE(five.anomalies().empty()) << five.anomalies().front().name << ": " << five.anomalies().front().reason;

  // A derivation reading a field the registry lacks makes no plan: every
  // message read against the registry fails with the plan's failure.
  auto broken = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make());
  ASSERT_TRUE(broken->insert_field(scalar("aaa", "int64", {{"FIX:tag", "9001"}})).has_value());
  Field f = scalar("eee", "int64", {{"FIX:tag", "9005"}, {"FIX:derivation", "nosuchfield + 1"}});
  // The insert succeeds although the expression names an unknown field, as the field is not
  // checked against the registry at this point.
  ASSERT_TRUE(broken->insert_field(std::move(f)).has_value());
  fix::CodecOptions bad = fix::new_codec_options(broken);
  // The second round makes sure the failure lasts: a later line must fail the same way and not
  // come through without its derivations.
  for (int round = 0; round < 2; ++round) {
    auto reading = fix::parse_line(bad, "35=D|9001=5|");
    // Parsing the line succeeds; the failure comes only with the message that next() gives.
    ASSERT_TRUE(reading.has_value());
    auto message = reading->next();
    ASSERT_TRUE(message && !message->has_value());
    // The whole wording is compared, including the field that holds the expression and the name it
    // could not find, so rewording the error means changing this text.
    EXPECT_EQ(message->error().message(),
              "invalid record value at eee: FIX:derivation reads `nosuchfield`, which names no field or group of the "
              "registry");
  }
}

}  // namespace
