/*
 * Pins the text rules of a FIGI through two calls: one names the problem of a text or gives
 * nothing, the other computes the closing digit from the eleven characters before it. The first
 * test walks a table of texts and wanted answers, the second asks for the digit alone. Both use
 * the same identifiers, so the digits 6, 4 and 7 must agree between them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrum/enums/figi_text.h"

namespace kestrum::enums {
namespace {

TEST(FigiText, RulesInOrder) {
  struct Case {
    std::string text;
    const char* problem;  // null: a FIGI
  };
  // Where a text breaks several rules, its row fixes which one is reported: bbg000blnnh6 is
  // refused for its lower-case prefix, not for its lower-case body.
  const Case cases[] = {
      {"BBG000BLNNH6", nullptr},
      {"BBG000B9XRY4", nullptr},
      {"BBG000000007", nullptr},
      {"BBG00QT5WLM3", nullptr},
      {"BBG000BLNNH", "expected twelve characters"},
      {"BBG000BLNNH61", "expected twelve characters"},
      {"", "expected twelve characters"},
      // the length is judged before anything else
      {"aaG00", "expected twelve characters"},
      {"BAG000000007", "expected a two-consonant prefix"},
      {"bbg000blnnh6", "expected a two-consonant prefix"},
      {"1BG000000007", "expected a two-consonant prefix"},
      {"BSG000000007", "expected a non-reserved prefix"},
      {"BMG000000007", "expected a non-reserved prefix"},
      {"GGG000000007", "expected a non-reserved prefix"},
      {"GBG000000007", "expected a non-reserved prefix"},
      {"GHG000000007", "expected a non-reserved prefix"},
      {"KYG000000007", "expected a non-reserved prefix"},
      {"VGG000000007", "expected a non-reserved prefix"},
      {"BBX000000007", "expected G as the third character"},
      {"BBG0000ABCD3", "expected eight consonants or digits after the prefix and G"},
      {"BBG000blnnH6", "expected eight consonants or digits after the prefix and G"},
      {"BBG000BLNNHX", "expected a closing check digit"},
      {"BBG000BLNNH5", "the check digit does not close the identifier"},
      {"BBG000000000", "the check digit does not close the identifier"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> problem = check_figi_text(c.text);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem.has_value()) << c.text << ": " << problem.value_or("");
    } else {
      EXPECT_EQ(problem, std::optional<std::string_view>(c.problem)) << c.text;
    }
  }
}

TEST(FigiText, CheckDigitOnlyForAValidBody) {
  EXPECT_EQ(figi_check_digit("BBG000BLNNH"), 6);
  EXPECT_EQ(figi_check_digit("BBG000B9XRY"), 4);
  // Letters count from A as 10, every second character is doubled, and the digits are summed: B
  // gives 1+1, the doubled B 2+2, G 1+6, so 13, and 7 more reaches 20.
  EXPECT_EQ(figi_check_digit("BBG00000000"), 7);
  EXPECT_EQ(figi_check_digit("BSG00000000"), std::nullopt);  // reserved prefix
  EXPECT_EQ(figi_check_digit("BBG0000000"), std::nullopt);   // ten characters
  EXPECT_EQ(figi_check_digit("BBG000BLNNH6"), std::nullopt); // twelve characters
}

}  // namespace
}  // namespace kestrum::enums
