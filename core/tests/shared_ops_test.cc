// Small shared services: the byte counting sink, the lossy US-ASCII
// decoding and the gave-up error of metadata commits.
#include <gtest/gtest.h>

#include "kestrum/charset/charset.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/messages/byte_count_sink.h"

namespace kestrum {
namespace {

TEST(ByteCountSink, CountsUtf8Bytes) {
  string::ByteCountSink sink;
  ASSERT_TRUE(sink.write("\xC3\xA9"));
  ASSERT_TRUE(sink.write_char(U'a'));
  EXPECT_EQ(sink.count(), 3u);
  const std::pair<char32_t, uint64_t> widths[] = {
      {U'\u007F', 1}, {U'\u0080', 2}, {U'\u07FF', 2}, {U'\u0800', 3},
      {U'\uFFFF', 3}, {U'\U00010000', 4}, {U'\U0010FFFF', 4},
  };
  for (const auto& [c, width] : widths) {
    sink.set_count(0);
    ASSERT_TRUE(sink.write_char(c));
    EXPECT_EQ(sink.count(), width) << static_cast<uint32_t>(c);
  }
}

TEST(ByteCountSink, RefusesToPassTheLargestCountAndKeepsIt) {
  string::ByteCountSink sink;
  sink.set_count(UINT64_MAX - 4);
  ASSERT_TRUE(sink.write_char(U'\U0001F600'));
  EXPECT_EQ(sink.count(), UINT64_MAX);
  sink.set_count(UINT64_MAX - 3);
  EXPECT_FALSE(sink.write_char(U'\U0001F600'));
  EXPECT_EQ(sink.count(), UINT64_MAX - 3);
  EXPECT_FALSE(sink.write("abcd"));
  EXPECT_EQ(sink.count(), UINT64_MAX - 3);
  ASSERT_TRUE(sink.write("abc"));
  EXPECT_EQ(sink.count(), UINT64_MAX);
}

TEST(IcebergCommit, GaveUpErrorNamesTargetConflictsAndLastSeenInOrder) {
  Error error = iceberg::commit_gave_up_error(7, 3, 9);
  EXPECT_EQ(error.kind(), ErrorKind::Conflict);
  EXPECT_EQ(error.message(),
            "expected to create a Iceberg metadata commit at \"expected to commit version 7, got beaten 3 times; "
            "last saw version 9\", got an existing concurrent Iceberg metadata commit");
}

TEST(UsAsciiLossy, EveryHighByteBecomesAReplacement) {
  std::string out = "x";
  charset::decode_charset_lossy(charset::Charset::Ascii, "\x41\xC3\xA9\x42", out);
  EXPECT_EQ(out, "xA\xEF\xBF\xBD\xEF\xBF\xBD" "B");
}

}  // namespace
}  // namespace kestrum
