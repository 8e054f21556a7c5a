/*
 * Exercises the in-memory Buffer through writes, reads, resizing, media type detection and
 * identity. Size and capacity are followed separately: writes and truncate change the size,
 * reserve only the capacity, and remove gives both up. The steps of a test build on the state left
 * by the earlier ones, so they cannot be reordered freely.
 */
#include <string>

#include <gtest/gtest.h>

#include "kestrum/holder/buffer.h"

namespace kestrum::holder {
namespace {

std::string_view bytes_of(std::string_view text) { return text; }

std::string text_of(const Buffer& buffer) { return std::string(buffer.bytes()); }

TEST(Buffer, WritesGrowByTheRuleAndZeroFillGaps) {
  Buffer buffer;
  EXPECT_EQ(buffer.capacity(), 0u);
  // Writing 2 bytes at offset 2 gives a size of 4 but a capacity of 8; the 10 bytes written next
  // raise it to 16.
  ASSERT_EQ(buffer.pwrite(2, bytes_of("ab")).value(), 2u);
  // The explicit length is needed because a string built from the literal alone would stop at its
  // first zero byte.
  EXPECT_EQ(text_of(buffer), std::string("\0\0ab", 4));
  EXPECT_EQ(buffer.capacity(), 8u);
  ASSERT_TRUE(buffer.pwrite(0, bytes_of("0123456789")).has_value());
  EXPECT_EQ(buffer.capacity(), 16u);
  ASSERT_TRUE(buffer.pwrite(3, bytes_of("X")).has_value());
  EXPECT_EQ(text_of(buffer), "012X456789");
  EXPECT_EQ(buffer.capacity(), 16u);
  // An empty write past the end still extends the buffer, here from 10 to 12 bytes.
  ASSERT_TRUE(buffer.pwrite(12, {}).has_value());
  EXPECT_EQ(buffer.size(), 12u);
  auto overflow = buffer.pwrite(UINT64_MAX, bytes_of("x"));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(),
            "codec I/O error: expected a value addressable by usize, got 18446744073709551615 bytes");
  EXPECT_EQ(buffer.size(), 12u);
}

TEST(Buffer, ReadsTruncationsAndReservations) {
  Buffer buffer(bytes_of("hello world"));
  char out[5];
  EXPECT_EQ(buffer.pread(6, out).value(), 5u);
  // Reading exactly at the end gives 0 bytes, not an error.
  EXPECT_EQ(buffer.pread(11, out).value(), 0u);
  ASSERT_TRUE(buffer.truncate(5).has_value());
  EXPECT_EQ(text_of(buffer), "hello");
  ASSERT_TRUE(buffer.truncate(7).has_value());
  EXPECT_EQ(text_of(buffer), std::string("hello\0\0", 7));
  ASSERT_TRUE(buffer.reserve(100).has_value());
  EXPECT_EQ(buffer.capacity(), 100u);
  // A reservation below the current capacity never shrinks it.
  ASSERT_TRUE(buffer.reserve(10).has_value());
  EXPECT_EQ(buffer.capacity(), 100u);
  auto refused = buffer.reserve(UINT64_MAX);
  ASSERT_FALSE(refused.has_value());
  // Just the start of the message is compared, as the cause after the colon is left open.
  EXPECT_TRUE(refused.error().message().starts_with("codec I/O error: unable to reserve 18446744073709551615 buffer bytes: "));
  EXPECT_EQ(text_of(buffer), std::string("hello\0\0", 7));
  ASSERT_TRUE(buffer.clear().has_value());
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), 100u);
  ASSERT_TRUE(buffer.remove(false).has_value());
  EXPECT_EQ(buffer.capacity(), 0u);
  ASSERT_TRUE(buffer.pwrite(0, bytes_of("x")).has_value());
  EXPECT_EQ(buffer.capacity(), 8u);
}

TEST(Buffer, CapacityConstruction) {
  auto fits = Buffer::with_capacity(32, bytes_of("abc"));
  EXPECT_EQ((*fits)->capacity(), 32u);
  EXPECT_EQ(text_of(**fits), "abc");
  // Content larger than the requested capacity is accepted and grows by the same rule as a write:
  // 3 bytes give 8.
  auto grows = Buffer::with_capacity(2, bytes_of("abc"));
  EXPECT_EQ((*grows)->capacity(), 8u);
}

TEST(Buffer, MediaTypeIsSetOrInferredFromCurrentContent) {
  Buffer buffer;
  EXPECT_EQ(buffer.media_type().to_string(), "application/octet-stream");
  ASSERT_TRUE(buffer.pwrite(0, bytes_of("PAR1....")).has_value());
  EXPECT_EQ(buffer.media_type().base().text(), "application/vnd.apache.parquet");
  // Overwriting the first two bytes with the gzip signature changes the result, so inference
  // follows the current content. Gzip is reported as an encoding, not as the base type.
  ASSERT_TRUE(buffer.pwrite(0, bytes_of("\x1f\x8b")).has_value());
  EXPECT_EQ(buffer.media_type().encodings().size(), 1u);
  EXPECT_EQ(buffer.media_type().encodings()[0].text(), "application/gzip");
  ASSERT_TRUE(buffer.clear().has_value());
  EXPECT_EQ(buffer.media_type().to_string(), "application/octet-stream");
  buffer.set_media_type(media_type::MediaType(mime_type::KnownMime::Csv));
  EXPECT_EQ(buffer.media_type().base().text(), "text/csv");
}

TEST(Buffer, IdentityIsFixedOnFirstRequest) {
  Buffer buffer(bytes_of("x"));
  std::string first = buffer.identity().to_string();
  EXPECT_TRUE(first.starts_with("mem://")) << first;
  EXPECT_NE(first.find("/0x"), std::string::npos) << first;
  ASSERT_TRUE(buffer.remove(false).has_value());
  // After remove the capacity is 0, so this write needs new storage; the identity must stay the
  // same even so.
  ASSERT_TRUE(buffer.pwrite(0, bytes_of(std::string(1000, 'y'))).has_value());
  EXPECT_EQ(buffer.identity().to_string(), first);
}

}  // namespace
}  // namespace kestrum::holder
