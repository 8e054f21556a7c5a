// Small shared services: the expected-and-got record errors, the byte
// counting sink, and the lossy US-ASCII decoding.
#include <gtest/gtest.h>

#include "kestrum/charset/charset.h"
#include "kestrum/error/iobase_errors.h"
#include "kestrum/messages/byte_count_sink.h"

namespace kestrum {
namespace {

TEST(ExpectedGot, RecordErrorsNameThePathAndBothParts) {
  const std::pair<Error, std::string> cases[] = {
      {expected_got_text("$.a", "a list", "an int"), "invalid record value at $.a: expected a list, got an int"},
      {expected_got_compact("$", "one child", Text::from_static("three")),
       "invalid record value at $: expected one child, got three"},
      {expected_got_zero("$.n", "a positive count"), "invalid record value at $.n: expected a positive count, got 0"},
      {expected_got_u32("$", "at most 8", 4294967295u), "invalid record value at $: expected at most 8, got 4294967295"},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(error.kind(), ErrorKind::InvalidRecord);
    EXPECT_EQ(error.message(), message);
  }
}

TEST(ByteCountSink, CountsUtf8Bytes) {
  string::ByteCountSink sink;
  ASSERT_TRUE(sink.write("\xC3\xA9"));
  sink.write_char(U'a');
  EXPECT_EQ(sink.count(), 3u);
  sink.write_char(U'\u20AC');
  sink.write_char(U'\U0001F600');
  EXPECT_EQ(sink.count(), 10u);
}

TEST(UsAsciiLossy, EveryHighByteBecomesAReplacement) {
  std::string out = "x";
  charset::decode_charset_lossy(charset::Charset::Ascii, "\x41\xC3\xA9\x42", out);
  EXPECT_EQ(out, "xA\xEF\xBF\xBD\xEF\xBF\xBD" "B");
}

}  // namespace
}  // namespace kestrum
