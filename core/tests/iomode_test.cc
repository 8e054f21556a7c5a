/*
 * Mode text is parsed with outer whitespace trimmed and letter case ignored; other text is refused
 * with an error that lists the five names and quotes the input.
 */
#include <gtest/gtest.h>

#include "kestrum/iomode/iomode.h"

namespace kestrum::iomode {
namespace {

TEST(WriteMode, ParsesNamesAndRefusesTheRest) {
  // E2 80 83 is the UTF-8 form of U+2003, an em space, so trimming has to cover more than ASCII
  // whitespace.
  const std::pair<std::string_view, WriteMode> accepted[] = {
      {" Append\n", WriteMode::Append}, {"MERGE", WriteMode::Merge},        {"ReadOnly", WriteMode::ReadOnly},
      {" merge ", WriteMode::Merge},    {"\xE2\x80\x83random", WriteMode::Random}, {"overwrite", WriteMode::Overwrite},
  };
  for (auto [text, mode] : accepted) {
    auto parsed = parse_write_mode(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, mode) << text;
  }
  // The message quotes the text as it was given: " merg " keeps its outer spaces, and the quote
  // inside x"y comes out escaped.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"read-only", "\"read-only\""}, {"read only", "\"read only\""}, {"", "\"\""}, {" merg ", "\" merg \""},
      {"x\"y", "\"x\\\"y\""},
  };
  for (auto [text, quoted] : refused) {
    auto parsed = parse_write_mode(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(),
              "invalid mode expression at byte 0: expected one of overwrite, append, merge, readonly, random, got " +
                  std::string(quoted));
  }
  EXPECT_EQ(write_mode_name(WriteMode::Random).view(), "random");
  EXPECT_EQ(write_mode_name(WriteMode::Overwrite).view(), "overwrite");
}

}  // namespace
}  // namespace kestrum::iomode
