#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kestrum/fix/document_cursor.h"

namespace kestrum::fix {
namespace {

TEST(QuotedList, ReadsItemsUntilTheListEnds) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> items;
  };
  const Case cases[] = {
      {R"("a","bc","")", {"a", "bc", ""}},
      {"", {}},
      {R"("only")", {"only"}},
      // A space after the comma ends the list.
      {R"("a", "b")", {"a"}},
      // Escapes are skipped over and kept raw.
      {R"("say \"hi\"","c:\\")", {R"(say \"hi\")", R"(c:\\)"}},
      // An item without a closing quote ends the list.
      {R"("a","open)", {"a"}},
      {R"("a\")", {}},
      // Not a quoted item, or a doubled comma.
      {R"(a,"b")", {}},
      {R"("a",,"b")", {"a"}},
      {R"("a";"b")", {"a"}},
      {R"("a",)", {"a"}},
  };
  for (const Case& c : cases) {
    std::size_t at = 0;
    std::vector<std::string_view> items;
    while (auto item = next_word(c.text, at)) items.push_back(*item);
    EXPECT_EQ(items, c.items) << c.text;
    // An ended list stays ended.
    EXPECT_FALSE(next_word(c.text, at)) << c.text;
  }
}

}  // namespace
}  // namespace kestrum::fix
