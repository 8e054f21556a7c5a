/*
 * Checks the parsers for short code texts: trailing NUL padding is dropped, the rest must be ASCII
 * within a length limit, and an empty text is accepted. The first test compares results, the
 * second looks for the reason inside the error message.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/enums/code_text.h"

namespace kestrum::enums {
namespace {

TEST(CodeText, CountryAndTimeInForce) {
  using Parser = Result<Text> (*)(std::string_view);
  struct Case {
    const char* name;
    Parser parse;
    std::string input;
    const char* expected;  // null: refused
  };
  // The typed pointer picks the form that takes a std::string_view, so both parsers fit in one
  // table.
  const Parser country = parse_country_text;
  const Parser tif = parse_timeinforce_text;
  // Padding does not count towards the limit: "DAY" padded to 16 bytes passes although the limit
  // is 8. A NUL between letters is not padding and is refused.
  const Case cases[] = {
      {"two letters", country, "US", "US"},
      {"padding dropped", country, std::string("US\0\0", 4), "US"},
      {"three letters", country, "USA", nullptr},
      {"NUL inside", country, std::string("U\0S", 3), nullptr},
      {"not ASCII", country, "\xc3\xa9", nullptr},
      {"empty", country, "", ""},
      {"only padding", country, std::string(3, '\0'), ""},
      {"eight characters", tif, "GTC_DAY1", "GTC_DAY1"},
      {"nine characters", tif, "GTC_DAY12", nullptr},
      {"padded to sixteen", tif, std::string("DAY\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), "DAY"},
  };
  for (const Case& c : cases) {
    auto r = c.parse(c.input);
    // A null expectation means refusal, while an empty string means a successful, empty result.
    if (c.expected == nullptr) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->view(), c.expected) << c.name;
    }
  }
}

TEST(CodeText, RefusalIsTheAsciiCheck) {
  auto too_long = parse_country_text("USA");
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().message().find("ASCII text of at most 2 bytes"), std::string::npos)
      << too_long.error().message();
  auto nul = parse_timeinforce_text(Text::copy_unchecked(std::string("A\0B", 3)));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message().find("a NUL byte at 1"), std::string::npos) << nul.error().message();
  // A consumed text gives the same answer as a borrowed one.
  auto taken = parse_country_text(Text::copy_unchecked(std::string("FR\0", 3)));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->view(), "FR");
}

}  // namespace
}  // namespace kestrum::enums
