/*
 * Checks the charset decoders and encoders against code-page tables loaded from two TSV files and
 * against hand-written byte strings. The loaders turn each page into 256 slots, an empty slot
 * standing for a byte the charset does not assign, and the page tests walk those slots one byte at
 * a time. The other tests feed short inputs to the strict, lossy, lenient and chunk decoders and
 * to the encoders. Failures are compared by their whole message, so a change to the wording, the
 * byte offset or the reported value breaks them.
 */
#include "kestrum/charset/charset.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "kestrum/string/unicode.h"

namespace kestrum::charset {
namespace {

// The windows-1252 facts as Python's cp1252 codec states them, written by
// tools/gen_charset_cases.py next to this file.
std::vector<std::optional<char32_t>> python_cp1252() {
  std::filesystem::path path = std::filesystem::path(KESTRUM_TEST_DATA_DIR) / "cp1252.tsv";
  std::ifstream in(path);
  // EXPECT is used because ASSERT macros need a function that returns void. When the file cannot
  // be opened, the loop reads nothing and the row count below fails as well.
  EXPECT_TRUE(in) << "missing " << path;
  // Each slot starts empty, so a row that says undefined and a row that is absent look the same in
  // the table. Only the row count tells them apart.
  std::vector<std::optional<char32_t>> table(256);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string byte_hex, value;
    fields >> byte_hex >> value;
    int byte = std::stoi(byte_hex, nullptr, 16);
    // Drops a two-character prefix and reads the rest as hex, so U+20AC or 0x20AC would both give
    // 0x20AC. An undefined value is skipped before the conversion, since std::stoul would throw on
    // it.
    if (value != "undefined") table[byte] = static_cast<char32_t>(std::stoul(value.substr(2), nullptr, 16));
    ++rows;
  }
  // A file cut short fails here instead of passing as a table with more unassigned bytes. Blank
  // lines and lines starting with # are not counted.
  EXPECT_EQ(rows, 256);
  return table;
}

// Sends each of the 256 possible bytes alone through the direct lookup, the strict decoder and the
// lossy decoder, so a bad byte is at offset 0 in its message.
TEST(Charset, Windows1252MatchesPythonCodec) {
  auto expected = python_cp1252();
  int assigned_high = 0;
  for (int b = 0; b < 256; ++b) {
    auto byte = static_cast<uint8_t>(b);
    // The expected slot is an optional, so an empty slot matches only an empty answer; a lookup
    // that made up a character for an unassigned byte would fail here.
    EXPECT_EQ(windows_1252_char(byte), expected[b]) << "byte " << b;
    std::string one(1, static_cast<char>(byte));
    std::string strict, lossy;
    Status decoded = decode_charset_strict(Charset::Cp1252, one, strict);
    decode_charset_lossy(Charset::Cp1252, one, lossy);
    if (expected[b]) {
      if (b >= 0x80) ++assigned_high;
      // Stops the test on failure, because the encoding step below needs the decoded text as its
      // input.
      ASSERT_TRUE(decoded) << "byte " << b;
      EXPECT_EQ(strict, lossy);
      // Encoding the decoded character gives the byte back.
      std::string scratch;
      auto encoded = encode_text_charset(Charset::Cp1252, strict, scratch);
      ASSERT_TRUE(encoded);
      EXPECT_EQ(*encoded, one);
    } else {
      ASSERT_FALSE(decoded);
      // These three bytes are U+FFFD, the replacement character, in UTF-8: one bad input byte
      // becomes one character but three output bytes.
      EXPECT_EQ(lossy, "\xEF\xBF\xBD");
      EXPECT_EQ(decoded.error().message(),
                fmt::format("invalid windows-1252 data at byte 0: expected a byte this charset "
                            "assigns, got 0x{:02x}",
                            b));
    }
  }
  // There are 128 bytes from 0x80 up and windows-1252 leaves 5 of them unassigned, so 128 - 5 =
  // 123.
  EXPECT_EQ(assigned_high, 123);
}

// Every single-byte code page as Python's codecs state it, written by
// tools/gen_single_byte_tables.py: charset name -> 256 code points (nothing
// where the codec assigns none).
std::map<std::string, std::vector<std::optional<char32_t>>> python_single_byte() {
  std::filesystem::path path = std::filesystem::path(KESTRUM_TEST_DATA_DIR) / "single_byte.tsv";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "missing " << path;
  std::map<std::string, std::vector<std::optional<char32_t>>> pages;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, byte_hex, value;
    fields >> name >> byte_hex >> value;
    // The first row that names a page creates its table; later rows with that name go on filling
    // the same one, so the rows of different pages may be mixed.
    auto& table = pages[name];
    // Needed before the indexing below, since a new table is empty. On later rows the size is
    // already 256 and the call changes nothing, so filled slots are kept.
    table.resize(256);
    int byte = std::stoi(byte_hex, nullptr, 16);
    if (value != "undefined") table[byte] = static_cast<char32_t>(std::stoul(value.substr(2), nullptr, 16));
  }
  return pages;
}

// Each code page decodes every byte as Python does, strictly and lossily,
// and encodes every character it assigns back to its byte; an unassigned
// byte is refused strictly and replaced lossily.
TEST(Charset, SingleByteCodePagesMatchPythonCodecs) {
  auto pages = python_single_byte();
  // The number of unassigned bytes is written here by hand, apart from the data file, so a table
  // that wrongly marks extra bytes as undefined is noticed.
  const std::pair<Charset, int> expected_unassigned[] = {
      {Charset::Latin1, 0}, {Charset::Latin2, 0}, {Charset::Latin9, 0}, {Charset::Cp1250, 5},
      {Charset::Cp1251, 1}, {Charset::Cp1252, 5}, {Charset::Cp437, 0},  {Charset::Cp850, 0},
      {Charset::MacRoman, 0},
  };
  // Equal counts here, plus the lookup by name for each charset below, mean the file holds these
  // pages and no others.
  ASSERT_EQ(pages.size(), std::size(expected_unassigned));
  for (auto [charset, unassigned_count] : expected_unassigned) {
    // The name that charset_name returns is also the key into the loaded pages and part of the
    // expected error text, so the data file must use the same spelling.
    std::string name(charset_name(charset).view());
    SCOPED_TRACE(name);
    // Indexing the map with an unknown name would insert an empty table. The size check catches
    // that before the loop reads 256 slots from it.
    ASSERT_EQ(pages[name].size(), 256u);
    const auto& expected = pages[name];
    int unassigned = 0;
    std::string all_bytes, all_text;
    for (int b = 0; b < 256; ++b) {
      std::string one(1, static_cast<char>(b));
      std::string strict, lossy;
      Status decoded = decode_charset_strict(charset, one, strict);
      decode_charset_lossy(charset, one, lossy);
      if (!expected[b]) {
        ++unassigned;
        ASSERT_FALSE(decoded) << "byte " << b;
        EXPECT_EQ(decoded.error().message(),
                  fmt::format("invalid {} data at byte 0: expected a byte this charset assigns, got 0x{:02x}",
                              name, b));
        EXPECT_EQ(lossy, "\xEF\xBF\xBD") << "byte " << b;
        // Unassigned bytes are left out of the collected run, because a single one would make the
        // strict decode of the whole run fail. For windows-1250 the run is 256 - 5 = 251 bytes
        // long.
        continue;
      }
      ASSERT_TRUE(decoded) << "byte " << b;
      std::string want;
      // The expected text is built from the code point in the table, not from decoder output, so
      // both decoders are held to an independent answer.
      unicode::append_utf8(want, *expected[b]);
      EXPECT_EQ(strict, want) << "byte " << b;
      EXPECT_EQ(lossy, want) << "byte " << b;
      std::string scratch;
      auto encoded = encode_text_charset(charset, strict, scratch);
      ASSERT_TRUE(encoded) << "byte " << b;
      EXPECT_EQ(*encoded, one) << "byte " << b;
      all_bytes += one;
      all_text += want;
    }
    EXPECT_EQ(unassigned, unassigned_count);
    // Whole runs (ASCII and high bytes mixed) decode and encode in one call.
    std::string decoded_all, scratch;
    ASSERT_TRUE(decode_charset_strict(charset, all_bytes, decoded_all));
    EXPECT_EQ(decoded_all, all_text);
    auto encoded_all = encode_text_charset(charset, all_text, scratch);
    ASSERT_TRUE(encoded_all);
    EXPECT_EQ(*encoded_all, all_bytes);
    // Empty input decodes to nothing either way.
    std::string empty;
    // Both decoders get the same buffer, so the one comparison after them shows that neither
    // appended anything.
    EXPECT_TRUE(decode_charset_strict(charset, "", empty));
    decode_charset_lossy(charset, "", empty);
    EXPECT_EQ(empty, "");
  }
}

// For single-byte pages a strict failure keeps the text decoded before the bad byte, while the
// lossy decoder goes on with a replacement character.
TEST(Charset, SingleByteFailuresKeepWhatWasDecoded) {
  struct Case {
    Charset charset;
    std::string bytes;
    std::string strict;  // what the strict decode appended
    std::string error;   // empty when it succeeds
    std::string lossy;
  };
  // Offsets in the messages count input bytes, not output bytes. In the windows-1250 row, 0xC8
  // decodes to the two bytes C4 8C, yet the bad 0x81 after it is reported at byte 1.
  const Case cases[] = {
      {Charset::Cp1251, "ab\x98", "ab", "invalid windows-1251 data at byte 2: expected a byte this charset assigns, got 0x98",
       "ab\xEF\xBF\xBD"},
      {Charset::Cp1250, "\xC8\x81", "\xC4\x8C",
       "invalid windows-1250 data at byte 1: expected a byte this charset assigns, got 0x81", "\xC4\x8C\xEF\xBF\xBD"},
      {Charset::Latin1, "\x80\xFF", "\xC2\x80\xC3\xBF", "", "\xC2\x80\xC3\xBF"},
      {Charset::MacRoman, "\xDB\xF0", "\xE2\x82\xAC\xEF\xA3\xBF", "", "\xE2\x82\xAC\xEF\xA3\xBF"},
      {Charset::Latin9, "\xA4", "\xE2\x82\xAC", "", "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(charset_name(c.charset).view()));
    std::string strict, lossy;
    Status status = decode_charset_strict(c.charset, c.bytes, strict);
    decode_charset_lossy(c.charset, c.bytes, lossy);
    // The buffer is compared before the status, so what a failed decode leaves behind is checked
    // too.
    EXPECT_EQ(strict, c.strict);
    EXPECT_EQ(lossy, c.lossy);
    if (c.error.empty()) {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
  // A character the page lacks is refused at its offset in the text.
  std::string scratch;
  // The letter a takes byte 0, so the euro sign starts at byte 1. When encoding, the offset counts
  // bytes of the UTF-8 text, and the message names the character by code point.
  auto refused = encode_text_charset(Charset::Cp437, "a\xE2\x82\xAC", scratch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid ibm437 data at byte 1: expected a scalar this charset holds, got U+20AC");
}

// Shared by the strict and lossy tests. The lossy rows leave the error empty and that test does
// not read it.
struct DecodeCase {
  Charset charset;
  std::string bytes;
  std::string appended;  // what the buffer holds afterwards
  std::string error;     // empty when the decode succeeds
};

// What a failure leaves in the buffer depends on the charset: ASCII, UTF-16 and windows-1252 keep
// the text before the bad spot, while UTF-8 appends nothing at all.
TEST(Charset, StrictDecoding) {
  // UTF-8 has two kinds of failure: E2 82 at the end of the input could still become a whole
  // sequence, so the end is reported, while E2 41 never can, so the lead byte is. ED A0 80 would
  // spell the surrogate U+D800, which UTF-8 forbids. The UTF-16 pair D83D DE00 gives 0x10000 +
  // 0x3D * 0x400 + 0x200 = U+1F600. Strings with NUL bytes need an explicit length, and some
  // literals are split because a following A or b would be read as part of the hex escape.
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
    // Checked for failing rows too, since the partial output is part of what the decoder promises.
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

// Pins how many replacement characters a run of bad input yields, not only that it is replaced.
TEST(Charset, LossyDecoding) {
  // In UTF-8 the cut sequence E2 82 before b becomes one replacement character, but ED A0 80
  // becomes three, as A0 may not follow ED and each byte then fails alone. In the five-byte
  // UTF-16LE row the second replacement character stands for the odd last byte.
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
  // Empty input is a success for strict decoding, and no charset here adds a byte order mark or a
  // replacement character for it.
  for (Charset charset : {Charset::Utf8, Charset::Utf16Le, Charset::Utf16Be, Charset::Ascii, Charset::Cp1252}) {
    std::string strict, lossy;
    EXPECT_TRUE(decode_charset_strict(charset, "", strict));
    decode_charset_lossy(charset, "", lossy);
    EXPECT_EQ(strict, "");
    EXPECT_EQ(lossy, "");
  }
}

// Letter case and surrounding white space are ignored, including the no-break space C2 A0 and a
// newline. White space inside a name is not, so "utf 8" is refused.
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
  // An alias is not remembered: the parsed value reports the charset's own name.
  EXPECT_EQ(charset_name(*parse_charset("cp1252")).view(), "windows-1252");
  // The refusal is placed at byte 0 and quotes the given text unchanged, so empty input shows up
  // as a pair of quotes with nothing between them.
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

// Runs each text through both encoding calls: the one that returns the bytes and the one that
// appends to a caller's buffer. Both must give the same bytes or the same message.
TEST(Charset, Encoding) {
  struct Case {
    Charset charset;
    std::string text;
    std::string bytes;
    std::string error;
  };
  // A refused character is reported by its offset in the UTF-8 text: in "ab" followed by U+0100
  // that is byte 2. The UTF-16 rows start directly with the first character, so no byte order mark
  // is written, and U+1F600 takes two units, 3D D8 00 DE in little-endian order.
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
    // Appending to a buffer that already holds bytes: the same bytes follow
    // them, and a refusal leaves the buffer as it was.
    std::string out = "head";
    Status appended = encode_text_into(c.charset, c.text, out);
    if (c.error.empty()) {
      ASSERT_TRUE(appended) << appended.error().message();
      EXPECT_EQ(out, "head" + c.bytes);
    } else {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error().message(), c.error);
      // In the row with U+0100 the letters a and b could be encoded before the refusal, yet
      // neither may remain after "head".
      EXPECT_EQ(out, "head");
    }
  }
}

// Lenient decoding returns text directly and has no failure to check; each row pins how unreadable
// bytes are turned into characters.
TEST(Charset, LenientDecoding) {
  struct Case {
    Charset charset;
    std::string bytes;
    std::string text;
  };
  // Thirty plain characters put the only high byte at offset 30, so the input is much longer than
  // in the other rows.
  const std::string long_latin1 = std::string(30, 'x') + "\xE9";
  // In the mixed UTF-8 row, C3 is followed by a parenthesis and so is no sequence: it reads as
  // U+00C3, then 0x80 as the euro sign, and the unassigned 0x81 as U+0081. In the windows-1250
  // row, 0x83 is unassigned and becomes U+0083, while 0x8A is assigned and becomes U+0160.
  const Case cases[] = {
      // Valid UTF-8 stays as it is, also when declared as US-ASCII.
      {Charset::Ascii, "caf\xC3\xA9", "caf\xC3\xA9"},
      {Charset::Utf8, "caf\xC3\xA9", "caf\xC3\xA9"},
      // Ill-formed UTF-8 bytes read as windows-1252; unassigned ones as
      // their own value.
      {Charset::Utf8, "A\xC3(\x80\x81", "A\xC3\x83(\xE2\x82\xAC\xC2\x81"},
      {Charset::Ascii, "ok\xE9", "ok\xC3\xA9"},
      {Charset::Cp1252, "\x81", "\xC2\x81"},
      {Charset::Cp1250, "\x83\x8A", "\xC2\x83\xC5\xA0"},
      {Charset::Latin1, long_latin1, std::string(30, 'x') + "\xC3\xA9"},
      // UTF-16 replaces what it cannot read.
      {Charset::Utf16Le, std::string("A\0B", 3), "A\xEF\xBF\xBD"},
      {Charset::Utf16Be, std::string("\xDC\x00\x00" "A", 4), "\xEF\xBF\xBD" "A"},
      {Charset::Utf16Le, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(charset_name(c.charset).view()) + " " + c.bytes);
    EXPECT_EQ(decode_charset_lenient(c.charset, c.bytes).view(), c.text);
  }
}

// The text is U+00E9 and U+20AC: 2 + 3 bytes in UTF-8, two 16-bit units in UTF-16 and one byte
// each in windows-1252. US-ASCII holds neither character, yet the length still counts one byte for
// each instead of failing. U+1F600 needs a surrogate pair, hence 4 bytes.
TEST(Charset, EncodedLength) {
  const std::string euro_e = "\xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(encoded_length_in_charset(Charset::Utf8, euro_e), 5u);
  EXPECT_EQ(encoded_length_in_charset(Charset::Utf16Le, euro_e), 4u);
  EXPECT_EQ(encoded_length_in_charset(Charset::Cp1252, euro_e), 2u);
  EXPECT_EQ(encoded_length_in_charset(Charset::Ascii, euro_e), 2u);
  EXPECT_EQ(encoded_length_in_charset(Charset::Utf16Be, "\xF0\x9F\x98\x80"), 4u);
}

// Decodes strictly and returns the text or the error, with no buffer from the caller. The final C3
// opens a two-byte sequence, so the failure is the end of the input and not a bad byte.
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

namespace kestrum::charset {
namespace {

// A chunk is a piece of a longer input, so the offsets in its errors are those of the whole input.
TEST(Charset, ChunkDecoding) {
  struct Case {
    Charset charset;
    bool lenient;
    std::string chunk;
    // How many leading bytes of the chunk are to be decoded; the rest of the chunk still helps to
    // decide which error is reported.
    std::size_t complete;
    std::string appended;
    std::string error;
  };
  // The last two rows share the first four bytes, which end inside E2 82. With FF next, the whole
  // chunk is bad at E2 and that byte is reported. With AC next, the whole chunk is readable, so
  // the error is that the four bytes end too soon.
  const Case cases[] = {
      {Charset::Utf8, true, "a\xE9" "b", 3, "a\xC3\xA9" "b", ""},
      // UTF-8 appends nothing from a chunk it refuses.
      {Charset::Utf8, false, "a\xE9" "b", 3, "", "invalid utf-8 data at byte 1001: expected a byte this charset assigns, got 0xe9"},
      {Charset::Ascii, true, "\x80\x81", 2, "\xE2\x82\xAC\xC2\x81", ""},
      {Charset::Cp1251, true, "\x98", 1, "\xC2\x98", ""},
      {Charset::Cp1251, false, "x\x98", 2, "x", "invalid windows-1251 data at byte 1001: expected a byte this charset assigns, got 0x98"},
      {Charset::Utf16Le, true, std::string("A\0B", 3), 3, "A\xEF\xBF\xBD", ""},
      {Charset::Utf16Le, false, std::string("\0\xD8" "A\0", 4), 4, "",
       "invalid utf-16le data at byte 1000: expected a surrogate pair, got the lone unit 0xd800"},
      // The complete part ends inside a sequence the whole chunk also cannot
      // read: the whole chunk's failure is the one reported.
      {Charset::Utf8, false, "ab\xE2\x82" "\xFF", 4, "",
       "invalid utf-8 data at byte 1002: expected a byte this charset assigns, got 0xe2"},
      {Charset::Utf8, false, "ab\xE2\x82\xAC", 4, "",
       "invalid utf-8 data at byte 1002: expected a whole UTF-8 sequence, got the end of the input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(charset_name(c.charset).view()) + (c.lenient ? " lenient" : " strict"));
    std::string buffer;
    // The chunk starts at byte 1000 of the input, so a bad byte at offset 1 of the chunk is
    // reported at byte 1001.
    Status status = decode_charset_chunk(c.charset, c.lenient, c.chunk, c.complete, 1000, buffer);
    EXPECT_EQ(buffer, c.appended);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
  std::string saturated;
  // The bad byte is at offset 5, and adding 5 to UINT64_MAX - 1 would wrap round to 3. The
  // reported position stops at the largest 64-bit value instead.
  Status far = decode_charset_chunk(Charset::Ascii, false, "abcde\x80", 6, UINT64_MAX - 1, saturated);
  EXPECT_EQ(far.error().message(),
            "invalid us-ascii data at byte 18446744073709551615: expected a byte this charset assigns, got 0x80");
}

}  // namespace
}  // namespace kestrum::charset
