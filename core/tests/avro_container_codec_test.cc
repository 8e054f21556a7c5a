/*
 * Checks the Avro block codecs on byte strings alone, without a container around them. Most tests
 * compress a plain text, decode the payload into a string they pass in, and compare the text or
 * the exact refusal; others hand the decoder damaged or hand-made payloads. Three things are held
 * fixed: the bytes a Snappy block carries, the bound on decoded size, and the wording of errors.
 * The tests share no state, so they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <string>

#include "kestrum/avro/codec.h"
#include "kestrum/avro/container_writer.h"

namespace kestrum::avro {
namespace {

using ::testing::HasSubstr;

// The json namespace these headers bring would make another file's
// file-level `json` helper ambiguous in a shared unity batch: declaring the
// name here keeps such files in other batches.
[[maybe_unused]]
void json() {}

// Success becomes the empty string, so one comparison with "" covers it, and a failing check
// prints the message.
std::string refusal(const Status& status) { return status ? std::string() : status.error().message(); }

// Text that compresses but is no plain run. 7919 and 10007 are primes, so the numbers (0, 7919,
// 5831, ...) don't repeat within the first 10,007 rows. The last row is cut to reach exactly n
// bytes, and n = 0 gives an empty string.
std::string sample(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "row " + std::to_string(i * 7919 % 10007) + ";";
  s.resize(n);
  return s;
}

// Each cast keeps the low eight bits, so 0x01020304 gives the bytes 01 02 03 04. The braces build
// a string of exactly four characters, zero bytes included, so be32(0) is four zero bytes and not
// an empty string.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST(AvroCodec, NamesAreTheFourExactly) {
  for (std::string_view name : {"null", "deflate", "snappy", "zstandard"}) {
    auto codec = parse_avro_codec(name);
    ASSERT_TRUE(codec) << name;
    EXPECT_EQ(avro_codec_name(*codec), name);
  }
  // Other cases, the short form "zstd", a leading space and the empty name are all refused: a name
  // is compared as it stands, with no trimming or folding.
  for (std::string_view name : {"NULL", "zstd", "Snappy", "xz", "", " null"}) {
    EXPECT_FALSE(parse_avro_codec(name)) << name;
  }
  auto bzip2 = parse_avro_codec("bzip2");
  ASSERT_FALSE(bzip2);
  EXPECT_EQ(bzip2.error().message(),
            "invalid avro data at byte 0: expected an Avro block codec this build implements (null, deflate, "
            "snappy, zstandard), got \"bzip2\"");
}

TEST(AvroCodec, EveryCodecDecodesWhatItEncodes) {
  for (AvroCodec codec : {AvroCodec::Null, AvroCodec::Deflate, AvroCodec::Snappy, AvroCodec::Zstandard}) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{200'000}}) {
      for (bool runs : {false, true}) {
      SCOPED_TRACE(std::string(avro_codec_name(codec)) + " " + std::to_string(n));
      const std::string plain = runs ? std::string(n, 'r') : sample(n);
      auto payload = encode_avro_block(codec, plain, 6);
      ASSERT_TRUE(payload) << payload.error().message();
      // The output starts with old content to show that decoding replaces it. Appending would fail
      // here, even for the empty block.
      std::string out = "left over";
      ASSERT_EQ(refusal(decode_avro_block(codec, *payload, kContainerBytesLimit, out)), "");
      EXPECT_EQ(out, plain);
      }
    }
  }
}

// In the corrupt literal the preamble 0a states 10 bytes and the tag EC is 59 << 2, a literal of
// 59 + 1 = 60 bytes. The source splits "\xec" from "abc" because a, b and c are hex digits that
// the escape would take in.
TEST(AvroCodec, SnappyBlocksCarryABigEndianCrc) {
  std::string out;
  // An empty Snappy block: the preamble 0 and the CRC-32 of no bytes.
  EXPECT_EQ(refusal(decode_avro_block(AvroCodec::Snappy, std::string("\0\0\0\0\0", 5), 100, out)), "");
  EXPECT_EQ(out, "");
  EXPECT_EQ(refusal(decode_avro_block(AvroCodec::Snappy, "abc", 100, out)),
            "invalid avro data at byte 0: expected a snappy block carrying a four-byte CRC-32, got 3 bytes");
  // Four bytes are just enough for the CRC and leave no Snappy data, not even a length. An empty
  // block needs a fifth byte, the preamble 0.
  EXPECT_EQ(refusal(decode_avro_block(AvroCodec::Snappy, std::string(4, '\0'), 100, out)),
            "invalid avro data at byte 0: expected a valid snappy block, got an empty input");

  const std::string plain = "hello avro";
  auto payload = encode_avro_block(AvroCodec::Snappy, plain, 6);
  ASSERT_TRUE(payload);
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(plain.data()), plain.size());
  // The CRC is taken over the plain text, not the compressed bytes, so it can be checked only
  // after decompression.
  EXPECT_EQ(payload->substr(payload->size() - 4), be32(crc));
  std::string little = payload->substr(0, payload->size() - 4);
  // Appends the same CRC with its low byte first, so a decoder reading in the wrong byte order
  // would accept this payload and refuse the proper one.
  for (int i = 0; i < 4; ++i) little.push_back(static_cast<char>(crc >> (8 * i)));
  EXPECT_THAT(refusal(decode_avro_block(AvroCodec::Snappy, little, 100, out)),
              HasSubstr("expected a snappy CRC-32 of " + fmt::format("{:08x}", crc) + ", got "));
  // A literal claiming 60 bytes where three follow.
  EXPECT_EQ(refusal(decode_avro_block(AvroCodec::Snappy, std::string("\x0a\xec" "abc") + be32(0), 100, out)),
            "invalid avro data at byte 0: expected a valid snappy block, got corrupt input");
  // A preamble that never ends.
  EXPECT_EQ(refusal(decode_avro_block(AvroCodec::Snappy, std::string("\xff\xff\xff\xff\xff\xff") + be32(0), 100, out)),
            "invalid avro data at byte 0: expected a valid snappy block, got a corrupt length preamble");
}

// The decoded size never passes the bound, and a Snappy block is refused
// from its stated length before any output is allocated.
TEST(AvroCodec, DecodedSizeStaysWithinTheBound) {
  struct Case {
    AvroCodec codec;
    std::size_t size;
    const char* refusal;  // nullptr: decodes
  };
  // The bound is inclusive: 100 bytes pass and 101 don't. The Null row decodes 1000 bytes under
  // the bound of 100, so that codec isn't held to it. Only Snappy names the size it got, because
  // its payload states the length up front.
  const Case cases[] = {
      {AvroCodec::Null, 1000, nullptr},
      {AvroCodec::Deflate, 100, nullptr},
      {AvroCodec::Snappy, 100, nullptr},
      {AvroCodec::Zstandard, 100, nullptr},
      {AvroCodec::Deflate, 101, "expected a block of at most 100 decoded bytes"},
      {AvroCodec::Zstandard, 101, "expected a block of at most 100 decoded bytes"},
      {AvroCodec::Snappy, 101, "expected a block of at most 100 decoded bytes, got 101"},
      {AvroCodec::Deflate, 500'000, "expected a block of at most 100 decoded bytes"},
      {AvroCodec::Zstandard, 500'000, "expected a block of at most 100 decoded bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(avro_codec_name(c.codec)) + " " + std::to_string(c.size));
    auto payload = encode_avro_block(c.codec, std::string(c.size, 'a'), 6);
    ASSERT_TRUE(payload);
    std::string out;
    const std::string got = refusal(decode_avro_block(c.codec, *payload, 100, out));
    if (c.refusal == nullptr) {
      EXPECT_EQ(got, "");
      EXPECT_EQ(out.size(), c.size);
    } else {
      EXPECT_EQ(got, std::string("invalid avro data at byte 0: ") + c.refusal);
      // A decoder may produce one byte past the bound to notice that there is more, but must not
      // go on to all 500,000.
      EXPECT_LE(out.size(), 101u);
    }
  }
  // A few bytes claiming 4 GiB - 1 are refused from the claim alone.
  const std::string claim = std::string("\xff\xff\xff\xff\x0f", 5) + "\x00" + be32(0);
  // A new string, because one used before could keep its capacity and upset the allocation check
  // below. The claimed length is a varint: four FF bytes give 28 one bits and 0F four more, which
  // is 2^32 - 1.
  std::string out;
  EXPECT_EQ(refusal(decode_avro_block(AvroCodec::Snappy, claim, kContainerBytesLimit, out)),
            "invalid avro data at byte 0: expected a block of at most 67108864 decoded bytes, got 4294967295");
  EXPECT_LT(out.capacity(), 1024u);
}

TEST(AvroCodec, DamagedDeflateAndZstandardNameTheirCodec) {
  std::string out;
  auto deflate = encode_avro_block(AvroCodec::Deflate, sample(5000), 6);
  ASSERT_TRUE(deflate);
  // Half a payload is a stream that breaks off. The bound of 1 << 20 is far above the 5000 plain
  // bytes, so the refusal has to come from the damage and not from the size.
  EXPECT_THAT(refusal(decode_avro_block(AvroCodec::Deflate, deflate->substr(0, deflate->size() / 2), 1 << 20, out)),
              HasSubstr("expected a valid deflate block, got "));
  EXPECT_THAT(refusal(decode_avro_block(AvroCodec::Zstandard, "not a frame at all", 1 << 20, out)),
              HasSubstr("expected a valid zstandard block, got "));
}

}  // namespace
}  // namespace kestrum::avro
