// Decoded output still held by the DEFLATE decoder when the stored bytes run
// out is handed out, not taken for a stream that ends early.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kestrum/coding/decode.h"
#include "kestrum/coding/stream.h"

namespace kestrum::coding {
namespace {

using ::testing::HasSubstr;

constexpr ContentEncoding kDeflateFamily[] = {ContentEncoding::Gzip, ContentEncoding::Zlib, ContentEncoding::Deflate};

TEST(InflateTail, OutputHeldPastTheLastStoredByteIsDrained) {
  for (ContentEncoding coding : kDeflateFamily) {
    SCOPED_TRACE(content_encoding_name(coding));
    for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{3} << 20}) {
      const std::string plain(size, '\0');
      auto stored = encode_with_coding(coding, plain, 9);
      ASSERT_TRUE(stored);
      // Reads a byte at a time toward the end of the output: the stored
      // bytes are all consumed long before the output is.
      DecodeBudget exact{size, 0};
      auto whole = decode_capped(coding, *stored, exact);
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(whole->size(), size);
      DecodeBudget short_by_one{size - 1, 0};
      auto over = decode_capped(coding, *stored, short_by_one);
      ASSERT_FALSE(over);
      EXPECT_THAT(over.error().message(), HasSubstr("decodes past the limit"));
    }
  }
}

TEST(InflateTail, ARawStreamOneBytePastTheSharedCapIsRefusedAtTheCap) {
  // Its last stored byte is consumed by the read that fills the output to
  // the cap, while one decoded byte is still held.
  const std::string plain(kDecodedBytesCap + 1, '\0');
  auto stored = encode_with_coding(ContentEncoding::Deflate, plain, 9);
  ASSERT_TRUE(stored);
  DecodeBudget budget;
  auto over = decode_capped(ContentEncoding::Deflate, *stored, budget);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message(), HasSubstr("decodes past the limit of 67108864 bytes"));
}

TEST(InflateTail, ACutStreamStillEndsEarly) {
  for (ContentEncoding coding : kDeflateFamily) {
    SCOPED_TRACE(content_encoding_name(coding));
    auto stored = encode_with_coding(coding, std::string(100000, 'a') + std::string(100000, 'b'), 6);
    ASSERT_TRUE(stored);
    DecodeBudget budget;
    auto cut = decode_capped(coding, std::string_view(*stored).substr(0, stored->size() / 2), budget);
    ASSERT_FALSE(cut);
    EXPECT_THAT(cut.error().message(), HasSubstr("ends early"));
  }
}

}  // namespace
}  // namespace kestrum::coding
