#include "kestrum/ascii/ascii.h"
#include "kestrum/charset/charset.h"

namespace kestrum::ascii {
namespace {

struct AsciiCase {
  std::string bytes;
  std::optional<std::size_t> maximum;
  std::string text;    // the answer when accepted
  std::string reason;  // the refusal's reason, empty when accepted
};

TEST(Ascii, CheckAsciiText) {
  using namespace std::string_literals;
  const AsciiCase cases[] = {
      {"", std::nullopt, "", ""},
      {"\0\0\0"s, 0, "", ""},
      {"AB\0\0"s, 2, "AB", ""},
      {"\t\n\x7F", std::nullopt, "\t\n\x7F", ""},
      {"A\0B"s, std::nullopt, "", "expected ASCII text, got a NUL byte at 1"},
      {"A\0B\0"s, std::nullopt, "", "expected ASCII text, got a NUL byte at 1"},
      {"\xC3\0A"s, std::nullopt, "", "expected ASCII text, got a NUL byte at 1"},
      {"ABC\0A"s, 9, "", "expected ASCII text of at most 9 bytes, got a NUL byte at 3"},
      {"\xC3\xA9", std::nullopt, "", "expected ASCII text, got a non-ASCII byte 0xC3 at 0"},
      {"ABC\xE9", 2, "", "expected ASCII text of at most 2 bytes, got a non-ASCII byte 0xE9 at 3"},
      {"ABCDEFGHIJ", 9, "", "expected ASCII text of at most 9 bytes, got 10 bytes"},
      {"ABCDEFGHIJ", std::nullopt, "ABCDEFGHIJ", ""},
      // Around the first whole 64-bit word.
      {"ABCDEFGH\x80", std::nullopt, "", "expected ASCII text, got a non-ASCII byte 0x80 at 8"},
      {"ABCDEFGHI\xFF", std::nullopt, "", "expected ASCII text, got a non-ASCII byte 0xFF at 9"},
      {"ABCDEFGHIJKLMNO\x9D", std::nullopt, "", "expected ASCII text, got a non-ASCII byte 0x9D at 15"},
      {"ABCDEFG\x80", std::nullopt, "", "expected ASCII text, got a non-ASCII byte 0x80 at 7"},
  };
  for (const AsciiCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto checked = check_ascii_text(c.maximum, c.bytes);
    if (c.reason.empty()) {
      ASSERT_TRUE(checked) << checked.error().message();
      EXPECT_EQ(*checked, c.text);
      if (!checked->empty()) {
        EXPECT_EQ(checked->data(), c.bytes.data());  // borrowed, not copied
      }
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidRecord);
      EXPECT_EQ(checked.error().message(), "invalid record value at $: " + c.reason);
    }
  }
}

TEST(Ascii, UsAsciiValidators) {
  using namespace std::string_literals;
  auto bytes = charset::check_us_ascii_bytes("caf\xC3\xA9");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(),
            "invalid us-ascii data at byte 3: expected a byte this charset assigns, got 0xc3");
  auto text = charset::check_us_ascii_text("caf\xC3\xA9");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "invalid us-ascii data at byte 3: expected a scalar this charset holds, got U+00E9");
  const std::string with_nul = "a\0b"s;
  EXPECT_EQ(*charset::check_us_ascii_bytes(with_nul), with_nul);
  EXPECT_EQ(*charset::check_us_ascii_text(with_nul), with_nul);
}

TEST(Ascii, FindNonAsciiAtEveryOffset) {
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string bytes(length, 'x');
      bytes[at] = '\x80';
      EXPECT_EQ(find_non_ascii(bytes), at) << length << " " << at;
    }
    EXPECT_EQ(find_non_ascii(std::string(length, 'x')), std::string_view::npos);
  }
}

}  // namespace
}  // namespace kestrum::ascii
