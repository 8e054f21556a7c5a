/*
 * Scans for non-ASCII bytes and checks short texts. check_ascii_text trims the padding first and
 * runs its tests on what is left, so offsets and lengths in its errors refer to the trimmed text.
 * The text it returns is a view that lives only as long as the caller's bytes.
 */
#include "kestrum/ascii/ascii.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "kestrum/error/record_error.h"
#include "kestrum/error/quoted.h"
#include "kestrum/string/expected_got.h"

namespace kestrum::ascii {

std::size_t find_non_ascii(std::string_view bytes) noexcept {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    // memcpy reads the word at any alignment, and byte order is irrelevant because only the
    // presence of a high bit is asked.
    std::memcpy(&word, p + i, sizeof word);
    // Leaves i at the start of this word for the byte loop: a high byte at offset 10 stops here
    // with i = 8, and the loop then finds 10.
    if (word & kHighBits) break;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return i;
  }
  return std::string_view::npos;
}

namespace {

Error ascii_text_error(std::optional<std::size_t> maximum, const std::string& got) {
  std::string expected = "ASCII text";
  if (maximum) {
    expected.append(" of at most ");
    write_decimal(expected, *maximum);
    expected.append(" bytes");
  }
  return Error::invalid_record(Text::from_static("$"),
                               Text::copy_unchecked(string::expected_got_message(expected, got)));
}

}  // namespace

Result<std::string_view> check_ascii_text(std::optional<std::size_t> maximum,
                                          std::string_view bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == '\0') --end;
  // "ab\0\0" becomes "ab", and input of NULs alone becomes the empty text, which passes. "a\0b\0"
  // keeps its inner NUL and is refused at offset 1.
  std::string_view text = bytes.substr(0, end);
  std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    std::string got = "a NUL byte at ";
    write_decimal(got, nul);
    return ascii_text_error(maximum, got);
  }
  std::size_t high = find_non_ascii(text);
  if (high != std::string_view::npos) {
    TextFinding finding{TextFinding::Case::NonAscii, static_cast<uint8_t>(text[high]), high, 0};
    return ascii_text_error(maximum, describe_text_finding(finding));
  }
  if (maximum && text.size() > *maximum) {
    TextFinding finding{TextFinding::Case::TooLong, 0, 0, text.size()};
    return ascii_text_error(maximum, describe_text_finding(finding));
  }
  return text;
}

}  // namespace kestrum::ascii
