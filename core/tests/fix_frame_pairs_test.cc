#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kestrum/fix/codec.h"
#include "kestrum/mime_type/line.h"

namespace kestrum::fix::pair_split_internal {
std::vector<FramePair> general_pairs(mime_type::FieldSeparator separator, std::string_view line, std::size_t start);
}  // namespace kestrum::fix::pair_split_internal

namespace {

using namespace kestrum;
using mime_type::FieldSeparator;

std::string soh(std::string text) {
  for (char& c : text)
    if (c == '|') c = '\x01';
  return text;
}

// The pairs a codec reading with the one-byte separator `separator` splits.
std::vector<fix::FramePair> byte_pairs(char separator, std::string_view line, std::size_t start) {
  fix::CodecOptions codec;
  codec.separator = static_cast<uint8_t>(separator);
  return fix::split_frame_pairs(codec, line, start);
}

// The tag a bare key names: at most ten decimal digits, 1 to INT32_MAX.
int32_t tag_named(std::string_view key) {
  if (key.empty() || key.size() > 10) return 0;
  int64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
}

// Every byte separator reads a line into exactly the pairs the general
// splitter reads: keys, key offsets, values, marks and data-field cuts.
TEST(FixFramePairs, ByteSeparatorMatchesGeneralSplitter) {
  struct Case {
    std::string line;
    char separator;
    std::size_t start;
  };
  const Case cases[] = {
      {soh("8=FIX.4.4|9=12|35=D|49=A|56=B|10=000|"), '\x01', 0},
      {soh("8=FIX.4.4|35=D|10=000"), '\x01', 0},
      {soh("prose 12:00 8=FIX.4.4|35=D|"), '\x01', 12},
      {soh("||35=D||noequals|=empty key|k==v|a=b=c|"), '\x01', 0},
      {soh("  35=D|  #35=E|#=x|# 1=y| |#|"), '\x01', 0},
      {soh("35=D|95=5|96=ab|cd|10=000|"), '\x01', 0},
      {soh("35=D|95=5|96=ab|c"), '\x01', 0},
      {soh("35=D|95=4|96=ab|cd|10=000|"), '\x01', 0},
      {soh("35=D|95=99|96=ab|10=000|"), '\x01', 0},
      {soh("35=D|95=+2|96=a|"), '\x01', 0},
      {soh("35=D|95=x|96=ab|cd|"), '\x01', 0},
      {soh("95=3|96=a=b|212=2|213=||"), '\x01', 0},
      {soh("35=n|212=99|213=<a>|b=c</a>|10=000|"), '\x01', 0},
      {soh("35=n|213=<a>||</a>| 10=0|"), '\x01', 0},
      {soh("35=n|0213=<a>|#10=1|</a>|10=0"), '\x01', 0},
      {soh("35=n|213=<a>|</a>|8=FIX.4.4|10=0|"), '\x01', 0},
      {soh("35=n|213=<a>|</a>"), '\x01', 0},
      {"35=n 213=<a x=1> </a> 10=0", ' ', 0},
      {soh("96=abc|"), '\x01', 0},
      {soh("95=0|96=|10=1"), '\x01', 0},
      {soh("95=2|#96=||10=1"), '\x01', 0},
      {soh("95=3|0096=a|b|95=3|00000000096=c|d|95=3|0000000091=e|f|"), '\x01', 0},
      {soh("9=3|1469=a|b|9=3|1470=a|b|9=3|0=a|b|9=3|35=a|b|"), '\x01', 0},
      {soh("95=3|4294967392=a|b|95=3|96a=a|b|95=3| 96=a|b|95=3|#96=a|b|"), '\x01', 0},
      {soh("2147483647=a|2147483648=b|0000000035=c|00000000035=d|0=e|00=f|99999999999999999999999=g|"), '\x01', 0},
      {"35=D|95=3|96=a|b|10=000", '|', 0},
      {"35=D 95=3 96=a b 10=000", ' ', 0},
      {"35=D  49=A   56=B ", ' ', 0},
      {"", '\x01', 0},
      {"=", '\x01', 0},
      {"x", '\x01', 0},
      {soh("35=D|"), '\x01', 5},
      {soh("35=D|"), '\x01', 9},
  };
  for (const Case& c : cases) {
    FieldSeparator separator{FieldSeparator::Kind::Byte, c.separator};
    std::vector<fix::FramePair> want = fix::pair_split_internal::general_pairs(separator, c.line, c.start);
    std::vector<fix::FramePair> got = byte_pairs(c.separator, c.line, c.start);
    ASSERT_EQ(got.size(), want.size()) << c.line;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].key(), want[i].key()) << c.line << " pair " << i;
      EXPECT_EQ(got[i].value(), want[i].value()) << c.line << " pair " << i;
      EXPECT_EQ(got[i].value().data(), want[i].value().data()) << c.line << " pair " << i;
      EXPECT_EQ(got[i].key_offset(), want[i].key_offset()) << c.line << " pair " << i;
      EXPECT_EQ(got[i].marked(), want[i].marked()) << c.line << " pair " << i;
      // A key standing bare at its piece's start has its tag read on the
      // way; a trimmed or marked one is read again later.
      const std::size_t at = got[i].key_offset();
      const bool bare = !got[i].marked() && (at == c.start || c.line[at - 1] == c.separator);
      EXPECT_EQ(got[i].tag(), bare ? tag_named(got[i].key()) : 0) << c.line << " pair " << i;
    }
  }
}

// The data field's stated length moves the cut past separators inside it.
TEST(FixFramePairs, DataFieldKeepsItsStatedBytes) {
  std::string line = soh("35=D|95=5|96=ab|cd|10=000|");
  std::vector<fix::FramePair> pairs = byte_pairs('\x01', line, 0);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[2].key(), "96");
  EXPECT_EQ(pairs[2].value(), soh("ab|cd"));
  EXPECT_EQ(pairs[3].key(), "10");
  EXPECT_EQ(pairs[3].key_offset(), 19u);
}

// A pair keeps its mark and its tag apart, at the ends of their ranges too.
TEST(FixFramePairs, MarkAndTagStandApart) {
  const std::string line = "#2147483647=v";
  struct Case {
    bool marked;
    int32_t tag;
  };
  for (const Case c : {Case{false, 0}, Case{true, 0}, Case{false, INT32_MAX}, Case{true, INT32_MAX}, Case{true, 1}}) {
    fix::FramePair pair(std::string_view(line).substr(1, 10), std::string_view(line).substr(12), 4'000'000'000u,
                        c.marked);
    pair.set_tag(c.tag);
    pair.set_tag(c.tag);
    EXPECT_EQ(pair.marked(), c.marked) << c.tag;
    EXPECT_EQ(pair.tag(), c.tag) << c.marked;
    EXPECT_EQ(pair.key(), "2147483647");
    EXPECT_EQ(pair.value(), "v");
    EXPECT_EQ(pair.key_offset(), 4'000'000'000u);
  }
}

}  // namespace
