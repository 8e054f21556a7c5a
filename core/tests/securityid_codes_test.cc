/*
 * Checks how security identifiers, order codes and CFI codes are read from text. Parsers such as
 * parse_cusip return a Result with the canonical text or a message, the check functions judge a
 * spelling as it stands, and code_from_text reaches the readers by kind. The side, state and
 * time-in-force readers give an optional instead, and parse_side and parse_state put an error
 * message in place of the empty answer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrum/security_code/cfi.h"
#include "kestrum/security_code/codes.h"
#include "kestrum/security_code/order_codes.h"

namespace kestrum::security_code {
namespace {

using namespace std::string_literals;

// The answer of a parser: the canonical text, or the whole error message.
std::string outcome(const Result<Text>& parsed) {
  // The leading = marks an accepted value, so one answer column can hold both values and error
  // messages without confusing them.
  return parsed ? "=" + parsed->to_string() : parsed.error().message();
}

TEST(SecurityCodes, ParsersAcceptCanonicalizeAndRefuseInOrder) {
  struct Case {
    Result<Text> (*parse)(std::string_view);
    // A std::string built with the s suffix keeps the NUL bytes inside. One literal below is split
    // after its \0, because with 56 directly behind it would be read as the octal escape \056.
    std::string text;
    std::string answer;  // "=" and the value, or the message
  };
  // Trailing NUL bytes are dropped, but one inside is refused, and a leading space is not trimmed.
  // Text that is too long fails the byte limit as an invalid record; text that is too short fails
  // the parser's own rule. Identifier letters are upper-cased before the check digit is tested,
  // yet the message quotes the input, as with xs12345-7896. Bloomberg text keeps its case.
  const Case cases[] = {
      {&parse_cusip, "123456782", "=123456782"},
      {&parse_cusip, "037833100", "=037833100"},
      {&parse_cusip, "123456783", "invalid cusip datatype: the check digit does not close the identifier, got \"123456783\""},
      {&parse_cusip, "12345678A", "invalid cusip datatype: expected a closing check digit, got \"12345678A\""},
      {&parse_cusip, "1234567*2",
       "invalid cusip datatype: expected eight alphanumerics before the check digit, got \"1234567*2\""},
      {&parse_cusip, "12345678", "invalid cusip datatype: expected nine characters, got \"12345678\""},
      {&parse_cusip, "", "invalid cusip datatype: expected nine characters, got \"\""},
      {&parse_cusip, "1234567a7", "=1234567A7"},
      {&parse_cusip, "123456782\0\0\0"s, "=123456782"},
      {&parse_cusip, "1234\0"s "56782", "invalid record value at $: expected ASCII text of at most 9 bytes with no NUL byte, got a NUL byte at 4"},
      {&parse_cusip, " 123456782", "invalid record value at $: expected ASCII text of at most 9 bytes, got 10 bytes"},
      {&parse_sedol, "1234563", "=1234563"},
      {&parse_sedol, "B123456", "=B123456"},
      {&parse_sedol, "b123456", "=B123456"},
      {&parse_sedol, "A123457", "=A123457"},
      {&parse_sedol, "B123457", "invalid sedol datatype: the check digit does not close the identifier, got \"B123457\""},
      {&parse_sedol, "B12345", "invalid sedol datatype: expected seven characters, got \"B12345\""},
      {&parse_sedol, "B1-3456", "invalid sedol datatype: expected six alphanumerics before the check digit, got \"B1-3456\""},
      {&parse_isin, "XS1234567896", "=XS1234567896"},
      {&parse_isin, "xs1234567896", "=XS1234567896"},
      {&parse_isin, "US0378331005", "=US0378331005"},
      {&parse_isin, "QQ0A1B2C3D40", "=QQ0A1B2C3D40"},
      {&parse_isin, "XS123456789", "invalid isin datatype: expected twelve characters, got \"XS123456789\""},
      {&parse_isin, "1S1234567896", "invalid isin datatype: expected a two-letter prefix, got \"1S1234567896\""},
      {&parse_isin, "XS1234567890", "invalid isin datatype: the check digit does not close the number, got \"XS1234567890\""},
      {&parse_isin, "QQ0A1B2C3D4X", "invalid isin datatype: expected a closing check digit, got \"QQ0A1B2C3D4X\""},
      {&parse_isin, "xs12345-7896",
       "invalid isin datatype: expected nine alphanumerics after the prefix, got \"xs12345-7896\""},
      {&parse_isin, "XS12345678961", "invalid record value at $: expected ASCII text of at most 12 bytes, got 13 bytes"},
      {&parse_figi, "BBG000000007", "=BBG000000007"},
      {&parse_figi, "bbg000blnnh6", "=BBG000BLNNH6"},
      {&parse_figi, "BSG000000007", "invalid figi datatype: expected a non-reserved prefix, got \"BSG000000007\""},
      {&parse_figi, "BAG000000007", "invalid figi datatype: expected a two-consonant prefix, got \"BAG000000007\""},
      {&parse_figi, "BBX000000007", "invalid figi datatype: expected G as the third character, got \"BBX000000007\""},
      {&parse_figi, "BBG0000ABCD3",
       "invalid figi datatype: expected eight consonants or digits after the prefix and G, got \"BBG0000ABCD3\""},
      {&parse_bloomberg, "aapl us equity", "=aapl us equity"},
      {&parse_bloomberg, "", "invalid bloomberg datatype: expected a securities identifier, got \"\""},
      {&parse_bloomberg, std::string(33, 'A'), "invalid record value at $: expected ASCII text of at most 32 bytes, got 33 bytes"},
  };
  for (const Case& c : cases) {
    Result<Text> parsed = c.parse(c.text);
    std::string got = outcome(parsed);
    if (c.answer.starts_with("invalid record")) {
      // The ASCII check words its own refusal; its kind and path are what matter here.
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_TRUE(got.starts_with("invalid record value at $")) << c.text << ": " << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.text;
    }
  }
}

TEST(SecurityCodes, ChecksJudgeTheCanonicalSpellingOnly) {
  // A lower-case letter passes the alphanumeric rule but has no value.
  EXPECT_EQ(check_cusip("1234567a7"), "the check digit does not close the identifier");
  // No value means the code holds. The first seven digits add up to 31, and A counts as 10,
  // doubled to 20, which adds 2; 33 needs 7 to reach a multiple of ten.
  EXPECT_EQ(check_cusip("1234567A7"), std::nullopt);
  EXPECT_EQ(check_isin("QQ0a1B2C3D40"), "the check digit does not close the number");
  EXPECT_FALSE(is_canonical_isin("QQ0a1B2C3D40"));
  EXPECT_FALSE(is_canonical_figi("bbg000blnnh6"));
  // Each second character is doubled and the digits of the product are added: 1+4+3+8+5+3+7+7 is
  // 38, so 2 closes it to 40. Seven characters, as below, give no digit.
  EXPECT_EQ(cusip_check_digit("12345678"), 2);
  EXPECT_EQ(cusip_check_digit("1234567"), std::nullopt);
  EXPECT_EQ(cusip_check_digit("1234567*"), std::nullopt);
  // Weights 1, 3, 1, 7, 3, 9 with B as 11 give 11+3+2+21+12+45 = 94, and 6 brings it to 100.
  EXPECT_EQ(sedol_check_digit("B12345"), 6);
  EXPECT_EQ(sedol_check_digit("b12345"), std::nullopt);
  // Letters become two digits each, U 30 and S 28, before the doubling runs from the right; the
  // sum is 45, hence 5.
  EXPECT_EQ(isin_check_digit("US037833100"), 5);
  EXPECT_EQ(isin_check_digit("us037833100"), std::nullopt);
}

TEST(SecurityCodes, EveryKindReadsThroughOneReader) {
  using scalar::ScalarKind;
  struct Case {
    ScalarKind kind;
    std::string text;
    std::optional<std::string> value;  // none: refused
  };
  // Limits differ by kind. State takes ten bytes of arbitrary text but not eleven, and Country may
  // be empty, while Bloomberg text of nothing but NUL bytes is refused. A side read by its name
  // gives back its code, SSHORTEX.
  const Case cases[] = {
      {ScalarKind::Country, "", ""},
      {ScalarKind::Country, "US\0"s, "US"},
      {ScalarKind::Country, "USA", std::nullopt},
      {ScalarKind::State, "whatever10", "whatever10"},
      {ScalarKind::State, "12345678901", std::nullopt},
      {ScalarKind::TimeInForce, "GTC", "GTC"},
      {ScalarKind::Side, "Sell Short Exempt", "SSHORTEX"},
      {ScalarKind::Side, "0", std::nullopt},
      {ScalarKind::IsinCode, "us0378331005", "US0378331005"},
      {ScalarKind::CusipCode, "123456783", std::nullopt},
      {ScalarKind::BloombergCode, "\0\0"s, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<scalar::Scalar> read = code_from_text(c.kind, c.text);
    ASSERT_EQ(read.has_value(), c.value.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(scalar::scalar_text(*read), *c.value) << c.text;
    }
  }
}

TEST(OrderCodes, SidesReadFromCodesNamesAndStoredValues) {
  // One-letter codes depend on case: H is 17 but h is refused. Longer names ignore case, spaces
  // and hyphens, but not an exclamation mark. Side 0 is reached by the name unknown and not by the
  // digit 0.
  const std::pair<std::string, std::optional<uint8_t>> cases[] = {
      {"BUY", 1}, {"1", 1}, {"buy", 1}, {"Buy", 1}, {"b-u-y", 1},
      {"SSHORTEX", 6}, {"6", 6}, {"Sell Short Exempt", 6}, {"sshortex", 6},
      {"As Defined", 11}, {"asdef", 11}, {"B", 11}, {"H", 17}, {"unknown", 0}, {"UNKNOWN", 0},
      {"0", std::nullopt}, {"h", std::nullopt}, {"I", std::nullopt}, {"", std::nullopt}, {"buy!", std::nullopt},
  };
  for (const auto& [text, side] : cases) EXPECT_EQ(side_from_text(text), side) << text;
  EXPECT_EQ(parse_side("0").error().message(),
            "invalid side datatype: expected a side code, name or stored value, got \"0\"");
  // Side(54) codes "1" to "9" then "A" to "H" name the sides in stored order.
  const std::string_view codes = "123456789ABCDEFGH";
  // Side s sits at position s - 1, so side 10 reads A. The loop starts at 1 because side 0 has no
  // one-character code.
  for (uint8_t s = 1; s < kSideCount; ++s) EXPECT_EQ(side_from_text(codes.substr(s - 1, 1)), s) << int(s);
}

TEST(OrderCodes, StatesReadFromCodesNamesAndStoredValues) {
  // A full code such as 20NEW matches only in its exact case, so 20new is refused, while names may
  // vary in case and separators.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"20NEW", "20NEW"}, {"0", "20NEW"}, {"New", "20NEW"}, {"new", "20NEW"},
      {"D", "20ACCEPTED"}, {"Accepted For Bidding", "20ACCEPTED"},
      {"Partially Filled", "40PARTFILL"}, {"part_fill", "40PARTFILL"}, {"1", "40PARTFILL"},
      {"Trade Has Been Released To Clearing", "80TRDRELS"}, {"L", "30TRIGGER"}, {"cancelled", "90CANCELED"},
      {"M", std::nullopt}, {"20new", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(state_from_text(text), code) << text;
  EXPECT_EQ(parse_state("M").error().message(),
            "invalid state datatype: expected a state code, name or stored value, got \"M\"");
}

TEST(OrderCodes, TimesInForceReadAsTheirCodes) {
  // A known name turns into its code; other short text such as GTC passes unchanged, and empty
  // text is accepted. Nine unknown characters are refused, yet a matched name may be longer, as
  // Good Till Cancel is.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"1", "1"}, {"Good Till Cancel", "1"}, {"good_till_cancel", "1"}, {"day", "0"}, {"C", "C"},
      {"GTC", "GTC"}, {"D", "D"}, {"", ""}, {"123456789", std::nullopt}, {"a\0b"s, std::nullopt},
      // A Kelvin sign is no "k": no name matches and the text is not ASCII.
      {"Fill Or Kill", "4"}, {"Fill Or \xe2\x84\xaaill", std::nullopt},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(time_in_force_from_text(text), code) << text;
}

TEST(Cfi, LookupClassifiesAgainstTheTable) {
  std::optional<CfiClass> shares = lookup_cfi_category("ESVUFR");
  ASSERT_TRUE(shares);
  EXPECT_EQ(shares->category->name, "Equities");
  EXPECT_EQ(shares->group->name, "Common/ordinary shares");
  // The length is given explicitly, so the four letters need no terminating NUL.
  EXPECT_EQ(std::string(shares->attributes.data(), 4), "VUFR");
  // X is accepted in the attribute places, but GXXXXX shows that it does not pass as a group.
  // KCXXXX is found while KCAXXX, with a letter in an attribute place, is not.
  for (const char* yes : {"ESXXXX", "KCXXXX", "DBFTFB", "OCASPS", "TIXXXX"}) EXPECT_TRUE(lookup_cfi_category(yes)) << yes;
  for (const char* no : {"ESZUFR", "esvufr", "ESVUF", "KCAXXX", "GXXXXX", "ZXXXXX", "EAXXXX"}) {
    EXPECT_FALSE(lookup_cfi_category(no)) << no;
  }
}

TEST(Cfi, MergeRefinesOneStatementWithAnother) {
  // Merging goes place by place over the attributes: X gives way to the other code's letter, and
  // two different letters cancel to X, as V against N does. A different group or category, or a
  // code the table does not know, gives no result.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"ESVXXR", "ESXUFX", "ESVUFR"},
      {"ESVUFR", "ESNUFR", "ESXUFR"},
      {"ESXXXX", "ESVUFR", "ESVUFR"},
      {"ESVUFR", "EPVRFR", std::nullopt},
      {"ESVUFR", "DBFTFB", std::nullopt},
      {"ESVUFR", "ESZUFR", std::nullopt},
  };
  for (const auto& [a, b, merged] : cases) EXPECT_EQ(merge_cfi_codes(a, b), merged) << a << " " << b;
  // Where the codes cannot be merged, or the first text is no CFI code at all, the first text
  // comes back unchanged.
  EXPECT_EQ(merge_cfi_text(Text::from_static("ESVUFR"), "ESXXXX").view(), "ESVUFR");
  EXPECT_EQ(merge_cfi_text(Text::from_static("ESVUFR"), "ESNUFR").view(), "ESXUFR");
  EXPECT_EQ(merge_cfi_text(Text::from_static("ESVUFR"), "EPXXXX").view(), "ESVUFR");
  EXPECT_EQ(merge_cfi_text(Text::from_static("SHARE"), "ESVUFR").view(), "SHARE");
}

}  // namespace
}  // namespace kestrum::security_code
