#include "kestrum/mem/alloc.h"
#include "kestrum/string/text.h"
#include <string_view>
#include <utility>

namespace kestrum {
namespace {

TEST(Text, StorageForms) {
  Text empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.is_inline());
  Text small = Text::copy_unchecked("short");
  EXPECT_TRUE(small.is_inline());
  EXPECT_EQ(small, "short");
  Text edge = Text::copy_unchecked(std::string(23, 'x'));
  EXPECT_TRUE(edge.is_inline());
  Text big = Text::copy_unchecked(std::string(24, 'y'));
  EXPECT_TRUE(big.is_shared());
  Text copy = big;
  EXPECT_EQ(copy.data(), big.data());  // copies share the bytes
  Text literal = Text::from_static("a static text that is long enough");
  EXPECT_TRUE(literal.is_static());
  EXPECT_EQ(literal.size(), 33u);
}

TEST(Text, MoveAndAssign) {
  Text a = Text::copy_unchecked(std::string(40, 'a'));
  Text b = std::move(a);
  EXPECT_EQ(b.size(), 40u);
  EXPECT_TRUE(a.empty());
  Text c;
  c = b;
  c = c;
  EXPECT_EQ(c, b);
  b = Text::copy_unchecked("x");
  EXPECT_EQ(c.size(), 40u);
}

TEST(Text, LossyDecoding) {
  EXPECT_EQ(Text::from_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(Text::from_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Text::from_lossy("\xE2\x82"), "\xEF\xBF\xBD");           // truncated sequence: one mark
  EXPECT_EQ(Text::from_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
  // The last bytes of a text (under eight of them) are read as one word
  // when they are ASCII; a bad byte there is still found.
  const std::pair<std::string_view, bool> tails[] = {
      {"", true},
      {"key0", true},
      {"abcdefg\xFF", false},
      {"abcdefgh\xFF", false},
      {"abcdefgh" "abc\xC3\xA9", true},
      {"\xC3\xA9" "abcdef", true},
      {"\xC3\xA9" "abc\xE2\x82", false},
  };
  for (const auto& [text, valid] : tails) EXPECT_EQ(is_valid_utf8(text), valid) << text;
  // A stray byte anywhere in a short text or short tail is found, whatever
  // pieces the tail is read in.
  for (std::size_t n = 1; n <= 17; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::string text(n, 'a');
      text[at] = '\x80';
      EXPECT_FALSE(is_valid_utf8(text)) << n << " bytes, stray byte at " << at;
    }
  }
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

TEST(Memory, SharedTextsComeFromMimalloc) {
  EXPECT_TRUE(mem::uses_mimalloc());
  Text big = Text::copy_unchecked(std::string(100, 'z'));
  EXPECT_EQ(big.size(), 100u);
}

}  // namespace
}  // namespace kestrum
