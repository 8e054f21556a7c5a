/*
 * Checks the texts that errors and settings are built from, by comparing whole strings against
 * tables of cases. The message tests go from the excerpt that shortens a value, through the
 * sentences that embed it, to the field errors that put a path in front. The settings tests look
 * names up in a given map and in the process environment, then check how flag words and instants
 * are read or written.
 */
#include <cstdlib>
#include <string>

#include "kestrum/datatype/datatype.h"
#include "kestrum/env/setting.h"
#include "kestrum/field/field.h"
#include "kestrum/error/error.h"
#include "kestrum/messages/excerpt.h"
#include "kestrum/messages/expected.h"
#include "kestrum/field/messages.h"

namespace kestrum::messages {
namespace {

// n copies of `c` followed by `tail`.
std::string run(std::size_t n, char c, std::string_view tail = "") {
  std::string out(n, c);
  out.append(tail);
  return out;
}

// Without a budget argument the limit is 64 bytes, counted in bytes and not in characters. The
// ellipsis comes on top of it: 70 letters keep 64 and gain the mark, while exactly 64 stay as they
// are.
TEST(Excerpt, CutsAtCharacterBoundary) {
  const std::string a64(64, 'a');
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {run(70, 'a'), run(64, 'a', "\u2026")},
      {a64, a64},
      {run(63, 'a', "\u00e9"), run(63, 'a', "\u2026")},  // é straddles byte 64
      {run(62, 'a', "\u00e9"), run(62, 'a', "\u00e9")},  // ends exactly at 64
      {run(62, 'a', "\u20ac"), run(62, 'a', "\u2026")},  // € would need 65
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(excerpt(c.text), c.shown) << c.text;
}

// With a budget of 0 a text still shows that it was cut, as a lone ellipsis, while an empty text
// stays empty because nothing was lost.
TEST(Excerpt, SmallBudgets) {
  struct Case {
    std::string_view text;
    std::size_t budget;
    std::string_view shown;
  };
  const Case cases[] = {
      {"abcdefgh", 5, "abcde\u2026"},
      {"abcde", 5, "abcde"},
      {"ab\u00e9", 3, "ab\u2026"},  // the budget ends inside é
      {"x", 0, "\u2026"},
      {"", 0, ""},
      {"\u20ac", 2, "\u2026"},  // the first character is longer than the budget
  };
  for (const Case& c : cases) EXPECT_EQ(excerpt(c.text, c.budget), c.shown) << c.text << " / " << c.budget;
}

TEST(Excerpt, PiecesShareTheBudget) {
  std::string out;
  // Five bytes for all pieces together: "abc" leaves 2, "d" leaves 1, and "g" takes the last. A
  // cut does not stop later pieces from being written, and finish adds a single mark at the end
  // however many pieces were cut.
  ExcerptWriter w(out, 5);
  w.write("abc");
  w.write("");
  EXPECT_FALSE(w.cut());
  w.write("d\u00e9f");  // only "d" fits before the two-byte é
  w.write("g");         // budget left 1: fits
  w.write("hi");        // budget 0
  w.finish();
  EXPECT_EQ(out, "abcdg\u2026");
}

TEST(ExpectedGot, Texts) {
  struct Case {
    Text message;
    std::string text;
  };
  // The parts go in as given: quotes and backslashes are not escaped and empty parts leave their
  // gaps. The preview form shortens the value it got, as excerpt does.
  const Case cases[] = {
      {expected_got_message("a", "b"), "expected a, got b"},
      {expected_got_message("", ""), "expected , got "},
      {expected_got_message_text("a \"q\"", "b\\n"), "expected a \"q\", got b\\n"},
      {expected_got_message_text_preview("key", std::string(70, 'k')),
       "expected key, got " + run(64, 'k', "\u2026")},
      {expected_got_message_text_preview("key", std::string(64, 'k')), "expected key, got " + std::string(64, 'k')},
      {limits_with_merge_by_message("max_row_size = 5 and max_byte_size = 7 with merge_by `a, b`"),
       "expected max_row_size and max_byte_size without merge_by - a truncated merge updates the matched keys it "
       "kept and silently drops the rest, corrupting rather than shortening, got max_row_size = 5 and "
       "max_byte_size = 7 with merge_by `a, b`"},
      {empty_partitioned_folder_message("year, month"),
       "expected at least one row or stored partition path to publish an empty partitioned folder, got an empty "
       "stream for partition columns [year, month]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.message.view(), c.text);
}

// "expected " and ", got " take 15 bytes and "u" one more, so the 6, 7 and 8 letters give 22, 23
// and 24 bytes, on both sides of the inline limit.
TEST(ExpectedGot, InlineUpTo23Bytes) {
  Text small = expected_got_message("abcdef", "u");  // 22 bytes
  Text edge = expected_got_message("abcdefg", "u");  // 23 bytes
  Text big = expected_got_message("abcdefgh", "u");  // 24 bytes
  EXPECT_TRUE(small.is_inline());
  EXPECT_TRUE(edge.is_inline());
  EXPECT_TRUE(big.is_shared());
  EXPECT_EQ(big.view(), "expected abcdefgh, got u");
}

// The path is given without its "$." root, which the message adds.
TEST(ExpectedGot, FieldValueErrorPath) {
  Error e = field_value_error("a.b", "expected int64, got nothing");
  EXPECT_EQ(e.kind(), ErrorKind::InvalidRecord);
  EXPECT_EQ(e.message(), "invalid record value at $.a.b: expected int64, got nothing");
  Error owned = field_value_error_owned("x", expected_got_message("y", "z"));
  EXPECT_EQ(owned.message(), "invalid record value at $.x: expected y, got z");
}

}  // namespace
}  // namespace kestrum::messages

namespace kestrum::env {
namespace {

// Trimming covers Unicode spaces as well as ASCII ones: U+3000 alone leaves nothing and so counts
// as unset, and U+00A0 and U+2028 are stripped from around "x".
TEST(Settings, LookupTrimsAndDropsEmpty) {
  EnvironmentSource src = EnvironmentSource::from_map({
      {"A", Text::from_static("  value\t")},
      {"SPACES", Text::from_static(" \u3000 ")},
      {"NBSP", Text::from_static("\u00a0x\u2028")},
  });
  EXPECT_EQ(lookup_setting(src, "A"), std::optional<Text>(Text::from_static("value")));
  EXPECT_EQ(lookup_setting(src, "SPACES"), std::nullopt);
  EXPECT_EQ(lookup_setting(src, "NBSP"), std::optional<Text>(Text::from_static("x")));
  EXPECT_EQ(lookup_setting(src, "a"), std::nullopt);  // names match bytewise
  EXPECT_EQ(lookup_setting(src, "MISSING"), std::nullopt);
}

// The byte 0xFF cannot occur in UTF-8, and a variable holding it reads as unset. The variables
// belong to the whole process, so they are removed at the end.
TEST(Settings, ProcessEnvironment) {
  ::setenv("KESTRUM_TEST_SETTING", " on ", 1);
  ::setenv("KESTRUM_TEST_BAD", "\xff", 1);
  EnvironmentSource process = EnvironmentSource::process();
  EXPECT_EQ(lookup_setting(process, "KESTRUM_TEST_SETTING"), std::optional<Text>(Text::from_static("on")));
  EXPECT_EQ(lookup_setting(process, "KESTRUM_TEST_BAD"), std::nullopt);
  EXPECT_EQ(lookup_setting(process, "KESTRUM_TEST_UNSET_SETTING"), std::nullopt);
  ::unsetenv("KESTRUM_TEST_SETTING");
  ::unsetenv("KESTRUM_TEST_BAD");
}

// Case and outer spaces do not matter, but the whole word has to match: "y", "2" and "truex" are
// all false.
TEST(Settings, Truthy) {
  struct Case {
    std::string text;
    bool truthy;
  };
  const Case cases[] = {{" Yes ", true}, {"TRUE", true}, {"1", true}, {"On", true},  {"2", false},
                        {"y", false},    {"", false},    {"truex", false}, {"\xff", false}};
  for (const Case& c : cases) EXPECT_EQ(is_truthy_setting(c.text), c.truthy) << c.text;
}

// Instants before 1970 show as the epoch itself, and a year past 9999 simply gets a fifth digit.
// The nanoseconds, just under a full second in each case, are dropped and never round up.
TEST(Settings, UtcInstantText) {
  struct Case {
    int64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {1717243200, "2024-06-01T12:00:00Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_utc_instant({c.seconds, 999999999}), c.text) << c.seconds;
}

}  // namespace
}  // namespace kestrum::env

namespace kestrum::messages {
namespace {

// The field's name goes into the path unescaped, so the dot in "a.b c" looks the same as a step
// between nested fields.
TEST(ExpectedGot, FieldForms) {
  using datatype::DataType;
  const field::Field f(Text::from_static("a.b c"), DataType::of(datatype::DataTypeKindTag::Int8), true);
  EXPECT_EQ(field_value_error(f, "bad").message(), "invalid record value at $.a.b c: bad");
  EXPECT_EQ(field_value_error_owned(f, Text::from_static("")).message(), "invalid record value at $.a.b c: ");
}

}  // namespace
}  // namespace kestrum::messages
