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
  // Bytes are counted, not characters: "é" is two bytes in UTF-8, so with the "a" below the count
  // is 3.
  ASSERT_TRUE(sink.write("\xC3\xA9"));
  ASSERT_TRUE(sink.write("a"));
  EXPECT_EQ(sink.count(), 3u);
}

TEST(ByteCountSink, RefusesToPassTheLargestCountAndKeepsIt) {
  string::ByteCountSink sink;
  sink.set_count(UINT64_MAX - 4);
  ASSERT_TRUE(sink.write("\xF0\x9F\x98\x80"));
  EXPECT_EQ(sink.count(), UINT64_MAX);
  // Starting one higher, UINT64_MAX - 3 plus 4 bytes would wrap to 0, so the write has to return
  // false and leave the count alone.
  sink.set_count(UINT64_MAX - 3);
  EXPECT_FALSE(sink.write("\xF0\x9F\x98\x80"));
  EXPECT_EQ(sink.count(), UINT64_MAX - 3);
  EXPECT_FALSE(sink.write("abcd"));
  EXPECT_EQ(sink.count(), UINT64_MAX - 3);
  // A refused write does not end the sink's use: three bytes still fit and land exactly on the
  // maximum.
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
  // C3 A9 is one UTF-8 character but two high bytes, so two U+FFFD come out. The "x" already in
  // `out` shows that decoding appends.
  charset::decode_charset_lossy(charset::Charset::Ascii, "\x41\xC3\xA9\x42", out);
  EXPECT_EQ(out, "xA\xEF\xBF\xBD\xEF\xBF\xBD" "B");
}

}  // namespace
}  // namespace kestrum
