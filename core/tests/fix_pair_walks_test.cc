/*
 * Checks how a name splits at a bracketed number into the text before it and an unsigned 64-bit
 * value, one table row per spelling.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrum/fix/pair_walks.h"

namespace {

using namespace kestrum;

TEST(FixPairWalks, BracketedNumbers) {
  struct Case {
    const char* name;
    bool read;
    const char* base;
    uint64_t number;
  };
  // One leading plus and an empty base are accepted. 18446744073709551615 is the largest value,
  // and one more is refused, not wrapped. Refused rows never compare base and number.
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

}  // namespace
