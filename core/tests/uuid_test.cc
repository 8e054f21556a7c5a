/*
 * Checks that UUID text and raw bytes are read into the same sixteen-byte value, that other
 * spellings are refused with an exact reason, and that formatted text reads back unchanged. The
 * length of the input selects how it is read, which explains several of the refusal messages.
 */
#include "kestrum/uuid/uuid.h"

namespace kestrum::uuid {
namespace {

// The digits 0 to f run in order through each half, so swapped digits in a byte show up in the
// text.
constexpr UuidBytes kSample = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(Uuid, AcceptedForms) {
  struct Case {
    std::string input;
    UuidBytes expected;
  };
  // Both cases of hexadecimal digits are accepted, even mixed in one input, while the formatter
  // writes lower case.
  const Case cases[] = {
      {"0123456789ABCDEF0123456789abcdef", kSample},
      {"01234567-89ab-cdef-0123-456789ABCDEF", kSample},
      // Sixteen bytes are the UUID itself, even when they look like digits.
      {"0123456789abcdef", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}},
      {std::string(16, '\0'), {}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_uuid(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.input;
  }
  EXPECT_EQ(format_uuid_text(kSample), "01234567-89ab-cdef-0123-456789abcdef");
}

TEST(Uuid, Refusals) {
  struct Case {
    std::string input;
    std::string detail;
  };
  const std::string canonical = "01234567-89ab-cdef-0123-456789abcdef";
  // Hyphens are accepted in the 36-byte form alone: with one digit more, the correct hyphen at 8
  // is reported as a non-hexadecimal byte. Nothing is trimmed, so a leading space fails at 0. In
  // the row ending in `g` the bad byte at 32 is reported instead of the excess length.
  const Case cases[] = {
      {"", "0 digits"},
      {std::string(31, 'a'), "31 digits"},
      {std::string(33, 'a'), "more than 32 digits"},
      {std::string(36, 'a'), "more than 32 digits"},
      {"012345678-9ab-cdef-0123-456789abcdef", "a hyphen at 9"},
      {"01234567-89ab-cdef-0123-456789abc-ef", "a hyphen at 33"},
      {canonical + "0", "a non-hexadecimal byte at 8"},
      {"{" + canonical + "}", "a non-hexadecimal byte at 0"},
      {"urn:uuid:" + canonical, "a non-hexadecimal byte at 0"},
      {" " + std::string(32, 'a'), "a non-hexadecimal byte at 0"},
      {std::string(32, 'a') + "g", "a non-hexadecimal byte at 32"},
      {"01234567-89ab-cdef-0123-45678gabcdef", "a non-hexadecimal byte at 29"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_uuid(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidRecord);
    EXPECT_EQ(parsed.error().message(),
              "invalid record value at $: expected a UUID as sixteen bytes, 32 hexadecimal "
              "digits, or the 36-character hyphenated spelling, got " +
                  c.detail + " in " + std::to_string(c.input.size()) + " bytes")
        << c.input;
  }
}

TEST(Uuid, HyphensOnlyInSequence) {
  // 36 bytes with the first hyphen missing: the hyphen at 13 comes too early
  // in the sequence and is refused there.
  auto parsed = parse_uuid("0123456789ab-cdef-0123-456789abcdef0");
  ASSERT_FALSE(parsed);
  // Positions count from zero: twelve digits precede this hyphen, so it is reported at 12.
  EXPECT_NE(parsed.error().message().find("got a hyphen at 12 in 36 bytes"), std::string::npos);
}

TEST(Uuid, RoundTripAnyBytes) {
  UuidBytes bytes{};
  for (int seed = 0; seed < 64; ++seed) {
    // The cast keeps the value modulo 256: seed 3 and k 2 give 111 + 202 = 313, stored as 57.
    // Because 101 is odd, the sixteen bytes of one seed all differ, so a misplaced byte is
    // noticed.
    for (int k = 0; k < 16; ++k) bytes[k] = static_cast<uint8_t>(seed * 37 + k * 101);
    // The buffer must outlive the reads of `text`, which may point into it.
    char buffer[kUuidTextLength];
    std::string_view text = format_uuid(bytes, buffer);
    ASSERT_EQ(text.size(), 36u);
    auto back = parse_uuid(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace kestrum::uuid
