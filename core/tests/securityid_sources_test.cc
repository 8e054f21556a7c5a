/*
 * Tests reading security identifier sources and packing them with codes. parse_id_source turns
 * text into a canonical source name or an error, while source_from_field_name answers with an
 * empty optional where no source is named. build_security_id joins a source and a checked code
 * into one byte string, which id_source_text and id_code_text take apart again.
 * national_id_from_isin gives the same packed form from an ISIN alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrum/securityid/security_id.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/path.h"

namespace kestrum::securityid {
namespace {

using value::error_into_path_error;

// Puts "!" before a refusal, so it cannot pass for a source name and its message shows in the test
// output.
std::string read_source(std::string_view text) {
  Result<Text> source = parse_id_source(text);
  return source ? source->to_string() : "!" + source.error().message();
}

TEST(SecuritySources, SourcesReadFromCodesNamesAndSpellings) {
  // One-letter codes depend on case: "R" is the code for FIGI, while "r" is kept as a source of
  // its own, "R". Text that matches no known spelling is upper-cased, as "tickers" becomes
  // "TICKERS".
  const std::pair<std::string, std::string> cases[] = {
      {"4", "ISIN"}, {"isin", "ISIN"}, {"ISIN", "ISIN"}, {" Isin ", "ISIN"}, {"ISIN Number", "ISIN"},
      {"R", "FIGI"}, {"O", "REDPAIR"}, {"X", "DTI"}, {"Y", "Y"}, {"Z", "Z"}, {"r", "R"},
      {"Bloomberg Symbol", "BLOOMBERG"}, {"bbg symb", "BLOOMBERG"}, {"Reuters", "REUTERS"},
      {"tickers", "TICKERS"}, {"wertpapier", "WKN"}, {"Legal Entity Identifier", "LEI"},
  };
  for (const auto& [text, source] : cases) EXPECT_EQ(read_source(text), source) << text;
}

TEST(SecuritySources, RefusedSourcesNameWhatTheyFound) {
  const std::string ticker =
      "a ticker is the name a person knows an instrument by, not a security identifier source: state it through "
      "set_ticker";
  const std::string head = "expected a security identifier source of 1 to 32 ASCII bytes, got ";
  // Surrounding spaces are dropped before the length is judged, so three spaces are reported as
  // "". Byte positions count from 0, which puts the tab of "MY\tSRC" at 2.
  const std::pair<std::string, std::string> cases[] = {
      {"Ticker", ticker},
      {" ticker ", ticker},
      {"", head + "\"\""},
      {"   ", head + "\"\""},
      {std::string(33, 'Q'), head + "33 bytes"},
      {"MY\tSRC", head + "a control byte 0x09 at 2"},
      {"SRC\xc3\xa9", head + "a non-ASCII byte 0xC3 at 3"},
      // A Kelvin sign in place of the "k" of an alias spells no alias.
      {"Mar\xe2\x84\xaait Red Pair Clip", head + "a non-ASCII byte 0xE2 at 3"},
  };
  for (const auto& [text, reason] : cases) {
    Result<Text> source = parse_id_source(text);
    ASSERT_FALSE(source) << text;
    EXPECT_EQ(error_into_path_error(source.error()).reason, reason) << text;
    // The path repeats the text as given, spaces included.
    EXPECT_EQ(source.error().message(), "invalid record value at " + text + ": " + reason);
  }
}

TEST(SecuritySources, FieldNamesStandForSources) {
  // A leading "#" or "Security" and a trailing "code", "ID" or "Number" may surround the source.
  // What remains must name one: "SecurityID" leaves nothing, and "Underlying" is not an accepted
  // prefix.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"ISIN", "ISIN"}, {"#ISIN", "ISIN"}, {"isin_code", "ISIN"}, {"SecurityISIN", "ISIN"},
      {"Cusip-ID", "CUSIP"}, {"CUSIP Number", "CUSIP"}, {"FIGI", "FIGI"},
      {"SecurityID", std::nullopt}, {"LegSecurityID", std::nullopt}, {"UnderlyingISIN", std::nullopt},
      {"Symbol", std::nullopt}, {"Ticker", std::nullopt}, {"code", std::nullopt}, {"Security", std::nullopt},
      {"Markit RED Pair CLIP", "REDPAIR"}, {"Mar\xe2\x84\xaait RED Pair CLIP", std::nullopt},
  };
  for (const auto& [name, source] : cases) EXPECT_EQ(source_from_field_name(name), source) << name;
}

TEST(SecuritySources, SpellingTableIsSortedAndUnique) {
  auto table = id_source_spellings();
  ASSERT_EQ(table.size(), 58u);
  EXPECT_EQ(table.front().first, "bbgsymb");
  EXPECT_EQ(table.back().first, "wkn");
  // Strict less-than between neighbours proves order and uniqueness together, since a repeated
  // spelling would compare equal.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].first, table[i].first);
  EXPECT_EQ(lookup_source_alias("isinnumber"), "ISIN");
  EXPECT_EQ(lookup_source_alias("isin"), "ISIN");
  EXPECT_EQ(lookup_source_alias("ticker"), std::nullopt);
  for (int row = 1; row <= kSourceCount; ++row) {
    EXPECT_EQ(read_source(std::string(1, source_fix_code(row))), source_name(row));
    EXPECT_EQ(lookup_source_alias(string::ascii_lowercase(source_name(row))), source_name(row));
  }
}

TEST(SecuritySources, IdentifiersStoreTheSourceAndTheCheckedCode) {
  Result<SecurityId> isin = build_security_id("ISIN", " us1234567824 ");
  ASSERT_TRUE(isin) << isin.error().message();
  EXPECT_EQ(isin->stored().view(), std::string("\x04") + "US1234567824");
  EXPECT_EQ(id_source_text(*isin), "ISIN");
  EXPECT_EQ(id_code_text(*isin), "US1234567824");

  Result<SecurityId> wkn = build_security_id("WKN", "a1b2c3");
  ASSERT_TRUE(wkn);
  // The tag stays a separate literal because a hex escape takes in the hex digits that follow it,
  // here the whole of "A1B2C3".
  EXPECT_EQ(wkn->stored().view(), std::string("\x0b") + "A1B2C3");

  Result<SecurityId> custom = build_security_id("MYVENDOR", "X-1");
  ASSERT_TRUE(custom);
  // A custom source is marked by 0x7f, then the length of its name (0x08 for "MYVENDOR"), the name
  // and the code: 1 + 1 + 8 + 3 makes 13 bytes.
  EXPECT_EQ(custom->stored().view(), std::string("\x7f\x08") + "MYVENDORX-1");
  EXPECT_EQ(custom->stored().size(), 13u);
  EXPECT_EQ(id_source_text(*custom), "MYVENDOR");
  EXPECT_EQ(id_code_text(*custom), "X-1");
  EXPECT_LT(*isin, *custom);

  const std::tuple<const char*, const char*, const char*> refusals[] = {
      {"VALOR", "0123", "expected a VALOR code, got \"0123\", not one to nine digits without a leading zero"},
      {"WKN", "ABCDEI", "expected a WKN code, got \"ABCDEI\", not six of [0-9A-HJ-NP-Z]"},
      {"ISOCCY", "EURO", "expected a ISOCCY code, got 4 bytes, over the 3 the source allows"},
      {"LEI", "n/a", "expected a LEI code, got \"n/a\", which states nothing"},
      {"RIC", "A\x01", "expected a RIC code, got a control byte 0x01 at 1"},
  };
  for (const auto& [source, code, reason] : refusals) {
    Result<SecurityId> id = build_security_id(source, code);
    ASSERT_FALSE(id) << code;
    EXPECT_EQ(error_into_path_error(id.error()).reason, reason);
    EXPECT_EQ(id.error().message(), std::string("invalid record value at ") + source + ": " + reason);
  }
  // The code parsers' own refusals pass through.
  EXPECT_EQ(build_security_id("CUSIP", "123456783").error().message(),
            "invalid cusip datatype: the check digit does not close the identifier, got \"123456783\"");
}

TEST(SecuritySources, AnIsinImpliesItsNationalNumber) {
  // GB0012345632 loses its country, its check digit 2 and two padding zeros, which leaves
  // "1234563". The CH number loses all its leading zeros. US1234567825 fails on its check digit,
  // and lower case is refused here although build_security_id accepts it.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"US1234567824", "\x01" "123456782"},
      {"GB0012345632", "\x02" "1234563"},
      {"DE000A1B2C35", "\x0b" "A1B2C3"},
      {"CH0000123452", "\x0d" "12345"},
      {"FR0012345676", std::nullopt},
      {"US1234567825", std::nullopt},
      {"us1234567824", std::nullopt},
  };
  for (const auto& [isin, stored] : cases) {
    std::optional<SecurityId> id = national_id_from_isin(isin);
    // Once presence agrees, *stored holds a value whenever id does.
    ASSERT_EQ(id.has_value(), stored.has_value()) << isin;
    if (id) {
      EXPECT_EQ(id->stored().view(), *stored) << isin;
    }
  }
}

}  // namespace
}  // namespace kestrum::securityid
