#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrum/fix/codec.h"
#include "kestrum/fix/pair_walks.h"
#include "kestrum/fix/registry.h"
#include "fix_registry_fixture.h"

namespace {

using namespace kestrum;

fix::CodecOptions codec() {
  static auto registry = std::make_shared<fix::FixRegistry>(fix_testing::sample_registry());
  return fix::new_codec_options(registry);
}

// A bridge line cut into its pairs by the codec's own splitter.
fix::PairWalk walk_of(const fix::CodecOptions& options, const std::string& text) {
  auto line = std::make_shared<const std::string>(text);
  return fix::PairWalk(options, line, fix::split_frame_pairs(options, *line, 0));
}

TEST(FixPairWalks, BracketedNumbers) {
  struct Case {
    const char* name;
    bool read;
    const char* base;
    uint64_t number;
  };
  const Case cases[] = {
      {"Parties[2]", true, "Parties", 2},
      {"Parties[+7].PartyID", true, "Parties", 7},
      {"[3]", true, "", 3},
      {"Name[18446744073709551615]", true, "Name", UINT64_MAX},
      {"Parties[]", false, "", 0},
      {"Parties[x]", false, "", 0},
      {"Parties[+]", false, "", 0},
      {"Parties[-1]", false, "", 0},
      {"Parties[1 ]", false, "", 0},
      {"Name[18446744073709551616]", false, "", 0},
      {"Parties[2", false, "", 0},
      {"Parties", false, "", 0},
  };
  for (const Case& c : cases) {
    std::optional<fix::BracketedNumber> got = fix::bracketed_number(c.name);
    ASSERT_EQ(got.has_value(), c.read) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->base, c.base) << c.name;
    EXPECT_EQ(got->number, c.number) << c.name;
  }
}

TEST(FixPairWalks, NameHashFoldsSeparatorsAndCaseAndDropsPositions) {
  // The standard FNV-1a values: the empty text is the offset basis.
  EXPECT_EQ(fix::folded_name_fnv1a(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fix::folded_name_fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fix::folded_name_fnv1a("foobar"), 0x85944171f73967e8ull);
  const uint64_t symbol = fix::folded_name_fnv1a("symbol");
  for (const char* key : {"Sym_bol", "sym-bol", "SYMBOL", "Sym bol", "Symbol[55]", "symbol[+0]"})
    EXPECT_EQ(fix::pair_key_hash(key), symbol) << key;
  EXPECT_NE(fix::pair_key_hash("Symbol[x]"), symbol);
  EXPECT_NE(fix::pair_key_hash("Symbols"), symbol);
}

TEST(FixPairWalks, PairTextKeepsMarksAndPassesOverNullTexts) {
  fix::CodecOptions options = codec();
  struct Case {
    const char* line;
    std::vector<std::pair<std::string, std::string>> text;   // next_pair_text
    std::vector<std::pair<std::string, std::string>> named;  // next_pair_name_hash
  };
  const Case cases[] = {
      {"Account=A1|#Account=A2|Symbol=IBM", {{"Account", "A1"}, {"#Account", "A2"}, {"Symbol", "IBM"}},
       {{"Account", "A1"}, {"Symbol", "IBM"}}},
      // Null texts, trimmed of white space, in any of the declared spellings.
      {"Symbol=null|Side=1|Text= N/A |Price=|ClOrdID=x", {{"Side", "1"}, {"ClOrdID", "x"}},
       {{"Side", "1"}, {"ClOrdID", "x"}}},
      // A mark at the line's first byte still reads as written.
      {"#Side=2|Side=1", {{"#Side", "2"}, {"Side", "1"}}, {{"Side", "1"}}},
      {"#Side=none|Symbol=<null>", {}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    fix::PairWalk texts = walk_of(options, c.line);
    std::vector<std::pair<std::string, std::string>> got;
    while (std::optional<fix::PairWalk::PairText> p = texts.next_pair_text()) got.emplace_back(p->key, p->value);
    EXPECT_EQ(got, c.text) << c.line;
    EXPECT_FALSE(texts.next_pair_text()) << c.line;

    fix::PairWalk names = walk_of(options, c.line);
    got.clear();
    while (std::optional<fix::PairWalk::NamedPair> p = names.next_pair_name_hash()) {
      EXPECT_EQ(p->name_hash, fix::pair_key_hash(p->key)) << c.line;
      got.emplace_back(p->key, p->value);
    }
    EXPECT_EQ(got, c.named) << c.line;
  }
}

TEST(FixPairWalks, AnsweredSlicesShareTheLine) {
  fix::CodecOptions options = codec();
  fix::PairWalk walk = walk_of(options, "#Account=A2|Account=A1");
  std::optional<fix::PairWalk::PairText> first = walk.next_pair_text();
  ASSERT_TRUE(first);
  const std::string& line = *walk.line();
  EXPECT_EQ(first->key.data(), line.data());
  EXPECT_EQ(first->value.data(), line.data() + 9);
  // A mark that is not in front of the key in the line is never invented.
  std::string other = "Account=A1";
  fix::FramePair pair{std::string_view(other).substr(0, 7), std::string_view(other).substr(8), 0, true};
  fix::PairWalk outside(options, std::make_shared<const std::string>(other), {pair});
  std::optional<fix::PairWalk::PairText> p = outside.next_pair_text();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, "Account");
}

}  // namespace
