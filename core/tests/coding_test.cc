#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <optional>
#include <string>

#include "kestrum/coding/decode.h"
#include "kestrum/coding/stream.h"

namespace kestrum::coding {
namespace {

using ::testing::HasSubstr;

std::string zstd_frame(std::string_view content) {
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 1));
  return frame;
}

TEST(DecodeCapped, OutputStaysWithinTheBudgetAndTheStatedSize) {
  const std::string content(1000, 'q');
  const std::string frame = zstd_frame(content);
  struct Case {
    const char* label;
    uint64_t budget;
    std::optional<uint64_t> stated;
    const char* refusal;  // nullptr: decodes
  };
  const Case cases[] = {
      {"within the budget", 1000, std::nullopt, nullptr},
      {"one byte past the budget", 999, std::nullopt, "decodes past the limit of 999 bytes"},
      {"the stated size", 5000, 1000, nullptr},
      {"more than stated", 5000, 999, "decodes past its stated 999 bytes"},
      {"less than stated", 5000, 1001, "decodes to 1000 bytes, not its stated 1001"},
      {"stated past the budget", 999, 1000, "decodes past the limit of 999 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DecodeBudget budget{c.budget, 0};
    auto out = decode_capped(Codec::Zstd, frame, budget, c.stated);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, content);
      EXPECT_EQ(budget.remaining(), c.budget - content.size());
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), ErrorKind::Io);
      EXPECT_THAT(out.error().message(), HasSubstr(c.refusal));
    }
  }
}

// Sizes claimed inside the stored bytes (a gzip trailer, a Zstandard frame
// header) size the first buffer only: a claim short of the content, or none at
// all, still decodes everything, and a forged claim fails the decode cleanly.
TEST(DecodeCapped, SizesClaimedByTheStreamAreOnlyHints) {
  std::string big;
  for (uint64_t i = 0; big.size() < (3u << 20); ++i) big += "row " + std::to_string(i * 7919 % 100003) + "\n";
  auto coded = [](ContentEncoding coding, std::string_view bytes) { return *encode_with_coding(coding, bytes, 6); };
  std::string forged = coded(ContentEncoding::Gzip, "short");
  forged.replace(forged.size() - 4, 4, std::string("\xff\xff\x00\x00", 4));
  struct Case {
    const char* label;
    Codec codec;
    std::string stored;
    std::string content;  // empty: refused
  };
  const Case cases[] = {
      {"gzip, a short last member", Codec::Gzip, coded(ContentEncoding::Gzip, big) + coded(ContentEncoding::Gzip, "x"),
       big + "x"},
      {"Zstandard, a short first frame", Codec::Zstd, zstd_frame("x") + zstd_frame(big), "x" + big},
      {"zlib, no claim at all", Codec::Zlib, coded(ContentEncoding::Zlib, big), big},
      {"DEFLATE, no claim at all", Codec::Deflate, coded(ContentEncoding::Deflate, big), big},
      {"gzip, a forged trailer", Codec::Gzip, forged, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DecodeBudget budget;
    auto out = decode_capped(c.codec, c.stored, budget);
    if (c.content.empty()) {
      ASSERT_FALSE(out);
      EXPECT_THAT(out.error().message(), HasSubstr("does not have a matching checksum"));
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(*out == c.content);
    EXPECT_EQ(budget.used, c.content.size());
  }
}

TEST(DecodeCapped, TheDefaultBudgetIsTheSharedCapAndChargesAccumulate) {
  DecodeBudget budget;
  EXPECT_EQ(budget.limit, 67'108'864u);
  const std::string frame = zstd_frame(std::string(30 << 20, '\0'));
  ASSERT_TRUE(decode_capped(Codec::Zstd, frame, budget));
  ASSERT_TRUE(decode_capped(Codec::Zstd, frame, budget));
  auto third = decode_capped(Codec::Zstd, frame, budget);
  ASSERT_FALSE(third);
  EXPECT_THAT(third.error().message(), HasSubstr("decodes past the limit of 67108864 bytes"));
  EXPECT_EQ(budget.used, 60u << 20) << "a refused decode charges nothing";
}

}  // namespace
}  // namespace kestrum::coding
