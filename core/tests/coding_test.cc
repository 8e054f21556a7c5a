#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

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

TEST(DecodeCappedInto, TheCallersBufferTakesTheFirstBytesAndTheRestFollows) {
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i * 7919) + ",";
  content.resize(300'000);
  struct Case {
    const char* label;
    Codec codec;
    std::size_t room;
    std::optional<uint64_t> stated;
    const char* refusal;  // nullptr: decodes
  };
  const std::vector<Case> cases = {
      {"room for all", Codec::Zstd, 400'000, std::nullopt, nullptr},
      {"room for exactly all", Codec::Gzip, 300'000, std::nullopt, nullptr},
      {"room for part", Codec::Zlib, 1'000, std::nullopt, nullptr},
      {"no room", Codec::Deflate, 0, std::nullopt, nullptr},
      {"stated, room for part", Codec::Zstd, 100, content.size(), nullptr},
      {"stated short", Codec::Gzip, 400'000, 1'000, "decodes past its stated 1000 bytes"},
      {"stated long", Codec::Zstd, 400'000, 300'001, "not its stated 300001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string stored = encode_with_coding(c.codec, content, 6).value();
    std::string into(c.room, '#');
    std::string rest = "stale";
    DecodeBudget budget = unbounded_budget();
    Result<std::size_t> placed = decode_capped_into(c.codec, stored, budget, into, rest, c.stated);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(placed);
      EXPECT_THAT(placed.error().message(), HasSubstr(c.refusal));
      continue;
    }
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(*placed, std::min(c.room, content.size()));
    EXPECT_EQ(into.substr(0, *placed) + rest, content);
    EXPECT_EQ(budget.used, content.size());
  }
}

// Zstandard frames of RLE blocks of zeros: each states `stated` bytes in its
// header and decodes to them, from a few bytes per 128 KiB.
std::string stated_zero_frames(int frames, uint64_t stated) {
  std::string out;
  for (int f = 0; f < frames; ++f) {
    out += std::string("\x28\xb5\x2f\xfd\xc0", 5);
    out.push_back(static_cast<char>((17 - 10) << 3));  // a window of 128 KiB
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(stated >> (8 * i)));
    for (uint64_t left = stated; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, 1 << 17);
      left -= n;
      const uint32_t header = (left == 0 ? 1u : 0u) | (1u << 1) | static_cast<uint32_t>(n << 3);
      out.push_back(static_cast<char>(header & 0xff));
      out.push_back(static_cast<char>((header >> 8) & 0xff));
      out.push_back(static_cast<char>(header >> 16));
      out.push_back('\0');
    }
  }
  return out;
}

TEST(DecodeCappedInto, AnUnboundedDecodeRefusesABombPastTheFloorAndNothingBefore) {
  // Zeros expand far past 1,032 to 1 in Zstandard, whether or not its frames
  // state their sizes: frames that each state less than the floor are held
  // to the bound together, and one that states 4 GiB sizes nothing by it.
  struct Case {
    const char* label;
    std::string at_floor, past;
  };
  const Case cases[] = {
      {"unstated", encode_with_coding(Codec::Zstd, std::string(kExpansionFloor, '\0'), 9).value(),
       encode_with_coding(Codec::Zstd, std::string(kExpansionFloor + 1, '\0'), 9).value()},
      {"stated frames", stated_zero_frames(4, kExpansionFloor / 4), stated_zero_frames(5, kExpansionFloor / 4)},
      {"a frame stating 4 GiB", stated_zero_frames(1, kExpansionFloor), stated_zero_frames(1, uint64_t{4} << 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string rest;
    DecodeBudget budget = unbounded_budget();
    ASSERT_TRUE(decode_capped_into(Codec::Zstd, c.at_floor, budget, {}, rest));
    EXPECT_EQ(rest.size(), kExpansionFloor);
    Result<std::size_t> refused = decode_capped_into(Codec::Zstd, c.past, budget, {}, rest);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("refused as a decompression bomb"));
    EXPECT_LE(rest.capacity(), 2 * expansion_bound(c.past.size())) << "a stated size is never allocated past the bound";
    // Also by a budget that has been charged before.
    ASSERT_FALSE(decode_capped_into(Codec::Zstd, c.past, budget, {}, rest));
    // The same content as blocks of a format with a bound of its own is
    // refused by that bound, in its own words.
    DecodeBudget capped;
    Result<std::string> blocked = decode_capped(Codec::Zstd, c.past, capped);
    ASSERT_FALSE(blocked);
    EXPECT_THAT(blocked.error().message(), HasSubstr("decodes past the limit of 67108864 bytes"));
  }
  // DEFLATE cannot pass the bound: zeros at its highest ratio are content,
  // read whole past the floor as gzip's peers read them.
  const std::string zeros(kExpansionFloor + (8 << 20), '\0');
  const std::string gzip = encode_with_coding(Codec::Gzip, zeros, 9).value();
  EXPECT_GT(zeros.size() / gzip.size(), 1000u);
  std::string rest;
  DecodeBudget budget = unbounded_budget();
  Result<std::size_t> held = decode_capped_into(Codec::Gzip, gzip, budget, {}, rest);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(rest == zeros);
}

}  // namespace
}  // namespace kestrum::coding
