#include "kestrum/charset/charset.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace kestrum::charset {
namespace {

// The windows-1252 facts as Python's cp1252 codec states them, written by
// tools/gen_charset_cases.py next to this file.
std::vector<std::optional<char32_t>> python_cp1252() {
  std::filesystem::path path = std::filesystem::path(KESTRUM_TEST_DATA_DIR) / "cp1252.tsv";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "missing " << path;
  std::vector<std::optional<char32_t>> table(256);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string byte_hex, value;
    fields >> byte_hex >> value;
    int byte = std::stoi(byte_hex, nullptr, 16);
    if (value != "undefined") table[byte] = static_cast<char32_t>(std::stoul(value.substr(2), nullptr, 16));
    ++rows;
  }
  EXPECT_EQ(rows, 256);
  return table;
}

TEST(Charset, Windows1252MatchesPythonCodec) {
  auto expected = python_cp1252();
  int assigned_high = 0;
  for (int b = 0; b < 256; ++b) {
    auto byte = static_cast<uint8_t>(b);
    EXPECT_EQ(windows_1252_char(byte), expected[b]) << "byte " << b;
    std::string one(1, static_cast<char>(byte));
    std::string strict, lossy;
    Status decoded = decode_charset_strict(Charset::Cp1252, one, strict);
    decode_charset_lossy(Charset::Cp1252, one, lossy);
    if (expected[b]) {
      if (b >= 0x80) ++assigned_high;
      ASSERT_TRUE(decoded) << "byte " << b;
      EXPECT_EQ(strict, lossy);
      // Encoding the decoded character gives the byte back.
      std::string scratch;
      auto encoded = encode_text_charset(Charset::Cp1252, strict, scratch);
      ASSERT_TRUE(encoded);
      EXPECT_EQ(*encoded, one);
      EXPECT_EQ(windows_1252_byte(*expected[b]), byte);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(lossy, "\xEF\xBF\xBD");
      EXPECT_EQ(decoded.error().message(),
                fmt::format("invalid windows-1252 data at byte 0: expected a byte this charset "
                            "assigns, got 0x{:02x}",
                            b));
    }
  }
  EXPECT_EQ(assigned_high, 123);
}

struct DecodeCase {
  Charset charset;
  std::string bytes;
  std::string appended;  // what the buffer holds afterwards
  std::string error;     // empty when the decode succeeds
};

TEST(Charset, StrictDecoding) {
  const DecodeCase cases[] = {
      {Charset::Ascii, "AB\xC3\xA9", "AB",
       "invalid us-ascii data at byte 2: expected a byte this charset assigns, got 0xc3"},
      {Charset::Ascii, "0123456789abcdef\x80", "0123456789abcdef",
       "invalid us-ascii data at byte 16: expected a byte this charset assigns, got 0x80"},
      {Charset::Utf8, "A\xFF", "", "invalid utf-8 data at byte 1: expected a byte this charset assigns, got 0xff"},
      {Charset::Utf8, "A\xE2\x82", "",
       "invalid utf-8 data at byte 1: expected a whole UTF-8 sequence, got the end of the input"},
      {Charset::Utf8, "A\xE2\x41", "", "invalid utf-8 data at byte 1: expected a byte this charset assigns, got 0xe2"},
      {Charset::Utf8, "\xED\xA0\x80", "", "invalid utf-8 data at byte 0: expected a byte this charset assigns, got 0xed"},
      {Charset::Utf8, "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", ""},
      {Charset::Utf16Le, std::string("A\0\0\xD8" "A\0", 6), "A",
       "invalid utf-16le data at byte 2: expected a surrogate pair, got the lone unit 0xd800"},
      {Charset::Utf16Le, std::string("A\0B", 3), "A",
       "invalid utf-16le data at byte 2: expected a whole 16-bit code unit, got the end of the input"},
      {Charset::Utf16Le, std::string("\0\xD8", 2), "",
       "invalid utf-16le data at byte 0: expected a surrogate pair, got the lone unit 0xd800"},
      {Charset::Utf16Be, std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80", ""},
      {Charset::Utf16Be, std::string("\xDC\0", 2), "",
       "invalid utf-16be data at byte 0: expected a surrogate pair, got the lone unit 0xdc00"},
      {Charset::Cp1252, "\x80", "\xE2\x82\xAC", ""},
      {Charset::Cp1252, "A\x81", "A", "invalid windows-1252 data at byte 1: expected a byte this charset assigns, got 0x81"},
      {Charset::Cp1252, "caf\xE9", "caf\xC3\xA9", ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(charset_name(c.charset).view()) + " " + c.bytes);
    std::string buffer;
    Status status = decode_charset_strict(c.charset, c.bytes, buffer);
    EXPECT_EQ(buffer, c.appended);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), ErrorKind::Codec);
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST(Charset, LossyDecoding) {
  const DecodeCase cases[] = {
      {Charset::Ascii, "A\x80\x81", "A\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {Charset::Utf8, "a\xE2\x82" "b\xFF", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", ""},
      {Charset::Utf8, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {Charset::Utf16Be, std::string("\xDC\0\0A", 4), "\xEF\xBF\xBD" "A", ""},
      // A high surrogate followed by a plain unit: the unit is read again on its own.
      {Charset::Utf16Le, std::string("\0\xD8" "A\0B", 5), "\xEF\xBF\xBD" "A\xEF\xBF\xBD", ""},
      {Charset::Cp1252, "\x8D\x9F", "\xEF\xBF\xBD\xC5\xB8", ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(charset_name(c.charset).view()) + " " + c.bytes);
    std::string buffer;
    decode_charset_lossy(c.charset, c.bytes, buffer);
    EXPECT_EQ(buffer, c.appended);
  }
  for (Charset charset : {Charset::Utf8, Charset::Utf16Le, Charset::Utf16Be, Charset::Ascii, Charset::Cp1252}) {
    std::string strict, lossy;
    EXPECT_TRUE(decode_charset_strict(charset, "", strict));
    decode_charset_lossy(charset, "", lossy);
    EXPECT_EQ(strict, "");
    EXPECT_EQ(lossy, "");
  }
}

TEST(Charset, ParseNamesAndAliases) {
  const std::pair<std::string_view, Charset> accepted[] = {
      {" Latin1 ", Charset::Latin1},   {"LATIN-1", Charset::Latin1},     {"l1", Charset::Latin1},
      {"cp819", Charset::Latin1},      {"ISO_8859-1", Charset::Latin1},  {"CP1252", Charset::Cp1252},
      {"437", Charset::Cp437},         {"MacRoman", Charset::MacRoman},  {"UTF8", Charset::Utf8},
      {"US-ASCII", Charset::Ascii},    {"\xC2\xA0utf-16le\n", Charset::Utf16Le},
      {"Windows-1252", Charset::Cp1252},
  };
  for (auto [text, charset] : accepted) {
    auto parsed = parse_charset(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, charset) << text;
  }
  EXPECT_EQ(charset_name(*parse_charset("cp1252")).view(), "windows-1252");
  for (std::string_view refused : {"utf-32", "latin-3", "", "utf 8"}) {
    auto parsed = parse_charset(refused);
    ASSERT_FALSE(parsed) << refused;
    EXPECT_EQ(parsed.error().message(),
              "invalid charset expression at byte 0: expected one of utf-8, utf-16le, utf-16be, "
              "us-ascii, iso-8859-1, iso-8859-2, iso-8859-15, windows-1250, windows-1251, "
              "windows-1252, ibm437, ibm850, macintosh, or a known alias, got \"" +
                  std::string(refused) + "\"");
  }
}

TEST(Charset, Encoding) {
  struct Case {
    Charset charset;
    std::string text;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {Charset::Cp1252, "\xE2\x82\xAC caf\xC3\xA9", "\x80 caf\xE9", ""},
      {Charset::Cp1252, "ab\xC4\x80", "", "invalid windows-1252 data at byte 2: expected a scalar this charset holds, got U+0100"},
      {Charset::Cp1252, "\xF0\x9F\x98\x80", "", "invalid windows-1252 data at byte 0: expected a scalar this charset holds, got U+1F600"},
      {Charset::Ascii, "caf\xC3\xA9", "", "invalid us-ascii data at byte 3: expected a scalar this charset holds, got U+00E9"},
      {Charset::Ascii, std::string("a\0b", 3), std::string("a\0b", 3), ""},
      {Charset::Utf8, "\xC3\xA9", "\xC3\xA9", ""},
      {Charset::Utf16Le, "A\xF0\x9F\x98\x80", std::string("A\0\x3D\xD8\x00\xDE", 6), ""},
      {Charset::Utf16Be, "A\xE2\x82\xAC", std::string("\0A\x20\xAC", 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string scratch;
    auto encoded = encode_text_charset(c.charset, c.text, scratch);
    if (c.error.empty()) {
      ASSERT_TRUE(encoded) << encoded.error().message();
      EXPECT_EQ(*encoded, c.bytes);
      // What was encoded decodes back to the text.
      std::string back;
      ASSERT_TRUE(decode_charset_strict(c.charset, *encoded, back));
      EXPECT_EQ(back, c.text);
    } else {
      ASSERT_FALSE(encoded);
      EXPECT_EQ(encoded.error().message(), c.error);
    }
  }
}

TEST(Charset, EncodedLength) {
  const std::string euro_e = "\xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(encoded_length_in_charset(Charset::Utf8, euro_e), 5u);
  EXPECT_EQ(encoded_length_in_charset(Charset::Utf16Le, euro_e), 4u);
  EXPECT_EQ(encoded_length_in_charset(Charset::Cp1252, euro_e), 2u);
  EXPECT_EQ(encoded_length_in_charset(Charset::Ascii, euro_e), 2u);
  EXPECT_EQ(encoded_length_in_charset(Charset::Utf16Be, "\xF0\x9F\x98\x80"), 4u);
}

TEST(Charset, DecodeWholeValue) {
  auto text = decode_charset_text(Charset::Cp1252, "\x80 caf\xE9");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\xE2\x82\xAC caf\xC3\xA9");
  auto refused = decode_charset_text(Charset::Utf8, "ok\xC3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid utf-8 data at byte 2: expected a whole UTF-8 sequence, got the end of the input");
}

}  // namespace
}  // namespace kestrum::charset
